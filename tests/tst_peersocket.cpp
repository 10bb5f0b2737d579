/*
 * Checks a PeerSocket against a real TCP listener in the same process: how it connects, reads,
 * writes, waits, sets options and ends. A typical test connects the socket to a LoopbackPeer,
 * takes the other end with accept and keeps that descriptor in a PeerEnd. It then acts on one end
 * and looks at the other. Calls expected to block run on a second thread through std::async, while
 * the test thread aborts or closes and uses finishes to bound the wait. Time limits passed to the
 * socket are far longer than the times checked, so a quick return shows that the event ended the
 * call.
 */
#include "core/client/peersocket.h"
#include "loopbackpeer.h"
#include "testsupport.h"

#include <QElapsedTimer>
#include <QTest>

#include <future>
#include <memory>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// An accepted descriptor that closes itself.
struct PeerEnd
{
    // Negative means there is nothing to close, which also covers an accept that failed.
    int fd = -1;
    explicit PeerEnd(int descriptor)
        : fd(descriptor)
    { }
    ~PeerEnd() { close(); }
    // Tests call this halfway through to play a peer hanging up. Resetting fd keeps the destructor
    // from closing the same number again, which by then may belong to another descriptor.
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

// Waits for a call running on another thread; a call that does not come back in time fails
// the test instead of hanging it.
template<typename T>
bool finishes(std::future<T> &call, int timeoutMs)
{
    // Leaves the result in the future for a later get(). Tests also use it negated, to show that a
    // call is still blocked.
    return call.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
}

} // namespace

// Qt Test runs the private slots as tests, initTestCase before the others. A slot ending in _data
// fills the table for the test of the same name, which then runs once per row.
class TestPeerSocket : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void connectFailures_data();
    void connectFailures();
    void connectsOverIPv4AndIPv6_data();
    void connectsOverIPv4AndIPv6();
    void connectTimesOutAndAbortEndsConnect();
    void gatherWriteAndReads();
    void abortWakesEveryWaiter();
    void abortEndsABlockedWrite();
    void waitForDisconnectedLeavesDataAlone();
    void lowDelay();
    void keepAlive_data();
    void keepAlive();
};

void TestPeerSocket::initTestCase()
{
    TestSupport::isolateUserFolders();
}

void TestPeerSocket::connectFailures_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("closedPort");
    QTest::addColumn<QString>("sentence");

    QTest::newRow("nobody listening") << "127.0.0.1" << true << "Connection refused";
    // Host names are never looked up, not even the local one.
    QTest::newRow("host name") << "localhost" << false << "Invalid address";
    QTest::newRow("dotted name") << "peer.example" << false << "Invalid address";
    QTest::newRow("empty") << "" << false << "Invalid address";
    QTest::newRow("five parts") << "127.0.0.1.5" << false << "Invalid address";
    // The test's namespace has loopback only, so no route leads anywhere else.
    QTest::newRow("no route") << "10.255.255.1" << false << "Network unreachable";
}

void TestPeerSocket::connectFailures()
{
    QFETCH(QString, address);
    QFETCH(bool, closedPort);
    QFETCH(QString, sentence);

    quint16 port = 5454;
    // Taking a listener's port and then closing the listener gives a port where nothing listens,
    // so loopback refuses the connection straight away.
    if (closedPort) {
        LoopbackPeer peer;
        port = peer.port();
        peer.closeListener();
    }
    PeerSocket socket;
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!socket.connectToHost(address, port, 3000));
    // Well below the 3000 ms allowed, so the failure came from the error itself and not from
    // running out of time.
    QVERIFY(timer.elapsed() < 2000);
    QCOMPARE(socket.errorString(), sentence);
    QVERIFY(!socket.isConnected());
    QCOMPARE(socket.descriptor(), -1);
}

void TestPeerSocket::connectsOverIPv4AndIPv6_data()
{
    QTest::addColumn<int>("family");
    QTest::addColumn<QString>("address");
    // The enum travels as an int, so it needs no metatype of its own; the test casts it back.
    QTest::newRow("IPv4") << int(LoopbackPeer::IPv4) << "127.0.0.1";
    QTest::newRow("IPv6") << int(LoopbackPeer::IPv6) << "::1";
}

void TestPeerSocket::connectsOverIPv4AndIPv6()
{
    QFETCH(int, family);
    QFETCH(QString, address);

    LoopbackPeer peer(4, LoopbackPeer::Family(family));
    if (!peer.isListening())
        QSKIP("this address family is not available here");
    PeerSocket socket;
    QVERIFY(socket.connectToHost(address, peer.port(), 2000));
    QVERIFY(socket.isConnected());
    QVERIFY(socket.descriptor() >= 0);
    PeerEnd end(peer.accept(2000));
    QVERIFY(end.fd >= 0);
    QVERIFY(!socket.connectToHost(address, peer.port(), 2000)); // one connection per socket
    QVERIFY(socket.isConnected());
}

void TestPeerSocket::connectTimesOutAndAbortEndsConnect()
{
    // A listener whose queue is full drops further handshakes: those connects never finish.
    LoopbackPeer peer(0);
    // Linux still queues a connection when the queue length is 0, so the first connect may
    // succeed. The loop goes on until one times out, and the earlier sockets are kept so that
    // their connections stay open meanwhile.
    std::vector<std::unique_ptr<PeerSocket>> queued;
    bool timedOut = false;
    for (int i = 0; i < 4 && !timedOut; ++i) {
        auto socket = std::make_unique<PeerSocket>();
        QElapsedTimer timer;
        timer.start();
        if (!socket->connectToHost("127.0.0.1", peer.port(), 300)) {
            QCOMPARE(socket->errorString(), QString("Connection timed out"));
            // Shows that the 300 ms were really waited for, with 50 ms of slack for timer
            // differences.
            QVERIFY(timer.elapsed() >= 250);
            timedOut = true;
        }
        queued.push_back(std::move(socket));
    }
    QVERIFY(timedOut);

    PeerSocket stuck;
    auto connecting =
        std::async(std::launch::async, [&] { return stuck.connectToHost("127.0.0.1", peer.port(), 20000); });
    // Gives the other thread time to get into its connect. That call may take 20 seconds, so a
    // return within 2 can only come from the abort.
    QTest::qWait(100);
    QElapsedTimer timer;
    timer.start();
    stuck.abort();
    QVERIFY(finishes(connecting, 2000));
    QVERIFY(!connecting.get());
    QVERIFY(timer.elapsed() < 2000);
    QCOMPARE(stuck.errorString(), QString("Connection aborted"));
    QVERIFY(!stuck.connectToHost("127.0.0.1", peer.port(), 20000)); // at once, once aborted
}

void TestPeerSocket::gatherWriteAndReads()
{
    LoopbackPeer peer;
    PeerSocket socket;
    QVERIFY(socket.connectToHost("127.0.0.1", peer.port(), 2000));
    PeerEnd end(peer.accept(2000));
    QVERIFY(end.fd >= 0);

    char none[4];
    QCOMPARE(socket.read(none, sizeof none), qint64(-1)); // nothing yet is not a failure
    QVERIFY(socket.isConnected());
    QCOMPARE(socket.bytesAvailable(), qint64(0));
    QVERIFY(!socket.waitForReadyRead(50));
    QVERIFY(socket.isConnected());

    // Far more than the socket buffers hold, so the write goes out in many parts, some of
    // which end inside the head or cross from head to tail.
    QByteArray head(300001, Qt::Uninitialized);
    QByteArray tail(8 * 1024 * 1024 + 7, Qt::Uninitialized);
    // The two patterns differ so that bytes mixed up at the seam show: the last head byte is
    // 300000 * 7 modulo 256 = 32, and the first tail byte is 1, where the head's pattern would
    // have gone on with 39.
    for (qsizetype i = 0; i < head.size(); ++i)
        head[i] = char(i * 7);
    for (qsizetype i = 0; i < tail.size(); ++i)
        tail[i] = char(i * 13 + 1);
    // The reader has to run beside the write: with nobody emptying the buffers, writeAll would
    // never get its 8688616 bytes out. A failed read gives an empty array, which the comparison
    // then rejects.
    auto received = std::async(std::launch::async, [&] {
        QByteArray all(head.size() + tail.size(), Qt::Uninitialized);
        return LoopbackPeer::readExactly(end.fd, all.data(), all.size()) ? all : QByteArray();
    });
    QVERIFY(socket.writeAll(head, tail));
    QVERIFY(finishes(received, 10000));
    QCOMPARE(received.get(), head + tail);
    QVERIFY(socket.writeAll("only a head"));
    char small[11];
    QVERIFY(LoopbackPeer::readExactly(end.fd, small, sizeof small));
    QCOMPARE(QByteArray(small, sizeof small), QByteArray("only a head"));

    QVERIFY(LoopbackPeer::writeAll(end.fd, "answer"));
    QVERIFY(socket.waitForReadyRead(2000));
    QCOMPARE(socket.bytesAvailable(), qint64(6));
    char buffer[16];
    // Of the six bytes, four are taken here. The next read has room for twelve and returns the two
    // that are left instead of waiting for more.
    QCOMPARE(socket.read(buffer, 4), qint64(4));
    QCOMPARE(socket.read(buffer + 4, sizeof buffer - 4), qint64(2));
    QCOMPARE(QByteArray(buffer, 6), QByteArray("answer"));

    end.close();
    QVERIFY(socket.waitForReadyRead(2000)); // the close itself is readable
    // Zero marks the end of the stream, unlike the -1 above for nothing to read yet.
    QCOMPARE(socket.read(buffer, sizeof buffer), qint64(0));
    QVERIFY(!socket.isConnected());
    QVERIFY(!socket.waitForReadyRead(2000));
    QVERIFY(!socket.writeAll("late"));
}

void TestPeerSocket::abortWakesEveryWaiter()
{
    LoopbackPeer peer;
    PeerSocket socket;
    QVERIFY(socket.connectToHost("127.0.0.1", peer.port(), 2000));
    PeerEnd end(peer.accept(2000));

    // Two threads wait on the same socket for different things, and one abort has to wake both.
    auto reading = std::async(std::launch::async, [&] { return socket.waitForReadyRead(20000); });
    auto watching = std::async(std::launch::async, [&] { return socket.waitForDisconnected(20000); });
    // Without this pause the abort could come before the waits begin, which is the separate case
    // checked further down.
    QTest::qWait(100);
    QElapsedTimer timer;
    timer.start();
    socket.abort();
    QVERIFY(finishes(reading, 2000));
    QVERIFY(finishes(watching, 2000));
    QVERIFY(!reading.get());
    QVERIFY(watching.get()); // an aborted connection counts as gone
    QVERIFY(timer.elapsed() < 2000);

    QVERIFY(!socket.isConnected());
    QCOMPARE(socket.errorString(), QString("Connection aborted"));
    // The four calls that follow share one limit of a second, although the two waits allow 20
    // seconds each: an aborted socket must not block again.
    timer.restart();
    QVERIFY(!socket.waitForReadyRead(20000));
    QVERIFY(socket.waitForDisconnected(20000));
    QVERIFY(!socket.writeAll("x"));
    char c;
    QCOMPARE(socket.read(&c, 1), qint64(-1));
    QVERIFY(timer.elapsed() < 1000);

    // The peer sees the connection end.
    QCOMPARE(::recv(end.fd, &c, 1, 0), ssize_t(0));
}

void TestPeerSocket::abortEndsABlockedWrite()
{
    LoopbackPeer peer;
    PeerSocket socket;
    QVERIFY(socket.connectToHost("127.0.0.1", peer.port(), 2000));
    PeerEnd end(peer.accept(2000)); // never reads

    const QByteArray big(64 * 1024 * 1024, 'w');
    // Borrows big and socket by reference. The future is declared after them, so if a check
    // returns early its destructor waits for the call before they are destroyed.
    auto writing = std::async(std::launch::async, [&] { return socket.writeAll(big); });
    // Still running after 300 ms means the buffers are full and the write is truly blocked when
    // the abort comes.
    QVERIFY(!finishes(writing, 300));
    socket.abort();
    QVERIFY(finishes(writing, 2000));
    QVERIFY(!writing.get());
}

void TestPeerSocket::waitForDisconnectedLeavesDataAlone()
{
    LoopbackPeer peer;
    PeerSocket socket;
    QVERIFY(socket.connectToHost("127.0.0.1", peer.port(), 2000));
    PeerEnd end(peer.accept(2000));

    QVERIFY(LoopbackPeer::writeAll(end.fd, "pending"));
    QVERIFY(socket.waitForReadyRead(2000));
    QVERIFY(!socket.waitForDisconnected(200)); // data waiting is not a disconnection
    QCOMPARE(socket.bytesAvailable(), qint64(7));

    // The seven bytes are still unread, so the watcher has to notice the close behind them without
    // consuming them.
    auto watching = std::async(std::launch::async, [&] { return socket.waitForDisconnected(20000); });
    QTest::qWait(50);
    end.close();
    QVERIFY(finishes(watching, 2000));
    QVERIFY(watching.get());

    char buffer[16];
    // The data outlives the disconnection: the bytes come first, and only the next read reports
    // the end.
    QCOMPARE(socket.read(buffer, sizeof buffer), qint64(7));
    QCOMPARE(QByteArray(buffer, 7), QByteArray("pending"));
    QCOMPARE(socket.read(buffer, sizeof buffer), qint64(0));
}

void TestPeerSocket::lowDelay()
{
    PeerSocket unconnected;
    QVERIFY(!unconnected.setLowDelay(true));

    LoopbackPeer peer;
    PeerSocket socket;
    QVERIFY(socket.connectToHost("127.0.0.1", peer.port(), 2000));
    // Turning the option on before off shows that false really clears it, rather than finding it
    // clear already.
    for (const bool on : {true, false}) {
        QVERIFY(socket.setLowDelay(on));
        int value = -1;
        socklen_t length = sizeof value;
        QCOMPARE(::getsockopt(socket.descriptor(), IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
        QCOMPARE(value != 0, on);
    }
}

void TestPeerSocket::keepAlive_data()
{
    QTest::addColumn<bool>("connected");
    QTest::addColumn<int>("idle");
    QTest::addColumn<int>("interval");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("connected") << true << 3 << 3 << 3 << true;
    // Three different values catch arguments passed in the wrong order, which 3, 3, 3 cannot. The
    // expected limit on unacknowledged data is (10 + 2 * 5) * 1000 = 20000 ms here and (3 + 3 * 3)
    // * 1000 = 12000 ms in the row above.
    QTest::newRow("other values") << true << 10 << 2 << 5 << true;
    QTest::newRow("not connected") << false << 3 << 3 << 3 << false;
    // From here each row spoils one value and keeps the other two valid, so a refusal can be
    // traced to that value.
    QTest::newRow("idle 0") << true << 0 << 3 << 3 << false;
    QTest::newRow("interval negative") << true << 3 << -1 << 3 << false;
    QTest::newRow("count 0") << true << 3 << 3 << 0 << false;
}

void TestPeerSocket::keepAlive()
{
    QFETCH(bool, connected);
    QFETCH(int, idle);
    QFETCH(int, interval);
    QFETCH(int, count);
    QFETCH(bool, accepted);

    LoopbackPeer peer;
    PeerSocket socket;
    if (connected)
        QVERIFY(socket.connectToHost(QStringLiteral("127.0.0.1"), peer.port(), 2000));
    QCOMPARE(socket.setKeepAlive(idle, interval, count), accepted);
    if (!accepted)
        return;

    // Reads the option back from the kernel. A failed call gives -1, which matches none of the
    // expected values, as they are all positive.
    const auto option = [&](int level, int name) {
        int value = -1;
        socklen_t length = sizeof value;
        return ::getsockopt(socket.descriptor(), level, name, &value, &length) == 0 ? value : -1;
    };
    QCOMPARE(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    QCOMPARE(option(IPPROTO_TCP, TCP_KEEPIDLE), idle);
    QCOMPARE(option(IPPROTO_TCP, TCP_KEEPINTVL), interval);
    QCOMPARE(option(IPPROTO_TCP, TCP_KEEPCNT), count);
    // Data that is never acknowledged gives up in the same time as unanswered probes.
    QCOMPARE(option(IPPROTO_TCP, TCP_USER_TIMEOUT), (idle + interval * count) * 1000);
}

// Runs without a display. The moc output is included after it because a class with Q_OBJECT is
// defined in this source file rather than in a header.
QTEST_GUILESS_MAIN(TestPeerSocket)
#include "tst_peersocket.moc"
