/*
 * Pins down a binary file protocol and its JSON side documents by comparing encoder output with
 * bytes written out by hand, then feeding those and damaged inputs back through the decoders.
 * Exact-byte tests fix offsets, byte order and padding, while round trips show that field values
 * survive the trip. Most checks are table driven: a _data slot fills rows and the slot of the same
 * name runs once for each of them. Decoders are expected to report unusable input through their
 * return value, and several tests also check what the output record holds after a refusal. One
 * test switches the shared TLS availability setting and turns it off again at its end.
 */
#include "core/wire/hellodocument.h"
#include "core/wire/pairdocument.h"
#include "core/wire/protocol.h"
#include "frames.h"

#include <QTest>

#include <cerrno>

// Test tables store their cells by meta type, so a FileRequest column needs this declaration. It
// has to stand at global scope and ahead of the first addColumn or QFETCH that names the type.
Q_DECLARE_METATYPE(FileRequest)

class TestProtocol : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test finds tests through the private slots and runs them in the order declared here. A
    // slot ending in _data is not a test itself: it runs first and supplies the rows for the slot
    // whose name it extends, so the two names must be changed together.
    void getattrExampleIsByteExact();
    void writeExampleIsByteExact();
    void headerRoundTrips();
    void requestsAreByteExact_data();
    void requestsAreByteExact();
    void requestsRoundTrip_data();
    void requestsRoundTrip();
    void unusableRequestsAreRefused_data();
    void unusableRequestsAreRefused();
    void operationNames_data();
    void operationNames();
    void recordsRoundTrip();
    void readResponsePadsToSize();
    void shortPayloadsAreRefused_data();
    void shortPayloadsAreRefused();
    void readdirWithInconsistentSizesIsRefused();
    void errnoTranslation();
    void dirEntryNameBounds();
    void askedSizes_data();
    void askedSizes();
    void dataAnswerFrames_data();
    void dataAnswerFrames();
    void dataBlockHeadTakesSizeAsSent();
    void listingHeads_data();
    void listingHeads();
    void helloDocuments_data();
    void helloDocuments();
    void helloCapabilities_data();
    void helloCapabilities();
    void capabilitiesTravelBesideMachine();
    void extensionOperations_data();
    void extensionOperations();
    void pairDocument_data();
    void pairDocument();
    void pairDocumentRoundTrip();
};

void TestProtocol::getattrExampleIsByteExact()
{
    // The frame is a 32-byte header followed by the bare path, which takes 11 bytes here without a
    // terminator, so 43 in total.
    const QByteArray request = buildFrame(7, MessageType::Request, OpGetattr, "/docs/a.txt");
    QCOMPARE(request.size(), 43);
    // All integers are little-endian: 8 bytes of total size (0x2b = 43, header included), 8 of
    // request id (7), then four 4-byte fields for protocol version (1), message type (0 for a
    // request), operation (5 for getattr) and a reserved zero.
    QCOMPARE(request.left(32).toHex(' '),
             QByteArray("2b 00 00 00 00 00 00 00 07 00 00 00 00 00 00 00 01 00 00 00 "
                        "00 00 00 00 05 00 00 00 00 00 00 00"));
    QCOMPARE(request.mid(32), QByteArray("/docs/a.txt"));

    // The answer repeats the request's id and operation, and only the size and the message type
    // differ in the header. Its payload is a fixed 128-byte record, so the size is 32 + 128 = 160,
    // or 0xa0.
    const QByteArray response = buildFrame(7, MessageType::Response, OpGetattr, Protocol::encode(GetattrResult{}));
    QCOMPARE(response.size(), 160);
    QCOMPARE(response.left(32).toHex(' '),
             QByteArray("a0 00 00 00 00 00 00 00 07 00 00 00 00 00 00 00 01 00 00 00 "
                        "01 00 00 00 05 00 00 00 00 00 00 00"));
}

void TestProtocol::writeExampleIsByteExact()
{
    // The path length is left unset on purpose, because the encoder works it out from the path.
    FileRequest write{OpWrite, "/a"};
    write.size = 3;
    write.data = "xyz";
    const QByteArray payload = Protocol::encode(write);
    QCOMPARE(payload.size(), 30);
    // Three 8-byte fields come first: size 3, offset 0 and path length 3, which counts "/a" plus
    // its NUL. The path, its NUL and the data follow, giving 24 + 3 + 3 = 30 bytes.
    QCOMPARE(payload.toHex(' '),
             QByteArray("03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 "
                        "2f 61 00 78 79 7a"));
    // The request head is everything in front of the data, 24 + 3 = 27 bytes. It has to equal the
    // start of the full encoding, so that a head followed by separately sent data forms the same
    // payload.
    QCOMPARE(Protocol::encodeRequestHead(write), payload.left(27));
    const QByteArray frame = buildFrame(1, MessageType::Request, OpWrite, payload);
    QCOMPARE(frame.size(), 62);
    // The size field counts the header as well: 32 + 30 = 62. The decoder gets only a pointer, so
    // the caller must have at least HeaderSize bytes behind it.
    QCOMPARE(DatagramHeader::decode(frame.constData()).datagramSize, u64(62));

    // A status answer is one 4-byte integer, here the value 3, which makes the frame 32 + 4 = 36
    // bytes.
    const QByteArray response = buildFrame(1, MessageType::Response, OpWrite, Protocol::encode(StatusResult{3}));
    QCOMPARE(response.size(), 36);
    QCOMPARE(response.mid(32).toHex(), QByteArray("03000000"));
}

void TestProtocol::headerRoundTrips()
{
    DatagramHeader h;
    // Every byte of this number is different, so swapped or misplaced bytes cannot cancel out. The
    // other fields also get distinct values, which would expose two fields exchanged in both
    // directions.
    h.datagramSize = 0x0102030405060708ull;
    h.requestId = 0xfffffffffffffffeull;
    h.protocolVersion = 9;
    h.messageType = 1;
    h.operationType = 21;
    h.reserved = 0xdeadbeef;
    char bytes[Protocol::HeaderSize];
    h.encodeTo(bytes);
    // The lowest byte must come first. A round trip alone would also pass if both directions used
    // the opposite byte order.
    QCOMPARE(quint8(bytes[0]), quint8(0x08));
    const DatagramHeader back = DatagramHeader::decode(bytes);
    QCOMPARE(back.datagramSize, h.datagramSize);
    QCOMPARE(back.requestId, h.requestId);
    QCOMPARE(back.protocolVersion, h.protocolVersion);
    QCOMPARE(back.messageType, h.messageType);
    QCOMPARE(back.operationType, h.operationType);
    QCOMPARE(back.reserved, h.reserved);

    // An operation without a payload is still a complete frame, consisting of the header alone.
    const QByteArray bye = buildFrame(0, MessageType::Request, OpBye, {});
    QCOMPARE(bye.size(), 32);
}

namespace {

FileRequest request(quint32 operation, const QByteArray &path)
{
    // Fields not set here keep their defaults, and each row then fills in just what its
    // operation's layout carries. The round trip relies on this: it compares every field, so a
    // value the layout does not carry would come back as the default and fail.
    FileRequest r;
    r.operation = operation;
    r.path = path;
    return r;
}

} // namespace

// Every layout once, as bytes: what the client sends and the server reads.
void TestProtocol::requestsAreByteExact_data()
{
    QTest::addColumn<FileRequest>("request");
    QTest::addColumn<QByteArray>("hex");

    // These five operations share one layout, the path and nothing else, with no terminator
    // because the end of the payload ends the path.
    for (quint32 op : {OpReaddir, OpStatfs, OpGetattr, OpUnlink, OpRmdir})
        QTest::addRow("%s", qPrintable(operationName(op))) << request(op, "/d") << QByteArray("2f64");
    // Size comes before offset on the wire, 8 bytes each. The two values differ so that exchanging
    // them would change the expected bytes.
    FileRequest read = request(OpRead, "/f");
    read.size = 0x1000;
    read.offset = 0x20;
    QTest::newRow("read") << read
                          << QByteArray("0010000000000000"
                                        "2000000000000000"
                                        "2f66");
    // Readlink carries just the 8-byte size of the room for the target, then the path. It has no
    // offset.
    FileRequest readlink = request(OpReadlink, "/l");
    readlink.size = 255;
    QTest::newRow("readlink") << readlink
                              << QByteArray("ff00000000000000"
                                            "2f6c");
    // Mode and flags are 4 bytes each, in that order, unlike the 8-byte sizes of the other
    // layouts.
    FileRequest create = request(OpCreate, "/n");
    create.mode = 0x81a4;
    create.flags = 0x41;
    QTest::newRow("create") << create
                            << QByteArray("a4810000"
                                          "41000000"
                                          "2f6e");
    FileRequest mkdir = request(OpMkdir, "/m");
    // Octal 0755 is 0x1ed, so the bytes on the wire are ed 01 00 00.
    mkdir.mode = 0755;
    QTest::newRow("mkdir") << mkdir
                           << QByteArray("ed010000"
                                         "2f6d");
    FileRequest truncate = request(OpTruncate, "/t");
    truncate.length = 7;
    QTest::newRow("truncate") << truncate
                              << QByteArray("0700000000000000"
                                            "2f74");
    // Rename is the layout with two strings, so each one ends in a NUL. Without the first NUL the
    // reader could not tell where the source stops.
    FileRequest rename = request(OpRename, "/a");
    rename.target = "/b";
    QTest::newRow("rename") << rename
                            << QByteArray("2f6100"
                                          "2f6200");
    FileRequest write = request(OpWrite, "/w");
    write.size = 2;
    write.offset = 5;
    // The third field is the path length, 3 for "/w" and its NUL. It tells the reader that the
    // data starts at byte 24 + 3 = 27, and the data itself has no terminator.
    write.data = "hi";
    QTest::newRow("write") << write
                           << QByteArray("0200000000000000"
                                         "0500000000000000"
                                         "0300000000000000"
                                         "2f7700"
                                         "6869");
}

void TestProtocol::requestsAreByteExact()
{
    QFETCH(FileRequest, request);
    QFETCH(QByteArray, hex);
    // The comparison is made on hex text so that a failure prints readable bytes.
    QCOMPARE(Protocol::encode(request).toHex(), hex);
}

// Decoding gives back every field a layout carries, whatever bytes the fields hold.
void TestProtocol::requestsRoundTrip_data()
{
    QTest::addColumn<FileRequest>("request");

    // A space, UTF-8 sequences and a backslash must pass through unchanged, as paths are treated
    // as raw bytes and are neither escaped nor normalised.
    const QByteArray odd("/sp ace/\xc3\xa9t\xc3\xa9\\x");
    for (quint32 op : {OpReaddir, OpStatfs, OpGetattr, OpUnlink, OpRmdir})
        QTest::addRow("%s", qPrintable(operationName(op))) << request(op, odd);
    // An empty path is an empty payload, and that still decodes as a valid getattr.
    QTest::newRow("empty path") << request(OpGetattr, {});
    FileRequest read = request(OpRead, odd);
    // The largest 64-bit size and an offset of 2^40 would lose bits if any step went through a
    // 32-bit integer.
    read.size = ~u64(0);
    read.offset = u64(1) << 40;
    QTest::newRow("read") << read;
    FileRequest readlink = request(OpReadlink, odd);
    readlink.size = 1;
    QTest::newRow("readlink") << readlink;
    FileRequest create = request(OpCreate, odd);
    // All 32 bits are set, to show that the mode is carried whole and not masked to the permission
    // or type bits.
    create.mode = 0xffffffff;
    create.flags = 0x80c1;
    QTest::newRow("create") << create;
    FileRequest mkdir = request(OpMkdir, odd);
    mkdir.mode = 0700;
    QTest::newRow("mkdir") << mkdir;
    FileRequest truncate = request(OpTruncate, odd);
    // 2^33 does not fit in 32 bits, so a truncated length would come back as 0.
    truncate.length = u64(1) << 33;
    QTest::newRow("truncate") << truncate;
    FileRequest rename = request(OpRename, odd);
    rename.target = "/elsewhere";
    QTest::newRow("rename") << rename;
    // The target stays empty and is sent as a lone NUL. That is valid, whereas leaving out the
    // second NUL is refused.
    FileRequest renameToEmpty = request(OpRename, "/a");
    QTest::newRow("rename to empty") << renameToEmpty;
    FileRequest write = request(OpWrite, odd);
    write.size = 5;
    write.offset = 9;
    // The explicit length keeps the two NULs inside the literal. They must not end the data,
    // because the data runs to the end of the payload and only the path stops at a NUL.
    write.data = QByteArray("a\0b\0c", 5);
    QTest::newRow("write, NULs in data") << write;
    // With size 0 and no data the payload ends right after the path's NUL, the shortest form a
    // write with this path can take.
    FileRequest emptyWrite = request(OpWrite, "/w");
    QTest::newRow("write, no data") << emptyWrite;
}

void TestProtocol::requestsRoundTrip()
{
    QFETCH(FileRequest, request);
    const QByteArray payload = Protocol::encode(request);
    FileRequest back;
    // The payload does not say which operation it belongs to, so the caller passes the code, which
    // on the wire sits in the header. A wrong code would read the bytes with the wrong layout.
    QVERIFY(Protocol::decode(request.operation, payload, back));
    QCOMPARE(back.operation, request.operation);
    QCOMPARE(back.path, request.path);
    QCOMPARE(back.target, request.target);
    QCOMPARE(back.size, request.size);
    QCOMPARE(back.offset, request.offset);
    QCOMPARE(back.length, request.length);
    QCOMPARE(back.mode, request.mode);
    QCOMPARE(back.flags, request.flags);
    QCOMPARE(back.data, request.data);
    // Only a write sends a path length. It is checked against the path, since the request never
    // had the field set: a 15-byte path must give 16, counting the NUL.
    if (request.operation == OpWrite)
        QCOMPARE(back.pathLength, u64(request.path.size()) + 1);
}

// What the server answers with EINVAL, and what a cache cannot trust to name the paths it
// changed. Fields are still read as far as the payload reaches.
void TestProtocol::unusableRequestsAreRefused_data()
{
    QTest::addColumn<quint32>("operation");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("usable");
    QTest::addColumn<QByteArray>("path");

    FileRequest write = request(OpWrite, "/w");
    write.data = "data";
    // This payload is 24 + 3 + 4 = 31 bytes: the fixed fields, "/w" with its NUL, and "data". The
    // rows below depend on that sum.
    const QByteArray goodWrite = Protocol::encode(write);
    // Overwrites the third 8-byte field, bytes 16 to 23, lowest byte first, and leaves the rest of
    // a valid write untouched. That way the path length is the sole reason for a different
    // outcome.
    const auto withPathLength = [&](u64 length) {
        QByteArray bytes = goodWrite;
        for (int i = 0; i < 8; ++i)
            bytes[16 + i] = char(length >> (8 * i));
        return bytes;
    };

    // A read needs 16 bytes of fixed fields. One byte less is refused, while exactly 16 is
    // accepted with an empty path, so an empty path is not an error at this level.
    QTest::newRow("read, 15 bytes") << quint32(OpRead) << QByteArray(15, '\1') << false << QByteArray();
    QTest::newRow("read, bare fields") << quint32(OpRead) << QByteArray(16, '\1') << true << QByteArray();
    QTest::newRow("readlink, 7 bytes") << quint32(OpReadlink) << QByteArray(7, '\1') << false << QByteArray();
    QTest::newRow("create, 7 bytes") << quint32(OpCreate) << QByteArray(7, '\1') << false << QByteArray();
    QTest::newRow("mkdir, 3 bytes") << quint32(OpMkdir) << QByteArray(3, '\1') << false << QByteArray();
    QTest::newRow("truncate, 7 bytes") << quint32(OpTruncate) << QByteArray(7, '\1') << false << QByteArray();
    // One byte short of the three fixed fields, so the path length cannot be read and the path
    // stays empty.
    QTest::newRow("write, 23 bytes") << quint32(OpWrite) << goodWrite.left(23) << false << QByteArray();
    // A length of 0 has no room even for the NUL and is refused. The path is still filled in,
    // which is what the last column checks.
    QTest::newRow("write, path length 0") << quint32(OpWrite) << withPathLength(0) << false << QByteArray("/w");
    // 31 - 23 = 8, one more than the 7 bytes that follow the fixed fields. The request is refused,
    // yet the path is read up to its NUL.
    QTest::newRow("write, path length past the end")
        << quint32(OpWrite) << withPathLength(u64(goodWrite.size()) - 23) << false << QByteArray("/w");
    // 31 - 24 = 7 claims everything after the fixed fields, leaving no data. This is the largest
    // length accepted, and the path still stops at its first NUL, giving "/w".
    QTest::newRow("write, path length to the end")
        << quint32(OpWrite) << withPathLength(u64(goodWrite.size()) - 24) << true << QByteArray("/w");
    // The last byte covered by the length is taken as the terminator's place. A length of 2 covers
    // "/w", so only "/" is left as the path.
    QTest::newRow("write, path cut by its length") << quint32(OpWrite) << withPathLength(2) << true << QByteArray("/");
    QTest::newRow("rename, no NUL") << quint32(OpRename) << QByteArray("/a") << false << QByteArray("/a");
    // The source is complete, but the target has no NUL of its own. Both terminators are required,
    // so the request is refused although its path was read.
    QTest::newRow("rename, one NUL") << quint32(OpRename) << QByteArray("/a\0/b", 5) << false << QByteArray("/a");
    QTest::newRow("getattr, empty") << quint32(OpGetattr) << QByteArray() << true << QByteArray();
    QTest::newRow("getattr, stops at NUL") << quint32(OpGetattr) << QByteArray("/a\0/b", 5) << true << QByteArray("/a");
    // Hello has an assigned code but is not a file request, so this decoder refuses it just as it
    // refuses a code without an assignment.
    QTest::newRow("hello") << quint32(OpHello) << QByteArray("{}") << false << QByteArray();
    QTest::newRow("unassigned") << quint32(12) << QByteArray("/a") << false << QByteArray();
}

void TestProtocol::unusableRequestsAreRefused()
{
    QFETCH(quint32, operation);
    QFETCH(QByteArray, payload);
    QFETCH(bool, usable);
    QFETCH(QByteArray, path);
    FileRequest r;
    QCOMPARE(Protocol::decode(operation, payload, r), usable);
    // The path is compared on refused rows too, because a caller may still want to use what could
    // be read.
    QCOMPARE(r.path, path);
}

void TestProtocol::operationNames_data()
{
    QTest::addColumn<quint32>("code");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("assigned");
    // The position in this list is the operation's wire code, 0 for readdir up to 11 for truncate.
    // Reordering it would mean changing the protocol.
    const char *names[] = {"readdir", "read",   "write",  "readlink", "statfs", "getattr",
                           "create",  "unlink", "rename", "mkdir",    "rmdir",  "truncate"};
    for (quint32 i = 0; i < 12; ++i)
        QTest::addRow("%u", i) << i << QString::fromLatin1(names[i]) << true;
    // Codes 12 to 19 lie between the file operations and hello at 20, and both ends of that gap
    // are tested. A plain upper-bound check would wrongly accept them.
    QTest::newRow("12") << 12u << "unknown" << false;
    QTest::newRow("19") << 19u << "unknown" << false;
    QTest::newRow("hello") << 20u << "hello" << true;
    QTest::newRow("bye") << 21u << "bye" << true;
    QTest::newRow("22") << 22u << "unknown" << false;
    QTest::newRow("max") << 0xffffffffu << "unknown" << false;
}

void TestProtocol::operationNames()
{
    QFETCH(quint32, code);
    QFETCH(QString, name);
    QFETCH(bool, assigned);
    QCOMPARE(operationName(code), name);
    QCOMPARE(isAssignedOperation(code), assigned);
}

void TestProtocol::recordsRoundTrip()
{
    GetattrResult g;
    // Negative values are used for the status and the size because both are signed. Reading either
    // back as unsigned would turn it into a huge positive number.
    g.status = -2;
    g.stat.st_ino = 77;
    g.stat.st_mode = 0x81FF;
    g.stat.st_size = -1;
    g.stat.ctimeNsec = 999999999;
    const QByteArray gb = Protocol::encode(g);
    QCOMPARE(gb.size(), Protocol::GetattrSize);
    // The 4-byte status is followed by 4 zero bytes, which put the 8-byte fields after it on a
    // multiple of 8. Bytes 44 to 47 are padding for the same reason, and both gaps must be written
    // as zeros.
    QCOMPARE(gb.mid(4, 4), QByteArray(4, '\0'));
    QCOMPARE(Protocol::readU32(gb.constData() + 32), quint32(0x81FF));
    QCOMPARE(gb.mid(44, 4), QByteArray(4, '\0'));
    GetattrResult g2;
    QVERIFY(Protocol::decode(gb, g2));
    QCOMPARE(g2.status, -2);
    QCOMPARE(g2.stat.st_ino, u64(77));
    QCOMPARE(g2.stat.st_size, qint64(-1));
    QCOMPARE(g2.stat.ctimeNsec, qint64(999999999));

    StatfsResult s;
    s.f_bsize = 4096;
    s.f_namemax = 255;
    const QByteArray sb = Protocol::encode(s);
    QCOMPARE(sb.size(), Protocol::StatfsSize);
    // Reading at fixed offsets checks the layout independently of the decoder. The block size is
    // at byte 8, right after the status and its padding, and the longest name length fills the
    // last 8 of the 96 bytes.
    QCOMPARE(Protocol::readU64(sb.constData() + 8), u64(4096));
    QCOMPARE(Protocol::readU64(sb.constData() + 88), u64(255));
    StatfsResult s2;
    QVERIFY(Protocol::decode(sb, s2));
    QCOMPARE(s2.f_namemax, u64(255));

    ReaddirResult empty;
    // An empty listing is just its 24-byte head, so the whole frame is 32 + 24 = 56 bytes.
    QCOMPARE(Protocol::encode(empty).size(), 24);
    QCOMPARE(buildFrame(1, MessageType::Response, OpReaddir, Protocol::encode(empty)).size(), 56);

    ReaddirResult d;
    DirEntry e;
    QVERIFY(e.setName("file.txt"));
    e.mode = 0xA1FF;
    e.size = 12;
    e.mtimeSec = 1700000000;
    // Only the entries are set. The encoder derives the count and the data size from them, as the
    // reads below show.
    d.entries = {e, e};
    const QByteArray db = Protocol::encode(d);
    QCOMPARE(db.size(), 24 + 2 * 1096);
    QCOMPARE(Protocol::readU32(db.constData() + 4), 2u);
    // The head holds the status at byte 0, the entry count at 4 and the size of all entries at 8.
    // For two entries that size is 2 × 1096 = 2192.
    QCOMPARE(Protocol::readU32(db.constData() + 8), 2u * 1096);
    // Within an entry the mode is a 2-byte field at offset 1032, low byte first, so 0xA1FF appears
    // as ff a1.
    QCOMPARE(quint8(db[24 + 1032]), quint8(0xFF));
    QCOMPARE(quint8(db[24 + 1033]), quint8(0xA1));
    ReaddirResult d2;
    QVERIFY(Protocol::decode(db, d2));
    QCOMPARE(d2.count, 2u);
    // The second entry is checked instead of the first, so a wrong step between entries would
    // show.
    QCOMPARE(d2.entries.at(1).nameBytes(), QByteArray("file.txt"));
    QCOMPARE(d2.entries.at(1).mtimeSec, qint64(1700000000));
    QCOMPARE(d2.entries.at(1).mode, quint16(0xA1FF));
}

void TestProtocol::readResponsePadsToSize()
{
    ReadResult r;
    r.status = 0;
    // The size field alone decides how long the block is. With no data given, the encoder fills
    // all 4096 bytes with zeros, and the frame is 32 + 24 + 4096 = 4152 bytes.
    r.size = 4096;
    const QByteArray b = Protocol::encode(r);
    QCOMPARE(b.size(), 24 + 4096);
    QCOMPARE(buildFrame(1, MessageType::Response, OpRead, b).size(), 4152);
    QCOMPARE(b.mid(24), QByteArray(4096, '\0'));

    ReadlinkResult l;
    l.status = -22;
    l.size = 1;
    // Status -22 is eaffffff in two's complement, and 4 zero bytes follow it. Then come the 8-byte
    // size of 1, 8 zero bytes and one byte of padding, 25 bytes in all. A failed answer is padded
    // like a successful one.
    QCOMPARE(Protocol::encode(l).toHex(),
             QByteArray("eaffffff00000000010000000000000000000000000000000"
                        "0"));
}

void TestProtocol::shortPayloadsAreRefused_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("length");
    // Each length is one byte below the record's minimum: 4 for a status, 128 for getattr, 96 for
    // statfs, and 24 for the heads of readdir and read.
    QTest::newRow("status empty") << 0 << 0;
    QTest::newRow("status 3") << 0 << 3;
    QTest::newRow("getattr 127") << 1 << 127;
    QTest::newRow("statfs 95") << 2 << 95;
    QTest::newRow("readdir 23") << 3 << 23;
    QTest::newRow("read 23") << 4 << 23;
}

void TestProtocol::shortPayloadsAreRefused()
{
    QFETCH(int, kind);
    QFETCH(int, length);
    // The bytes are nonzero so that a decoder which stored a field before checking the length
    // would leave something other than the default zero behind.
    const QByteArray payload(length, '\x01');
    StatusResult s;
    GetattrResult g;
    StatfsResult f;
    ReaddirResult d;
    ReadResult r;
    // Overload resolution picks the decoder from the type of the output record, so each kind needs
    // its own branch and not a shared call.
    switch (kind) {
    case 0:
        QVERIFY(!Protocol::decode(payload, s));
        QCOMPARE(s.status, 0);
        break;
    case 1:
        QVERIFY(!Protocol::decode(payload, g));
        QCOMPARE(g.status, 0);
        break;
    case 2:
        QVERIFY(!Protocol::decode(payload, f));
        QCOMPARE(f.status, 0);
        break;
    case 3:
        QVERIFY(!Protocol::decode(payload, d));
        QCOMPARE(d.count, 0u);
        break;
    case 4:
        QVERIFY(!Protocol::decode(payload, r));
        QCOMPARE(r.size, u64(0));
        break;
    }
}

void TestProtocol::readdirWithInconsistentSizesIsRefused()
{
    ReaddirResult d;
    d.entries.resize(1);
    QByteArray b = Protocol::encode(d);
    ReaddirResult out;
    QVERIFY(!Protocol::decode(b.left(b.size() - 1), out)); // truncated entry
    QByteArray wrongSize = b;
    // 1096 is 0x448, so its low byte is 0x48. Writing 0x47 makes the head claim 1095 bytes for one
    // entry.
    wrongSize[8] = char(0x47); // dataSize no longer count × 1096
    QVERIFY(!Protocol::decode(wrongSize, out));
    QByteArray huge = b.left(24);
    huge[4] = huge[5] = huge[6] = huge[7] = char(0xff); // count that would overflow 32 bits × 1096
    QVERIFY(!Protocol::decode(huge, out));

    ReadResult r;
    r.size = 10;
    QByteArray rb = Protocol::encode(r);
    ReadResult rout;
    // The block is 24 + 10 = 34 bytes and loses its last one. The uncut block decodes right after,
    // which shows that the size check alone caused the refusal.
    QVERIFY(!Protocol::decode(rb.left(rb.size() - 1), rout)); // size overruns the payload
    QVERIFY(Protocol::decode(rb, rout));
    QCOMPARE(rout.data.size(), 10);
}

void TestProtocol::errnoTranslation()
{
    // The wire uses its own fixed numbers, which need not match the platform's. On Linux, for
    // example, 38 is ENOSYS, while on the wire 38 means ENAMETOOLONG, so sending a native value
    // untranslated would report a different error.
    QCOMPARE(Protocol::wireErrno(ENOTEMPTY), 41);
    QCOMPARE(Protocol::wireErrno(ENAMETOOLONG), 38);
    QCOMPARE(Protocol::wireErrno(ENOSYS), 40);
    QCOMPARE(Protocol::wireErrno(EILSEQ), 42);
    QCOMPARE(Protocol::wireErrno(ENOENT), 2);
    // An error without a number of its own on the wire is sent as 5, the wire's I/O error. In the
    // other direction an unknown number such as 1234 becomes EIO, so neither side passes on a
    // value it cannot name.
    QCOMPARE(Protocol::wireErrno(EHOSTDOWN), 5);
    QCOMPARE(Protocol::nativeErrno(41), ENOTEMPTY);
    QCOMPARE(Protocol::nativeErrno(38), ENAMETOOLONG);
    QCOMPARE(Protocol::nativeErrno(1234), EIO);
}

void TestProtocol::dirEntryNameBounds()
{
    DirEntry e;
    // 1023 bytes is the longest name an entry takes. One byte more makes setName return false, and
    // the caller has to check that instead of expecting a shortened name.
    QVERIFY(e.setName(QByteArray(1023, 'a')));
    QCOMPARE(e.nameBytes().size(), 1023);
    QVERIFY(!e.setName(QByteArray(1024, 'a')));
}

// What the server weighs a request by before handling it: only a read's and a readlink's first
// field, and nothing a short payload does not hold.
void TestProtocol::askedSizes_data()
{
    QTest::addColumn<quint32>("operation");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<u64>("asked");

    QTest::newRow("read") << quint32(OpRead) << Frames::read(0x10000, 7, "/f") << u64(0x10000);
    QTest::newRow("readlink") << quint32(OpReadlink) << Frames::readlink(255, "/l") << u64(255);
    // Eight bytes are enough here although a full read decode needs 16, because only the first
    // field is looked at. The value is returned unchanged even at the 64-bit maximum, so callers
    // must take care when adding to it.
    QTest::newRow("read, largest size") << quint32(OpRead) << QByteArray(8, '\xff') << ~u64(0);
    // With 7 of 8 bytes present the field is not pieced together from what is there, and the
    // answer is 0.
    QTest::newRow("read, 7 bytes") << quint32(OpRead) << QByteArray(7, '\xff') << u64(0);
    QTest::newRow("readlink, empty") << quint32(OpReadlink) << QByteArray() << u64(0);
    // A write's first field is also a size, but it describes data that came with the request and
    // not an answer to be produced, so it counts as 0.
    QTest::newRow("write") << quint32(OpWrite) << Frames::write("/w", "data") << u64(0);
    QTest::newRow("truncate") << quint32(OpTruncate) << Frames::truncate(1 << 20, "/t") << u64(0);
    // For getattr these bytes are a path. Reading them as a number would make a harmless request
    // look enormous.
    QTest::newRow("getattr of eight bytes") << quint32(OpGetattr) << QByteArray(8, '\xff') << u64(0);
    QTest::newRow("unassigned") << quint32(12) << QByteArray(8, '\xff') << u64(0);
}

void TestProtocol::askedSizes()
{
    QFETCH(quint32, operation);
    QFETCH(QByteArray, payload);
    QFETCH(u64, asked);
    QCOMPARE(Protocol::askedSize(operation, payload), asked);
}

// A read or readlink answer written straight into its frame is the frame around its encoded
// payload, byte for byte, and its block reads back as sent.
void TestProtocol::dataAnswerFrames_data()
{
    QTest::addColumn<bool>("readlink");
    QTest::addColumn<qint32>("status");
    QTest::addColumn<u64>("size");
    QTest::addColumn<QByteArray>("data");

    QTest::newRow("whole") << false << 5 << u64(5) << QByteArray("hello");
    // The size, and not the length of the data, sets the block's length. Here "hi" is followed by
    // 4094 zeros, and in the next row "abcdef" is cut to "abc".
    QTest::newRow("short, padded") << false << 2 << u64(4096) << QByteArray("hi");
    QTest::newRow("long, cut") << false << 3 << u64(3) << QByteArray("abcdef");
    // A failed read still carries a block of the requested size, filled with zeros.
    QTest::newRow("failed") << false << qint32(-Protocol::EIO_) << u64(16) << QByteArray();
    // Size 0 gives a bare head, and the single byte of data is dropped.
    QTest::newRow("nothing asked") << false << 0 << u64(0) << QByteArray("x");
    QTest::newRow("readlink") << true << 0 << u64(8) << QByteArray("/t\0", 3);
    QTest::newRow("readlink, no room") << true << qint32(-Protocol::EINVAL_) << u64(1) << QByteArray();
}

void TestProtocol::dataAnswerFrames()
{
    QFETCH(bool, readlink);
    QFETCH(qint32, status);
    QFETCH(u64, size);
    QFETCH(QByteArray, data);

    const u64 id = 0x0102030405060708ull;
    QByteArray frame;
    QByteArray payload;
    if (readlink) {
        const ReadlinkResult r{status, size, data};
        frame = Protocol::encodeResponse(id, OpReadlink, r);
        payload = Protocol::encode(r);
        // Comparing with the frame built in two steps covers the header, the padding and the block
        // at once, so the direct path cannot drift from the ordinary one.
        QCOMPARE(frame, buildFrame(id, MessageType::Response, OpReadlink, payload));
    } else {
        const ReadResult r{status, size, data};
        frame = Protocol::encodeResponse(id, OpRead, r);
        payload = Protocol::encode(r);
        QCOMPARE(frame, buildFrame(id, MessageType::Response, OpRead, payload));
    }
    // For the first row this is 32 + 24 + 5 = 61 bytes. The data's own length does not enter the
    // sum.
    QCOMPARE(frame.size(), Protocol::HeaderSize + Protocol::DataBlockSize + qsizetype(size));
    // The function takes a bare pointer and cannot check how much lies behind it. The caller must
    // have DataBlockSize bytes ready, which any encoded payload provides.
    const Protocol::DataBlockHead head = Protocol::decodeDataBlockHead(payload.constData());
    QCOMPARE(head.status, status);
    QCOMPARE(head.size, size);
}

// A peer's block may name any size: the head reports it, and only the whole decode checks it
// against what follows.
void TestProtocol::dataBlockHeadTakesSizeAsSent()
{
    QByteArray block(Protocol::DataBlockSize, '\0');
    // Bytes 0 to 3 are the status, read as -1, and bytes 8 to 15 are the size, read as 2^64 - 1.
    block.replace(0, 4, QByteArray(4, '\xff'));
    block.replace(8, 8, QByteArray(8, '\xff'));
    const Protocol::DataBlockHead head = Protocol::decodeDataBlockHead(block.constData());
    QCOMPARE(head.status, -1);
    QCOMPARE(head.size, ~u64(0));
    ReadResult r;
    // Only 16 bytes follow the head, so the claimed size must be refused. A check that added 24 to
    // it would wrap around to 23 and seem to fit into the 40 bytes present. After the refusal the
    // record's size is still 0.
    QVERIFY(!Protocol::decode(block + QByteArray(16, 'x'), r));
    QCOMPARE(r.size, u64(0));
}

// The head a streamed listing fills in last is the start of the same answer built whole.
void TestProtocol::listingHeads_data()
{
    QTest::addColumn<qint32>("status");
    QTest::addColumn<int>("members");
    QTest::addColumn<quint32>("flags");

    QTest::newRow("empty folder") << 0 << 0 << 0u;
    QTest::newRow("whole folder") << 0 << 3 << ReaddirResult::Whole;
    // The flag is not implied by success: a listing with entries left out has status 0 but must
    // not be marked whole.
    QTest::newRow("some hidden") << 0 << 1 << 0u;
    QTest::newRow("refused") << qint32(-Protocol::ENOMEM_) << 0 << 0u;
}

void TestProtocol::listingHeads()
{
    QFETCH(qint32, status);
    QFETCH(int, members);
    QFETCH(quint32, flags);

    ReaddirResult whole;
    whole.status = status;
    whole.flags = flags;
    whole.entries.resize(size_t(members));
    // The reference answer is built from real entries, so its count and sizes come from the
    // encoder and not from this test.
    const QByteArray expected = buildFrame(0xabcdefull, MessageType::Response, OpReaddir, Protocol::encode(whole));

    // Whatever the head's room held before is overwritten.
    QByteArray head(Protocol::ListingHeadSize, '\xee');
    // The returned size covers the complete frame, including entries that are not in this buffer.
    // For three members it is 32 + 24 + 3 × 1096 = 3344, and the header's size field must say the
    // same.
    const u64 frameSize = Protocol::encodeListingHeadTo(head.data(), 0xabcdefull, status, quint32(members), flags);
    QCOMPARE(frameSize, u64(expected.size()));
    QCOMPARE(head.toHex(' '), expected.left(Protocol::ListingHeadSize).toHex(' '));
}

// The hello document as it travels: compact, members in key order, strings escaped, and read
// back into the same record.
void TestProtocol::helloDocuments_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("os");
    QTest::addColumn<qint64>("port");
    QTest::addColumn<QByteArray>("document");

    QTest::newRow("usual") << "abc"
                           << "Desk"
                           << "debian" << qint64(5454)
                           << QByteArray(R"({"machine":{"id":"abc","name":"Desk","os":"debian","port":5454}})");
    // An empty name and port 0 are written out, not left away, so the machine object has the same
    // four members in every document.
    QTest::newRow("not listening") << "abc"
                                   << ""
                                   << "windows" << qint64(0)
                                   << QByteArray(R"({"machine":{"id":"abc","name":"","os":"windows","port":0}})");
    QTest::newRow("no machine id") << ""
                                   << "Desk"
                                   << "" << qint64(65535)
                                   << QByteArray(R"({"machine":{"id":"","name":"Desk","os":"","port":65535}})");
    QTest::newRow("quotes, backslash, non-ASCII")
        << "i" << QString::fromUtf8("B\"ü\\ro ✓") << "x" << qint64(1)
        << QByteArray(R"({"machine":{"id":"i","name":"B\"ü\\ro ✓","os":"x","port":1}})");
}

void TestProtocol::helloDocuments()
{
    QFETCH(QString, id);
    QFETCH(QString, name);
    QFETCH(QString, os);
    QFETCH(qint64, port);
    QFETCH(QByteArray, document);
    Connection machine;
    machine.machineId = id;
    machine.name = name;
    machine.os = os;
    machine.port = port;
    // Set only to prove that it goes nowhere: it must not show up in the document, and the decoded
    // record must have none.
    machine.address = QStringLiteral("10.0.0.1");

    QCOMPARE(HelloDocument::encode(machine), document);
    const Connection back = HelloDocument::decode(document);
    QCOMPARE(back.machineId, machine.machineId);
    QCOMPARE(back.name, machine.name);
    QCOMPARE(back.os, machine.os);
    QCOMPARE(back.port, machine.port);
    QVERIFY(back.address.isEmpty()); // the address is the sender's, never the document's
}

// Whatever a peer puts under "capabilities", only the names this build knows count, and the
// machine it names reads as before; documents from before capabilities read as naming none.
void TestProtocol::helloCapabilities_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<Capabilities>("capabilities");
    QTest::addColumn<bool>("greeting");
    QTest::addColumn<QString>("id");
    const Capabilities whole = Capability::ListingWhole, none;
    // Inserts the value as raw JSON, which allows rows with wrong types. The machine beside it is
    // always valid, so its id must come back as "m" however odd the capabilities are.
    const auto withCapabilities = [](const QByteArray &value) {
        return R"({"capabilities":)" + value + R"(,"machine":{"id":"m","port":1}})";
    };

    QTest::newRow("older document") << QByteArray(R"({"machine":{"id":"m","name":"n","os":"o","port":1}})") << none
                                    << false << "m";
    QTest::newRow("listing-whole") << withCapabilities(R"(["listing-whole"])") << whole << false << "m";
    QTest::newRow("unknown names beside it")
        << withCapabilities(R"(["zz-future","listing-whole","other"])") << whole << false << "m";
    QTest::newRow("named twice") << withCapabilities(R"(["listing-whole","listing-whole"])") << whole << false << "m";
    QTest::newRow("only unknown names") << withCapabilities(R"(["listing-partial"])") << none << false << "m";
    QTest::newRow("empty list") << withCapabilities("[]") << none << false << "m";
    QTest::newRow("not a list: string") << withCapabilities(R"("listing-whole")") << none << false << "m";
    QTest::newRow("not a list: object") << withCapabilities(R"({"listing-whole":true})") << none << false << "m";
    QTest::newRow("not a list: number") << withCapabilities("1") << none << false << "m";
    QTest::newRow("null") << withCapabilities("null") << none << false << "m";
    QTest::newRow("entries that are no strings")
        << withCapabilities(R"([1,true,null,["listing-whole"],{"name":"listing-whole"}])") << none << false << "m";
    // Names must match exactly. The NUL is written as a JSON escape, so the parsed string is one
    // character longer than the known name, and a comparison that stopped at the NUL would wrongly
    // accept it.
    QTest::newRow("name with a NUL or blank")
        << withCapabilities(R"(["listing-whole\u0000","listing-whole "," listing-whole"])") << none << false << "m";
    QTest::newRow("names differing in case") << withCapabilities(R"(["LISTING-WHOLE"])") << none << false << "m";
    // The known name is spelled correctly but sits one level too deep, and it must not count
    // there.
    QTest::newRow("inside machine, not beside it")
        << QByteArray(R"({"machine":{"id":"m","capabilities":["listing-whole"]}})") << none << false << "m";

    // Only the first entries of a huge list are looked at.
    QByteArray early = "[\"listing-whole\"";
    QByteArray late = "[";
    // Both lists hold the same 100001 names and differ only in where the known one stands, first
    // or last. That makes the limit on examined entries the only thing that can separate the two
    // results.
    for (int i = 0; i < 100000; ++i) {
        early += ",\"n" + QByteArray::number(i) + "\"";
        late += "\"n" + QByteArray::number(i) + "\",";
    }
    early += "]";
    late += "\"listing-whole\"]";
    QTest::newRow("huge list, known name first") << withCapabilities(early) << whole << false << "m";
    QTest::newRow("huge list, known name past the bound") << withCapabilities(late) << none << false << "m";
    QTest::newRow("a megabyte long name")
        << withCapabilities("[\"" + QByteArray(1 << 20, 'x') + "\"]") << none << false << "m";

    // A greeting carries no machine, so the decoded id is empty. The connection member is what
    // marks it, as the next row shows with a machine added.
    QTest::newRow("greeting") << HelloDocument::encodeGreeting(whole) << whole << true << "";
    QTest::newRow("greeting naming a machine")
        << QByteArray(R"({"capabilities":["listing-whole"],"connection":"mount","machine":{"id":"m"}})") << whole
        << true << "m";
    // Only the string "mount" makes a document a greeting. Another string, or a list containing
    // "mount", does not.
    QTest::newRow("connection other than a mount") << QByteArray(R"({"connection":"probe"})") << none << false << "";
    QTest::newRow("connection not a string") << QByteArray(R"({"connection":["mount"]})") << none << false << "";
    QTest::newRow("not JSON") << QByteArray("capabilities") << none << false << "";
}

void TestProtocol::helloCapabilities()
{
    QFETCH(QByteArray, document);
    QFETCH(Capabilities, capabilities);
    QFETCH(bool, greeting);
    QFETCH(QString, id);
    // Starts as the opposite of the expected value, so the test passes only if decode writes the
    // flag in both cases and does not merely leave it alone.
    bool isGreeting = !greeting;
    const Connection machine = HelloDocument::decode(document, &isGreeting);
    QCOMPARE(machine.capabilities, capabilities);
    QCOMPARE(isGreeting, greeting);
    QCOMPARE(machine.machineId, id);
}

// The machine's object keeps exactly its four members; what the node understands goes
// beside it, and only when there is something to name. A greeting names no machine.
void TestProtocol::capabilitiesTravelBesideMachine()
{
    Connection machine;
    machine.machineId = QStringLiteral("abc");
    machine.name = QStringLiteral("Desk");
    machine.os = QStringLiteral("debian");
    machine.port = 5454;
    machine.capabilities = Capability::ListingWhole;
    QCOMPARE(
        HelloDocument::encode(machine),
        QByteArray(
            R"({"capabilities":["listing-whole"],"machine":{"id":"abc","name":"Desk","os":"debian","port":5454}})"));
    const Capabilities all = Capabilities(Capability::ListingWhole) | Capability::Pairing | Capability::Tls;
    // Without TLS the pairing capability disappears along with tls, leaving only the listing one.
    // Code that offers pairing therefore depends on this setting being made first.
    CapabilityNames::setTlsAvailable(false);
    QCOMPARE(CapabilityNames::understood(), Capabilities(Capability::ListingWhole));
    CapabilityNames::setTlsAvailable(true);
    QCOMPARE(CapabilityNames::understood(), all);
    QCOMPARE(HelloDocument::encodeGreeting(CapabilityNames::understood()),
             QByteArray(R"({"capabilities":["listing-whole","pairing","tls"],"connection":"mount"})"));
    // A greeting writes the list even when it is empty, unlike a machine's document, which leaves
    // the member out.
    QCOMPARE(HelloDocument::encodeGreeting({}), QByteArray(R"({"capabilities":[],"connection":"mount"})"));
    // The setting outlives this test, so it is turned off again for the tests that run after it.
    CapabilityNames::setTlsAvailable(false);
}

// Operations beyond the protocol's codes are named in logs and tied to their capability;
// the protocol's own need none.
void TestProtocol::extensionOperations_data()
{
    QTest::addColumn<quint32>("op");
    QTest::addColumn<QString>("name");
    QTest::addColumn<Capabilities>("needs");
    QTest::addColumn<bool>("assigned");
    // An extension has a name and a required capability but does not count as assigned. Code that
    // tests only isAssignedOperation would therefore turn it away.
    QTest::newRow("pair offer") << quint32(OpPairOffer) << "pair-offer" << Capabilities(Capability::Pairing) << false;
    QTest::newRow("pair confirm") << quint32(OpPairConfirm) << "pair-confirm" << Capabilities(Capability::Pairing)
                                  << false;
    QTest::newRow("start tls") << quint32(OpStartTls) << "start-tls" << Capabilities(Capability::Tls) << false;
    QTest::newRow("hello") << quint32(OpHello) << "hello" << Capabilities() << true;
    QTest::newRow("read") << quint32(OpRead) << "read" << Capabilities() << true;
    // A code nobody uses also needs no capability, so an empty result does not by itself mean that
    // the operation exists.
    QTest::newRow("unassigned") << quint32(199) << "unknown" << Capabilities() << false;
}

void TestProtocol::extensionOperations()
{
    QFETCH(quint32, op);
    QFETCH(QString, name);
    QFETCH(Capabilities, needs);
    QFETCH(bool, assigned);
    QCOMPARE(operationName(op), name);
    QCOMPARE(extensionCapability(op), needs);
    QCOMPARE(isAssignedOperation(op), assigned);
}

// A pair offer is hostile input: anything but a complete, bounded document is nothing.
void TestProtocol::pairDocument_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<bool>("valid");
    // One character past 256, used below as a machine id that must be refused for its length
    // alone.
    const QByteArray longId(257, 'a');
    QTest::newRow("complete") << QByteArray(R"({"certificate":"MIIB","machine":"abc","name":"Desk"})") << true;
    // The name may be empty but not missing, as a later row shows, while the certificate and the
    // machine must both be present and not empty.
    QTest::newRow("empty name") << QByteArray(R"({"certificate":"MIIB","machine":"abc","name":""})") << true;
    QTest::newRow("no certificate") << QByteArray(R"({"machine":"abc","name":"Desk"})") << false;
    QTest::newRow("empty certificate") << QByteArray(R"({"certificate":"","machine":"abc","name":"Desk"})") << false;
    // Qt's default base64 decoding skips characters outside the alphabet and would accept this, so
    // the row holds only if the text is decoded strictly.
    QTest::newRow("certificate not base64")
        << QByteArray(R"({"certificate":"M!IB","machine":"abc","name":"D"})") << false;
    QTest::newRow("certificate a number") << QByteArray(R"({"certificate":5,"machine":"abc","name":"D"})") << false;
    QTest::newRow("empty machine") << QByteArray(R"({"certificate":"MIIB","machine":"","name":"D"})") << false;
    QTest::newRow("machine too long") << QByteArray(R"({"certificate":"MIIB","machine":")" + longId
                                                    + R"(","name":"D"})")
                                      << false;
    QTest::newRow("no name") << QByteArray(R"({"certificate":"MIIB","machine":"abc"})") << false;
    QTest::newRow("an array") << QByteArray(R"([1,2])") << false;
    QTest::newRow("not JSON") << QByteArray("certificate") << false;
    // Every required member is present and valid. The extra 17 KiB sit in a member of no meaning,
    // so it is the length of the document that gets it refused.
    QTest::newRow("too long") << QByteArray(R"({"certificate":"MIIB","machine":"abc","name":"Desk","x":")")
            + QByteArray(17 * 1024, 'x') + QByteArray(R"("})")
                              << false;
}

void TestProtocol::pairDocument()
{
    QFETCH(QByteArray, document);
    QFETCH(bool, valid);
    QCOMPARE(PairDocument::decode(document).has_value(), valid);
}

void TestProtocol::pairDocumentRoundTrip()
{
    const PairOffer offer{QStringLiteral("abc"), QStringLiteral("Desk «2»"), QByteArray("\x30\x82\x01\x00der", 8)};
    const std::optional<PairOffer> back = PairDocument::decode(PairDocument::encode(offer));
    // QVERIFY leaves the test function when it fails, so the dereferences below are reached only
    // with a value present.
    QVERIFY(back);
    QCOMPARE(back->machineId, offer.machineId);
    QCOMPARE(back->name, offer.name);
    QCOMPARE(back->certificateDer, offer.certificateDer);
}

// Supplies a main with a QCoreApplication, so the tests need no display. The moc output is
// included after it because the Q_OBJECT class is defined in a source file and has no header for
// moc to process.
QTEST_GUILESS_MAIN(TestProtocol)
#include "tst_protocol.moc"
