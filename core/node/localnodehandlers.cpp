// The twelve operation handlers of LocalNode. They run on the request pool: each decodes
// its payload, logs what came in, runs the local operation on the shared root and builds
// the response frame. A payload too short for its fields is answered with EINVAL.

#include "core/node/localnode.h"

#include "base/logging.h"
#include "core/share/localops.h"

#include <QDebug>

namespace {

// Answers 0 when fewer than `at` + 8 bytes are there, so a handler can decode and log a short
// payload without reading past its end. That 0 looks just like a sent 0, so each handler with
// number fields tests the payload's size separately before it runs the operation.
u64 u64At(const QByteArray &payload, qsizetype at)
{
    return payload.size() >= at + 8 ? Protocol::readU64(payload.constData() + at) : 0;
}

// The four-byte form of u64At, with the same 0 for a field that is cut off: in a 6-byte create
// payload the mode at 0 is read and the flags at 4 come out as 0.
quint32 u32At(const QByteArray &payload, qsizetype at)
{
    return payload.size() >= at + 4 ? Protocol::readU32(payload.constData() + at) : 0;
}

// The path that starts at `from` and ends at the first NUL, or at `end` (the payload's end
// when negative).
QByteArray pathAt(const QByteArray &payload, qsizetype from, qsizetype end = -1)
{
    if (end < 0)
        end = payload.size();
    // Also covers a payload that stops before its path: 10 bytes with `from` at 16 give an empty
    // path, not a negative length for mid().
    if (from >= end)
        return {};
    const qsizetype nul = payload.indexOf('\0', from);
    // A NUL at or after `end` does not count. With `from` 24, `end` 27 and the first NUL at 30,
    // the path is the three bytes 24 to 26.
    return payload.mid(from, (nul >= 0 && nul < end ? nul : end) - from);
}

// For the log alone: fromUtf8 replaces bytes that are not valid UTF-8, so the operations are given
// the raw path bytes instead.
QString logged(const QByteArray &path)
{
    return QString::fromUtf8(path);
}

// Only the status is set, to a negative errno value; the other fields stay as the result type
// makes them. Being a shared_ptr, it can stand as the other branch of the conditional beside a
// LocalKF_ call.
template<typename Result>
std::shared_ptr<Result> invalidRequest()
{
    auto result = std::make_shared<Result>();
    result->status = -Protocol::EINVAL_;
    return result;
}

// The request's id and operation go back unchanged, because a requester may match an answer on
// both, as PairingClient::takeAnswer does. Refused requests pass through here too, so they are
// logged and framed like the ones that ran.
template<typename ResultPtr>
QByteArray respond(u64 requestId, OperationType op, const char *statusLine,
                   const ResultPtr &result)
{
    qCDebug(detailLog) << statusLine << result->status;
    return buildFrame(requestId, MessageType::Response, op, Protocol::encode(*result));
}

// The five operations whose payload is nothing but a path.
template<typename Call>
QByteArray pathOnly(u64 requestId, OperationType op, const QByteArray &payload,
                    const char *pathLine, const char *statusLine, Call call)
{
    // With no number before the path there is no size to test: the path runs to the first NUL, or
    // to the payload's end when there is none.
    const QByteArray path = pathAt(payload, 0);
    qCDebug(detailLog) << pathLine << logged(path);
    return respond(requestId, op, statusLine, call(path));
}

} // namespace

QByteArray LocalNode::readdirHandler(u64 requestId, const QByteArray &payload) const
{
    // The lambda captures `this` for the shared root. pathOnly calls it before returning, so the
    // capture cannot outlive the node's call.
    return pathOnly(requestId, OpReaddir, payload,
                    "[LocalNode::readdirHandler] fuse readdir path:",
                    "[LocalNode::readdirHandler] result status:",
                    [this](const QByteArray &path) { return LocalKF_readdir(root, path); });
}

QByteArray LocalNode::readHandler(u64 requestId, const QByteArray &payload) const
{
    // Two u64 fields, size at 0 and offset at 8, take 16 bytes and the path follows. A payload of
    // exactly 16 bytes counts as complete, with an empty path.
    const bool complete = payload.size() >= 16;
    const u64 size = u64At(payload, 0);
    const u64 offset = u64At(payload, 8);
    const QByteArray path = pathAt(payload, 16);
    qCDebug(detailLog) << "[LocalNode::readHandler] incoming size:" << size;
    qCDebug(detailLog) << "[LocalNode::readHandler] incoming offset:" << offset;
    qCDebug(detailLog) << "[LocalNode::readHandler] incoming path:" << logged(path);
    const ReadResultPtr result = complete ? LocalKF_read(root, path, size, offset)
        : invalidRequest<ReadResult>();
    return respond(requestId, OpRead, "[LocalNode::readHandler] result status:", result);
}

// Payload: size, offset and path length as u64 values, then the path with its NUL, then the bytes
// to write up to the payload's end.
QByteArray LocalNode::writeHandler(u64 requestId, const QByteArray &payload) const
{
    // Must be tested before the path length is compared with what follows the fields: for a
    // 20-byte payload size() - 24 is -4, which as a u64 would be a huge limit that nearly any
    // length passes.
    const bool complete = payload.size() >= 24;
    const u64 size = u64At(payload, 0);
    const u64 offset = u64At(payload, 8);
    const u64 pathLength = u64At(payload, 16);
    // pathLength counts the NUL after the path, so it is at least 1 and must fit.
    const bool valid = complete && pathLength >= 1 && pathLength <= u64(payload.size() - 24);
    // For the path "/a" the length is 3, so the data starts at 27; a 32-byte payload then carries
    // 5 bytes of data. The cast is made only once the length is known to fit in the payload.
    // Otherwise the start is set to the payload's end, which makes the data length 0 rather than
    // negative.
    const qsizetype dataStart = valid ? 24 + qsizetype(pathLength) : payload.size();
    // Ending at dataStart - 1 leaves out the counted NUL. In a refused request the path is read up
    // to the payload's end, and only for the log.
    const QByteArray path = pathAt(payload, 24, valid ? dataStart - 1 : -1);
    // Counted from the bytes that arrived. This is the length LocalKF_write gets, so the write
    // stays inside the payload whatever the size field says; that field is only logged.
    const u64 dataLength = u64(payload.size() - dataStart);
    qCDebug(detailLog) << "[LocalNode::writeHandler] incoming payload length:" << payload.size();
    qCDebug(detailLog) << "[LocalNode::writeHandler] incoming size:" << size;
    qCDebug(detailLog) << "[LocalNode::writeHandler] incoming offset:" << offset;
    qCDebug(detailLog) << "[LocalNode::writeHandler] incoming path length:" << pathLength;
    qCDebug(detailLog) << "[LocalNode::writeHandler] incoming path:" << logged(path);
    qCDebug(detailLog) << "[LocalNode::writeHandler] incoming buff length:" << dataLength;
    const StatusResultPtr result = valid
        ? LocalKF_write(root, path, payload.constData() + dataStart, dataLength, offset)
        : invalidRequest<StatusResult>();
    return respond(requestId, OpWrite, "[LocalNode::writeHandler] result status:", result);
}

QByteArray LocalNode::readlinkHandler(u64 requestId, const QByteArray &payload) const
{
    // One u64, the size passed on to LocalKF_readlink, and then the path from byte 8.
    const bool complete = payload.size() >= 8;
    const u64 size = u64At(payload, 0);
    const QByteArray path = pathAt(payload, 8);
    qCDebug(detailLog) << "[LocalNode::readlinkHandler] incoming size:" << size;
    qCDebug(detailLog) << "[LocalNode::readlinkHandler] incoming path:" << logged(path);
    const ReadlinkResultPtr result = complete ? LocalKF_readlink(root, path, size)
        : invalidRequest<ReadlinkResult>();
    return respond(requestId, OpReadlink, "[LocalNode::readlinkHandler] result status:", result);
}

QByteArray LocalNode::statfsHandler(u64 requestId, const QByteArray &payload) const
{
    return pathOnly(requestId, OpStatfs, payload,
                    "[LocalNode::statfsHandler] fuse statfs path:",
                    "[LocalNode::statfsHandler] result status:",
                    [this](const QByteArray &path) { return LocalKF_statfs(root, path); });
}

QByteArray LocalNode::getattrHandler(u64 requestId, const QByteArray &payload) const
{
    return pathOnly(requestId, OpGetattr, payload,
                    "[LocalNode::getattrHandler] fuse getattr path:",
                    "[LocalNode::getattrHandler] result status:",
                    [this](const QByteArray &path) { return LocalKF_getattr(root, path); });
}

QByteArray LocalNode::createHandler(u64 requestId, const QByteArray &payload) const
{
    // Two four-byte fields, mode and flags, so the path starts at 8 here as well.
    const bool complete = payload.size() >= 8;
    const quint32 mode = u32At(payload, 0);
    // Decoded for the log; LocalKF_create is given the mode alone.
    const quint32 flags = u32At(payload, 4);
    const QByteArray path = pathAt(payload, 8);
    qCDebug(detailLog) << "[LocalNode::createHandler] incoming mode:" << mode;
    qCDebug(detailLog) << "[LocalNode::createHandler] incoming flags:" << flags;
    qCDebug(detailLog) << "[LocalNode::createHandler] incoming path:" << logged(path);
    const StatusResultPtr result = complete ? LocalKF_create(root, path, mode)
                                            : invalidRequest<StatusResult>();
    return respond(requestId, OpCreate, "[LocalNode::createHandler] result status:", result);
}

QByteArray LocalNode::unlinkHandler(u64 requestId, const QByteArray &payload) const
{
    return pathOnly(requestId, OpUnlink, payload,
                    "[LocalNode::unlinkHandler] fuse unlink path:",
                    "[LocalNode::unlinkHandler] result status:",
                    [this](const QByteArray &path) { return LocalKF_unlink(root, path); });
}

QByteArray LocalNode::renameHandler(u64 requestId, const QByteArray &payload) const
{
    // Payload: two paths, each closed by a NUL. "/a", NUL, "/b", NUL puts firstNul at 2 and
    // secondNul at 5, and the target starts at 3.
    const qsizetype firstNul = payload.indexOf('\0');
    const qsizetype secondNul = firstNul < 0 ? -1 : payload.indexOf('\0', firstNul + 1);
    const QByteArray source = pathAt(payload, 0);
    // Without this test a missing first NUL would make firstNul + 1 zero, and the source would be
    // logged as the target too.
    const QByteArray target = firstNul < 0 ? QByteArray() : pathAt(payload, firstNul + 1);
    qCDebug(detailLog) << "[LocalNode::renameHandler] fuse rename from:" << logged(source)
             << "to:" << logged(target);
    // Both NULs are required, unlike the single-path payloads, where the payload's end may close
    // the path: "/a", NUL, "/b" without the last NUL is refused, though both paths have been
    // logged.
    const StatusResultPtr result = secondNul >= 0 ? LocalKF_rename(root, source, target)
                                                  : invalidRequest<StatusResult>();
    return respond(requestId, OpRename, "[LocalNode::renameHandler] result status:", result);
}

QByteArray LocalNode::mkdirHandler(u64 requestId, const QByteArray &payload) const
{
    // A single four-byte mode comes first, so 4 bytes are enough here and the path starts at 4.
    const bool complete = payload.size() >= 4;
    const quint32 mode = u32At(payload, 0);
    const QByteArray path = pathAt(payload, 4);
    qCDebug(detailLog) << "[LocalNode::mkdirHandler] incoming mode:" << mode;
    qCDebug(detailLog) << "[LocalNode::mkdirHandler] incoming path:" << logged(path);
    const StatusResultPtr result = complete ? LocalKF_mkdir(root, path, mode)
                                            : invalidRequest<StatusResult>();
    return respond(requestId, OpMkdir, "[LocalNode::mkdirHandler] result status:", result);
}

QByteArray LocalNode::rmdirHandler(u64 requestId, const QByteArray &payload) const
{
    return pathOnly(requestId, OpRmdir, payload,
                    "[LocalNode::rmdirHandler] fuse rmdir path:",
                    "[LocalNode::rmdirHandler] result status:",
                    [this](const QByteArray &path) { return LocalKF_rmdir(root, path); });
}

QByteArray LocalNode::truncateHandler(u64 requestId, const QByteArray &payload) const
{
    // One u64, the length handed to LocalKF_truncate, then the path from byte 8.
    const bool complete = payload.size() >= 8;
    const u64 length = u64At(payload, 0);
    const QByteArray path = pathAt(payload, 8);
    qCDebug(detailLog) << "[LocalNode::truncateHandler] incoming mode:" << length;
    qCDebug(detailLog) << "[LocalNode::truncateHandler] incoming path:" << logged(path);
    const StatusResultPtr result = complete ? LocalKF_truncate(root, path, length)
                                            : invalidRequest<StatusResult>();
    return respond(requestId, OpTruncate, "[LocalNode::truncateHandler] result status:", result);
}
