#pragma once

// The requesting side of a mounted peer: every file-system call becomes one request frame
// on the peer's connection and one response frame back, decoded into a result record.
// Statuses in the records are wire numbers (Protocol::nativeErrno translates them).

#include "core/wire/connection.h"
#include "core/wire/protocol.h"

#include <QByteArray>
#include <QObject>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

class PeerSocket;

class FUSEClient : public QObject
{
    Q_OBJECT

public:
    // Keeps a reference to `peer`, which must outlive the client. No parent: the virtual
    // disk owns and deletes it.
    explicit FUSEClient(const Connection &peer);

    // The connection to work on, or nullptr to take it away. Waits for the exchange in
    // progress, so abort the socket first when it has to end quickly. The client never
    // owns the socket.
    void setSocket(PeerSocket *socket);

    // How long an exchange waits for more of the peer's bytes before it fails with EIO:
    // 5 s. Only tests and fuzzing, which answer at once, shorten it.
    void setReplyTimeout(int milliseconds);

    GetattrResultPtr KF_getattr(const char *path);
    // A listing answered from the cache is the very record handed out before: read it,
    // never change it.
    ReaddirResultPtr KF_readdir(const char *path);
    ReadResultPtr KF_read(const char *path, u64 size, u64 offset);
    StatusResultPtr KF_write(const char *path, const char *buffer, u64 size, u64 offset);
    StatusResultPtr KF_create(const char *path, quint32 mode, u64 flags);
    StatusResultPtr KF_unlink(const char *path);
    StatusResultPtr KF_rename(const char *from, const char *to);
    StatusResultPtr KF_mkdir(const char *path, quint32 mode);
    StatusResultPtr KF_rmdir(const char *path);
    StatusResultPtr KF_truncate(const char *path, u64 length);
    ReadlinkResultPtr KF_readlink(const char *path, u64 size);
    StatfsResultPtr KF_statfs(const char *path);

    struct FetchReply
    {
        DatagramHeader header;
        QByteArray payload;
    };
    // One exchange. Never fails outright: an exchange that cannot be completed answers a
    // reply whose status is EIO.
    FetchReply Fetch(quint32 operationType, const QByteArray &payload);

    u64 uploaded() const;
    u64 downloaded() const;
    u64 lastRequestId() const;
    // Bytes answered from the caches of every client in this process.
    static u64 bytesSavedTotal();

signals:
    // Emitted on the calling thread while the exchange lock is held, so totals arrive in
    // order; connect queued (or with a receiver that does not call back into the client).
    void uploadedChanged(u64 uploaded);
    void downloadedChanged(u64 downloaded);

private:
    using Clock = std::chrono::steady_clock;

    struct CachedResponse
    {
        DatagramHeader header;
        QByteArray payload; // empty for a listing, which is kept decoded only
        ReaddirResultPtr listing; // a readdir answer decoded once, for every hit
        Clock::time_point expiry;
        u64 cost = 0; // bytes it holds, as counted against the cache's bound
    };
    using AnswerCache = std::map<QByteArray, CachedResponse>;

    // The frame being read. It outlives an exchange that gave up half-way, so the next
    // exchange finishes reading it and the stream stays in step with the frames.
    struct Incoming
    {
        char head[Protocol::HeaderSize];
        u64 headFill = 0;
        DatagramHeader header;
        bool keep = false; // the payload is read into `payload`, not skipped
        QByteArray payload; // only for the frame that answers the exchange in progress
        u64 payloadFill = 0; // payload bytes read or skipped so far
    };

    enum class Received { Ok, TimedOut, Broken };

    struct Exchange
    {
        enum Source { Cache, Peer, Failure };
        FetchReply reply;
        ReaddirResultPtr listing; // with a readdir answered from the cache
        Source source = Failure; // Peer: a response that passed every check
    };

    template<typename Result>
    std::shared_ptr<Result> call(const char *caller, const FileRequest &request);
    Exchange exchange(quint32 operationType, const QByteArray &payload, const QByteArray &tail);
    Received receive(u64 requestId, int &reads, FetchReply &frame, bool &kept);
    Received readSome(char *buffer, u64 size, u64 &got, int &reads);
    void breakConnection();
    AnswerCache &cacheFor(quint32 operationType);
    bool lookUp(quint32 operationType, const QByteArray &payload, Exchange &done);
    void remember(quint32 operationType, const QByteArray &payload, const FetchReply &reply,
                  ReaddirResultPtr listing);
    void forgetChanged(quint32 operationType, const QByteArray &payload);
    // Every removal from the caches goes through here, so that their size stays counted.
    void erase(AnswerCache &cache, AnswerCache::iterator from, AnswerCache::iterator to);
    void eraseBetween(const QByteArray &from, const QByteArray &to);
    void dropExpired(Clock::time_point now);
    // Drops the answers that expire first until the caches hold at most `bytes`.
    void shrinkTo(u64 bytes);
    bool hasOtherNames(const QByteArray &path) const;
    static FetchReply failureResponse(u64 requestId, quint32 operationType);

    const Connection &peer;
    std::mutex exchangeLock; // one exchange at a time; guards everything below
    PeerSocket *socket = nullptr;
    int replyTimeoutMs = 5000;
    Incoming incoming;
    // Getattr and readdir answers, ordered by the folded path (see the .cpp) so that a path
    // and everything beneath it are neighbours; statfs answers apart, as every change
    // drops them all.
    AnswerCache pathCache;
    AnswerCache statfsCache;
    u64 cachedBytes = 0;
    Clock::time_point nextSweep{};
    std::atomic<u64> uploadedBytes{0};
    std::atomic<u64> downloadedBytes{0};
    std::atomic<u64> lastId{0};
    static std::atomic<u64> savedBytes;
};
