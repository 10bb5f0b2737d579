#pragma once

// A FUSE file system in memory that records every call made to it, with the context the call
// ran in: what the adapter over Dokan is tested against.

#include "fuse-dokan/fuse.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class RecordingFs
{
public:
    struct Node
    {
        fuse_mode_t mode = FUSE_S_IFREG | 0644;
        std::string content;
        uint64_t ino = 0;
        uint16_t nlink = 1;
        struct timespec atim
        { }, mtim{}, ctim{}, birthtim{}; };

    // What a table holds beyond the virtual disk's thirteen operations.
    enum Extra {
        Metadata = 1, // chmod, utimens and fsync
        Handles = 2, // opendir, releasedir, fsyncdir, flush and release: real handles
    };
    static fuse_operations operations(int extras = 0);
    static RecordingFs &instance();

    void reset();
    void add(const std::string &path, Node node);
    static Node folder();
    void addFolder(const std::string &path);
    bool has(const std::string &path);
    Node node(const std::string &path);
    // Calls as "op path details", in order; cleared by take().
    std::vector<std::string> take();
    // The next calls of `op` answer `result` instead of doing their work.
    void force(const std::string &op, int result);
    // Listings offer their members without a stat record.
    bool listWithoutStat = false;
    // Each read waits this long, to let concurrent callers overlap if they can.
    int readDelayMs = 0;
    std::atomic<int> inFlight{0};
    std::atomic<int> mostInFlight{0};
    // Calls that take a handle record " bad fh" unless it is one that open, create or
    // opendir gave for that kind of node and that was not released yet; a listing then
    // records its handle too. Not changed by reset().
    bool checkHandles = false;
    // Handles given and not released.
    size_t liveHandles();
    // What fuse_get_context showed during the last call.
    fuse_context lastContext{};
    uint64_t nextFh = 100;

    std::mutex lock;
    std::map<std::string, Node> nodes;
    std::vector<std::string> calls;
    std::map<std::string, int> forced;
    std::map<uint64_t, bool> live; // handle → whether it is a folder's
};
