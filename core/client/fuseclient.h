#pragma once

// The requesting side of a mounted peer: every file-system call becomes one request frame
// on the peer's connection and one response frame back, decoded into a result record.
// Statuses in the records are wire numbers (Protocol::nativeErrno translates them).
// Calls from many threads go out at once, each as soon as it is made, up to a bound; one
// reader thread takes the answers off the connection and hands each to the call whose
// requestId it carries, so a slow answer holds back only its own caller.

#include "core/wire/connection.h"
#include "core/wire/protocol.h"

#include <QByteArray>
#include <QObject>
#include <QSet>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class PeerSocket;
class WriteBehind;

class FUSEClient : public QObject
{
    Q_OBJECT

public:
    // Keeps a reference to `peer`, which must outlive the client. No parent: the virtual
    // disk owns and deletes it.
    explicit FUSEClient(const Connection &peer);
    ~FUSEClient() override;

    // The connection to work on, or nullptr to take it away. Taking it away fails every
    // call still waiting and ends the reader; abort the socket first so that a frame half
    // read does not hold it up. The client never owns the socket.
    void setSocket(PeerSocket *socket);

    // How long a call waits while nothing arrives on the connection (counted from the later
    // of its request and the last byte received) before it fails with EIO: 5 s. Only tests
    // and fuzzing, which answer at once, shorten it.
    void setReplyTimeout(int milliseconds);

    // Requests sent and not yet answered, at most; further calls wait for room.
    static constexpr int MaxInFlight = 32;
    // How long an answer to getattr, statfs or readdir is used again without asking.
    static constexpr int CacheSeconds = 15;

    GetattrResultPtr KF_getattr(const char *path);
    // A listing answered from the cache is the very record handed out before: read it,
    // never change it.
    ReaddirResultPtr KF_readdir(const char *path);
    // Reads up to `size` bytes at `offset` of `path` straight into `buffer`, which must hold
    // `size` bytes: the bytes placed there (0 at the end of the file) or a wire error. An
    // answer carrying more data than asked for is malformed. Bytes past those placed are
    // left as they were.
    qint32 KF_read(const char *path, char *buffer, u64 size, u64 offset);
    StatusResultPtr KF_write(const char *path, const char *buffer, u64 size, u64 offset);
    // The same write, returning once it is on its way (the buffer is not needed after). Its
    // outcome, the peer's status or a wire error when none can come, goes to `answered`:
    // on the reader's thread, or on this one when the write could not go out. Within the
    // reply time-out rules of every call; never holding a lock of the client.
    void KF_writeUnawaited(const char *path, const char *buffer, u64 size, u64 offset,
                           std::function<void(qint32 status)> answered);
    // The mount's writes, answered once sent through this client.
    WriteBehind &writes();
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
    // What a file of `size` bytes takes on the peer in 512-byte units, as far as can be told
    // without asking: whole blocks of the peer's size. A listing carries no such figure, and
    // a file shown to take nothing would make du report a full folder as empty.
    qint64 blocksOf(qint64 size) const;
    // Bytes answered from the caches of every client in this process.
    static u64 bytesSavedTotal();

signals:
    // uploadedChanged is emitted on the calling thread while the send lock is held,
    // downloadedChanged on the reader thread once per answer, so each total arrives in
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

    enum class Received { Ok, TimedOut, Broken };

    // Where a read's answer puts its data: the caller's buffer and its size. `{}` is none.
    struct Destination
    {
        char *data;
        u64 room;
    };

    // A request on the wire, waiting for its answer. The reader fills in `reply`, sets
    // `done` and wakes `ready` (or calls `onAnswer` when nobody waits); a caller that gives
    // up removes it from `waiting` first, and the reader then drops the answer when it comes.
    struct Pending
    {
        u64 requestId = 0;
        quint32 operationType = 0;
        Clock::time_point sentAt; // guarded by flightLock
        std::function<void(Pending &, Received)> onAnswer;
        // Its own, so that an answer wakes its caller alone, not every call in flight.
        std::condition_variable ready;
        bool done = false;
        bool matches = false; // the answer passed every check of its header
        int reads = 0; // how many reads the answer took
        FetchReply reply;
        ReaddirResultPtr listing; // a readdir answer, taken apart as it came
        // A read's data goes straight here, never through a payload of its own. While the
        // reader is `filling` it, the caller must not return: the memory is the caller's.
        // A caller that gives up then sets `abandoned` and waits for `filling` to end.
        Destination into{};
        bool filling = false;
        bool placed = false;
        std::atomic<bool> abandoned{false};
    };

    struct Exchange
    {
        enum Source { Cache, Peer, Failure };
        FetchReply reply;
        // With a destination: the reply is the read's data block alone, and this is true
        // once exactly the data it names went into the destination.
        bool placed = false;
        ReaddirResultPtr listing; // with a readdir, decoded (from the cache or as it came)
        Source source = Failure; // Peer: a response that passed every check
        bool keepable = false; // no change through this client was in flight when it went out
        u64 changeCount = 0; // as it was when it went out
        bool wasMissing = false; // a create of a name the client knew to be missing
    };

    // The names a folder held, folded, from a whole listing (see ReaddirResult::Whole) or
    // a folder made through this client, with the names changes through this client added
    // since: a name not among them is missing until `expiry`.
    struct NameIndex
    {
        QSet<QByteArray> names;
        Clock::time_point expiry;
    };

    template<typename Result>
    std::shared_ptr<Result> call(const char *caller, const FileRequest &request,
                                 Destination into = {});
    Exchange exchange(quint32 operationType, const QByteArray &payload, const QByteArray &tail,
                      Destination into = {});
    bool prepare(quint32 operationType, const QByteArray &payload, Exchange &done);
    void conclude(quint32 operationType, const QByteArray &payload, Exchange &done);
    std::shared_ptr<Pending> post(quint32 operationType, const QByteArray &payload,
                                  const QByteArray &tail, Destination into,
                                  std::function<void(Pending &, Received)> onAnswer,
                                  Exchange &done);
    void take(Pending &pending, Received received, Exchange &done);
    Clock::time_point deadlineOf(const Pending &pending) const;
    Received awaitAnswer(const std::shared_ptr<Pending> &pending);
    void expireUnawaited();
    void readAnswers(PeerSocket *from);
    bool readPayload(PeerSocket *from, bool keep, u64 size, QByteArray &payload, int &reads);
    bool readListing(PeerSocket *from, u64 size, ReaddirResultPtr &listing, int &reads);
    bool fillDestination(PeerSocket *from, const std::shared_ptr<Pending> &owner, u64 size,
                         int &reads, bool &placed);
    Received readSome(PeerSocket *from, char *buffer, u64 size, u64 &got,
                      const std::atomic<bool> *giveUp = nullptr);
    void finishAll();
    // With flightLock held, after a request left `waiting`.
    void leftFlight();
    void stopReader();
    void breakConnection(PeerSocket *broken);
    // The same for the connection in use, from any thread that has no hold on it.
    void breakLiveConnection();
    AnswerCache &cacheFor(quint32 operationType);
    bool lookUp(quint32 operationType, const QByteArray &payload, Exchange &done);
    static void countSaved(u64 bytes);
    void remember(quint32 operationType, const QByteArray &payload, const Exchange &done,
                  ReaddirResultPtr listing);
    void keep(AnswerCache &cache, const QByteArray &key, CachedResponse entry,
              Clock::time_point now);
    void forgetChanged(quint32 operationType, const QByteArray &payload);
    // What a change answered by the peer tells without asking: the attributes of a file
    // made or grown through this client, and that a folder made through it is empty.
    std::optional<std::pair<QByteArray, CachedResponse>>
    attributesAfter(quint32 operationType, const QByteArray &payload, const FetchReply &reply,
                    bool wasMissing);
    void indexMadeFolder(const QByteArray &payload, const FetchReply &reply);
    bool isKnownMissing(const QByteArray &path);
    void indexListing(const QByteArray &payload, const ReaddirResult &listing,
                      Clock::time_point now);
    void alignMembers(const QByteArray &payload, const ReaddirResult &listing);
    void eraseIndexes(const QByteArray &from, const QByteArray &to);
    void learnBlockSize(const QByteArray &payload);
    // Every removal from the caches goes through here, so that their size stays counted.
    void erase(AnswerCache &cache, AnswerCache::iterator from, AnswerCache::iterator to);
    void eraseBetween(const QByteArray &from, const QByteArray &to);
    void dropExpired(Clock::time_point now);
    // Drops the answers that expire first until the caches hold at most `bytes`.
    void shrinkTo(u64 bytes);
    bool hasOtherNames(const QByteArray &path) const;
    static FetchReply failureResponse(u64 requestId, quint32 operationType);

    const Connection &peer;
    // Taken first: one request written at a time, in the order of their ids. Guards
    // `socket` and `reader` against setSocket.
    std::mutex sendLock;
    PeerSocket *socket = nullptr;
    std::thread reader;
    // The socket in use while a reader runs on it, for breakLiveConnection; guarded by
    // liveLock, which is never held while waiting for anything but the socket's own lock.
    std::mutex liveLock;
    PeerSocket *liveSocket = nullptr;
    std::atomic<bool> readerStopping{false};
    std::atomic<int> replyTimeoutMs{5000};

    // Guards `waiting`; `room` wakes the callers waiting for room among the requests in
    // flight.
    std::mutex flightLock;
    std::condition_variable room;
    std::map<u64, std::shared_ptr<Pending>> waiting;
    bool readerEnded = false; // every later call fails at once
    // When the reader last got bytes, for the callers' timeouts.
    std::atomic<Clock::rep> lastArrival{0};
    Clock::time_point nextExpiryCheck{}; // the reader's own
    // What the reader received and has not handed on yet (see readSome); the reader's own.
    struct Inbox
    {
        static constexpr u64 Size = 64 * 1024;
        std::unique_ptr<char[]> bytes{new char[Size]};
        u64 begin = 0;
        u64 end = 0;
        bool drained = false; // the last receive emptied the socket
    };
    Inbox inbox;

    // Guards the caches and the change count below.
    std::mutex cacheLock;
    // Bumped when a change is sent and again when it is answered: an answer to getattr,
    // statfs or readdir is kept only when the count did not move while it was in flight
    // and no change was in flight when it went out, so it cannot undo a change's refresh.
    u64 changeCount = 0;
    int changesInFlight = 0;
    // Getattr and readdir answers, ordered by the folded path (see the .cpp) so that a path
    // and everything beneath it are neighbours; statfs answers apart, as every change
    // drops them all.
    AnswerCache pathCache;
    AnswerCache statfsCache;
    u64 cachedBytes = 0;
    // By folded folder path, so that a folder and everything beneath it are neighbours.
    std::map<QByteArray, NameIndex> nameIndexes;
    u64 indexedNames = 0;
    // The block size the peer reports, for the attributes of files made through this client.
    std::atomic<qint64> peerBlockSize{4096};
    Clock::time_point nextSweep{};
    std::atomic<u64> uploadedBytes{0};
    std::atomic<u64> downloadedBytes{0};
    std::atomic<u64> lastId{0};
    static std::atomic<u64> savedBytes;
    // Emptied first when the client goes: the answers it waits for call on everything above.
    std::unique_ptr<WriteBehind> writesBehind;
};
