// A mount's writes answered once sent, through a request client on a real connection to
// a scripted peer.

#include "clientfixture.h"
#include "testsupport.h"

#include <QElapsedTimer>
#include <QTest>

#include <atomic>
#include <future>
#include <thread>

#include <poll.h>

using namespace ClientFixture;

namespace {

// A peer that holds its first answer until `release`, then answers it with `first` (or closes
// the connection, when `connectionLost`) and every later request with `later`.
void playHeldPeer(Session &s, std::shared_future<void> release, bool connectionLost, qint32 first, qint32 later)
{
    s.peer.play([=](FakePeer &peer, int fd) {
        Request request;
        if (!peer.readRequest(fd, request))
            return;
        release.wait();
        if (connectionLost)
            return;
        LoopbackPeer::writeAll(fd, answer(request, Protocol::encode(StatusResult{first})));
        while (peer.readRequest(fd, request))
            LoopbackPeer::writeAll(fd, answer(request, Protocol::encode(StatusResult{later})));
    });
}

} // namespace

class TestWriteBehind : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void queuedWriteAnswersAtOnceAndTellsItsOutcomeOnce_data();
    void queuedWriteAnswersAtOnceAndTellsItsOutcomeOnce();
    void overlappingWriteWaitsForTheEarlierAnswer();
    void queuedWritesStayWithinTheirBound();
    void unansweredWriteFailsOnItsOwnClock();
    void callsWaitOnlyForWritesTheyCanSee_data();
    void callsWaitOnlyForWritesTheyCanSee();
    void waitingWriteTellsItsOwnRefusal_data();
    void waitingWriteTellsItsOwnRefusal();
};

void TestWriteBehind::initTestCase()
{
    TestSupport::isolateUserFolders();
    captureLog();
}

void TestWriteBehind::init()
{
    clearLog();
}

void TestWriteBehind::queuedWriteAnswersAtOnceAndTellsItsOutcomeOnce_data()
{
    QTest::addColumn<qint32>("peerStatus"); // what the peer answers to the write of 8 bytes
    QTest::addColumn<bool>("connectionLost"); // the peer closes the connection instead
    QTest::addColumn<qint32>("told");
    QTest::newRow("written") << qint32(8) << false << qint32(0);
    QTest::newRow("refused") << qint32(-Protocol::EROFS_) << false << qint32(-Protocol::EROFS_);
    QTest::newRow("written in part") << qint32(3) << false << Failed;
    QTest::newRow("more than was sent") << qint32(9) << false << Failed;
    QTest::newRow("connection lost") << qint32(0) << true << Failed;
}

// The caller is answered before the peer is; what the peer said comes out once, at the
// file's next flush or write, and a write that tells a refusal is not sent.
void TestWriteBehind::queuedWriteAnswersAtOnceAndTellsItsOutcomeOnce()
{
    QFETCH(qint32, peerStatus);
    QFETCH(bool, connectionLost);
    QFETCH(qint32, told);
    std::promise<void> answerNow;
    auto release = answerNow.get_future().share();
    Session s;
    playHeldPeer(s, release, connectionLost, peerStatus, peerStatus);
    QVERIFY(s.open());
    WriteBehind &writes = s.writes;
    WriteBehind::File file;
    QCOMPARE(writes.write(file, "/f", "abcdefgh", 8, 0), qint32(8));
    answerNow.set_value();
    QCOMPARE(writes.flush(file, "/f"), told);
    QCOMPARE(writes.flush(file, "/f"), qint32(0));
    QCOMPARE(s.peer.requests().size(), 1);

    QCOMPARE(writes.write(file, "/f", "abcdefgh", 8, 0), qint32(8));
    if (connectionLost) {
        QCOMPARE(writes.flush(file, "/f"), Failed);
        return;
    }
    writes.settle("/");
    QCOMPARE(writes.write(file, "/f", "ijklmnop", 8, 8), told == 0 ? qint32(8) : told);
    QCOMPARE(writes.flush(file, "/f"), qint32(0));
    QCOMPARE(s.peer.requests().size(), told == 0 ? 3 : 2);
}

// The peer carries out one connection's writes side by side, so a write over bytes still on
// their way waits for their answer; one elsewhere in the file goes at once.
void TestWriteBehind::overlappingWriteWaitsForTheEarlierAnswer()
{
    std::atomic<bool> quietMeanwhile{false};
    Session s;
    s.peer.play([&](FakePeer &peer, int fd) {
        Request first, second, third;
        if (!peer.readRequest(fd, first) || !peer.readRequest(fd, second))
            return;
        pollfd more{fd, POLLIN, 0};
        quietMeanwhile = ::poll(&more, 1, 300) == 0;
        FileRequest a, b;
        Protocol::decode(OpWrite, first.payload, a);
        Protocol::decode(OpWrite, second.payload, b);
        const Request &atZero = a.offset == 0 ? first : second;
        LoopbackPeer::writeAll(fd, answer(atZero, Protocol::encode(StatusResult{8})));
        if (!peer.readRequest(fd, third))
            return;
        LoopbackPeer::writeAll(fd, answer(a.offset == 0 ? second : first, Protocol::encode(StatusResult{8})));
        LoopbackPeer::writeAll(fd, answer(third, Protocol::encode(StatusResult{8})));
        char end;
        LoopbackPeer::readExactly(fd, &end, 1); // until the client goes
    });
    QVERIFY(s.open());
    WriteBehind &writes = s.writes;
    WriteBehind::File file;
    QCOMPARE(writes.write(file, "/f", "AAAAAAAA", 8, 0), qint32(8));
    QCOMPARE(writes.write(file, "/f", "CCCCCCCC", 8, 100), qint32(8));
    auto overlapping = std::async(std::launch::async, [&] { return writes.write(file, "/f", "BBBBBBBB", 8, 4); });
    QVERIFY(finishes(overlapping, 5000));
    QCOMPARE(overlapping.get(), qint32(8));
    QCOMPARE(writes.flush(file, "/f"), qint32(0));
    QVERIFY(quietMeanwhile);
    const QList<Request> sent = s.peer.requests();
    QCOMPARE(sent.size(), 3);
    FileRequest last;
    QVERIFY(Protocol::decode(OpWrite, sent.last().payload, last));
    QCOMPARE(last.offset, u64(4));
    QCOMPARE(last.data, QByteArray("BBBBBBBB"));
}

// A peer that does not answer holds at most the queue's bound of bytes: the next write
// waits until an answer makes room.
void TestWriteBehind::queuedWritesStayWithinTheirBound()
{
    constexpr u64 MiB = 1 << 20;
    constexpr int fit = int(WriteBehind::MaxBytes / MiB);
    std::atomic<int> beforeAnswering{0};
    Session s;
    s.peer.play([&](FakePeer &peer, int fd) {
        QList<Request> held;
        Request request;
        pollfd more{fd, POLLIN, 0};
        // Everything the client sends before it must wait for an answer.
        while (::poll(&more, 1, 500) > 0 && peer.readRequest(fd, request))
            held.append(request);
        beforeAnswering = int(held.size());
        for (const Request &r : held)
            LoopbackPeer::writeAll(fd, answer(r, Protocol::encode(StatusResult{qint32(MiB)})));
        while (peer.readRequest(fd, request))
            LoopbackPeer::writeAll(fd, answer(request, Protocol::encode(StatusResult{qint32(MiB)})));
    });
    QVERIFY(s.open());
    WriteBehind &writes = s.writes;
    WriteBehind::File file;
    const QByteArray block(qsizetype(MiB), 'x');
    auto writer = std::async(std::launch::async, [&] {
        for (int i = 0; i <= fit; ++i)
            if (writes.write(file, "/big", block.constData(), MiB, u64(i) * MiB) != qint32(MiB))
                return false;
        return true;
    });
    QVERIFY(finishes(writer, 10000));
    QVERIFY(writer.get());
    QCOMPARE(beforeAnswering.load(), fit);
    QCOMPARE(writes.flush(file, "/big"), qint32(0));
    QCOMPARE(s.peer.requests().size(), fit + 1);
}

// Nobody waits on a write once it is sent, yet a peer that stops answering still fails it
// one time-out after it went out: the flush that waits for it ends with EIO rather than
// hanging, the answer that comes late is dropped, and the next write goes through.
void TestWriteBehind::unansweredWriteFailsOnItsOwnClock()
{
    Session s;
    std::atomic<int> endedWith{0};
    s.peer.play([&endedWith](FakePeer &peer, int fd) {
        Request request;
        while (peer.readRequest(fd, request)) {
            // Held: the write is never answered.
        }
        endedWith = errno;
    });
    QVERIFY(s.open());
    s.client.setReplyTimeout(1000);
    WriteBehind &writes = s.writes;
    WriteBehind::File file;
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(writes.write(file, "/f", "abcdefgh", 8, 0), qint32(8));
    QVERIFY(timer.elapsed() < 500);
    auto flushed = std::async(std::launch::async, [&] { return writes.flush(file, "/f"); });
    QVERIFY(finishes(flushed, 4000));
    QCOMPARE(flushed.get(), Failed);
    QVERIFY2(timer.elapsed() >= 950, qPrintable(QString::number(timer.elapsed())));

    // Told failed, so it must never be carried out: the connection is reset, not closed in
    // order, and nothing more goes out on it.
    QVERIFY(!s.socket.isConnected());
    QTRY_COMPARE(endedWith.load(), ECONNRESET);
    QCOMPARE(writes.write(file, "/f", "ijklmnop", 8, 8), qint32(8));
    QCOMPARE(writes.flush(file, "/f"), Failed);
    QCOMPARE(s.peer.requests().size(), 1);
}

void TestWriteBehind::callsWaitOnlyForWritesTheyCanSee_data()
{
    QTest::addColumn<QByteArray>("path"); // of the call, while a write to /dir/a hangs
    QTest::addColumn<bool>("byFlush"); // a flush of another open file, else a settle
    QTest::addColumn<bool>("waits");
    QTest::newRow("the file") << QByteArray("/dir/a") << false << true;
    QTest::newRow("its folder") << QByteArray("/dir") << false << true;
    QTest::newRow("the root") << QByteArray("/") << false << true;
    QTest::newRow("a longer name") << QByteArray("/dir/ab") << false << false;
    QTest::newRow("a shorter folder name") << QByteArray("/di") << false << false;
    QTest::newRow("elsewhere") << QByteArray("/other") << false << false;
    QTest::newRow("flush, the same file") << QByteArray("/dir/a") << true << true;
    QTest::newRow("flush, another file") << QByteArray("/dir/b") << true << false;
}

// A write the peer is slow to answer holds back the calls that would see it, and no others:
// a peer that stopped answering one file's writes does not stall the whole mount.
void TestWriteBehind::callsWaitOnlyForWritesTheyCanSee()
{
    QFETCH(QByteArray, path);
    QFETCH(bool, byFlush);
    QFETCH(bool, waits);
    std::promise<void> answerNow;
    auto release = answerNow.get_future().share();
    Session s;
    s.peer.play([&](FakePeer &peer, int fd) {
        Request request;
        if (!peer.readRequest(fd, request))
            return;
        release.wait();
        LoopbackPeer::writeAll(fd, answer(request, Protocol::encode(StatusResult{4})));
        char end;
        LoopbackPeer::readExactly(fd, &end, 1); // until the client goes
    });
    QVERIFY(s.open());
    WriteBehind &writes = s.writes;
    WriteBehind::File writing, other;
    QCOMPARE(writes.write(writing, "/dir/a", "abcd", 4, 0), qint32(4));
    auto call = std::async(std::launch::async, [&] {
        if (byFlush)
            return writes.flush(other, path);
        writes.settle(path);
        return qint32(0);
    });
    const bool returnedAtOnce = finishes(call, waits ? 300 : 3000);
    answerNow.set_value();
    QCOMPARE(returnedAtOnce, !waits);
    QVERIFY(finishes(call, 3000));
    QCOMPARE(call.get(), qint32(0));
    QCOMPARE(writes.flush(writing, "/dir/a"), qint32(0));
}

void TestWriteBehind::waitingWriteTellsItsOwnRefusal_data()
{
    queuedWriteAnswersAtOnceAndTellsItsOutcomeOnce_data();
}

// Where a close reports nothing, a write returns only with the peer's answer and tells its
// own refusal; nothing is left for a later write or flush to tell.
void TestWriteBehind::waitingWriteTellsItsOwnRefusal()
{
    QFETCH(qint32, peerStatus);
    QFETCH(bool, connectionLost);
    QFETCH(qint32, told);
    std::promise<void> answerNow;
    auto release = answerNow.get_future().share();
    Session s;
    playHeldPeer(s, release, connectionLost, peerStatus, 8);
    QVERIFY(s.open());
    WriteBehind &writes = s.writes;
    writes.setWaitForAnswers(true);
    WriteBehind::File file;
    auto written = std::async(std::launch::async, [&] { return writes.write(file, "/f", "abcdefgh", 8, 0); });
    const bool returnedAtOnce = finishes(written, 300);
    answerNow.set_value();
    QVERIFY2(!returnedAtOnce, "returned before the peer answered");
    QVERIFY(finishes(written, 5000));
    QCOMPARE(written.get(), told == 0 ? qint32(8) : told);
    QCOMPARE(s.peer.requests().size(), 1);
    QCOMPARE(writes.flush(file, "/f"), qint32(0));
    if (connectionLost)
        return;
    // The refusal was told once: the next write goes out and is taken.
    QCOMPARE(writes.write(file, "/f", "ijklmnop", 8, 8), qint32(8));
    QCOMPARE(writes.flush(file, "/f"), qint32(0));
    QCOMPARE(s.peer.requests().size(), 2);
}

QTEST_GUILESS_MAIN(TestWriteBehind)
#include "tst_writebehind.moc"
