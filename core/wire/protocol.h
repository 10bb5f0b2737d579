#pragma once

// The peer protocol: a 32-byte little-endian header followed by an operation-specific
// payload, carried back to back on TCP. This file is the one codec for frames and for
// the six result records, shared by the request server and the request client.

#include "core/wire/capabilities.h"
#include "core/wire/wireerrno.h"
#include "core/wire/wiretypes.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <memory>
#include <vector>

namespace Protocol {

constexpr int HeaderSize = 32;
constexpr u64 MaxDatagramSize = 64ull * 1024 * 1024;
constexpr quint32 Version = 1;

// Fixed block sizes of the responses, as on the wire.
constexpr int StatusSize = 4;
constexpr int GetattrSize = 128;
constexpr int StatfsSize = 96;
constexpr int DataBlockSize = 24; // read and readlink
constexpr int ReaddirBlockSize = 24;
constexpr int DirEntrySize = 1096;
constexpr int DirEntryNameSize = 1024;

// The largest `size` a read or readlink request may ask for: its response (header, data
// block and `size` bytes) must still fit in one frame the server would accept itself.
constexpr u64 MaxDataSize = MaxDatagramSize - HeaderSize - DataBlockSize;

// A readdir answer carries 1096 bytes per member, so one 64 MiB frame would cut listings at
// about 61,000 members, which real folders exceed. Listings alone may be answered in frames
// up to 256 MiB (about 244,000 members); what one frame header can make a peer allocate
// stays bounded. A larger folder is refused whole (ENOMEM), never cut short.
constexpr u64 MaxListingFrameSize = 256ull * 1024 * 1024;

// A hello answer is a header and a small document; anything longer is something else.
constexpr u64 MaxHelloFrameSize = 4096;

// A pair offer carries one certificate (a few hundred bytes) and two short texts.
constexpr u64 MaxPairDocumentSize = 16 * 1024;
// How long a pair confirm waits for the people on both sides to compare the codes.
constexpr int PairingTimeoutSeconds = 120;

} // namespace Protocol

enum class MessageType : quint32 {
    Request = 0,
    Response = 1
};

enum OperationType : quint32 {
    OpReaddir = 0,
    OpRead = 1,
    OpWrite = 2,
    OpReadlink = 3,
    OpStatfs = 4,
    OpGetattr = 5,
    OpCreate = 6,
    OpUnlink = 7,
    OpRename = 8,
    OpMkdir = 9,
    OpRmdir = 10,
    OpTruncate = 11,
    OpHello = 20,
    OpBye = 21,
    // Beyond the protocol's codes, each used only on a connection whose ends both named its
    // capability (capabilities.h); a peer that did not is answered as for any unknown code.
    OpPairOffer = 200, // pairing: certificates exchanged (pairdocument.h)
    OpPairConfirm = 201, // pairing: empty; answered with a status once both people decided
    OpStartTls = 202, // tls: empty; answered with a status, then TLS 1.3 starts
};

// The word every log line uses for an operation code; "unknown" for unassigned codes.
QString operationName(quint32 operationType);
bool isAssignedOperation(quint32 operationType);
// The capability both ends of a connection must have named before an operation beyond the
// protocol's codes may be used on it; none for every other code.
Capabilities extensionCapability(quint32 operationType);
// Whether the operation may change files on the peer: write, create, unlink, rename, mkdir,
// rmdir and truncate.
bool changesFiles(quint32 operationType);
// "request", "response" or "unknown".
QString messageTypeName(quint32 messageType);

struct DatagramHeader
{
    u64 datagramSize = Protocol::HeaderSize;
    u64 requestId = 0;
    quint32 protocolVersion = Protocol::Version;
    quint32 messageType = 0;
    quint32 operationType = 0;
    quint32 reserved = 0;

    // `data` must hold at least HeaderSize bytes.
    static DatagramHeader decode(const char *data);
    void encodeTo(char *data) const;
};

// A whole frame: header (datagramSize = 32 + payload length) and payload back to back.
QByteArray buildFrame(u64 requestId, MessageType type, quint32 operationType, const QByteArray &payload);

struct StatRecord
{
    u64 st_dev = 0;
    u64 st_ino = 0;
    u64 st_nlink = 0;
    quint32 st_mode = 0;
    quint32 st_uid = 0;
    quint32 st_gid = 0;
    u64 st_rdev = 0;
    qint64 st_size = 0;
    qint64 st_blksize = 0;
    qint64 st_blocks = 0;
    qint64 atimeSec = 0, atimeNsec = 0;
    qint64 mtimeSec = 0, mtimeNsec = 0;
    qint64 ctimeSec = 0, ctimeNsec = 0;
};

struct StatusResult
{
    qint32 status = 0;
};

struct GetattrResult
{
    qint32 status = 0;
    StatRecord stat;
};

struct StatfsResult
{
    qint32 status = 0;
    u64 f_bsize = 0, f_frsize = 0, f_blocks = 0, f_bfree = 0, f_bavail = 0;
    u64 f_files = 0, f_ffree = 0, f_favail = 0, f_fsid = 0, f_flag = 0, f_namemax = 0;
    // The bit of f_flag that says the share takes no changes.
    static constexpr u64 ReadOnly = 1;
};

// One listed member. The name travels in a zero-filled 1024-byte field but is kept at its
// own length: a decoded listing of 100,000 members would otherwise hold 100 MB of zeros.
struct DirEntry
{
    u64 inode = 0;
    quint16 mode = 0;
    qint64 size = 0;
    qint64 atimeSec = 0, atimeNsec = 0;
    qint64 mtimeSec = 0, mtimeNsec = 0;
    qint64 ctimeSec = 0, ctimeNsec = 0;

    // Stores at most 1023 bytes of `utf8Name`; returns false (and stores nothing) when longer.
    bool setName(const QByteArray &utf8Name);
    QByteArray nameBytes() const { return m_name; }

private:
    QByteArray m_name; // at most 1023 bytes, no NUL inside
};

struct ReaddirResult
{
    // In `flags`: every member of the folder is in the listing but those whose names begin
    // with a dot, so a name it lacks does not exist. It travels in the block's reserved
    // field, so only on a connection whose ends both named listing-whole (capabilities.h);
    // peers that leave out more (withheld places, hidden files) send 0 in its place.
    static constexpr quint32 Whole = 1;

    qint32 status = 0;
    quint32 count = 0;
    quint32 dataSize = 0;
    quint32 flags = 0;
    std::vector<DirEntry> entries;
};

// Read and readlink share the data block: `size` bytes always follow it on the wire.
struct ReadResult
{
    qint32 status = 0;
    u64 size = 0;
    QByteArray data; // exactly `size` bytes
};

struct ReadlinkResult
{
    qint32 status = 0;
    u64 size = 0;
    QByteArray data; // exactly `size` bytes
};

using StatusResultPtr = std::shared_ptr<StatusResult>;
using GetattrResultPtr = std::shared_ptr<GetattrResult>;
using StatfsResultPtr = std::shared_ptr<StatfsResult>;
using ReaddirResultPtr = std::shared_ptr<ReaddirResult>;
using ReadResultPtr = std::shared_ptr<ReadResult>;
using ReadlinkResultPtr = std::shared_ptr<ReadlinkResult>;

// A request's payload, one record for the twelve file operations; each uses the fields its
// layout names and leaves the others alone. On the wire (little-endian, a path runs to the
// first NUL or to the end of its room, and needs no terminator there):
//   readdir, statfs, getattr, unlink, rmdir   path
//   read                                      size u64, offset u64, path
//   readlink                                  size u64, path
//   write                                     size u64, offset u64, pathLength u64 (the path
//                                             and its NUL), path, NUL, data
//   create                                    mode u32, flags u32, path
//   mkdir                                     mode u32, path
//   truncate                                  length u64, path
//   rename                                    path NUL target NUL
struct FileRequest
{
    FileRequest() = default;
    FileRequest(quint32 operation, const QByteArray &path)
        : operation(operation)
        , path(path)
    { }

    quint32 operation = OpGetattr;
    QByteArray path;
    QByteArray target; // rename
    u64 size = 0; // read, readlink, write
    u64 offset = 0; // read, write
    u64 length = 0; // truncate
    u64 pathLength = 0; // write: as decoded (encoding derives it from `path`)
    quint32 mode = 0; // create, mkdir
    quint32 flags = 0; // create
    QByteArray data; // write; may share a caller's buffer (QByteArray::fromRawData)
};

namespace Protocol {

// The header of a frame whose payload has payloadSize bytes.
QByteArray encodeHeader(u64 requestId, MessageType type, quint32 operationType, u64 payloadSize);

// A request's payload up to a write's data, which travels right after it: a sender may
// then send the data from where it lies.
QByteArray encodeRequestHead(const FileRequest &r);
// The whole payload.
QByteArray encode(const FileRequest &r);
// Reads what the payload holds for `operation` and answers whether it is a usable request:
// false when a fixed field runs past the payload, a write's pathLength is 0 or runs past it,
// a rename lacks either terminator, or the operation is not a file operation. Fields are
// filled as far as the payload reaches either way (0 or empty beyond), for the log. A
// write's `data` points into `payload`, which must outlive the record.
bool decode(quint32 operation, const QByteArray &payload, FileRequest &r);

} // namespace Protocol

// Response payloads, exactly as they travel.
namespace Protocol {

QByteArray encode(const StatusResult &r);
QByteArray encode(const GetattrResult &r);
QByteArray encode(const StatfsResult &r);
QByteArray encode(const ReaddirResult &r); // block followed by `entries` (count and dataSize from the vector)
// Appends one member as it travels (DirEntrySize bytes).
void appendEntry(QByteArray &out, const DirEntry &entry);
QByteArray encode(const ReadResult &r); // block followed by `data`, padded or cut to `size`
QByteArray encode(const ReadlinkResult &r);

// Decoders check lengths and never read past `payload`: false means the payload is short
// or inconsistent (a readdir whose dataSize is not count × 1096 or overruns the payload,
// a data block whose size overruns it). On false the record is left zeroed.
bool decode(const QByteArray &payload, StatusResult &r);
bool decode(const QByteArray &payload, GetattrResult &r);
bool decode(const QByteArray &payload, StatfsResult &r);
bool decode(const QByteArray &payload, ReaddirResult &r);
bool decode(const QByteArray &payload, ReadResult &r);
bool decode(const QByteArray &payload, ReadlinkResult &r);
// The same, taking the data bytes over from a payload nobody else holds instead of copying
// them: a read answer is often a mebibyte.
bool decode(QByteArray &&payload, ReadResult &r);
bool decode(QByteArray &&payload, ReadlinkResult &r);
// A readdir answer taken apart as it arrives: its block (the payload's first
// ReaddirBlockSize bytes, of a payload `payloadSize` bytes long) fills every field but
// `entries`, with the checks decode makes; then each member, DirEntrySize bytes.
bool decodeReaddirBlock(const char *block, u64 payloadSize, ReaddirResult &r);
DirEntry decodeEntry(const char *data);

// Little-endian field access, for looking at single fields of encoded bytes.
quint32 readU32(const char *p);
u64 readU64(const char *p);

} // namespace Protocol

// What the request server reads of a request before handling it, and the answers it writes
// straight into the frame it sends, so that their data is never copied a second time.
namespace Protocol {

// The bytes a read or readlink request asks for, from its first field alone; 0 for other
// operations and for a payload too short to hold the field.
u64 askedSize(quint32 operationType, const QByteArray &payload);
// What a write's payload holds before its path: size, offset and pathLength.
constexpr int WriteFieldsSize = 24;

// A whole response frame for a result record.
template<typename Result>
QByteArray encodeResponse(u64 requestId, quint32 operationType, const Result &r)
{
    return buildFrame(requestId, MessageType::Response, operationType, encode(r));
}
// Their data goes once, into the frame.
QByteArray encodeResponse(u64 requestId, quint32 operationType, const ReadResult &r);
QByteArray encodeResponse(u64 requestId, quint32 operationType, const ReadlinkResult &r);
// The answer to a file operation refused before it ran: `status` (a negative wire errno) in
// the frame that operation's answers take, every other field zero, listings empty.
QByteArray encodeRefusal(u64 requestId, quint32 operationType, qint32 status);

// The fields of a data block, which opens read and readlink answers. `block` must hold
// DataBlockSize bytes; the size is as sent, unchecked against what follows.
struct DataBlockHead
{
    qint32 status = 0;
    u64 size = 0;
};
DataBlockHead decodeDataBlockHead(const char *block);

// A readdir answer sent while its members are still being read: the frame opens with
// ListingHeadSize bytes (its header and readdir block), written last, once the members are
// known; each member follows as appendEntry writes it.
constexpr int ListingHeadSize = HeaderSize + ReaddirBlockSize;
// Writes the head of a frame of `count` members at `head`; returns the frame's whole size.
u64 encodeListingHeadTo(char *head, u64 requestId, qint32 status, quint32 count, quint32 flags);

} // namespace Protocol
