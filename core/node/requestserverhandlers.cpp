// The twelve operation handlers of the request server. They run on the request pool (calls
// on metadata and small reads and writes on the node's thread, kept to the root's file
// system, see RequestServer::answersAtOnce): each
// decodes its payload with the protocol's request codec, logs what came in, runs the local
// operation on the shared root and builds the response frame. A payload the codec cannot use is
// answered with EINVAL.

#include "core/node/requestserver.h"

#include "base/logging.h"
#include "core/node/listingframe.h"
#include "core/share/localops.h"

#include <QDebug>

namespace {

// A listing that waits for room while nothing at all moves for this long answers ENOMEM:
// the listings ahead of it are held by peers that do not read, and its own peer gives up
// on an answer after five seconds of silence.
constexpr auto ListingPatience = std::chrono::seconds(3);

QString logged(const QByteArray &path)
{
    return QString::fromUtf8(path);
}

template<typename Result>
std::shared_ptr<Result> invalidRequest()
{
    auto result = std::make_shared<Result>();
    result->status = -Protocol::EINVAL_;
    return result;
}

// No answer where the call would have left the root's file system: it is made again on the pool.
template<typename ResultPtr>
std::optional<QByteArray> respond(u64 requestId, OperationType op, const char *statusLine, const ResultPtr &result)
{
    if (result->status == LeftRootFileSystem)
        return std::nullopt;
    qCDebug(detailLog) << statusLine << result->status;
    return Protocol::encodeResponse(requestId, op, *result);
}

// The five operations whose payload is nothing but a path.
template<typename Call>
std::optional<QByteArray> pathOnly(u64 requestId, OperationType op, const QByteArray &payload, const char *pathLine,
                                   const char *statusLine, Call call)
{
    FileRequest request;
    Protocol::decode(op, payload, request);
    qCDebug(detailLog) << pathLine << logged(request.path);
    return respond(requestId, op, statusLine, call(request.path));
}

} // namespace

std::shared_ptr<ListingFrame> RequestServer::readdirHandler(u64 requestId, const QByteArray &payload,
                                                            bool wholeAgreed) const
{
    FileRequest request;
    Protocol::decode(OpReaddir, payload, request);
    qCDebug(detailLog) << "[LocalNode::readdirHandler] fuse readdir path:" << logged(request.path);
    auto answer = std::make_shared<ListingFrame>(requestId, m_listingBudget, ListingPatience);
    ListingFrame &frame = *answer;
    bool whole = false;
    const qint32 status = LocalKF_readdir(
        m_config.share, request.path, [&frame](const DirEntry &entry) { return frame.append(entry); }, whole);
    frame.finish(status, whole && wholeAgreed);
    if (frame.refused())
        qWarning() << "[LocalNode::readdirHandler] Error: listing too large to answer, or no room for it in time:"
                   << logged(request.path);
    qCDebug(detailLog) << "[LocalNode::readdirHandler] result status:" << frame.status();
    return answer;
}

RequestServer::Answer RequestServer::readHandler(u64 requestId, const QByteArray &payload, Reach reach) const
{
    FileRequest r;
    const bool valid = Protocol::decode(OpRead, payload, r);
    qCDebug(detailLog) << "[LocalNode::readHandler] incoming size:" << r.size;
    qCDebug(detailLog) << "[LocalNode::readHandler] incoming offset:" << r.offset;
    qCDebug(detailLog) << "[LocalNode::readHandler] incoming path:" << logged(r.path);
    const ReadResultPtr result =
        valid ? LocalKF_read(m_config.share, r.path, r.size, r.offset, reach) : invalidRequest<ReadResult>();
    return respond(requestId, OpRead, "[LocalNode::readHandler] result status:", result);
}

RequestServer::Answer RequestServer::writeHandler(u64 requestId, const QByteArray &payload, Reach reach) const
{
    FileRequest r;
    const bool valid = Protocol::decode(OpWrite, payload, r);
    const u64 dataLength = u64(r.data.size());
    qCDebug(detailLog) << "[LocalNode::writeHandler] incoming payload length:" << payload.size();
    qCDebug(detailLog) << "[LocalNode::writeHandler] incoming size:" << r.size;
    qCDebug(detailLog) << "[LocalNode::writeHandler] incoming offset:" << r.offset;
    qCDebug(detailLog) << "[LocalNode::writeHandler] incoming path length:" << r.pathLength;
    qCDebug(detailLog) << "[LocalNode::writeHandler] incoming path:" << logged(r.path);
    qCDebug(detailLog) << "[LocalNode::writeHandler] incoming buff length:" << dataLength;
    const StatusResultPtr result = valid
        ? LocalKF_write(m_config.share, r.path, r.data.constData(), dataLength, r.offset, reach)
        : invalidRequest<StatusResult>();
    return respond(requestId, OpWrite, "[LocalNode::writeHandler] result status:", result);
}

RequestServer::Answer RequestServer::readlinkHandler(u64 requestId, const QByteArray &payload, Reach reach) const
{
    FileRequest r;
    const bool valid = Protocol::decode(OpReadlink, payload, r);
    qCDebug(detailLog) << "[LocalNode::readlinkHandler] incoming size:" << r.size;
    qCDebug(detailLog) << "[LocalNode::readlinkHandler] incoming path:" << logged(r.path);
    const ReadlinkResultPtr result =
        valid ? LocalKF_readlink(m_config.share, r.path, r.size, reach) : invalidRequest<ReadlinkResult>();
    return respond(requestId, OpReadlink, "[LocalNode::readlinkHandler] result status:", result);
}

RequestServer::Answer RequestServer::statfsHandler(u64 requestId, const QByteArray &payload, Reach reach) const
{
    return pathOnly(requestId, OpStatfs, payload,
                    "[LocalNode::statfsHandler] fuse statfs path:", "[LocalNode::statfsHandler] result status:",
                    [this, reach](const QByteArray &path) { return LocalKF_statfs(m_config.share, path, reach); });
}

RequestServer::Answer RequestServer::getattrHandler(u64 requestId, const QByteArray &payload, Reach reach) const
{
    return pathOnly(requestId, OpGetattr, payload,
                    "[LocalNode::getattrHandler] fuse getattr path:", "[LocalNode::getattrHandler] result status:",
                    [this, reach](const QByteArray &path) { return LocalKF_getattr(m_config.share, path, reach); });
}

RequestServer::Answer RequestServer::createHandler(u64 requestId, const QByteArray &payload, Reach reach) const
{
    FileRequest r;
    const bool valid = Protocol::decode(OpCreate, payload, r);
    qCDebug(detailLog) << "[LocalNode::createHandler] incoming mode:" << r.mode;
    qCDebug(detailLog) << "[LocalNode::createHandler] incoming flags:" << r.flags;
    qCDebug(detailLog) << "[LocalNode::createHandler] incoming path:" << logged(r.path);
    const StatusResultPtr result =
        valid ? LocalKF_create(m_config.share, r.path, r.mode, reach) : invalidRequest<StatusResult>();
    return respond(requestId, OpCreate, "[LocalNode::createHandler] result status:", result);
}

RequestServer::Answer RequestServer::unlinkHandler(u64 requestId, const QByteArray &payload, Reach reach) const
{
    return pathOnly(requestId, OpUnlink, payload,
                    "[LocalNode::unlinkHandler] fuse unlink path:", "[LocalNode::unlinkHandler] result status:",
                    [this, reach](const QByteArray &path) { return LocalKF_unlink(m_config.share, path, reach); });
}

RequestServer::Answer RequestServer::renameHandler(u64 requestId, const QByteArray &payload, Reach reach) const
{
    FileRequest r;
    const bool valid = Protocol::decode(OpRename, payload, r);
    qCDebug(detailLog) << "[LocalNode::renameHandler] fuse rename from:" << logged(r.path) << "to:" << logged(r.target);
    const StatusResultPtr result =
        valid ? LocalKF_rename(m_config.share, r.path, r.target, reach) : invalidRequest<StatusResult>();
    return respond(requestId, OpRename, "[LocalNode::renameHandler] result status:", result);
}

RequestServer::Answer RequestServer::mkdirHandler(u64 requestId, const QByteArray &payload, Reach reach) const
{
    FileRequest r;
    const bool valid = Protocol::decode(OpMkdir, payload, r);
    qCDebug(detailLog) << "[LocalNode::mkdirHandler] incoming mode:" << r.mode;
    qCDebug(detailLog) << "[LocalNode::mkdirHandler] incoming path:" << logged(r.path);
    const StatusResultPtr result =
        valid ? LocalKF_mkdir(m_config.share, r.path, r.mode, reach) : invalidRequest<StatusResult>();
    return respond(requestId, OpMkdir, "[LocalNode::mkdirHandler] result status:", result);
}

RequestServer::Answer RequestServer::rmdirHandler(u64 requestId, const QByteArray &payload, Reach reach) const
{
    return pathOnly(requestId, OpRmdir, payload,
                    "[LocalNode::rmdirHandler] fuse rmdir path:", "[LocalNode::rmdirHandler] result status:",
                    [this, reach](const QByteArray &path) { return LocalKF_rmdir(m_config.share, path, reach); });
}

RequestServer::Answer RequestServer::truncateHandler(u64 requestId, const QByteArray &payload, Reach reach) const
{
    FileRequest r;
    const bool valid = Protocol::decode(OpTruncate, payload, r);
    // The label is the one the log has always carried for the new length.
    qCDebug(detailLog) << "[LocalNode::truncateHandler] incoming mode:" << r.length;
    qCDebug(detailLog) << "[LocalNode::truncateHandler] incoming path:" << logged(r.path);
    const StatusResultPtr result =
        valid ? LocalKF_truncate(m_config.share, r.path, r.length, reach) : invalidRequest<StatusResult>();
    return respond(requestId, OpTruncate, "[LocalNode::truncateHandler] result status:", result);
}
