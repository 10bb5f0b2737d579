/*
 * Builds the request payloads and frames that tests send, and takes received bytes apart again.
 * The payload builders fill a FileRequest and leave the layout to the codec; request then puts a
 * header in front of such a payload. On the way back, takeFrame cuts whole frames from a growing
 * buffer and statusOf reads the result of one.
 */
#include "frames.h"

#include <QtEndian>

#include <limits>

namespace {

QByteArray encoded(FileRequest request)
{
    return Protocol::encode(request);
}

} // namespace

namespace Frames {

QByteArray read(u64 size, u64 offset, const QByteArray &path)
{
    FileRequest r{OpRead, path};
    r.size = size;
    r.offset = offset;
    return encoded(r);
}

QByteArray readlink(u64 size, const QByteArray &path)
{
    FileRequest r{OpReadlink, path};
    r.size = size;
    return encoded(r);
}

QByteArray write(const QByteArray &path, const QByteArray &data, u64 offset)
{
    FileRequest r{OpWrite, path};
    // The size always agrees with the data here; a test that wants a mismatch has to alter the
    // encoded bytes.
    r.size = u64(data.size());
    r.offset = offset;
    r.data = data;
    return encoded(r);
}

QByteArray create(quint32 mode, quint32 flags, const QByteArray &path)
{
    FileRequest r{OpCreate, path};
    r.mode = mode;
    r.flags = flags;
    return encoded(r);
}

QByteArray mkdir(quint32 mode, const QByteArray &path)
{
    FileRequest r{OpMkdir, path};
    r.mode = mode;
    return encoded(r);
}

QByteArray truncate(u64 length, const QByteArray &path)
{
    FileRequest r{OpTruncate, path};
    r.length = length;
    return encoded(r);
}

QByteArray rename(const QByteArray &from, const QByteArray &to)
{
    FileRequest r{OpRename, from};
    r.target = to;
    return encoded(r);
}

QByteArray withPathLength(QByteArray writePayload, u64 pathLength)
{
    constexpr qsizetype PathLengthField = 16;
    // The field takes 8 bytes from offset 16, so a payload shorter than 24 bytes comes back
    // unchanged instead of being written past its end. The offset is tied to the codec's layout
    // for writes and must follow it.
    if (writePayload.size() >= PathLengthField + 8)
        qToLittleEndian(pathLength, writePayload.data() + PathLengthField);
    return writePayload;
}

QByteArray request(quint32 operation, const QByteArray &payload, u64 requestId)
{
    return buildFrame(requestId, MessageType::Request, operation, payload);
}

QByteArray header(u64 datagramSize, u64 requestId, quint32 messageType, quint32 version, quint32 operation)
{
    DatagramHeader h;
    h.datagramSize = datagramSize;
    h.requestId = requestId;
    h.protocolVersion = version;
    h.messageType = messageType;
    h.operationType = operation;
    // The bytes start out undefined, so this relies on encodeTo filling the whole header.
    QByteArray bytes(Protocol::HeaderSize, Qt::Uninitialized);
    h.encodeTo(bytes.data());
    return bytes;
}

bool takeFrame(QByteArray &buffer, QByteArray &frame)
{
    // The frame's length is in its header, so nothing can be decided before the header is
    // complete.
    if (buffer.size() < Protocol::HeaderSize)
        return false;
    const u64 size = DatagramHeader::decode(buffer.constData()).datagramSize;
    if (u64(buffer.size()) < size)
        return false;
    // With 300 bytes buffered and a first frame of 200, frame gets those 200 and the other 100
    // stay for the next call. While a frame is incomplete, both arguments are left untouched.
    frame = buffer.left(qsizetype(size));
    buffer.remove(0, qsizetype(size));
    return true;
}

qint32 statusOf(const QByteArray &responseFrame)
{
    // A frame too short to carry a status reads as no status any operation answers.
    StatusResult r;
    // Taking mid beyond the end gives an empty array, so a frame shorter than a header is not read
    // out of bounds.
    return Protocol::decode(responseFrame.mid(Protocol::HeaderSize), r) ? r.status : std::numeric_limits<qint32>::min();
}

} // namespace Frames
