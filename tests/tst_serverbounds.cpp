// The request server's bounds against strangers, on a real node in a process of its own
// ("--headless"), so that its memory, descriptors and processor time are its own to measure
// and it can be stopped and resumed: frames still arriving share one budget, connections are
// bounded per address and below the descriptor table, and what a peer sent before it reset
// its connection is never carried out.

#include "core/wire/protocol.h"
#include "frames.h"
#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QSettings>
#include <QTest>

#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int Timeout = 10000;

quint16 freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), size);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The next whole answer frame, or an empty array when none comes within `timeoutMs`.
QByteArray nextFrame(int fd, int timeoutMs = Timeout)
{
    QByteArray buffer;
    QByteArray frame;
    QElapsedTimer clock;
    clock.start();
    while (!Frames::takeFrame(buffer, frame)) {
        pollfd p{fd, POLLIN, 0};
        const int left = int(timeoutMs - clock.elapsed());
        if (left <= 0 || ::poll(&p, 1, left) <= 0)
            return {};
        char chunk[65536];
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0)
            return {};
        buffer.append(chunk, got);
    }
    return frame;
}

// Which of the descriptors the far end has closed (readable with nothing to read), after
// `settleMs` for the node to act.
QList<int> closedByNode(const std::vector<int> &fds, int settleMs = 500)
{
    QTest::qWait(settleMs);
    std::vector<pollfd> polls;
    for (int fd : fds)
        polls.push_back({fd, POLLIN, 0});
    ::poll(polls.data(), polls.size(), 0);
    QList<int> closed;
    for (size_t i = 0; i < polls.size(); ++i) {
        char byte;
        if ((polls[i].revents & (POLLIN | POLLHUP | POLLERR)) && ::recv(polls[i].fd, &byte, 1, MSG_DONTWAIT) <= 0)
            closed.append(int(i));
    }
    return closed;
}

void closeAll(std::vector<int> &fds)
{
    for (int fd : fds)
        ::close(fd);
    fds.clear();
}

// A node of its own: "kestrelfen --headless" sharing `root` on `port`, optionally under a
// descriptor limit set in the child before it starts.
class ChildNode
{
public:
    ChildNode(const QString &root, quint16 port, rlim_t softFiles = 0, rlim_t hardFiles = 0)
        : port(port)
    {
        {
            QSettings settings;
            settings.setValue(QStringLiteral("sharing/root"), root);
            settings.setValue(QStringLiteral("network/transferPort"), port);
        }
        if (hardFiles > 0) {
            process.setChildProcessModifier([softFiles, hardFiles] {
                const rlimit limit{softFiles, hardFiles};
                ::setrlimit(RLIMIT_NOFILE, &limit);
            });
        }
        process.setProcessChannelMode(QProcess::ForwardedOutputChannel); // its log on stderr, kept
        process.start(qEnvironmentVariable("KESTRELFEN_BIN"), {QStringLiteral("--headless")});
    }
    ~ChildNode()
    {
        if (process.state() != QProcess::NotRunning) {
            ::kill(pid(), SIGCONT);
            process.terminate();
            if (!process.waitForFinished(Timeout))
                process.kill();
            process.waitForFinished(Timeout);
        }
    }

    // Whether it answers on its port within the time-out; the probe's connection is gone
    // from the node when it returns.
    bool waitServing()
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < Timeout) {
            const int fd = TestSupport::connectLoopback(port);
            if (fd >= 0) {
                const bool answered =
                    TestSupport::sendAll(fd, Frames::request(OpStatfs, "/", 0)) && !nextFrame(fd).isEmpty();
                ::close(fd);
                QTest::qWait(200);
                return answered;
            }
            QTest::qWait(50);
        }
        return false;
    }

    pid_t pid() const { return pid_t(process.processId()); }

    QByteArray limitsLine() const
    {
        const QByteArray limits = TestSupport::readFile(QStringLiteral("/proc/%1/limits").arg(pid()));
        for (const QByteArray &line : limits.split('\n')) {
            if (line.startsWith("Max open files"))
                return line.simplified();
        }
        return {};
    }

    // Its processor time so far, in clock ticks.
    qint64 cpuTicks() const
    {
        const QByteArray stat = TestSupport::readFile(QStringLiteral("/proc/%1/stat").arg(pid()));
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        return fields.value(11).toLongLong() + fields.value(12).toLongLong(); // utime, stime
    }

    QByteArray log()
    {
        m_kept += process.readAllStandardError();
        return m_kept;
    }

    QProcess process;
    quint16 port;

private:
    QByteArray m_kept;
};

} // namespace

class TestServerBounds : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void unfinishedFramesShareOneBudget();
    void connectionsAreBoundedPerAddress();
    void descriptorTableKeepsAReserve();
    void requestsOfAResetConnectionAreDropped_data();
    void requestsOfAResetConnectionAreDropped();

private:
    QString root() const { return m_base.path() + QStringLiteral("/share"); }

    QTemporaryDir m_base;
};

void TestServerBounds::initTestCase()
{
    TestSupport::isolateUserFolders();
    QCoreApplication::setOrganizationName(QStringLiteral("Kestrelfen"));
    QCoreApplication::setApplicationName(QStringLiteral("Kestrelfen"));
    if (qEnvironmentVariableIsEmpty("KESTRELFEN_BIN"))
        QSKIP("KESTRELFEN_BIN is not set (run through ctest)");
    QVERIFY(m_base.isValid());
}

void TestServerBounds::init()
{
    QDir(root()).removeRecursively();
    TestSupport::writeFile(root() + QStringLiteral("/a.txt"), "hello");
}

// Strangers that each send a write header of 64 MiB and all but its last byte: the node
// holds at most its budget for them, closes those that have waited longest, and an honest
// write of a mebibyte still goes through.
void TestServerBounds::unfinishedFramesShareOneBudget()
{
    ChildNode node(root(), freePort());
    QVERIFY(node.waitServing());
    const qint64 startKb = TestSupport::statusKiB(node.pid(), "VmRSS");

    QByteArray unfinished =
        Frames::header(Protocol::MaxDatagramSize, 1, quint32(MessageType::Request), Protocol::Version, OpWrite);
    unfinished.append(QByteArray(qsizetype(Protocol::MaxDatagramSize) - Protocol::HeaderSize - 1, 's'));
    std::vector<int> strangers;
    constexpr int Strangers = 8; // 512 MiB, twice the budget
    for (int i = 0; i < Strangers; ++i) {
        const int fd = TestSupport::connectLoopback(node.port);
        QVERIFY(fd >= 0);
        strangers.push_back(fd);
        QVERIFY(TestSupport::sendAll(fd, unfinished));
        // Taken in by the node before the next one starts, so that they age in this order.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                int unacked = 0;
                ::ioctl(fd, TIOCOUTQ, &unacked);
                return unacked == 0;
            }(),
            Timeout);
        QTest::qWait(100);
    }
    const qint64 heldKb = TestSupport::statusKiB(node.pid(), "VmRSS") - startKb;
    QVERIFY2(heldKb < (256 + 64) * 1024, qPrintable(QStringLiteral("%1 kB held").arg(heldKb)));

    const int honest = TestSupport::connectLoopback(node.port);
    QVERIFY(honest >= 0);
    const QByteArray data(1 << 20, 'h');
    QVERIFY(TestSupport::sendAll(honest, Frames::request(OpWrite, Frames::write("/a.txt", data), 7)));
    const QByteArray answer = nextFrame(honest);
    QCOMPARE(Frames::statusOf(answer), 1 << 20);
    QCOMPARE(TestSupport::readFile(root() + QStringLiteral("/a.txt")), data);

    // The oldest went first; the newest is still being read.
    const QList<int> closed = closedByNode(strangers);
    QVERIFY2(closed.size() >= Strangers / 2 && closed.size() < Strangers, qPrintable(QString::number(closed.size())));
    for (int i = 0; i < closed.size(); ++i)
        QCOMPARE(closed[i], i);
    QCOMPARE(node.log().count("[RequestServer::growFrame] frames still arriving reached their bound"), 1);
    closeAll(strangers);
    ::close(honest);
}

void TestServerBounds::connectionsAreBoundedPerAddress()
{
    ChildNode node(root(), freePort());
    QVERIFY(node.waitServing());
    constexpr int PerAddress = 64;
    std::vector<int> fromOne;
    for (int i = 0; i < PerAddress + 20; ++i) {
        const int fd = TestSupport::connectLoopback(node.port, "127.0.0.1");
        QVERIFY(fd >= 0);
        fromOne.push_back(fd);
    }
    QList<int> expected;
    for (int i = PerAddress; i < PerAddress + 20; ++i)
        expected.append(i);
    QCOMPARE(closedByNode(fromOne), expected);
    QCOMPARE(node.log().count("[RequestServer::admit] connections from one address reached their bound"), 1);

    // Those it keeps are served, and so are other addresses.
    QVERIFY(TestSupport::sendAll(fromOne[0], Frames::request(OpGetattr, "/a.txt", 1)));
    QCOMPARE(Frames::statusOf(nextFrame(fromOne[0])), 0);
    const int other = TestSupport::connectLoopback(node.port, "127.0.0.2");
    QVERIFY(other >= 0);
    QVERIFY(TestSupport::sendAll(other, Frames::request(OpGetattr, "/a.txt", 2)));
    QCOMPARE(Frames::statusOf(nextFrame(other)), 0);

    // A place that comes free is taken again.
    ::close(fromOne[1]);
    QTest::qWait(200);
    const int again = TestSupport::connectLoopback(node.port, "127.0.0.1");
    QVERIFY(again >= 0);
    QVERIFY(TestSupport::sendAll(again, Frames::request(OpGetattr, "/a.txt", 3)));
    QCOMPARE(Frames::statusOf(nextFrame(again)), 0);
    fromOne.erase(fromOne.begin() + 1);
    closeAll(fromOne);
    ::close(other);
    ::close(again);
}

// Started with a soft limit of 64 and a hard one of 300 open files: the node raises the soft
// limit, keeps 150 connections at most, and with 400 idle ones from strangers still serves a
// peer that was connected before, reading files, while it sits idle itself.
void TestServerBounds::descriptorTableKeepsAReserve()
{
    ChildNode node(root(), freePort(), 64, 300);
    QVERIFY(node.waitServing());
    QVERIFY2(node.limitsLine().startsWith("Max open files 300 300"), node.limitsLine().constData());
    const int peer = TestSupport::connectLoopback(node.port);
    QVERIFY(peer >= 0);
    QVERIFY(TestSupport::sendAll(peer, Frames::request(OpGetattr, "/a.txt", 1)));
    QCOMPARE(Frames::statusOf(nextFrame(peer)), 0);

    std::vector<int> idle;
    for (int i = 0; i < 400; ++i) {
        const QByteArray source = "127.0.1." + QByteArray::number(1 + i / 50);
        const int fd = TestSupport::connectLoopback(node.port, source.constData());
        QVERIFY(fd >= 0);
        idle.push_back(fd);
    }
    QTest::qWait(500);
    const int open = TestSupport::openDescriptors(node.pid());
    QVERIFY2(open < 150 + 40, qPrintable(QString::number(open)));
    const qint64 ticksBefore = node.cpuTicks();
    QTest::qWait(1000);
    const qint64 ticks = node.cpuTicks() - ticksBefore;
    QVERIFY2(ticks * 1000 / sysconf(_SC_CLK_TCK) < 200, qPrintable(QStringLiteral("%1 ticks").arg(ticks)));
    for (u64 id = 2; id < 12; ++id) {
        QVERIFY(TestSupport::sendAll(peer, Frames::request(OpRead, Frames::read(5, 0, "/a.txt"), id)));
        const QByteArray answer = nextFrame(peer);
        QCOMPARE(Frames::statusOf(answer), 5);
        QCOMPARE(answer.right(5), QByteArray("hello"));
    }
    QCOMPARE(node.log().count("[RequestServer::onConnection] connections reached their bound of 150"), 1);

    // A connection made now waits, and is taken once the strangers go.
    const int next = TestSupport::connectLoopback(node.port, "127.0.0.3");
    QVERIFY(next >= 0);
    QVERIFY(TestSupport::sendAll(next, Frames::request(OpGetattr, "/a.txt", 20)));
    QVERIFY(closedByNode({next}).isEmpty());
    pollfd answered{next, POLLIN, 0};
    QCOMPARE(::poll(&answered, 1, 0), 0);
    closeAll(idle);
    QCOMPARE(Frames::statusOf(nextFrame(next)), 0);
    ::close(next);
    ::close(peer);
}

void TestServerBounds::requestsOfAResetConnectionAreDropped_data()
{
    QTest::addColumn<bool>("reset");
    QTest::addColumn<QByteArray>("expected");
    // Writes of 4 KiB (answered on the node's thread) and of 256 KiB (on the pool).
    const QByteArray written = QByteArray(4096, 'a') + QByteArray(256 << 10, 'b');
    QTest::newRow("reset: nothing carried out") << true << QByteArray("original");
    QTest::newRow("closed in order: all carried out") << false << written;
}

// The node is stopped while a client sends writes and then gives up; what happens once it
// resumes depends on how the client left.
void TestServerBounds::requestsOfAResetConnectionAreDropped()
{
    QFETCH(bool, reset);
    QFETCH(QByteArray, expected);
    const QString file = root() + QStringLiteral("/f");
    TestSupport::writeFile(file, "original");
    ChildNode node(root(), freePort());
    QVERIFY(node.waitServing());
    const int fd = TestSupport::connectLoopback(node.port);
    QVERIFY(fd >= 0);
    QVERIFY(TestSupport::sendAll(fd, Frames::request(OpGetattr, "/f", 1)));
    QCOMPARE(Frames::statusOf(nextFrame(fd)), 0);

    QCOMPARE(::kill(node.pid(), SIGSTOP), 0);
    QVERIFY(TestSupport::sendAll(fd, Frames::request(OpWrite, Frames::write("/f", QByteArray(4096, 'a')), 2)));
    QVERIFY(
        TestSupport::sendAll(fd, Frames::request(OpWrite, Frames::write("/f", QByteArray(256 << 10, 'b'), 4096), 3)));
    // Closed in order, it still takes the answers: a socket closed whole would answer them
    // with a reset, and what the peer had not yet sent would be lost on the way.
    if (reset) {
        const linger abortive{1, 0};
        QCOMPARE(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive), 0);
        ::close(fd);
    } else {
        QCOMPARE(::shutdown(fd, SHUT_WR), 0);
    }
    QTest::qWait(100);
    QCOMPARE(::kill(node.pid(), SIGCONT), 0);

    // Whatever it does, it has done once a later connection is answered.
    QTest::qWait(300);
    const int later = TestSupport::connectLoopback(node.port);
    QVERIFY(later >= 0);
    QVERIFY(TestSupport::sendAll(later, Frames::request(OpGetattr, "/f", 4)));
    QCOMPARE(Frames::statusOf(nextFrame(later)), 0);
    QTest::qWait(300);
    QCOMPARE(TestSupport::readFile(file), expected);
    QCOMPARE(node.log().count("[RequestServer::dropReset]"), reset ? 1 : 0);
    ::close(later);
    if (!reset)
        ::close(fd);
}

QTEST_GUILESS_MAIN(TestServerBounds)
#include "tst_serverbounds.moc"
