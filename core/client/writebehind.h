#pragma once

// Writes answered once sent. A write through the mount would otherwise cost its caller a
// whole round trip, and the kernel sends a file's next write only once the last one is
// answered, so a sequential writer would never overlap the network. Here the calling thread
// writes the request onto the connection itself and tells the caller it is written; the
// answer is taken in when it comes, a bounded number of bytes and writes at a time. The data
// goes from the caller's buffer into the socket: nothing is copied or held here.
//
// Nothing the peer says is lost: a refused write (its wire status) is kept by the open file
// that wrote it and told at that file's next write, flush or fsync. The kernel cuts a
// program's large write into pieces of at most the piece limit and, when a later piece
// fails, reports the bytes of the earlier ones as written: so a refusal is told at a write
// only when that write cannot be the rest of an earlier piece's call, else it waits for
// the next such write, flush or fsync. Every other call on a
// path first waits for the writes to that path, or beneath it, sent before it (settle), so
// what it sees or changes comes after them; writes elsewhere (to a file of a peer that has
// stopped answering, say) hold it back no more than before. Writes to overlapping bytes of
// one path are never in flight together, since the peer carries out one connection's
// requests side by side in any order.

#include "core/wire/protocol.h"

#include <QByteArray>

#include <condition_variable>
#include <map>
#include <mutex>

class FUSEClient;

class WriteBehind
{
public:
    // What the peer answered to the writes of one open file and was not told yet.
    struct File
    {
        qint32 error = 0; // the first refusal's wire status
        u64 end = 0; // where the last write sent for this file ended
        bool mayGoOn = false; // that write may be followed by the rest of its program's call
    };

    // Sends through `client`, which must outlive it.
    explicit WriteBehind(FUSEClient &client);
    // Waits until every write sent has been answered (or failed).
    ~WriteBehind();
    WriteBehind(const WriteBehind &) = delete;
    WriteBehind &operator=(const WriteBehind &) = delete;

    // At most this many bytes and writes are unanswered at once; a write that finds no room
    // waits for it. One write is always let in, whatever its size.
    static constexpr u64 MaxBytes = 2ull << 20;
    static constexpr int MaxWrites = 8;

    // The most bytes the kernel puts in one write request; 0 (the default) when it never
    // cuts a program's write into pieces.
    void setPieceLimit(u64 bytes);
    // Where a close cannot report a refusal (Dokan's close returns nothing), each write
    // waits for its answer instead and tells its own refusal: off by default.
    void setWaitForAnswers(bool wait);

    // Sends `size` bytes at `offset` of `path` for `file`: `size` once sent, or, without
    // sending anything, the wire status of an earlier write of `file` that the peer refused
    // (told once), where this write is surely the first piece of its program's call.
    // Waiting for answers, `size` once the peer took it all, else this write's refusal.
    qint32 write(File &file, const char *path, const char *data, u64 size, u64 offset);
    // Returns once every write to `path`, or to a path beneath it, sent before the call has
    // been answered: "/" waits for all.
    void settle(const QByteArray &path);
    // Returns once every write of `file` or to `path` sent before the call has been
    // answered, then tells what the peer refused of `file`'s writes (once), or 0.
    qint32 flush(File &file, const QByteArray &path);

private:
    // The bytes an unanswered write covers.
    struct Span
    {
        File *file = nullptr;
        QByteArray path;
        u64 offset = 0;
        u64 size = 0;
    };

    void answered(u64 sequence, qint32 status);
    bool overlapsUnanswered(const Span &span) const;
    // With the lock held.
    bool mayBeCutShort(u64 offset, u64 size) const;
    // Waits until no write sent so far for which `before` holds is unanswered.
    template<typename Predicate>
    void awaitEarlier(std::unique_lock<std::mutex> &guard, Predicate before);
    static qint32 takeError(File &file);

    FUSEClient &m_client;
    std::mutex m_lock; // guards everything below
    std::condition_variable m_changed; // a write was answered
    // Every write unanswered, by the order it came in.
    std::map<u64, Span> m_unanswered;
    u64 m_issued = 0;
    u64 m_bytes = 0;
    u64 m_pieceLimit = 0;
    bool m_waitForAnswers = false;
};
