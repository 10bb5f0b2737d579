#pragma once

// Writes answered once queued. A write through the mount would otherwise cost its caller a
// whole round trip, and the kernel sends a file's next write only once the last one is
// answered, so a sequential writer would never overlap the network. Here the data is
// copied, the caller told it is written, and a few sender threads carry the writes to the
// peer in the background, a bounded number of bytes and writes at a time.
//
// Nothing the peer says is lost: a refused write (its wire status) is kept by the open file
// that wrote it and told at that file's next write, flush or fsync. Every other call on a
// path first waits for the writes to that path, or beneath it, queued before it (settle),
// so what it sees or changes comes after them; writes elsewhere (to a file of a peer that
// has stopped answering, say) hold it back no more than before. Writes to overlapping bytes
// of one path are never in flight together, since the peer carries out one connection's
// requests side by side in any order.

#include "core/wire/protocol.h"

#include <QByteArray>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

class FUSEClient;

class WriteBehind
{
public:
    // What the peer answered to the writes of one open file and was not told yet.
    struct File
    {
        qint32 error = 0; // the first refusal's wire status
    };

    // Sends through `client`, which must outlive it.
    explicit WriteBehind(FUSEClient &client);
    // Waits until every queued write has gone and been answered (or failed).
    ~WriteBehind();
    WriteBehind(const WriteBehind &) = delete;
    WriteBehind &operator=(const WriteBehind &) = delete;

    // At most this many bytes and writes are queued or on their way at once; a write that
    // finds no room waits for it. One write is always let in, whatever its size.
    static constexpr u64 MaxBytes = 2ull << 20;
    static constexpr int MaxWrites = 8;

    // Queues `size` bytes at `offset` of `path` for `file`: `size` once queued, or, without
    // queueing anything, the wire status of an earlier write of `file` that the peer
    // refused (told once).
    qint32 write(File &file, const char *path, const char *data, u64 size, u64 offset);
    // Returns once every write to `path`, or to a path beneath it, queued before the call
    // has been answered: "/" waits for all.
    void settle(const QByteArray &path);
    // Returns once every write of `file` or to `path` queued before the call has been
    // answered, then tells what the peer refused of `file`'s writes (once), or 0.
    qint32 flush(File &file, const QByteArray &path);

private:
    // The bytes a queued or sending write covers.
    struct Span
    {
        File *file = nullptr;
        QByteArray path;
        u64 offset = 0;
        u64 size = 0;
    };
    struct Job
    {
        u64 sequence = 0;
        QByteArray data;
    };

    void sendQueued();
    void keepSpare(QByteArray buffer);
    bool overlapsUnanswered(const Span &span) const;
    // Waits until no write queued so far for which `before` holds is unanswered.
    template<typename Predicate>
    void awaitEarlier(std::unique_lock<std::mutex> &guard, Predicate before);
    static qint32 takeError(File &file);

    FUSEClient &client;
    std::mutex lock; // guards everything below
    // Apart, so that a queued write wakes one idle sender and an answered one wakes only
    // those waiting for answers or room: a mount that once wrote fast keeps eight senders,
    // and waking them all twice for every small file's write cost more than the write.
    std::condition_variable work;
    std::condition_variable changed;
    std::deque<Job> queued;
    // Every write queued or sending, by the order it came in.
    std::map<u64, Span> unanswered;
    u64 issued = 0;
    u64 bytes = 0;
    std::vector<QByteArray> spare; // buffers of answered writes, for the next ones
    u64 spareBytes = 0; // their capacity
    int idleSenders = 0;
    bool stopping = false;
    std::vector<std::thread> senders;
};
