// A request client's exchanges on a real connection to a scripted peer: the frames it
// sends, the answers it takes in, and what it does when the stream fails or falls behind.

#include "clientfixture.h"
#include "testsupport.h"
#include "frames.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <future>
#include <malloc.h>
#include <mutex>
#include <thread>

using namespace ClientFixture;

// Runs a client over a loopback connection to a peer that lives on another thread of the same
// process. A test first gives the peer its script with play or answerEach, then opens the session,
// then makes calls and compares what they return with the captured log, the byte counters and the
// requests the peer recorded. The log is the one thing the tests share, so it is emptied before
// each run. Many time limits here lean on the client's default wait of about five seconds; tests
// that need another wait set it after opening.
class TestRequestChannel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    // Qt Test finds the slots by name: a slot ending in _data fills the table for the slot of the
    // same name without the suffix, which then runs once for each row. Renaming one of a pair
    // without the other leaves the test without its rows.
    void requestFramesAreExact_data();
    void requestFramesAreExact();
    void withoutSocketEveryCallFails();
    void lateResponseIsDropped();
    void largeReadArrivesInPieces();
    void listingArrivesInPieces();
    void readsLandInTheCallersBuffer_data();
    void readsLandInTheCallersBuffer();
    void aReadGivenUpHalfwayLeavesItsBufferAlone();
    void readDataTakesNoMemoryOfItsOwn();
    void largeListingBeyondTheServerFrameLimit();
    void malformedResponsesFailAndAreNotCached_data();
    void malformedResponsesFailAndAreNotCached();
    void lostStreamBreaksTheConnection_data();
    void lostStreamBreaksTheConnection();
    void framesAtTheSizeLimit_data();
    void framesAtTheSizeLimit();
    void uploadedCountsEachRequestOnce_data();
    void uploadedCountsEachRequestOnce();
    void concurrentCallsAreSerialised();
    void answersOutOfOrderReachTheirCallers();
    void lateAnswerAmongOthersIsDropped();
    void lostStreamFailsEveryWaitingCall();
    void frozenPeerFailsEachCallOnItsOwnClock();
    void takingTheSocketAwayEndsAWaitingCall();
    void aHeaderAloneTakesLittleMemory_data();
    void aHeaderAloneTakesLittleMemory();
    void answeringIsToldOnChangesOnly_data();
    void answeringIsToldOnChangesOnly();
};

// Qt Test calls this once, before the first test, so the user's folders are already replaced and
// the log already captured when the first client is built.
void TestRequestChannel::initTestCase()
{
    TestSupport::isolateUserFolders();
    captureLog();
}

// Qt Test calls this before every test function and again before every row of a table. The tests
// count log lines exactly, so lines left over from an earlier run would make those counts wrong.
void TestRequestChannel::init()
{
    clearLog();
}

void TestRequestChannel::requestFramesAreExact_data()
{
    // The values streamed into a row must come in the order of these columns and have exactly
    // their types, because Qt Test checks the type of each one. That is why the rows cast the
    // operation to int and write 0ull and 0u rather than a plain 0.
    QTest::addColumn<int>("operation");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("other");
    QTest::addColumn<qulonglong>("size");
    QTest::addColumn<qulonglong>("offset");
    QTest::addColumn<uint>("mode");
    QTest::addColumn<qulonglong>("flags");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("status");

    // Operations that need nothing but a path send the bare path as their payload, without a block
    // in front of it. The last value of a row is what the call returns when the peer gives its
    // standard answer.
    QTest::newRow("getattr") << int(OpGetattr) << QByteArray("/docs/a.txt") << QByteArray() << 0ull << 0ull << 0u
                             << 0ull << QByteArray("/docs/a.txt") << 0;
    QTest::newRow("readdir") << int(OpReaddir) << QByteArray("/docs") << QByteArray() << 0ull << 0ull << 0u << 0ull
                             << QByteArray("/docs") << 0;
    QTest::newRow("statfs") << int(OpStatfs) << QByteArray("/") << QByteArray() << 0ull << 0ull << 0u << 0ull
                            << QByteArray("/") << 0;
    // A read returns a byte count rather than zero, so the expected status is the 4096 bytes asked
    // for. The size comes before the offset in the payload, and giving the two different values
    // shows up a swap.
    QTest::newRow("read") << int(OpRead) << QByteArray("/f") << QByteArray() << 4096ull << 8192ull << 0u << 0ull
                          << Frames::read(4096, 8192, "/f") << 4096;
    // The bytes to write travel in the "other" column and the size column stays 0. The expected
    // status is the number of bytes written, 3 for "xyz".
    QTest::newRow("write") << int(OpWrite) << QByteArray("/a") << QByteArray("xyz") << 0ull << 0ull << 0u << 0ull
                           << Frames::write("/a", "xyz") << 3;
    QTest::newRow("readlink") << int(OpReadlink) << QByteArray("/l") << QByteArray() << 256ull << 0ull << 0u << 0ull
                              << Frames::readlink(256, "/l") << 0;
    // Only the low 32 bits of the flags travel.
    QTest::newRow("create") << int(OpCreate) << QByteArray("/n") << QByteArray() << 0ull << 0ull << 0100644u
                            << 0x100008241ull << Frames::create(0100644, 0x8241, "/n") << 0;
    QTest::newRow("unlink") << int(OpUnlink) << QByteArray("/n") << QByteArray() << 0ull << 0ull << 0u << 0ull
                            << QByteArray("/n") << 0;
    QTest::newRow("rename") << int(OpRename) << QByteArray("/a") << QByteArray("/b/c") << 0ull << 0ull << 0u << 0ull
                            << Frames::rename("/a", "/b/c") << 0;
    QTest::newRow("mkdir") << int(OpMkdir) << QByteArray("/d") << QByteArray() << 0ull << 0ull << 0755u << 0ull
                           << Frames::mkdir(0755, "/d") << 0;
    QTest::newRow("rmdir") << int(OpRmdir) << QByteArray("/d") << QByteArray() << 0ull << 0ull << 0u << 0ull
                           << QByteArray("/d") << 0;
    QTest::newRow("truncate") << int(OpTruncate) << QByteArray("/f") << QByteArray() << 0ull << 10ull << 0u << 0ull
                              << Frames::truncate(10, "/f") << 0;
}

void TestRequestChannel::requestFramesAreExact()
{
    QFETCH(int, operation);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, other);
    QFETCH(qulonglong, size);
    QFETCH(qulonglong, offset);
    QFETCH(uint, mode);
    QFETCH(qulonglong, flags);
    QFETCH(QByteArray, payload);
    QFETCH(int, status);

    // A new session for each row starts the request ids afresh, which is what lets the test demand
    // id 1 below.
    Session s;
    s.peer.answerEach([](const Request &r, int) { return standardAnswer(r); });
    QVERIFY(s.open());
    QCOMPARE(invoke(s.client, Call{operation, path, other, size, offset, mode, flags}), status);

    const QList<Request> requests = s.peer.requests();
    QCOMPARE(requests.size(), 1);
    const DatagramHeader &h = requests[0].header;
    // The size in a header counts the header itself, 32 bytes, plus the payload. For "/docs/a.txt"
    // that is 32 + 11 = 43.
    QCOMPARE(h.datagramSize, u64(32 + payload.size()));
    QCOMPARE(h.requestId, u64(1)); // the first request on a connection
    QCOMPARE(h.protocolVersion, 1u);
    QCOMPARE(h.messageType, quint32(MessageType::Request));
    QCOMPARE(h.operationType, quint32(operation));
    QCOMPARE(h.reserved, 0u);
    QCOMPARE(requests[0].payload, payload);
    QCOMPARE(s.client.lastRequestId(), u64(1));
}

// Covers a client that was never given a socket and one whose socket is taken away later. In both
// cases a call must return a failure at once, use up no request id and count no bytes as sent.
void TestRequestChannel::withoutSocketEveryCallFails()
{
    Connection record{QStringLiteral("machine-b"), QStringLiteral("Peer B"), QStringLiteral("127.0.0.1"), 5454,
                      QString()};
    // The client is built straight from a record, without the session the other tests use, so
    // nothing ever hands it a socket.
    FUSEClient client(record);
    QSignalSpy uploads(&client, &FUSEClient::uploadedChanged);
    for (const int op : allOperations)
        QCOMPARE(invoke(client, defaultCall(op)), Failed);
    // One warning for each call shows that every operation went through the same check in Fetch
    // and that none was answered from elsewhere.
    QCOMPARE(logged(QtWarningMsg, "[FUSEClient::Fetch] connection is invalid").size(), allOperations.size());
    QCOMPARE(client.lastRequestId(), u64(0));
    QCOMPARE(client.uploaded(), u64(0));
    QCOMPARE(uploads.count(), 0);

    // The records carry nothing but the status, and a read's buffer is left alone.
    QByteArray into(4096, 'u');
    QCOMPARE(client.KF_read("/f", into.data(), 4096, 0), Failed);
    QCOMPARE(into, QByteArray(4096, 'u'));
    // A failure is not remembered: the same query is tried again (and fails again).
    const GetattrResultPtr attributes = client.KF_getattr("/p");
    QCOMPARE(attributes->status, Failed);
    QCOMPARE(attributes->stat.st_size, qint64(0));
    QCOMPARE(attributes->stat.st_mode, 0u);
    QCOMPARE(logged(QtDebugMsg, "[FUSEClient::Fetch] cache bytes saved:").size(), 0);
    // The two further warnings come from the read and the getattr just above. Had the getattr been
    // answered from a remembered failure, the count would be one lower.
    QCOMPARE(logged(QtWarningMsg, "[FUSEClient::Fetch] connection is invalid").size(), allOperations.size() + 2);
    QCOMPARE(logged(QtWarningMsg, "[FUSEClient::KF_").size(), 0); // a failure is not malformed

    // Calling Fetch directly shows how a failure is passed on: it makes up a complete reply of 160
    // bytes, a 32-byte header and 128 bytes of payload, with the failed status in the first four
    // bytes and zeros in the other 124. Request id 0 marks that no request was sent.
    const FUSEClient::FetchReply reply = client.Fetch(OpStatfs, "/");
    QCOMPARE(reply.header.datagramSize, u64(160));
    QCOMPARE(reply.header.requestId, u64(0));
    QCOMPARE(reply.header.messageType, quint32(MessageType::Response));
    QCOMPARE(reply.header.operationType, quint32(OpStatfs));
    QCOMPARE(reply.payload.size(), 128);
    StatusResult status;
    QVERIFY(Protocol::decode(reply.payload, status));
    QCOMPARE(status.status, Failed);
    QCOMPARE(reply.payload.mid(4), QByteArray(124, '\0'));

    // A socket taken away again: the same.
    Session s;
    s.peer.answerEach([](const Request &r, int) { return standardAnswer(r); });
    QVERIFY(s.open());
    QCOMPARE(s.client.KF_unlink("/x")->status, 0);
    s.client.setSocket(nullptr);
    QCOMPARE(s.client.KF_unlink("/x")->status, Failed);
    // The id stays at 1, the one used by the unlink that succeeded, so the call without a socket
    // did not take a number.
    QCOMPARE(s.client.lastRequestId(), u64(1));
}

void TestRequestChannel::lateResponseIsDropped()
{
    // The first answer stops half-way for longer than a wait lasts and is finished only
    // after the client has given up on it and sent its next request.
    Session s;
    s.peer.play([](FakePeer &peer, int fd) {
        Request first;
        if (!peer.readRequest(fd, first))
            return;
        const QByteArray late = answer(first, statPayload(0, 111));
        // An answer to getattr is 160 bytes long, so the first 100 hold the whole header and 68
        // bytes of the payload. The client therefore knows which request the frame belongs to when
        // its wait runs out, and still has 60 bytes to take in later.
        LoopbackPeer::writeAll(fd, late.left(100));
        // Six seconds is longer than the client's wait of about five, so the first call has
        // returned and the second request is already on its way when the remaining bytes are sent.
        std::this_thread::sleep_for(std::chrono::seconds(6));
        LoopbackPeer::writeAll(fd, late.mid(100));
        Request second;
        while (peer.readRequest(fd, second))
            LoopbackPeer::writeAll(fd, answer(second, statPayload(0, 222)));
    });
    QVERIFY(s.open());

    QElapsedTimer timer;
    timer.start();
    QCOMPARE(s.client.KF_getattr("/slow")->status, Failed);
    QVERIFY(timer.elapsed() >= 4900);
    // The upper limit lies below the peer's six-second pause. A call that ended because the rest
    // of the answer arrived would take longer than that and fail here.
    QVERIFY(timer.elapsed() < 5900);
    QCOMPARE(logged(QtWarningMsg, "[FUSEClient::Fetch] Error: socket read waiting timeout").size(), 1);
    QVERIFY(s.socket.isConnected()); // a slow peer is not a broken one

    // This call asks for the same path again, so the sizes tell the answers apart: 111 belongs to
    // the request that was given up and 222 to this one. Getting 111 would mean that answers are
    // matched by their order instead of their id.
    const GetattrResultPtr second = s.client.KF_getattr("/slow");
    QCOMPARE(second->status, 0);
    QCOMPARE(second->stat.st_size, qint64(222));
    QCOMPARE(logged(QtInfoMsg, "[FUSEClient::Fetch] dropped a late response to request 1").size(), 1);
    QCOMPARE(s.client.lastRequestId(), u64(2));
    // Two answers of 160 bytes each make 320. The counter follows what was read from the stream,
    // whether or not a caller was still there to receive it.
    QCOMPARE(s.client.downloaded(), u64(320)); // the dropped answer was read too

    QCOMPARE(s.client.KF_getattr("/slow")->stat.st_size, qint64(222)); // cached now
    // Three calls led to two requests: the failed call was not remembered, so the second one was
    // sent, and its good answer then served the third.
    QCOMPARE(s.peer.requests().size(), 2);
}

void TestRequestChannel::largeReadArrivesInPieces()
{
    constexpr u64 size = 1024 * 1024;
    QByteArray data(size, Qt::Uninitialized);
    // The first term alone repeats every 256 bytes, which would make all 4096-byte pieces look
    // alike. Adding i / 4096 shifts each of the 256 pieces by a different amount, so pieces that
    // are swapped, lost or written twice change the result.
    for (u64 i = 0; i < size; ++i)
        data[qsizetype(i)] = char(i * 31 + i / 4096);

    Session s;
    s.peer.play([&data](FakePeer &peer, int fd) {
        Request request;
        if (!peer.readRequest(fd, request))
            return;
        ReadResult r;
        r.status = qint32(size);
        r.size = size;
        r.data = data;
        const QByteArray frame = answer(request, Protocol::encode(r));
        // The frame is 1 MiB and 56 bytes long, which makes 257 pieces, the last one of 56 bytes.
        // The pauses after pieces 0, 16, 32 and so on split them into 17 bursts, one of a single
        // piece and sixteen of 16, so the client has to go back to the socket again and again.
        for (qsizetype at = 0, piece = 0; at < frame.size(); at += 4096, ++piece) {
            LoopbackPeer::writeAll(fd, frame.mid(at, 4096));
            if (piece % 16 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        char end;
        // Returning from the script would end the peer's side of the connection. Waiting for a
        // byte that is not expected keeps it open until the client has finished checking.
        LoopbackPeer::readExactly(fd, &end, 1); // until the client goes
    });
    QVERIFY(s.open());
    QSignalSpy downloads(&s.client, &FUSEClient::downloadedChanged);

    QByteArray into(size, '\0');
    QCOMPARE(s.client.KF_read("/big", into.data(), size, 0), qint32(size));
    QVERIFY(into == data);
    // On top of the data come the 32-byte header and a 24-byte block, together 56 bytes.
    QCOMPARE(s.client.downloaded(), size + 56);
    // The signal comes once for the whole answer, not once for each piece that arrives, and
    // carries the new total.
    QCOMPARE(downloads.count(), 1);
    QCOMPARE(downloads.at(0).at(0).value<u64>(), size + 56);

    const QStringList counts = logged(QtDebugMsg, "[FUSEClient::Fetch] count:");
    QCOMPARE(counts.size(), 1);
    // The number after the last space of the line must be above 16, in keeping with the 17 bursts
    // the peer sends. A smaller number would mean the frame did not really arrive in pieces and
    // the test had proved nothing about joining them.
    QVERIFY2(counts[0].section(' ', -1).toInt() > 16, qPrintable(counts[0]));
    QCOMPARE(logged(QtDebugMsg, "[FUSEClient::Fetch] incoming size:"),
             QStringList{"[FUSEClient::Fetch] incoming size: \"1.00 MiB\""});
    // The request is 52 bytes: the 32-byte header, 16 bytes for size and offset, and the four
    // characters of "/big".
    QCOMPARE(logged(QtDebugMsg, "[FUSEClient::Fetch] uploaded:"),
             QStringList{"[FUSEClient::Fetch] uploaded: 52 bytes    downloaded: 1.00 MiB"});
}

void TestRequestChannel::listingArrivesInPieces()
{
    // Members that straddle the pieces and the slices the client takes them apart in, with
    // bytes after the last member that the answer's size counts but its block does not.
    constexpr int members = 150;
    ReaddirResult sent;
    sent.flags = ReaddirResult::Whole;
    for (int i = 0; i < members; ++i) {
        DirEntry e;
        e.setName("member-" + QByteArray::number(i));
        e.inode = u64(1000 + i);
        e.mode = 0x81ff;
        e.size = i * 7;
        e.mtimeSec = 1700000000 + i;
        e.mtimeNsec = i;
        sent.entries.push_back(e);
    }
    // The trailing bytes lie inside the size the header names but outside the members the block
    // counts. The client has to read past them, or it would take the first 'x' for the start of
    // the next header.
    const QByteArray payload = Protocol::encode(sent) + QByteArray(100, 'x');

    // On a connection that agreed on whole listings, so that the flag is kept.
    Session s;
    s.record.capabilities = Capability::ListingWhole;
    s.peer.play([&payload](FakePeer &peer, int fd) {
        Request request;
        // Agreeing on capabilities costs one exchange before the listing, so the script answers
        // that request first and takes the next one as the listing.
        if (!peer.readRequest(fd, request) || !LoopbackPeer::writeAll(fd, standardAnswer(request))
            || !peer.readRequest(fd, request))
            return;
        const QByteArray frame = answer(request, payload);
        // Pieces of 1000 bytes do not line up with the 32-byte header and the entries, so
        // boundaries between pieces fall inside members.
        for (qsizetype at = 0, piece = 0; at < frame.size(); at += 1000, ++piece) {
            LoopbackPeer::writeAll(fd, frame.mid(at, 1000));
            if (piece % 16 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!peer.readRequest(fd, request))
            return;
        LoopbackPeer::writeAll(fd, standardAnswer(request));
        char end;
        LoopbackPeer::readExactly(fd, &end, 1); // until the client goes
    });
    QVERIFY(s.open());

    const ReaddirResultPtr listing = s.client.KF_readdir("/many");
    QCOMPARE(listing->status, 0);
    QCOMPARE(listing->count, quint32(members));
    QCOMPARE(listing->flags, ReaddirResult::Whole);
    QCOMPARE(listing->entries.size(), size_t(members));
    // These are the first and the last member and two neighbours in the middle. Name, inode, size
    // and times all follow from the index, so an entry put together from parts of two members
    // would not match.
    for (int i : {0, 63, 64, 149}) {
        const DirEntry &e = listing->entries[size_t(i)];
        QCOMPARE(e.nameBytes(), "member-" + QByteArray::number(i));
        QCOMPARE(e.inode, u64(1000 + i));
        QCOMPARE(e.size, qint64(i * 7));
        QCOMPARE(e.mtimeSec, qint64(1700000000 + i));
        QCOMPARE(e.mtimeNsec, qint64(i));
    }
    // The counter also holds the answer to the opening exchange. Its size is worked out from the
    // recorded request rather than written as a fixed number, so the check does not depend on what
    // that answer contains.
    const u64 greeting = u64(standardAnswer(s.peer.requests().first()).size());
    QCOMPARE(s.client.downloaded(), greeting + u64(32 + payload.size()));
    // The stream is still in step: the next answer is read from where the listing ended.
    QCOMPARE(s.client.KF_getattr("/next")->stat.st_size, qint64(42));
}

void TestRequestChannel::readsLandInTheCallersBuffer_data()
{
    QTest::addColumn<qint32>("status"); // what the answer's block says
    QTest::addColumn<QByteArray>("data"); // what follows the block
    QTest::addColumn<qint32>("returned");
    QTest::addColumn<QByteArray>("buffer"); // the caller's 16 bytes afterwards, 'u' before

    // The buffer starts out filled with 'u', so bytes that were never written can be told from
    // bytes written as zero.
    const QByteArray untouched(16, 'u');
    QTest::newRow("whole") << 16 << QByteArray("0123456789abcdef") << 16 << QByteArray("0123456789abcdef");
    QTest::newRow("short, near the end") << 5 << QByteArray("01234") << 5 << QByteArray("01234uuuuuuuuuuu");
    QTest::newRow("at the end") << 0 << QByteArray() << 0 << untouched;
    QTest::newRow("refused") << -Protocol::EACCES_ << QByteArray() << -Protocol::EACCES_ << untouched;
    // The status claims 100 bytes, but the block's size field and the data agree on 4. The call
    // returns the 4 bytes that came instead of the 100 claimed, so a caller never counts on bytes
    // it was not given.
    QTest::newRow("a count beyond its data") << 100 << QByteArray("0123") << 4 << QByteArray("0123uuuuuuuuuuuu");
    // One byte more than the 16 asked for is already a failure, and nothing at all is copied.
    // Filling the buffer with the first 16 bytes and reporting success would also fail this row.
    QTest::newRow("more data than asked for") << 17 << QByteArray(17, 'x') << Failed << untouched;
    QTest::newRow("far more data than asked for") << 65536 << QByteArray(65536, 'x') << Failed << untouched;
}

void TestRequestChannel::readsLandInTheCallersBuffer()
{
    QFETCH(qint32, status);
    QFETCH(QByteArray, data);
    QFETCH(qint32, returned);
    QFETCH(QByteArray, buffer);

    Session s;
    // The script refers to the fetched values by reference. They are declared before the session,
    // so they are still there while the session and its peer are taken down.
    s.peer.answerEach([&](const Request &request, int index) {
        if (index > 0)
            return standardAnswer(request);
        return answer(request, Protocol::encode(ReadResult{status, u64(data.size()), data}));
    });
    QVERIFY(s.open());
    QByteArray into(16, 'u');
    QCOMPARE(s.client.KF_read("/f", into.data(), 16, 0), returned);
    QCOMPARE(into, buffer);
    // Whatever the first answer held, the next one is read from where it starts.
    QCOMPARE(s.client.KF_read("/g", into.data(), 16, 0), 16);
    QCOMPARE(into, QByteArray(16, 'r'));
    QVERIFY(s.socket.isConnected());
}

void TestRequestChannel::aReadGivenUpHalfwayLeavesItsBufferAlone()
{
    // The data stops half-way for longer than a wait lasts: the call fails on time, and
    // the rest, arriving after it has returned, never reaches the memory it handed in.
    constexpr u64 size = 256 * 1024;
    Session s;
    std::promise<void> returned;
    s.peer.play([&returned](FakePeer &peer, int fd) {
        Request first;
        if (!peer.readRequest(fd, first))
            return;
        const QByteArray frame = answer(first, Protocol::encode(ReadResult{qint32(size), size, QByteArray(size, 'p')}));
        LoopbackPeer::writeAll(fd, frame.left(frame.size() / 2));
        // The peer holds back the second half until the test says that the call has returned. The
        // limit of ten seconds keeps the peer from waiting forever when the test ends early.
        returned.get_future().wait_for(std::chrono::seconds(10));
        LoopbackPeer::writeAll(fd, frame.mid(frame.size() / 2));
        Request next;
        while (peer.readRequest(fd, next))
            LoopbackPeer::writeAll(fd, standardAnswer(next));
    });
    QVERIFY(s.open());
    // A wait of 500 ms keeps the test short. The check below allows 450 to 900 ms, enough for
    // coarse timers and a busy machine, yet well below the default wait.
    s.client.setReplyTimeout(500);

    QByteArray into(size, 'u');
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(s.client.KF_read("/f", into.data(), size, 0), Failed);
    QVERIFY2(timer.elapsed() >= 450 && timer.elapsed() < 900, qPrintable(QString::number(timer.elapsed())));
    // The first half may already have been copied in as 'p', which is allowed while the call is
    // running. Filling the buffer anew after the return means that a 'p' found later can only have
    // been written too late. This must happen before the peer is released.
    into.fill('z');
    returned.set_value();

    QByteArray next(16, '\0');
    // This answer follows the late half in the same stream, so once it has arrived the client has
    // dealt with the late bytes. Checking the old buffer any earlier could miss a write still to
    // come.
    QCOMPARE(s.client.KF_read("/g", next.data(), 16, 0), 16);
    QCOMPARE(next, QByteArray(16, 'r'));
    QCOMPARE(into, QByteArray(size, 'z'));
    QCOMPARE(logged(QtInfoMsg, "[FUSEClient::Fetch] dropped a late response to request 1").size(), 1);
}

void TestRequestChannel::readDataTakesNoMemoryOfItsOwn()
{
    // A read's data goes from the connection straight into the caller's buffer: however
    // large, arriving it sets aside nothing beside it.
    constexpr u64 size = 8 * 1024 * 1024;
    Session s;
    std::promise<qint64> grown;
    s.peer.play([&grown](FakePeer &peer, int fd) {
        Request request;
        if (!peer.readRequest(fd, request))
            return;
        // The peer shares the process, and so the heap, with the client. Its own 8 MiB frame is
        // therefore built before the first measurement, and the caller's buffer exists by then
        // too, because the request is sent only after it was made. Neither counts as growth.
        const QByteArray frame =
            answer(request, Protocol::encode(ReadResult{qint32(size), size, QByteArray(size, 'd')}));
        // The last 1024 bytes are held back so that the call is still running at the second
        // measurement, when memory set aside for the answer would not yet have been given back.
        const qsizetype most = frame.size() - 1024;
        const auto heap = [] {
            const struct mallinfo2 m = ::mallinfo2();
            // Small blocks are counted in uordblks, while large ones that malloc maps separately
            // are counted in hblkhd. A copy of 8 MiB could turn up in either, so the two are
            // added.
            return qint64(m.uordblks + m.hblkhd);
        };
        const qint64 before = heap();
        // fromRawData refers to the frame's own memory, whereas left() would copy nearly 8 MiB
        // within the measured stretch and be mistaken for the client's use.
        LoopbackPeer::writeAll(fd, QByteArray::fromRawData(frame.constData(), most));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        grown.set_value(heap() - before);
        LoopbackPeer::writeAll(fd, QByteArray::fromRawData(frame.constData() + most, 1024));
        char end;
        LoopbackPeer::readExactly(fd, &end, 1); // until the client goes
    });
    QVERIFY(s.open());
    QByteArray into(size, '\0');
    QCOMPARE(s.client.KF_read("/big", into.data(), size, 0), qint32(size));
    QCOMPARE(into, QByteArray(size, 'd'));
    const qint64 bytes = grown.get_future().get();
    // A second copy of the data would add about 8 MiB. The limit of 1 MiB leaves room for small
    // allocations on any thread and still catches such a copy.
    QVERIFY2(bytes < 1024 * 1024, qPrintable(QString::number(bytes)));
}

void TestRequestChannel::largeListingBeyondTheServerFrameLimit()
{
    // More members than fit in a frame of the server's own limit still list.
    constexpr quint32 count = 61300;
    ReaddirResult many;
    many.entries.resize(count);
    for (quint32 i = 0; i < count; ++i)
        many.entries[i].setName("f" + QByteArray::number(i));
    const QByteArray payload = Protocol::encode(many);
    // Makes sure the listing really exceeds the ordinary limit. If the limit or the size of an
    // entry changed, the test would otherwise go on passing without covering the case.
    QVERIFY(u64(payload.size()) + 32 > Protocol::MaxDatagramSize);

    Session s;
    s.peer.answerEach([&payload](const Request &r, int) { return answer(r, payload); });
    QVERIFY(s.open());
    const ReaddirResultPtr listing = s.client.KF_readdir("/many");
    QCOMPARE(listing->status, 0);
    QCOMPARE(listing->count, count);
    QCOMPARE(listing->entries.size(), size_t(count));
    QCOMPARE(listing->entries.back().nameBytes(), QByteArray("f61299"));
}

void TestRequestChannel::malformedResponsesFailAndAreNotCached_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<QByteArray>("response");

    // Each answers the first request on a fresh connection, so its id is 1.
    const auto frame = [](MessageType type, quint32 op, const QByteArray &payload, u64 id = 1) {
        return buildFrame(id, type, op, payload);
    };
    const MessageType response = MessageType::Response;
    QByteArray readdirCountMismatch = readdirPayload(0, {"a", "b"});
    // The block of a three-member listing over the entries of two.
    ReaddirResult three;
    three.entries.resize(3);
    // The count sits in bytes 4 to 7 of the block, right after the four-byte status. Taking just
    // those bytes from a listing of three leaves everything else as it was: the block says three
    // and two entries follow.
    readdirCountMismatch.replace(4, 4, Protocol::encode(three).mid(4, 4));
    QByteArray readdirOverrun = readdirPayload(0, {"a", "b"});
    // The opposite way to the same mismatch: the block still says two, but the second entry has
    // been cut off the end.
    readdirOverrun.chop(Protocol::DirEntrySize);
    ReadResult shortRead;
    shortRead.status = 16;
    shortRead.size = 16;
    QByteArray readOverrun = Protocol::encode(shortRead);
    // The block still names 16 bytes of data while 12 are left. This is a different case from a
    // status that is too large: here the size field itself points beyond the payload, and the
    // whole answer is refused.
    readOverrun.chop(4);

    QTest::newRow("short getattr") << int(OpGetattr) << frame(response, OpGetattr, statPayload(0, 1).left(100));
    QTest::newRow("short statfs") << int(OpStatfs) << frame(response, OpStatfs, QByteArray(50, 0));
    QTest::newRow("empty readdir") << int(OpReaddir) << frame(response, OpReaddir, {});
    QTest::newRow("readdir block cut short")
        << int(OpReaddir) << frame(response, OpReaddir, readdirPayload(0, {}).left(10));
    QTest::newRow("readdir count mismatch") << int(OpReaddir) << frame(response, OpReaddir, readdirCountMismatch);
    QTest::newRow("readdir beyond payload") << int(OpReaddir) << frame(response, OpReaddir, readdirOverrun);
    QTest::newRow("read data short") << int(OpRead) << frame(response, OpRead, readOverrun);
    QTest::newRow("status missing") << int(OpUnlink) << frame(response, OpUnlink, "ab");
    QTest::newRow("a request, not a response")
        << int(OpGetattr) << frame(MessageType::Request, OpGetattr, statPayload(0, 1));
    QTest::newRow("unknown message type") << int(OpGetattr) << frame(MessageType(7), OpGetattr, statPayload(0, 1));
    QTest::newRow("wrong operation") << int(OpGetattr) << frame(response, OpStatfs, statPayload(0, 1));
    QTest::newRow("unassigned operation") << int(OpGetattr) << frame(response, 15, statPayload(0, 1));
    // The client has sent nothing beyond request 1, so id 9 cannot be a late answer to a call it
    // gave up.
    QTest::newRow("id from the future") << int(OpGetattr) << frame(response, OpGetattr, statPayload(0, 1), 9);
}

void TestRequestChannel::malformedResponsesFailAndAreNotCached()
{
    QFETCH(int, operation);
    QFETCH(QByteArray, response);

    Session s;
    // The bad frame goes to the first request only. Later requests get a proper answer, which
    // shows whether the client has recovered.
    s.peer.answerEach([response](const Request &r, int index) { return index == 0 ? response : standardAnswer(r); });
    QVERIFY(s.open());
    QCOMPARE(invoke(s.client, defaultCall(operation)), Failed);
    QCOMPARE(s.client.downloaded(), u64(response.size())); // the whole frame, no more
    QVERIFY(s.socket.isConnected()); // the stream is still in step

    // Nothing was kept: the same call goes to the peer again, and is answered properly.
    const qint32 expected = operation == OpRead ? 16 : 0;
    QCOMPARE(invoke(s.client, defaultCall(operation)), expected);
    QCOMPARE(s.peer.requests().size(), 2);
    // Two ids for two calls: a refused answer still uses up its request's id, and the retry gets a
    // new one.
    QCOMPARE(s.client.lastRequestId(), u64(2));
}

void TestRequestChannel::lostStreamBreaksTheConnection_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<QByteArray>("response");
    QTest::addColumn<bool>("peerCloses");

    // Since a size includes the 32-byte header, 31 is the largest value that is too small. With
    // such a size there is no telling where the next frame begins, so the stream cannot be used
    // any further, unlike a bad payload in a frame of sound size.
    QTest::newRow("size below a header") << int(OpGetattr) << headerWith(31, 1, OpGetattr) + QByteArray(128, 0)
                                         << false;
    QTest::newRow("size zero") << int(OpGetattr) << headerWith(0, 1, OpGetattr) << false;
    QTest::newRow("oversized getattr") << int(OpGetattr) << headerWith(Protocol::MaxDatagramSize + 1, 1, OpGetattr)
                                       << false;
    // Listings have a higher limit than other answers, 256 MiB, and this row goes one byte beyond
    // it.
    QTest::newRow("oversized readdir") << int(OpReaddir) << headerWith(256ull * 1024 * 1024 + 1, 1, OpReaddir) << false;
    // Id 0 belongs to no waiting call, so the frame would otherwise be read and dropped. A size of
    // 2 to the power 62 rules that out, and the limit has to hold for such frames as well.
    QTest::newRow("oversized late frame") << int(OpGetattr) << headerWith(1ull << 62, 0, OpRead) << false;
    // Twenty of the header's 32 bytes arrive before the end; in the next row it is 100 bytes out
    // of 160.
    QTest::newRow("closed inside the header") << int(OpGetattr) << headerWith(160, 1, OpGetattr).left(20) << true;
    QTest::newRow("closed inside the payload")
        << int(OpGetattr) << (headerWith(160, 1, OpGetattr) + statPayload(0, 1)).left(100) << true;
    QTest::newRow("closed without answering") << int(OpStatfs) << QByteArray() << true;
}

void TestRequestChannel::lostStreamBreaksTheConnection()
{
    QFETCH(int, operation);
    QFETCH(QByteArray, response);
    QFETCH(bool, peerCloses);

    Session s;
    s.peer.play([response, peerCloses](FakePeer &peer, int fd) {
        Request request;
        if (!peer.readRequest(fd, request))
            return;
        LoopbackPeer::writeAll(fd, response);
        // Unless the row wants the peer to close, the peer stays connected and keeps reading. The
        // connection can then only end from the client's side, which is what the row is meant to
        // show.
        while (!peerCloses && peer.readRequest(fd, request)) { }
    });
    QVERIFY(s.open());
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(invoke(s.client, defaultCall(operation)), Failed);
    QVERIFY(timer.elapsed() < 3000); // noticed at once, not after a wait
    QVERIFY(!s.socket.isConnected());
    QVERIFY(s.socket.waitForDisconnected(0)); // whoever watches the connection sees it end

    // Later calls fail at once, without a request.
    init();
    QCOMPARE(invoke(s.client, defaultCall(OpStatfs)), Failed);
    QCOMPARE(logged(QtWarningMsg, "[FUSEClient::Fetch] connection is invalid").size(), 1);
    QCOMPARE(s.client.lastRequestId(), u64(1));
}

void TestRequestChannel::framesAtTheSizeLimit_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<qulonglong>("size");
    QTest::addColumn<bool>("sent");

    // The largest read whose answer still fits one frame, and one byte more.
    QTest::newRow("largest read") << int(OpRead) << qulonglong(Protocol::MaxDataSize) << true;
    QTest::newRow("read too large") << int(OpRead) << qulonglong(Protocol::MaxDataSize + 1) << false;
    QTest::newRow("readlink too large") << int(OpReadlink) << qulonglong(Protocol::MaxDataSize + 1) << false;
    // A write whose request frame the peer would refuse.
    QTest::newRow("write too large") << int(OpWrite) << qulonglong(Protocol::MaxDatagramSize) << false;
}

void TestRequestChannel::framesAtTheSizeLimit()
{
    QFETCH(int, operation);
    QFETCH(qulonglong, size);
    QFETCH(bool, sent);

    Session s;
    s.peer.answerEach([](const Request &r, int) { return standardAnswer(r); });
    QVERIFY(s.open());
    // Building a 64 MiB answer can take the scripted peer longer than a wait on a busy machine.
    s.client.setReplyTimeout(30000);
    Call call = defaultCall(operation);
    call.size = size;
    if (operation == OpWrite)
        call.other = QByteArray(qsizetype(size), 'w');
    QCOMPARE(invoke(s.client, call), sent ? qint32(size) : Failed);
    // A request that is too large is turned down before it gets an id, so the counter stays at 0
    // and the unlink below becomes the peer's first request.
    QCOMPARE(s.client.lastRequestId(), u64(sent ? 1 : 0));

    // Refusing to send costs nothing: the connection goes on.
    QCOMPARE(s.client.KF_unlink("/x")->status, 0);
    QCOMPARE(s.peer.requests().size(), sent ? 2 : 1);
}

void TestRequestChannel::uploadedCountsEachRequestOnce_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("size");
    QTest::newRow("three bytes") << QByteArray("/a") << 3;
    QTest::newRow("nothing") << QByteArray("/folder/file.txt") << 0;
    QTest::newRow("one mebibyte") << QByteArray("/big") << 1024 * 1024;
}

void TestRequestChannel::uploadedCountsEachRequestOnce()
{
    QFETCH(QByteArray, path);
    QFETCH(int, size);

    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char(i * 17 + 3);
    Session s;
    s.peer.answerEach([](const Request &r, int) { return standardAnswer(r); });
    QVERIFY(s.open());
    // This call makes both counters start above zero. The checks below then work on differences,
    // and a counter that was set instead of added to would be noticed.
    QCOMPARE(s.client.KF_getattr("/warm-up")->status, 0);
    const u64 uploadedBefore = s.client.uploaded();
    const u64 downloadedBefore = s.client.downloaded();
    QSignalSpy uploads(&s.client, &FUSEClient::uploadedChanged);
    QSignalSpy downloads(&s.client, &FUSEClient::downloadedChanged);

    QCOMPARE(s.client.KF_write(path.constData(), data.constData(), u64(size), 4096)->status, size);

    // A write carries 57 fixed bytes, 32 of them the header, then the path and the data. For "/a"
    // with three bytes that gives 57 + 2 + 3 = 62, and for the empty write to "/folder/file.txt"
    // 57 + 16 + 0 = 73.
    const u64 frame = 57 + u64(path.size()) + u64(size);
    QCOMPARE(s.client.uploaded(), uploadedBefore + frame);
    QCOMPARE(uploads.count(), 1);
    QCOMPARE(uploads.at(0).at(0).value<u64>(), uploadedBefore + frame);
    // The answer to a write is the header and a four-byte status, 36 bytes, whatever the amount
    // written.
    QCOMPARE(s.client.downloaded(), downloadedBefore + 36);
    QCOMPARE(downloads.count(), 1);

    // Index 0 is the warm-up call, so the write is the second request.
    const Request sent = s.peer.requests().at(1);
    QCOMPARE(sent.header.datagramSize, frame);
    FileRequest write;
    QVERIFY(Protocol::decode(OpWrite, sent.payload, write));
    QCOMPARE(write.offset, u64(4096));
    QCOMPARE(write.path, path);
    QVERIFY(write.data == data);
}

void TestRequestChannel::concurrentCallsAreSerialised()
{
    // Callers on many threads at once: each gets the answer to its own request, and the
    // requests go out whole, one after another, their ids in order.
    Session s;
    s.peer.answerEach([](const Request &r, int) {
        FileRequest read;
        Protocol::decode(OpRead, r.payload, read);
        ReadResult result;
        result.size = read.size;
        result.status = qint32(result.size);
        result.data = read.path; // echoed
        return answer(r, Protocol::encode(result));
    });
    QVERIFY(s.open());
    constexpr int threads = 4;
    constexpr int calls = 25;
    // A future from std::async waits in its destructor until its thread is done. Declared after
    // the session, these are destroyed before it, so no thread is left using the client when a
    // check ends the test early.
    std::vector<std::future<int>> workers;
    for (int t = 0; t < threads; ++t) {
        workers.push_back(std::async(std::launch::async, [&s, t] {
            int right = 0;
            for (int i = 0; i < calls; ++i) {
                // Thread and call number together make every path unique. Since the peer echoes
                // the path as data, an answer delivered to the wrong caller is recognised by its
                // first bytes.
                const QByteArray path = "/t" + QByteArray::number(t) + "/" + QByteArray::number(i);
                QByteArray into(64, '\0');
                const qint32 r = s.client.KF_read(path.constData(), into.data(), 64, 0);
                right += r == 64 && into.startsWith(path) ? 1 : 0;
            }
            return right;
        }));
    }
    for (auto &worker : workers) {
        QVERIFY(finishes(worker, 20000));
        QCOMPARE(worker.get(), calls);
    }
    const QList<Request> requests = s.peer.requests();
    QCOMPARE(requests.size(), threads * calls);
    // The peer records requests in the order they arrive, so ids rising from 1 to 100 without a
    // gap show that taking an id and sending the frame are one step. If two threads could get in
    // between, id 8 might arrive before id 7.
    for (int i = 0; i < requests.size(); ++i)
        QCOMPARE(requests[i].header.requestId, u64(i + 1));
    QCOMPARE(s.client.lastRequestId(), u64(threads * calls));
}

// Requests from several threads go out at once; the peer answers them in reverse order, and
// each caller still gets the answer to its own request.
void TestRequestChannel::answersOutOfOrderReachTheirCallers()
{
    constexpr int callers = 8;
    Session s;
    s.peer.play([](FakePeer &peer, int fd) {
        QList<Request> got;
        Request request;
        // Nothing is answered until eight requests are in. A client that held back the second
        // request until the first was answered would stay stuck here.
        while (got.size() < callers && peer.readRequest(fd, request))
            got.append(request);
        for (auto it = got.crbegin(); it != got.crend(); ++it) {
            FileRequest read;
            Protocol::decode(OpRead, it->payload, read);
            ReadResult result;
            result.size = read.size;
            result.status = qint32(result.size);
            result.data = read.path.leftJustified(qsizetype(read.size), '.');
            LoopbackPeer::writeAll(fd, answer(*it, Protocol::encode(result)));
        }
        char end;
        LoopbackPeer::readExactly(fd, &end, 1); // until the client goes
    });
    QVERIFY(s.open());
    std::vector<std::future<QByteArray>> calls;
    for (int t = 0; t < callers; ++t) {
        calls.push_back(std::async(std::launch::async, [&s, t] {
            const QByteArray path = "/file" + QByteArray::number(t);
            QByteArray into(16, '\0');
            const qint32 r = s.client.KF_read(path.constData(), into.data(), 16, 0);
            // On failure the returned number takes the place of the data, so the comparison prints
            // the status instead of an empty buffer.
            return r == 16 ? into : QByteArray::number(r);
        }));
    }
    for (int t = 0; t < callers; ++t) {
        // All eight wait at once: one at a time, the first would never be answered.
        QVERIFY(finishes(calls[size_t(t)], 3000));
        QCOMPARE(calls[size_t(t)].get(), ("/file" + QByteArray::number(t)).leftJustified(16, '.'));
    }
    QCOMPARE(s.client.lastRequestId(), u64(callers));
}

// One call's answer comes after it gave up, between the answers of later calls: it is
// dropped, and every later call gets its own answer.
void TestRequestChannel::lateAnswerAmongOthersIsDropped()
{
    Session s;
    s.peer.play([](FakePeer &peer, int fd) {
        Request slow;
        if (!peer.readRequest(fd, slow))
            return;
        // The pause ends about 0.6 seconds after the first call has given up. The call for "/a" is
        // already waiting by then, and the peer still holds the first request to answer later.
        std::this_thread::sleep_for(std::chrono::milliseconds(5600));
        Request next;
        for (int i = 0; peer.readRequest(fd, next); ++i) {
            // The late answer goes out right before the answer to "/b", the second request of this
            // loop. The client then finds a frame for request 1 while it waits for request 3.
            if (i == 1)
                LoopbackPeer::writeAll(fd, answer(slow, statPayload(0, 111)));
            LoopbackPeer::writeAll(fd, answer(next, statPayload(0, 200 + i)));
        }
    });
    QVERIFY(s.open());
    QElapsedTimer timer;
    timer.start();
    auto slow = std::async(std::launch::async, [&s] { return s.client.KF_getattr("/slow")->status; });
    QVERIFY(finishes(slow, 8000));
    QCOMPARE(slow.get(), Failed);
    QVERIFY2(timer.elapsed() >= 4900, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(s.socket.isConnected());

    QCOMPARE(s.client.KF_getattr("/a")->stat.st_size, qint64(200));
    QCOMPARE(s.client.KF_getattr("/b")->stat.st_size, qint64(201)); // after the late one
    QCOMPARE(s.client.KF_getattr("/c")->stat.st_size, qint64(202));
    QCOMPARE(logged(QtInfoMsg, "[FUSEClient::Fetch] dropped a late response to request 1").size(), 1);
    // The fourth request of the loop gets 200 + 3. A result of 111 would mean that the dropped
    // answer had been kept for its path after all.
    QCOMPARE(s.client.KF_getattr("/slow")->stat.st_size, qint64(203)); // not the late answer
}

// A frame that cannot be framed while four calls wait: every one fails at once, none waits
// for its time-out, and the connection is over.
void TestRequestChannel::lostStreamFailsEveryWaitingCall()
{
    constexpr int callers = 4;
    Session s;
    s.peer.play([](FakePeer &peer, int fd) {
        Request request;
        // The bad frame is sent only when four requests have been read, so four calls are certain
        // to be waiting when the stream fails.
        for (int i = 0; i < callers && peer.readRequest(fd, request); ++i) { }
        // A size of 7 is less than a header. The id is that of the last request read, so a client
        // that ended just the call named in the frame would leave the other three waiting.
        LoopbackPeer::writeAll(fd, headerWith(7, request.header.requestId, OpGetattr));
        while (peer.readRequest(fd, request)) { }
    });
    QVERIFY(s.open());
    std::vector<std::future<qint32>> calls;
    for (int t = 0; t < callers; ++t) {
        calls.push_back(std::async(std::launch::async, [&s, t] {
            return s.client.KF_getattr(("/f" + QByteArray::number(t)).constData())->status;
        }));
    }
    QElapsedTimer timer;
    timer.start();
    for (auto &call : calls) {
        // Three seconds is less than the default wait, so a call that ended by its own time-out
        // would come too late.
        QVERIFY(finishes(call, 3000));
        QCOMPARE(call.get(), Failed);
    }
    QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(!s.socket.isConnected());
    QCOMPARE(s.client.KF_getattr("/later")->status, Failed);
    // The waiting calls were ended by the broken connection, not by answers to someone else.
    QCOMPARE(logged(QtWarningMsg, "[FUSEClient::Fetch] Error: the response does not match"), QStringList());
}

// A peer that answers nothing for a while: calls made one after another, each while the
// ones before still wait, each fail about one time-out after they were made, not in line
// behind each other; when the peer answers again, so does the client.
void TestRequestChannel::frozenPeerFailsEachCallOnItsOwnClock()
{
    constexpr int callers = 5;
    constexpr int apartMs = 500;
    Session s;
    std::atomic<bool> thawed{false};
    s.peer.play([&thawed](FakePeer &peer, int fd) {
        Request request;
        while (peer.readRequest(fd, request)) {
            // While frozen, the peer still reads requests and throws them away. They are never
            // answered later, so no late answers get mixed up with the final call.
            if (thawed)
                LoopbackPeer::writeAll(fd, standardAnswer(request));
        }
    });
    QVERIFY(s.open());
    s.client.setReplyTimeout(2000);
    QElapsedTimer timer;
    timer.start();
    std::vector<std::future<qint64>> calls; // when each ended, counted from its start
    for (int t = 0; t < callers; ++t) {
        calls.push_back(std::async(std::launch::async, [&s, t, &timer] {
            std::this_thread::sleep_for(std::chrono::milliseconds(t * apartMs));
            const qint64 began = timer.elapsed();
            const qint32 status = s.client.KF_getattr(("/f" + QByteArray::number(t)).constData())->status;
            // A call that did not fail reports -1, which the lower limit below rejects together
            // with calls that ended too soon.
            return status == Failed ? timer.elapsed() - began : -1;
        }));
    }
    for (auto &call : calls) {
        QVERIFY(finishes(call, 8000));
        const qint64 took = call.get();
        // Calls standing in line would show up already at the second one: made at 500 ms and
        // served after the first ended at 2000, it would end at 4000 and take 3500 ms, which the
        // upper limit excludes. The last of the five would take 8000.
        QVERIFY2(took >= 1900 && took < 3500, qPrintable(QString::number(took)));
    }
    thawed = true;
    QVERIFY(s.socket.isConnected());
    QCOMPARE(s.client.KF_getattr("/after")->status, 0);
}

void TestRequestChannel::takingTheSocketAwayEndsAWaitingCall()
{
    Session s;
    s.peer.answerEach([](const Request &, int) { return QByteArray(); }); // never answers
    QVERIFY(s.open());
    char into[16];
    auto waiting = std::async(std::launch::async, [&s, &into] { return s.client.KF_read("/f", into, sizeof into, 0); });
    // Still not finished after 200 ms, the call is known to be waiting for its answer. Without
    // this check the socket might be gone before the request was sent, and the test would cover a
    // different case.
    QVERIFY(!finishes(waiting, 200));

    QElapsedTimer timer;
    timer.start();
    // The connection is ended first and the socket taken from the client afterwards. The waiting
    // call must return within a second of this, far sooner than its own time-out.
    s.socket.abort();
    s.client.setSocket(nullptr);
    QVERIFY(finishes(waiting, 1000));
    QVERIFY(timer.elapsed() < 1000);
    QCOMPARE(waiting.get(), Failed);
    QCOMPARE(s.client.KF_read("/f", into, sizeof into, 0), Failed);
    // The second read found no socket and took no id, so the one request sent is still the last.
    QCOMPARE(s.client.lastRequestId(), u64(1));
}

void TestRequestChannel::answeringIsToldOnChangesOnly_data()
{
    QTest::addColumn<bool>("busy");
    QTest::newRow("frozen, then thawed") << false;
    // Answers to others keep arriving: the peer is busy, not gone.
    QTest::newRow("one call unanswered among others answered") << true;
}

void TestRequestChannel::answeringIsToldOnChangesOnly()
{
    QFETCH(bool, busy);
    Session s;
    std::atomic<bool> frozen{!busy};
    s.peer.play([&frozen](FakePeer &peer, int fd) {
        Request request;
        while (peer.readRequest(fd, request)) {
            // A getattr's payload is the bare path, so the comparison picks out this one call. It
            // is skipped without an answer while later requests are still served.
            if (request.payload == "/slow")
                continue;
            // The peer holds the request it has just read and reads no further until it is thawed.
            // Requests sent meanwhile wait in the connection and are answered afterwards in their
            // order, so none is lost.
            while (frozen)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!LoopbackPeer::writeAll(fd, standardAnswer(request)))
                return;
        }
    });
    std::mutex lock;
    QList<bool> told;
    // Registered before the session opens, so that no change can go by unseen. The list is guarded
    // by a lock because the callback may run on a different thread from the test's.
    s.client.watchAnswering([&](bool answering) {
        std::lock_guard guard(lock);
        told.append(answering);
    });
    // Returns a copy made while the lock is held, so a comparison never looks at the list while
    // the callback is adding to it.
    const auto toldSoFar = [&] {
        std::lock_guard guard(lock);
        return told;
    };
    QVERIFY(s.open());
    s.client.setReplyTimeout(400);

    if (busy) {
        auto slow = std::async(std::launch::async, [&s] { return s.client.KF_getattr("/slow")->status; });
        // Each round waits up to 50 ms for the slow call and then asks for a new path. With a path
        // used before, the answer could come from the cache and the peer would send nothing, so it
        // would no longer look busy.
        for (int i = 0; !finishes(slow, 50); ++i)
            QCOMPARE(s.client.KF_getattr(("/fast" + QByteArray::number(i)).constData())->status, 0);
        QCOMPARE(slow.get(), Failed);
        QCOMPARE(toldSoFar(), QList<bool>{});
        return;
    }
    QCOMPARE(s.client.KF_getattr("/a")->status, Failed);
    QCOMPARE(toldSoFar(), QList<bool>{false});
    QCOMPARE(s.client.KF_getattr("/b")->status, Failed);
    // The second time-out adds nothing to the list: the peer was already known to be silent, and
    // only a change is reported.
    QCOMPARE(toldSoFar(), QList<bool>{false});
    QVERIFY(!s.client.hasAnswered());
    frozen = false;
    // The late answers are dropped, but they are news of the peer.
    QTRY_COMPARE(toldSoFar(), (QList<bool>{false, true}));
    // A late answer ends the silence but does not count here, since no call received it. The
    // successful call below is what turns this to true.
    QVERIFY(!s.client.hasAnswered());
    QCOMPARE(s.client.KF_getattr("/c")->status, 0);
    QVERIFY(s.client.hasAnswered());
    QCOMPARE(toldSoFar(), (QList<bool>{false, true}));
}

void TestRequestChannel::aHeaderAloneTakesLittleMemory_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<qulonglong>("claimed");

    // These sizes are exactly at the limits rather than above them, so the client accepts the
    // header and goes on to wait for the payload. That wait is the moment the test wants to
    // measure.
    QTest::newRow("getattr claiming a whole frame") << int(OpGetattr) << qulonglong(Protocol::MaxDatagramSize);
    QTest::newRow("read claiming a whole frame") << int(OpRead) << qulonglong(Protocol::MaxDatagramSize);
    QTest::newRow("readdir claiming the largest listing") << int(OpReaddir) << qulonglong(256ull * 1024 * 1024);
}

void TestRequestChannel::aHeaderAloneTakesLittleMemory()
{
    // A peer that names a huge size in a header and sends a few bytes after it must not
    // make the client set aside memory for bytes that never come.
    QFETCH(int, operation);
    QFETCH(qulonglong, claimed);

    Session s;
    std::promise<qint64> mapped; // more heap mapped while the client waits for the rest
    s.peer.play([&mapped, claimed](FakePeer &peer, int fd) {
        Request request;
        if (!peer.readRequest(fd, request))
            return;
        // Counts only memory that malloc maps in separate regions, which is where a single block
        // of many megabytes normally goes.
        const qint64 before = qint64(mallinfo2().hblkhd);
        LoopbackPeer::writeAll(
            fd, headerWith(claimed, request.header.requestId, request.header.operationType) + QByteArray(100, '\0'));
        // The pause gives the client time to take in the header and the 100 bytes, and to set
        // aside whatever it is going to, before the second measurement. It is far shorter than the
        // client's wait, so the call is still open then.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        mapped.set_value(qint64(mallinfo2().hblkhd) - before);
    }); // and closes
    QVERIFY(s.open());
    std::future<qint64> measured = mapped.get_future();

    QCOMPARE(invoke(s.client, defaultCall(operation)), Failed);
    QVERIFY(finishes(measured, 5000));
    const qint64 grown = measured.get();
    // Setting aside the claimed size at once would add as much as 256 MiB for the listing. The
    // limit of 4 MiB still allows a buffer that starts small and grows with what arrives.
    QVERIFY2(grown < 4 * 1024 * 1024, qPrintable(QString::number(grown)));
    // The bytes that did arrive, 32 of header and 100 of payload, are counted even though the
    // answer was never complete.
    QCOMPARE(s.client.downloaded(), u64(Protocol::HeaderSize + 100));
}

// Provides a main function with a QCoreApplication and no window system, so the test can run on a
// machine without a display. The include after it brings in the code moc generates, which is
// needed here because the class is declared in a source file.
QTEST_GUILESS_MAIN(TestRequestChannel)
#include "tst_requestchannel.moc"
