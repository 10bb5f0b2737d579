#pragma once

// The requesting side of a mounted peer: every file-system call becomes one request frame
// on the peer's connection and one response frame back, decoded into a result record.
// Statuses in the records are wire numbers (Protocol::nativeErrno translates them). The
// exchanges go through the connection's channel (requestchannel.h), many at once; getattr,
// statfs and readdir answers are kept a while by path (answercache.h).

#include "core/client/answercache.h"
#include "core/client/requestchannel.h"
#include "core/wire/connection.h"
#include "core/wire/protocol.h"

#include <QByteArray>
#include <QObject>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class PeerSocket;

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

    // How long an answer to getattr, statfs or readdir is used again without asking.
    static constexpr int CacheSeconds = AnswerCache::Seconds;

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
    StatusResultPtr KF_create(const char *path, quint32 mode, u64 flags);
    StatusResultPtr KF_unlink(const char *path);
    StatusResultPtr KF_rename(const char *from, const char *to);
    StatusResultPtr KF_mkdir(const char *path, quint32 mode);
    StatusResultPtr KF_rmdir(const char *path);
    StatusResultPtr KF_truncate(const char *path, u64 length);
    ReadlinkResultPtr KF_readlink(const char *path, u64 size);
    StatfsResultPtr KF_statfs(const char *path);

    using Destination = RequestChannel::Destination;
    using FetchReply = RequestChannel::Reply;
    // One exchange with the peer, past the caches: the operations look in them first and
    // keep what comes back. `tail` is sent after `payload` from where it lies; a read's data
    // goes into `into` when given. Never fails outright: an exchange that cannot be
    // completed answers a reply whose status is EIO.
    FetchReply Fetch(quint32 operationType, const QByteArray &payload, const QByteArray &tail = {},
                     Destination into = {});

    u64 uploaded() const;
    u64 downloaded() const;
    u64 lastRequestId() const;
    // Whether the peer has answered a request of this client yet.
    bool hasAnswered() const;
    // The extensions the connection uses (RequestChannel::agreed).
    Capabilities agreed() const;
    // See RequestChannel: whether the peer still answers, told on every change, and the
    // small request that finds out while the mount is idle.
    void watchAnswering(std::function<void(bool answering)> changed);
    void pingWhenQuiet();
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
    template<typename Result>
    std::shared_ptr<Result> cachedCall(const char *caller, const FileRequest &request);
    StatusResultPtr changeCall(const char *caller, const FileRequest &request);
    // The status of a change's answer, or none when it is not one the peer gave.
    static std::optional<qint32> statusOf(const char *caller, const FetchReply &reply);
    static void countSaved(u64 bytes);

    // The cache goes last: answers still coming in while the channel closes reach it.
    AnswerCache m_cache;
    RequestChannel m_channel;
    static std::atomic<u64> savedBytes;
};
