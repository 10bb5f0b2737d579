/*
 * Turns each file-system call into a FileRequest, runs one exchange for it through the channel and
 * decodes the reply into a result record. Calls take one of three paths: cachedCall asks the cache
 * first and keeps what comes back, a change is announced to the cache before it is sent and
 * settled with it afterwards, and read and readlink go straight to the peer. The ticket the cache
 * gives out before an exchange has to come back to it with the answer. A failed exchange shows as
 * a status of -EIO, not as a null pointer.
 */
#include "core/client/fuseclient.h"

#include "base/logging.h"

#include <QDebug>
#include <QLoggingCategory>

#include <algorithm>

namespace {

// The answer to a read or readlink of `size` bytes must fit in one frame we accept.
bool answerFits(const char *caller, u64 size)
{
    // A size of exactly MaxDataSize passes. One byte more is refused before anything is sent, and
    // the caller then returns the -EIO it started with.
    if (size <= Protocol::MaxDataSize)
        return true;
    qWarning().noquote() << QStringLiteral("[FUSEClient::%1] Error: size too large:").arg(QLatin1String(caller))
                         << size;
    return false;
}

// Called just for replies the peer really sent (fromPeer). An exchange that could not be completed
// ends in EIO as well, but there is no payload to complain about.
void warnMalformed(const char *caller)
{
    qWarning().noquote()
        << QStringLiteral("[FUSEClient::%1] Error: incoming payload is malformed").arg(QLatin1String(caller));
}

// The record of an exchange that failed: EIO, every other field zero.
template<typename Result>
std::shared_ptr<Result> failedResult()
{
    auto result = std::make_shared<Result>();
    // Errors are negative on the wire, which lets a read's status double as its byte count when it
    // is above zero.
    result->status = -Protocol::EIO_;
    return result;
}

} // namespace

// One total for the whole process, atomic because clients on different threads add to it without a
// common lock.
std::atomic<u64> FUSEClient::savedBytes{0};

// The channel reports its running totals through these two callbacks, which pass them on as
// signals on whatever thread the channel calls from. They capture `this`, which holds because the
// channel is a member and cannot outlive the client.
FUSEClient::FUSEClient(const Connection &peer)
    : m_channel(
        peer, [this](u64 total) { emit uploadedChanged(total); }, [this](u64 total) { emit downloadedChanged(total); })
{
    // Registers the signals' argument type under the name they spell it with, so that queued
    // connections can carry the totals to another thread.
    qRegisterMetaType<u64>("u64");
}

// m_channel is declared after m_cache and so destroyed before it. Swapping the two would let a
// late answer to KF_writeUnawaited call into a cache that is already gone.
FUSEClient::~FUSEClient() = default;

void FUSEClient::setSocket(PeerSocket *socket)
{
    m_channel.setSocket(socket);
}

void FUSEClient::setReplyTimeout(int milliseconds)
{
    m_channel.setReplyTimeout(milliseconds);
}

u64 FUSEClient::uploaded() const
{
    return m_channel.uploaded();
}

u64 FUSEClient::downloaded() const
{
    return m_channel.downloaded();
}

u64 FUSEClient::lastRequestId() const
{
    return m_channel.lastRequestId();
}

bool FUSEClient::hasAnswered() const
{
    return m_channel.hasAnswered();
}

Capabilities FUSEClient::agreed() const
{
    return m_channel.agreed();
}

void FUSEClient::watchAnswering(std::function<void(bool)> changed)
{
    m_channel.watchAnswering(std::move(changed));
}

void FUSEClient::pingWhenQuiet()
{
    m_channel.pingWhenQuiet();
}

qint64 FUSEClient::blocksOf(qint64 size) const
{
    return m_cache.blocksOf(size);
}

u64 FUSEClient::bytesSavedTotal()
{
    return savedBytes;
}

// `bytes` is the size of the response frame a hit spared; the request that was not sent is left
// out of the figure.
void FUSEClient::countSaved(u64 bytes)
{
    savedBytes += bytes;
    qCDebug(detailLog) << "[FUSEClient::Fetch] cache bytes saved:" << logDataSize(bytesSavedTotal());
}

// Tells the cache nothing. A change sent directly through here would leave outdated answers in it,
// so changes go through changeCall or KF_writeUnawaited.
FUSEClient::FetchReply FUSEClient::Fetch(quint32 operationType, const QByteArray &payload, const QByteArray &tail,
                                         Destination into)
{
    return m_channel.exchange(operationType, payload, tail, into);
}

// Getattr, statfs and readdir: from the caches when they know, else asked and kept.
template<typename Result>
std::shared_ptr<Result> FUSEClient::cachedCall(const char *caller, const FileRequest &request)
{
    // Listings travel as shared pointers all the way, attributes and statfs figures as values,
    // hence the compile-time branches below.
    constexpr bool listing = std::is_same_v<Result, ReaddirResult>;
    AnswerCache::Kept kept;
    AnswerCache::Ticket ticket;
    if (m_cache.lookUp(request, kept, ticket)) {
        countSaved(kept.frameSize);
        // A listing hit hands out the cached record itself, the other two a fresh copy. std::get
        // throws when the variant holds another type, so `Result` must match request.operation.
        if constexpr (listing)
            return std::get<ReaddirResultPtr>(std::move(kept.answer));
        else
            return std::make_shared<Result>(std::get<Result>(std::move(kept.answer)));
    }
    FetchReply reply = Fetch(request.operation, Protocol::encodeRequestHead(request));
    std::shared_ptr<Result> result;
    if constexpr (listing) {
        // Taken apart as it arrived: decoding a large listing costs more than the exchange.
        result = std::move(reply.listing);
    } else {
        result = std::make_shared<Result>();
        // An exchange that failed and an answer that does not decode both become null here and are
        // handled as one failure below.
        if (!reply.fromPeer || !Protocol::decode(reply.payload, *result))
            result.reset();
    }
    // No test of the status is made here: what to do with an error the peer reported is left to
    // the cache. It gets its own copy of attributes or statfs figures, but shares a listing with
    // the caller.
    if (result) {
        if constexpr (listing)
            m_cache.remember(request, ticket, result, reply.header.datagramSize);
        else
            m_cache.remember(request, ticket, *result, reply.header.datagramSize);
        return result;
    }
    // The failure reply carries only its status: a data block would not even decode from it.
    if (reply.fromPeer)
        warnMalformed(caller);
    // Not remembered, so the next call for this path asks again.
    return failedResult<Result>();
}

std::optional<qint32> FUSEClient::statusOf(const char *caller, const FetchReply &reply)
{
    StatusResult result;
    if (reply.fromPeer && Protocol::decode(reply.payload, result))
        return result.status;
    if (reply.fromPeer)
        warnMalformed(caller);
    return std::nullopt;
}

// A change: the caches drop (or learn) what it touched, whatever came of it. Logs its status
// as every operation does.
StatusResultPtr FUSEClient::changeCall(const char *caller, const FileRequest &request)
{
    // Has to come before the exchange. If a getattr left when the change count was 4 and this
    // raises it to 5, the getattr's answer is not kept, as it may describe the file before the
    // change.
    const AnswerCache::Ticket ticket = m_cache.changing(request);
    // The data goes as the tail, so a write's bytes are not copied into the head. For the other
    // changes it is empty.
    const FetchReply reply = Fetch(request.operation, Protocol::encodeRequestHead(request), request.data);
    const std::optional<qint32> status = statusOf(caller, reply);
    // Reached on every outcome, because a change left counted as in flight would keep later
    // answers out of the cache. It gets the bare optional rather than EIO: a change without an
    // answer may still have taken effect on the peer.
    m_cache.changed(request, ticket, status);
    auto result = std::make_shared<StatusResult>();
    result->status = status.value_or(-Protocol::EIO_);
    qCDebug(detailLog).noquote()
        << QStringLiteral("[FUSEClient::%1] incoming result status:").arg(QLatin1String(caller)) << result->status;
    return result;
}

void FUSEClient::KF_writeUnawaited(const char *path, const char *buffer, u64 size, u64 offset,
                                   std::function<void(qint32)> answered)
{
    FileRequest request{OpWrite, path};
    // request.data stays empty on purpose: the callback holds a copy of the request until the
    // answer comes, when the caller's buffer may be gone.
    request.size = size;
    request.offset = offset;
    // Counted as in flight from here until the callback settles it, which also happens when the
    // write could not go out.
    const AnswerCache::Ticket ticket = m_cache.changing(request);
    // The data goes out straight from the caller's buffer, without a copy, and is not
    // needed once the frame is written.
    m_channel.send(OpWrite, Protocol::encodeRequestHead(request), QByteArray::fromRawData(buffer, qsizetype(size)),
                   [this, request, ticket, answered](FetchReply &reply) {
                       const std::optional<qint32> status = statusOf("KF_write", reply);
                       // The cache is settled before `answered` runs, so code that it wakes does
                       // not find the attributes from before the write.
                       m_cache.changed(request, ticket, status);
                       answered(status.value_or(-Protocol::EIO_));
                   });
}

GetattrResultPtr FUSEClient::KF_getattr(const char *path)
{
    // The record is there even after a failure, with zeros beside the status, so the log lines can
    // read it unchecked.
    const auto r = cachedCall<GetattrResult>("KF_getattr", FileRequest{OpGetattr, path});
    qCDebug(detailLog) << "[FUSEClient::KF_getattr] incoming result status:" << r->status;
    qCDebug(detailLog) << "[FUSEClient::KF_getattr] incoming result st_size:" << r->stat.st_size;
    qCDebug(detailLog) << "[FUSEClient::KF_getattr] incoming result st_blksize:" << r->stat.st_blksize;
    qCDebug(detailLog) << "[FUSEClient::KF_getattr] incoming result st_blocks:" << r->stat.st_blocks;
    return r;
}

StatfsResultPtr FUSEClient::KF_statfs(const char *path)
{
    const auto r = cachedCall<StatfsResult>("KF_statfs", FileRequest{OpStatfs, path});
    qCDebug(detailLog) << "[FUSEClient::KF_statfs] incoming result status:" << r->status;
    qCDebug(detailLog) << "[FUSEClient::KF_statfs] incoming result f_bavail:" << r->f_bavail;
    qCDebug(detailLog) << "[FUSEClient::KF_statfs] incoming result f_bfree:" << r->f_bfree;
    qCDebug(detailLog) << "[FUSEClient::KF_statfs] incoming result f_bsize:" << r->f_bsize;
    return r;
}

ReaddirResultPtr FUSEClient::KF_readdir(const char *path)
{
    const auto r = cachedCall<ReaddirResult>("KF_readdir", FileRequest{OpReaddir, path});
    qCDebug(detailLog) << "[FUSEClient::KF_readdir] incoming result status:" << r->status;
    qCDebug(detailLog) << "[FUSEClient::KF_readdir] incoming result dataSize:" << r->dataSize;
    qCDebug(detailLog) << "[FUSEClient::KF_readdir] incoming result count:" << r->count;
    return r;
}

// Returns the smaller of the peer's count and the bytes it sent: status 4096 with size 1000 gives
// 1000. Zero (end of file) and negative errors pass unchanged. File data is not cached, so each
// read is an exchange.
qint32 FUSEClient::KF_read(const char *path, char *buffer, u64 size, u64 offset)
{
    Protocol::DataBlockHead r;
    // Stands for the paths that assign nothing below: a size too large, a failed exchange and a
    // malformed answer.
    r.status = -Protocol::EIO_;
    if (answerFits("KF_read", size)) {
        FileRequest request{OpRead, path};
        request.size = size;
        request.offset = offset;
        const FetchReply reply = Fetch(OpRead, Protocol::encodeRequestHead(request), {}, Destination{buffer, size});
        // The data is in the buffer already; the block tells how much.
        if (reply.fromPeer && reply.placed)
            r = Protocol::decodeDataBlockHead(reply.payload.constData());
        else if (reply.fromPeer)
            warnMalformed("KF_read");
    }
    qCDebug(detailLog) << "[FUSEClient::KF_read] incoming result status:" << r.status;
    qCDebug(detailLog) << "[FUSEClient::KF_read] incoming result size:" << r.size;
    // A peer's count beyond the data it sent counts for nothing.
    return r.status > 0 ? qint32(std::min(u64(r.status), r.size)) : r.status;
}

ReadlinkResultPtr FUSEClient::KF_readlink(const char *path, u64 size)
{
    // Starts as a failure, so a refused size or an exchange without an answer needs no further
    // handling.
    ReadlinkResultPtr r = failedResult<ReadlinkResult>();
    if (answerFits("KF_readlink", size)) {
        FileRequest request{OpReadlink, path};
        request.size = size;
        FetchReply reply = Fetch(OpReadlink, Protocol::encodeRequestHead(request));
        // Hands the target over to the record without copying it.
        if (reply.fromPeer && !Protocol::decode(std::move(reply.payload), *r)) {
            warnMalformed("KF_readlink");
            // A decode that gave up may already have written the peer's status into the record, so
            // EIO is set again.
            r->status = -Protocol::EIO_;
        }
    }
    qCDebug(detailLog) << "[FUSEClient::KF_readlink] incoming result status:" << r->status;
    qCDebug(detailLog) << "[FUSEClient::KF_readlink] incoming result size:" << r->size;
    return r;
}

StatusResultPtr FUSEClient::KF_write(const char *path, const char *buffer, u64 size, u64 offset)
{
    // The data set below borrows the caller's buffer. That holds because changeCall returns after
    // the exchange is over; nothing may keep request.data beyond this call.
    FileRequest request{OpWrite, path};
    request.size = size;
    request.offset = offset;
    // The data goes out straight from the caller's buffer, without a copy.
    request.data = QByteArray::fromRawData(buffer, qsizetype(size));
    qCDebug(detailLog) << "[FUSEClient::KF_write] size:" << size;
    qCDebug(detailLog) << "[FUSEClient::KF_write] offset:" << offset;
    qCDebug(detailLog) << "[FUSEClient::KF_write] path length:" << request.path.size() + 1;
    qCDebug(detailLog) << "[FUSEClient::KF_write] path:" << QString::fromUtf8(request.path);
    // Encodes the head a second time for its length alone. qCDebug evaluates its arguments only
    // while the category is enabled, so this costs nothing otherwise.
    qCDebug(detailLog) << "[FUSEClient::KF_write] payload length:"
                       << Protocol::encodeRequestHead(request).size() + request.data.size();
    return changeCall("KF_write", request);
}

// The ticket taken in changeCall notes whether the name was known to be missing, which is what
// lets the cache learn the new file's attributes from a bare status.
StatusResultPtr FUSEClient::KF_create(const char *path, quint32 mode, u64 flags)
{
    FileRequest request{OpCreate, path};
    request.mode = mode;
    request.flags = quint32(flags);
    return changeCall("KF_create", request);
}

StatusResultPtr FUSEClient::KF_unlink(const char *path)
{
    return changeCall("KF_unlink", FileRequest{OpUnlink, path});
}

StatusResultPtr FUSEClient::KF_rename(const char *from, const char *to)
{
    FileRequest request{OpRename, from};
    // The cache needs both names, since answers kept for either one are outdated after the move.
    request.target = to;
    return changeCall("KF_rename", request);
}

StatusResultPtr FUSEClient::KF_mkdir(const char *path, quint32 mode)
{
    FileRequest request{OpMkdir, path};
    request.mode = mode;
    return changeCall("KF_mkdir", request);
}

StatusResultPtr FUSEClient::KF_rmdir(const char *path)
{
    return changeCall("KF_rmdir", FileRequest{OpRmdir, path});
}

StatusResultPtr FUSEClient::KF_truncate(const char *path, u64 length)
{
    FileRequest request{OpTruncate, path};
    // The new length has a field of its own; `size` is for reads, writes and readlinks.
    request.length = length;
    return changeCall("KF_truncate", request);
}
