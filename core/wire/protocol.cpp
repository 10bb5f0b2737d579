/*
 * Turns headers, requests and results into little-endian bytes and back, field by field and never
 * by copying a struct. Writer appends and Reader advances, so a write function and its read
 * counterpart must keep the same order and padding. Reader knows no end: the decoders compare the
 * payload's length first. A response is a header followed by its result's block; a listing can
 * also be made piecewise, with encodeListingHeadTo for the head and appendEntry for the members.
 */
#include "core/wire/protocol.h"

#include <QtEndian>

#include <cstring>

namespace {

// Appends to an array it does not own, after whatever is there already; appendData relies on this
// to write behind a finished header.
struct Writer
{
    QByteArray &out;
    void u16(quint16 v)
    {
        char b[2];
        qToLittleEndian(v, b);
        out.append(b, 2);
    }
    void u32(quint32 v)
    {
        char b[4];
        qToLittleEndian(v, b);
        out.append(b, 4);
    }
    void u64v(u64 v)
    {
        char b[8];
        qToLittleEndian(v, b);
        out.append(b, 8);
    }
    // The cast keeps the two's complement bits: -2 goes out as FE FF FF FF and Reader::i32 gets -2
    // back.
    void i32(qint32 v) { u32(quint32(v)); }
    void i64(qint64 v) { u64v(u64(v)); }
    void zeros(int n) { out.append(n, '\0'); }
};

// Walks raw bytes without a bounds check, so whoever makes one must know that all the bytes it
// will read are there.
struct Reader
{
    const char *p;
    quint16 u16()
    {
        auto v = qFromLittleEndian<quint16>(p);
        p += 2;
        return v;
    }
    quint32 u32()
    {
        auto v = qFromLittleEndian<quint32>(p);
        p += 4;
        return v;
    }
    u64 u64v()
    {
        auto v = qFromLittleEndian<quint64>(p);
        p += 8;
        return v;
    }
    qint32 i32() { return qint32(u32()); }
    qint64 i64() { return qint64(u64v()); }
    void skip(int n) { p += n; }
};

void writeHeader(char *to, u64 requestId, MessageType type, quint32 operationType, u64 payloadSize)
{
    DatagramHeader h;
    // The size counts the header itself: a 4-byte payload gives HeaderSize + 4. Version and
    // reserved field stay as DatagramHeader sets them.
    h.datagramSize = u64(Protocol::HeaderSize) + payloadSize;
    h.requestId = requestId;
    h.messageType = quint32(type);
    h.operationType = operationType;
    h.encodeTo(to);
}

// The three times a stat record and a listed member end with, seconds and nanoseconds each.
template<typename Record>
void writeTimes(Writer &w, const Record &t)
{
    w.i64(t.atimeSec);
    w.i64(t.atimeNsec);
    w.i64(t.mtimeSec);
    w.i64(t.mtimeNsec);
    w.i64(t.ctimeSec);
    w.i64(t.ctimeNsec);
}

// The mirror of writeTimes; the order of the six reads is the wire's layout.
template<typename Record>
void readTimes(Reader &r, Record &t)
{
    t.atimeSec = r.i64();
    t.atimeNsec = r.i64();
    t.mtimeSec = r.i64();
    t.mtimeNsec = r.i64();
    t.ctimeSec = r.i64();
    t.ctimeNsec = r.i64();
}

void writeStat(Writer &w, const StatRecord &s)
{
    w.u64v(s.st_dev);
    w.u64v(s.st_ino);
    w.u64v(s.st_nlink);
    w.u32(s.st_mode);
    w.u32(s.st_uid);
    w.u32(s.st_gid);
    // Three u64 and three u32 make 36 bytes; these four bring st_rdev to offset 40, a multiple of
    // 8. The whole record takes 120 bytes.
    w.zeros(4);
    w.u64v(s.st_rdev);
    w.i64(s.st_size);
    w.i64(s.st_blksize);
    w.i64(s.st_blocks);
    writeTimes(w, s);
}

StatRecord readStat(Reader &r)
{
    StatRecord s;
    s.st_dev = r.u64v();
    s.st_ino = r.u64v();
    s.st_nlink = r.u64v();
    s.st_mode = r.u32();
    s.st_uid = r.u32();
    s.st_gid = r.u32();
    r.skip(4);
    s.st_rdev = r.u64v();
    s.st_size = r.i64();
    s.st_blksize = r.i64();
    s.st_blocks = r.i64();
    readTimes(r, s);
    return s;
}

void writeEntry(Writer &w, const DirEntry &e)
{
    const QByteArray name = e.nameBytes();
    w.out.append(name);
    // A name that setName took is shorter than the field, so at least one NUL follows it.
    w.zeros(Protocol::DirEntryNameSize - int(name.size()));
    w.u64v(e.inode);
    w.u16(e.mode);
    // Fills the u16 mode up to 8 bytes, so the size after it stays aligned.
    w.zeros(6);
    w.i64(e.size);
    writeTimes(w, e);
}

DirEntry readEntry(Reader &r)
{
    DirEntry e;
    // A peer's name may lack its terminator; it then ends where the field does, less one.
    e.setName(QByteArray(r.p, qsizetype(qstrnlen(r.p, Protocol::DirEntryNameSize - 1))));
    // Skips the whole field however short the name was; the numbers start at a fixed place.
    r.skip(Protocol::DirEntryNameSize);
    e.inode = r.u64v();
    e.mode = r.u16();
    r.skip(6);
    e.size = r.i64();
    readTimes(r, e);
    return e;
}

// `count` members of DirEntrySize bytes follow the block.
void writeReaddirBlock(Writer &w, qint32 status, quint32 count, quint32 flags)
{
    // Offsets in the block: status 0, count 4, byte size of the members 8, flags 16, with zeros at
    // 12 and 20, 24 bytes in all.
    w.i32(status);
    w.u32(count);
    w.u32(count * Protocol::DirEntrySize);
    w.zeros(4);
    w.u32(flags);
    w.zeros(4);
}

// The data block, then `size` bytes: the record's data, cut or padded with zeros.
template<typename Data>
void appendData(QByteArray &out, const Data &r)
{
    Writer w{out};
    w.i32(r.status);
    w.zeros(4);
    w.u64v(r.size);
    w.zeros(8);
    const qsizetype size = qsizetype(r.size);
    // r.size rules, not the length of the data. With size 10 and 4 bytes of data, 4 are copied and
    // 6 zeros follow; with size 4 and 10 bytes, only the first 4 go out. So the frame is as long
    // as its header says.
    const qsizetype copied = std::min(size, r.data.size());
    out.append(r.data.constData(), copied);
    out.append(size - copied, '\0');
}

template<typename Data>
QByteArray encodeData(const Data &r)
{
    QByteArray out;
    out.reserve(Protocol::DataBlockSize + qsizetype(r.size));
    appendData(out, r);
    return out;
}

template<typename Data>
QByteArray encodeDataResponse(u64 requestId, quint32 operationType, const Data &r)
{
    QByteArray frame =
        Protocol::encodeHeader(requestId, MessageType::Response, operationType, Protocol::DataBlockSize + r.size);
    // Makes room for the whole frame at once, so that appending a large read does not move the
    // bytes again.
    frame.reserve(Protocol::HeaderSize + Protocol::DataBlockSize + qsizetype(r.size));
    appendData(frame, r);
    return frame;
}

template<typename Data>
bool decodeData(QByteArray payload, Data &r)
{
    // Reset first, so a refused payload leaves a default result and nothing from an earlier use.
    r = Data{};
    if (payload.size() < Protocol::DataBlockSize)
        return false;
    const Protocol::DataBlockHead head = Protocol::decodeDataBlockHead(payload.constData());
    // The match must be exact: a block that announces 10 bytes is refused when 9 or 11 follow. The
    // length check above keeps the subtraction from going negative.
    if (head.size != u64(payload.size() - Protocol::DataBlockSize))
        return false;
    r.status = head.status;
    r.size = head.size;
    // Dropping the block from the front of an unshared array moves no bytes.
    r.data = std::move(payload);
    r.data.remove(0, Protocol::DataBlockSize);
    return true;
}

} // namespace

namespace Protocol {

// Needs four readable bytes at `p`, which may lie at any alignment.
quint32 readU32(const char *p)
{
    return qFromLittleEndian<quint32>(p);
}
u64 readU64(const char *p)
{
    return qFromLittleEndian<quint64>(p);
}

QByteArray encode(const StatusResult &r)
{
    QByteArray out;
    Writer{out}.i32(r.status);
    return out;
}

QByteArray encode(const GetattrResult &r)
{
    QByteArray out;
    out.reserve(GetattrSize);
    Writer w{out};
    w.i32(r.status);
    w.zeros(4);
    writeStat(w, r.stat);
    return out;
}

QByteArray encode(const StatfsResult &r)
{
    QByteArray out;
    out.reserve(StatfsSize);
    Writer w{out};
    w.i32(r.status);
    w.zeros(4);
    // The order of this list is the wire's order and must be the same as in the StatfsResult
    // decode: eleven u64 after 8 bytes of status and padding.
    for (u64 v : {r.f_bsize, r.f_frsize, r.f_blocks, r.f_bfree, r.f_bavail, r.f_files, r.f_ffree, r.f_favail, r.f_fsid,
                  r.f_flag, r.f_namemax})
        w.u64v(v);
    return out;
}

QByteArray encode(const ReaddirResult &r)
{
    QByteArray out;
    // The count comes from the entries themselves; r.count, which decoding fills, is not looked
    // at.
    const auto count = quint32(r.entries.size());
    out.reserve(ReaddirBlockSize + int(count) * DirEntrySize);
    Writer w{out};
    writeReaddirBlock(w, r.status, count, r.flags);
    for (const DirEntry &e : r.entries)
        writeEntry(w, e);
    return out;
}

// For a listing sent in pieces behind encodeListingHeadTo; as many members must follow as its
// count announced.
void appendEntry(QByteArray &out, const DirEntry &entry)
{
    Writer w{out};
    writeEntry(w, entry);
}

QByteArray encode(const ReadResult &r)
{
    return encodeData(r);
}
QByteArray encode(const ReadlinkResult &r)
{
    return encodeData(r);
}

bool decode(const QByteArray &payload, StatusResult &r)
{
    r = {};
    // Fixed-size results refuse a short payload but ignore extra bytes at the end, unlike the data
    // results, whose length must match exactly.
    if (payload.size() < StatusSize)
        return false;
    r.status = qint32(readU32(payload.constData()));
    return true;
}

bool decode(const QByteArray &payload, GetattrResult &r)
{
    r = {};
    if (payload.size() < GetattrSize)
        return false;
    Reader rd{payload.constData()};
    r.status = rd.i32();
    rd.skip(4);
    r.stat = readStat(rd);
    return true;
}

bool decode(const QByteArray &payload, StatfsResult &r)
{
    r = {};
    if (payload.size() < StatfsSize)
        return false;
    Reader rd{payload.constData()};
    r.status = rd.i32();
    rd.skip(4);
    for (u64 *f : {&r.f_bsize, &r.f_frsize, &r.f_blocks, &r.f_bfree, &r.f_bavail, &r.f_files, &r.f_ffree, &r.f_favail,
                   &r.f_fsid, &r.f_flag, &r.f_namemax})
        *f = rd.u64v();
    return true;
}

// Reads only the block at `block`, while payloadSize is the length of the whole payload, so a
// listing can be checked before its members have arrived. On failure `r` stays reset.
bool decodeReaddirBlock(const char *block, u64 payloadSize, ReaddirResult &r)
{
    r = {};
    if (payloadSize < u64(ReaddirBlockSize))
        return false;
    Reader rd{block};
    const qint32 status = rd.i32();
    const quint32 count = rd.u32();
    const quint32 dataSize = rd.u32();
    // Multiplied in 64 bits, so a huge count cannot wrap round to a small size that seems to
    // match. Bytes beyond the members are allowed.
    if (u64(dataSize) != u64(count) * DirEntrySize || u64(dataSize) > payloadSize - ReaddirBlockSize)
        return false;
    rd.skip(4);
    r.flags = rd.u32();
    r.status = status;
    r.count = count;
    r.dataSize = dataSize;
    return true;
}

// Needs DirEntrySize readable bytes at `data`; it has no length to check.
DirEntry decodeEntry(const char *data)
{
    Reader rd{data};
    return readEntry(rd);
}

bool decode(const QByteArray &payload, ReaddirResult &r)
{
    if (!decodeReaddirBlock(payload.constData(), u64(payload.size()), r))
        return false;
    // The block check has shown that this many members fit the payload, so a false count cannot
    // ask for more memory than the payload accounts for.
    r.entries.reserve(r.count);
    for (quint32 i = 0; i < r.count; ++i)
        r.entries.push_back(decodeEntry(payload.constData() + ReaddirBlockSize + qsizetype(i) * DirEntrySize));
    return true;
}

bool decode(const QByteArray &payload, ReadResult &r)
{
    return decodeData(payload, r);
}
bool decode(const QByteArray &payload, ReadlinkResult &r)
{
    return decodeData(payload, r);
}
// Takes the payload over, so decodeData can cut the block off in place if nobody else shares the
// bytes. With the const overload the caller's array shares them, and the cut has to copy.
bool decode(QByteArray &&payload, ReadResult &r)
{
    return decodeData(std::move(payload), r);
}
bool decode(QByteArray &&payload, ReadlinkResult &r)
{
    return decodeData(std::move(payload), r);
}

QByteArray encodeResponse(u64 requestId, quint32 operationType, const ReadResult &r)
{
    return encodeDataResponse(requestId, operationType, r);
}

QByteArray encodeResponse(u64 requestId, quint32 operationType, const ReadlinkResult &r)
{
    return encodeDataResponse(requestId, operationType, r);
}

QByteArray encodeRefusal(u64 requestId, quint32 operationType, qint32 status)
{
    // Each case passes a default result of the operation's own type, and only the status is set.
    // The peer's decoder needs the full layout: a refused getattr with just four status bytes
    // would fail to decode there.
    const auto refused = [requestId, operationType, status](auto result) {
        result.status = status;
        return encodeResponse(requestId, operationType, result);
    };
    switch (operationType) {
    case OpReaddir: return refused(ReaddirResult{});
    case OpRead: return refused(ReadResult{});
    case OpReadlink: return refused(ReadlinkResult{});
    case OpStatfs: return refused(StatfsResult{});
    case OpGetattr: return refused(GetattrResult{});
    default: return refused(StatusResult{});
    }
}

// Looks at the first 16 bytes of the block only; the sizes are left for the caller to compare, as
// decodeData does.
DataBlockHead decodeDataBlockHead(const char *block)
{
    Reader rd{block};
    DataBlockHead head;
    head.status = rd.i32();
    rd.skip(4);
    head.size = rd.u64v();
    return head;
}

// `head` must have room for HeaderSize + ReaddirBlockSize bytes. The return value is the length of
// the whole frame, members still to come included: for a count of 2 it is those two sizes plus 2 *
// DirEntrySize.
u64 encodeListingHeadTo(char *head, u64 requestId, qint32 status, quint32 count, quint32 flags)
{
    const u64 payloadSize = u64(ReaddirBlockSize) + u64(count) * DirEntrySize;
    writeHeader(head, requestId, MessageType::Response, OpReaddir, payloadSize);
    QByteArray block;
    Writer w{block};
    writeReaddirBlock(w, status, count, flags);
    std::memcpy(head + HeaderSize, block.constData(), ReaddirBlockSize);
    return u64(HeaderSize) + payloadSize;
}

} // namespace Protocol

namespace {

// A field that does not fit reads as 0 rather than past the end; the request decoder reports the
// short payload by its return value.
u64 u64At(const QByteArray &payload, qsizetype at)
{
    return payload.size() >= at + 8 ? qFromLittleEndian<quint64>(payload.constData() + at) : 0;
}

quint32 u32At(const QByteArray &payload, qsizetype at)
{
    return payload.size() >= at + 4 ? qFromLittleEndian<quint32>(payload.constData() + at) : 0;
}

// The path that starts at `from` and ends at the first NUL, or at `end` (the payload's end
// when negative).
QByteArray pathAt(const QByteArray &payload, qsizetype from, qsizetype end = -1)
{
    if (end < 0)
        end = payload.size();
    if (from >= end)
        return {};
    const qsizetype nul = payload.indexOf('\0', from);
    // The search runs over the whole payload, so a NUL at or after `end` must not count. In "ab",
    // NUL, "cd" a path from 0 is "ab" and one from 3 is "cd".
    return payload.mid(from, (nul >= 0 && nul < end ? nul : end) - from);
}

// Where the path starts in the operations whose fixed fields come first: 0 for a bare path,
// -1 for the three laid out otherwise.
qsizetype pathStart(quint32 operation)
{
    // Each number is the width of the fields that encodeRequestHead writes first: a u32 mode for
    // mkdir makes 4, mode and flags for create 8, size and offset for read 16.
    switch (operation) {
    case OpReaddir:
    case OpStatfs:
    case OpGetattr:
    case OpUnlink:
    case OpRmdir: return 0;
    case OpMkdir: return 4;
    case OpReadlink:
    case OpCreate:
    case OpTruncate: return 8;
    case OpRead: return 16;
    default: return -1;
    }
}

} // namespace

namespace Protocol {

QByteArray encodeHeader(u64 requestId, MessageType type, quint32 operationType, u64 payloadSize)
{
    QByteArray header(HeaderSize, Qt::Uninitialized);
    writeHeader(header.data(), requestId, type, operationType, payloadSize);
    return header;
}

u64 askedSize(quint32 operationType, const QByteArray &payload)
{
    // Both operations begin with the size, so it can be had without decoding the request. Other
    // operations, and payloads under 8 bytes, give 0.
    return operationType == OpRead || operationType == OpReadlink ? u64At(payload, 0) : 0;
}

// Everything of a request but a write's data, so that a sender can pass the data on separately.
// Where the path comes last it has no NUL and ends with the payload; write and rename need the NUL
// because more follows.
QByteArray encodeRequestHead(const FileRequest &r)
{
    QByteArray out;
    Writer w{out};
    switch (r.operation) {
    case OpRead:
        w.u64v(r.size);
        w.u64v(r.offset);
        break;
    case OpReadlink: w.u64v(r.size); break;
    case OpWrite:
        w.u64v(r.size);
        w.u64v(r.offset);
        // The length counts the NUL: "/a" is announced as 3.
        w.u64v(u64(r.path.size()) + 1);
        return out.append(r.path).append('\0');
    case OpCreate:
        w.u32(r.mode);
        w.u32(r.flags);
        break;
    case OpMkdir: w.u32(r.mode); break;
    case OpTruncate: w.u64v(r.length); break;
    case OpRename: return out.append(r.path).append('\0').append(r.target).append('\0');
    }
    return out.append(r.path);
}

QByteArray encode(const FileRequest &r)
{
    QByteArray out = encodeRequestHead(r);
    if (r.operation == OpWrite)
        out.append(r.data);
    return out;
}

// Fills in what it can even when it returns false, so `r` may then hold part of a request. For a
// write, r.data points into `payload`, which must outlive it.
bool decode(quint32 operation, const QByteArray &payload, FileRequest &r)
{
    r = FileRequest{};
    r.operation = operation;
    const qsizetype size = payload.size();
    switch (operation) {
    case OpRead:
        r.size = u64At(payload, 0);
        r.offset = u64At(payload, 8);
        break;
    case OpReadlink: r.size = u64At(payload, 0); break;
    case OpCreate:
        r.mode = u32At(payload, 0);
        r.flags = u32At(payload, 4);
        break;
    case OpMkdir: r.mode = u32At(payload, 0); break;
    case OpTruncate: r.length = u64At(payload, 0); break;
    case OpWrite: {
        r.size = u64At(payload, 0);
        r.offset = u64At(payload, 8);
        r.pathLength = u64At(payload, 16);
        // pathLength counts the NUL after the path, so it is at least 1 and must fit.
        const bool valid = size >= WriteFieldsSize && r.pathLength >= 1 && r.pathLength <= u64(size - WriteFieldsSize);
        // For "/a" the pathLength is 3: the data starts 3 bytes after the fixed fields and the
        // path ends one byte earlier, before its NUL. When the lengths do not hold, the data is
        // empty and the path is read as far as it goes.
        const qsizetype dataStart = valid ? WriteFieldsSize + qsizetype(r.pathLength) : size;
        r.path = pathAt(payload, WriteFieldsSize, valid ? dataStart - 1 : -1);
        // A view without a copy, since a write can be large.
        r.data = QByteArray::fromRawData(payload.constData() + dataStart, size - dataStart);
        return valid;
    }
    case OpRename: {
        const qsizetype firstNul = payload.indexOf('\0');
        // Both names must be terminated. In "/a", NUL, "/b", NUL the NULs are at 2 and 5; without
        // the second, the target runs to the payload's end and the result is false.
        const qsizetype secondNul = firstNul < 0 ? -1 : payload.indexOf('\0', firstNul + 1);
        r.path = pathAt(payload, 0);
        if (firstNul >= 0)
            r.target = pathAt(payload, firstNul + 1);
        return secondNul >= 0;
    }
    }
    const qsizetype start = pathStart(operation);
    if (start < 0)
        return false;
    r.path = pathAt(payload, start);
    // A payload that ends with its fixed fields passes with an empty path. A mkdir of 3 bytes
    // fails, with mode 0.
    return size >= start;
}

} // namespace Protocol

QString operationName(quint32 op)
{
    // Indexed by the operation's number, so the order must follow the Op constants, with
    // OpTruncate's name last.
    static const char *const names[] = {"readdir", "read",   "write",  "readlink", "statfs", "getattr",
                                        "create",  "unlink", "rename", "mkdir",    "rmdir",  "truncate"};
    if (op <= OpTruncate)
        return QString::fromLatin1(names[op]);
    if (op == OpHello)
        return QStringLiteral("hello");
    if (op == OpBye)
        return QStringLiteral("bye");
    if (op == OpPairOffer)
        return QStringLiteral("pair-offer");
    if (op == OpPairConfirm)
        return QStringLiteral("pair-confirm");
    if (op == OpStartTls)
        return QStringLiteral("start-tls");
    return QStringLiteral("unknown");
}

bool isAssignedOperation(quint32 op)
{
    // The pairing and start-TLS operations are left out: they depend on a capability, which
    // extensionCapability names.
    return op <= OpTruncate || op == OpHello || op == OpBye;
}

Capabilities extensionCapability(quint32 op)
{
    switch (op) {
    case OpPairOffer:
    case OpPairConfirm: return Capability::Pairing;
    case OpStartTls: return Capability::Tls;
    // Empty for the plain operations and for unknown numbers alike, so an empty answer does not
    // mean that the operation exists.
    default: return {};
    }
}

bool changesFiles(quint32 op)
{
    // Relies on the numbering: create, unlink, rename, mkdir, rmdir and truncate stand side by
    // side. An operation put between them counts as a change.
    return op == OpWrite || (op >= OpCreate && op <= OpTruncate);
}

QString messageTypeName(quint32 type)
{
    switch (type) {
    case quint32(MessageType::Request): return QStringLiteral("request");
    case quint32(MessageType::Response): return QStringLiteral("response");
    default: return QStringLiteral("unknown");
    }
}

// Needs 32 readable bytes and takes the fields as they come; version, type and sizes are for the
// caller to judge.
DatagramHeader DatagramHeader::decode(const char *data)
{
    Reader r{data};
    DatagramHeader h;
    h.datagramSize = r.u64v();
    h.requestId = r.u64v();
    h.protocolVersion = r.u32();
    h.messageType = r.u32();
    h.operationType = r.u32();
    h.reserved = r.u32();
    return h;
}

void DatagramHeader::encodeTo(char *data) const
{
    // The offsets repeat the order in which decode reads: two u64, then four u32, 32 bytes in all.
    qToLittleEndian(datagramSize, data);
    qToLittleEndian(requestId, data + 8);
    qToLittleEndian(protocolVersion, data + 16);
    qToLittleEndian(messageType, data + 20);
    qToLittleEndian(operationType, data + 24);
    qToLittleEndian(reserved, data + 28);
}

QByteArray buildFrame(u64 requestId, MessageType type, quint32 operationType, const QByteArray &payload)
{
    return Protocol::encodeHeader(requestId, type, operationType, u64(payload.size())) + payload;
}

bool DirEntry::setName(const QByteArray &utf8Name)
{
    // The length is tested before the cut at a NUL, so a long name is refused even if an early NUL
    // would shorten it. Equal length is refused too, as the terminator needs a byte. After a
    // refusal the old name stays.
    if (utf8Name.size() >= Protocol::DirEntryNameSize)
        return false;
    // What follows a NUL would never reach the peer.
    const qsizetype nul = utf8Name.indexOf('\0');
    m_name = nul < 0 ? utf8Name : utf8Name.left(nul);
    return true;
}
