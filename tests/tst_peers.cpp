// Nodes on separate hosts finding, mounting, losing and retrying each other: real programs,
// real broadcasts on a private bridge, real mounts.

#include "testhosts.h"
#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QScopeGuard>
#include <QTest>
#include <QUdpSocket>

#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>

class TestPeers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void twoHostsMountEachOther();
    void threeHostsMountEveryOther();
    void killedHostIsDroppedAndComesBack();
    void copiesSharingAMachineIdIgnoreEachOther();
    void failedMountIsRetriedOnce();
    void failedPeerGoneQuietIsSwept();
    void connectByAddressWithoutBroadcasts();
    void strangersMadeUpMachinesMeetTheLimits();
    void readOnlyShareIsMountedReadOnly();
    void frozenPeerIsNotRespondingUntilItWakes();
    void frozenPeerIsGivenUpAndMountedAgainOnRetry();
    void unansweredChangeGivesUpTheFrozenPeer();
};

namespace {

constexpr int BroadcastPeriodMs = 5000;
// Long enough for a node to start, hear a peer and mount it, with room for a slow machine.
constexpr int MountWaitMs = 20000;
constexpr int AccessLimitMs = 10000;

QString testNode()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/testnode");
}

// Whether the program running on `host` has a file system mounted on `folder`.
bool isMountedOn(const TestHosts &hosts, int host, const QString &folder)
{
    QFile mounts(QStringLiteral("/proc/%1/mounts").arg(hosts.pid(host)));
    if (!mounts.open(QIODevice::ReadOnly))
        return false;
    const QByteArray needle = ' ' + folder.toUtf8() + ' ';
    return mounts.readAll().contains(needle);
}

int mountCount(const TestHosts &hosts, int host)
{
    QFile mounts(QStringLiteral("/proc/%1/mounts").arg(hosts.pid(host)));
    if (!mounts.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray base = ' ' + hosts.home(host).toUtf8() + "/Kestrelfen/";
    return int(mounts.readAll().count(base));
}

bool waitForMount(const TestHosts &hosts, int host, int peer)
{
    const QString folder = hosts.mountFolder(host, hosts.name(peer));
    return QTest::qWaitFor([&] { return isMountedOn(hosts, host, folder); }, MountWaitMs);
}

QByteArray logTail(const TestHosts &hosts, int host)
{
    return hosts.log(host).right(4000);
}

// Two hosts, the first running the test node with `node` as its arguments, each with the other
// mounted. Empty when all went well, else what went wrong.
QByteArray mountEachOther(TestHosts &hosts, const QStringList &node)
{
    if (!hosts.create(2) || !hosts.start(0, node) || !hosts.start(1))
        return hosts.error().toUtf8();
    if (!waitForMount(hosts, 0, 1))
        return logTail(hosts, 0);
    if (!waitForMount(hosts, 1, 0))
        return logTail(hosts, 1);
    return {};
}

// Stops the program on a host as a machine that falls asleep does: its connections stay open
// and its system still takes bytes, but nothing answers. Continued when the guard goes.
auto freeze(const TestHosts &hosts, int host)
{
    const pid_t pid = pid_t(hosts.pid(host));
    const bool stopped = pid > 0 && ::kill(pid, SIGSTOP) == 0;
    return qScopeGuard([pid, stopped] {
        if (stopped)
            ::kill(pid, SIGCONT);
    });
}

// A UDP socket inside a host's network, for playing a peer that only broadcasts.
std::unique_ptr<QUdpSocket> udpIn(const TestHosts &hosts, int host, quint16 bindPort = 0)
{
    auto socket = std::make_unique<QUdpSocket>();
    const int fd = hosts.socketIn(host, SOCK_DGRAM);
    // Datagrams tell whether they came to this host's own address or to everyone.
    const int on = 1;
    if (fd < 0 || ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0
        || !socket->setSocketDescriptor(fd, QAbstractSocket::UnconnectedState))
        return nullptr;
    if (bindPort && !socket->bind(QHostAddress::AnyIPv4, bindPort, QAbstractSocket::ShareAddress))
        return nullptr;
    return socket;
}

} // namespace

#define REQUIRE_HOSTS()                                                                                                \
    do {                                                                                                               \
        if (const QString why = TestHosts::unavailableReason(); !why.isEmpty())                                        \
            QSKIP(qPrintable(why));                                                                                    \
        if (!QFileInfo::exists(QStringLiteral("/dev/fuse")))                                                           \
            QSKIP("no /dev/fuse: mounts cannot be made here");                                                         \
    } while (false)

void TestPeers::initTestCase()
{
    TestSupport::isolateUserFolders();
    QVERIFY2(!qEnvironmentVariableIsEmpty("KESTRELFEN_BIN"), "KESTRELFEN_BIN names the program");
    QVERIFY2(QFileInfo::exists(testNode()), "the test node is built beside the test");
}

void TestPeers::twoHostsMountEachOther()
{
    REQUIRE_HOSTS();
    TestHosts hosts;
    QVERIFY2(hosts.create(2), qPrintable(hosts.error()));
    QVERIFY2(hosts.start(0), qPrintable(hosts.error()));
    QVERIFY(hosts.waitForLog(0, "[Server] Started on port:", 10000));

    // The newcomer's first broadcast is answered directly, so neither side waits for the
    // other's timer.
    QElapsedTimer timer;
    timer.start();
    QVERIFY2(hosts.start(1), qPrintable(hosts.error()));
    QVERIFY2(waitForMount(hosts, 0, 1), logTail(hosts, 0).constData());
    QVERIFY2(waitForMount(hosts, 1, 0), logTail(hosts, 1).constData());
    const qint64 both = timer.elapsed();
    qInfo("both mounts stood %lld ms after the second node started", both);
    QVERIFY2(both < BroadcastPeriodMs + 2000, "not within about one broadcast period");

    for (int host = 0; host < 2; ++host) {
        const QByteArray peerId = hosts.machineId(1 - host);
        QVERIFY(hosts.log(host).contains("[LocalNode::onBroadcasting] machine id:  \"" + peerId + '"'));
        QVERIFY(hosts.log(host).contains("[LocalNode::onBroadcasting] machine name:  \"" + hosts.name(1 - host).toUtf8()
                                         + '"'));
        QVERIFY(hosts.log(host).contains("[LocalNode::onBroadcasting] sender address:  \""
                                         + hosts.address(1 - host).toUtf8() + '"'));
        QVERIFY(hosts.log(host).contains("[LocalNode::onBroadcasting] machine port:  "
                                         + QByteArray::number(hosts.transferPort(1 - host))));
        // Each was heard once: later broadcasts of a known peer say nothing.
        QCOMPARE(hosts.log(host).count("[LocalNode::onBroadcasting] machine id:"), 1);
    }

    // Written through host 1's mount, on host 2's disk.
    const QString mountOfHost2 = hosts.mountFolder(0, hosts.name(1));
    const TestHosts::Result written =
        hosts.run(0,
                  {QStringLiteral("sh"), QStringLiteral("-c"),
                   QStringLiteral("printf 'across the bridge' > \"$1/note.txt\""), QStringLiteral("sh"), mountOfHost2},
                  AccessLimitMs);
    QVERIFY2(written.ok(), written.err.constData());
    QFile onDisk(hosts.sharedRoot(1) + QStringLiteral("/note.txt"));
    QVERIFY(onDisk.open(QIODevice::ReadOnly));
    QCOMPARE(onDisk.readAll(), QByteArray("across the bridge"));

    // And the other way: a file of host 1's disk read through host 2's mount.
    QFile local(hosts.sharedRoot(0) + QStringLiteral("/local.txt"));
    QVERIFY(local.open(QIODevice::WriteOnly));
    local.write("from host one");
    local.close();
    const TestHosts::Result read = hosts.run(
        1, {QStringLiteral("cat"), hosts.mountFolder(1, hosts.name(0)) + QStringLiteral("/local.txt")}, AccessLimitMs);
    QVERIFY2(read.ok(), read.err.constData());
    QCOMPARE(read.out, QByteArray("from host one"));

    // Another period changes nothing.
    QTest::qWait(BroadcastPeriodMs + 500);
    for (int host = 0; host < 2; ++host) {
        QCOMPARE(mountCount(hosts, host), 1);
        QCOMPARE(hosts.log(host).count("[LocalNode::onBroadcasting] machine id:"), 1);
    }
}

void TestPeers::threeHostsMountEveryOther()
{
    REQUIRE_HOSTS();
    TestHosts hosts;
    QVERIFY2(hosts.create(3), qPrintable(hosts.error()));
    for (int host = 0; host < 3; ++host)
        QVERIFY2(hosts.start(host), qPrintable(hosts.error()));
    for (int host = 0; host < 3; ++host) {
        for (int peer = 0; peer < 3; ++peer) {
            if (peer != host)
                QVERIFY2(waitForMount(hosts, host, peer), logTail(hosts, host).constData());
        }
    }
    int total = 0;
    for (int host = 0; host < 3; ++host)
        total += mountCount(hosts, host);
    QCOMPARE(total, 6);
}

void TestPeers::killedHostIsDroppedAndComesBack()
{
    REQUIRE_HOSTS();
    TestHosts hosts;
    QVERIFY2(hosts.create(2), qPrintable(hosts.error()));
    for (int host = 0; host < 2; ++host)
        QVERIFY2(hosts.start(host), qPrintable(hosts.error()));
    QVERIFY2(waitForMount(hosts, 0, 1), logTail(hosts, 0).constData());
    QVERIFY2(waitForMount(hosts, 1, 0), logTail(hosts, 1).constData());

    hosts.kill(1);
    const QByteArray ended =
        "[onVirtDiskStopped] virtdisk stopped for machine: \"" + hosts.machineId(1) + "\" reason: \"teardown\"";
    QVERIFY2(hosts.waitForLog(0, ended, MountWaitMs), logTail(hosts, 0).constData());
    const QString folder = hosts.mountFolder(0, hosts.name(1));
    QTRY_VERIFY_WITH_TIMEOUT(!isMountedOn(hosts, 0, folder), AccessLimitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(folder), AccessLimitMs);
    QVERIFY(!hosts.log(0).contains("[onVirtDiskStopped] virtdisk stopped for machine: \"" + hosts.machineId(1)
                                   + "\" reason: \"C"));

    // Back again: found and mounted afresh, both ways.
    QVERIFY2(hosts.start(1), qPrintable(hosts.error()));
    QVERIFY2(waitForMount(hosts, 0, 1), logTail(hosts, 0).constData());
    QVERIFY2(waitForMount(hosts, 1, 0), logTail(hosts, 1).constData());
    QCOMPARE(hosts.log(0).count("[LocalNode::onBroadcasting] machine id:  \"" + hosts.machineId(1) + '"'), 2);
}

void TestPeers::copiesSharingAMachineIdIgnoreEachOther()
{
    REQUIRE_HOSTS();
    TestHosts hosts;
    QVERIFY2(hosts.create(3), qPrintable(hosts.error()));
    hosts.setMachineId(1, hosts.machineId(0)); // two accounts on one machine
    for (int host = 0; host < 3; ++host)
        QVERIFY2(hosts.start(host), qPrintable(hosts.error()));

    // The third machine shows that broadcasts do flow: both copies mount it, and it takes
    // the first copy it hears as that machine.
    QVERIFY2(waitForMount(hosts, 0, 2), logTail(hosts, 0).constData());
    QVERIFY2(waitForMount(hosts, 1, 2), logTail(hosts, 1).constData());
    QTRY_COMPARE_WITH_TIMEOUT(mountCount(hosts, 2), 1, MountWaitMs);
    QTest::qWait(BroadcastPeriodMs + 1000);

    for (int copy = 0; copy < 2; ++copy) {
        QCOMPARE(mountCount(hosts, copy), 1);
        QVERIFY(!hosts.log(copy).contains("[LocalNode::onBroadcasting] machine id:  \"" + hosts.machineId(0) + '"'));
        QVERIFY(!isMountedOn(hosts, copy, hosts.mountFolder(copy, hosts.name(1 - copy))));
    }
    QCOMPARE(mountCount(hosts, 2), 1);
    QCOMPARE(hosts.log(2).count("[LocalNode::onBroadcasting] machine id:  \"" + hosts.machineId(0) + '"'), 1);
}

void TestPeers::failedMountIsRetriedOnce()
{
    REQUIRE_HOSTS();
    TestHosts hosts;
    QVERIFY2(hosts.create(2), qPrintable(hosts.error()));

    // Someone else holds host 2's transfer port, so its node serves nothing and announces
    // port 0: every mount of it fails at connecting.
    const int holder = hosts.socketIn(1, SOCK_STREAM);
    QVERIFY(holder >= 0);
    sockaddr_in any = {};
    any.sin_family = AF_INET;
    any.sin_port = htons(quint16(hosts.transferPort(1)));
    QCOMPARE(::bind(holder, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
    QCOMPARE(::listen(holder, 1), 0);
    const auto closeHolder = qScopeGuard([holder] { ::close(holder); });

    QVERIFY2(hosts.start(0, {testNode()}), qPrintable(hosts.error()));
    QVERIFY2(hosts.start(1), qPrintable(hosts.error()));
    QVERIFY2(hosts.waitForLog(1, "[Server] Unable to start: ", 10000), logTail(hosts, 1).constData());

    const QByteArray id2 = hosts.machineId(1);
    const QByteArray failed =
        "@peerMountFailed " + id2 + " Could not reach " + hosts.address(1).toUtf8() + " on port 0. ";
    QVERIFY2(hosts.waitForLog(0, failed, MountWaitMs), logTail(hosts, 0).constData());
    QVERIFY(hosts.log(0).indexOf("@peerAdded " + id2) < hosts.log(0).indexOf(failed));
    // The failing side still mounts the other one.
    QVERIFY2(waitForMount(hosts, 1, 0), logTail(hosts, 1).constData());

    // Two presses of Retry in a row: the second finds the new attempt under way.
    hosts.write(0, "retry " + id2 + "\nretry " + id2 + '\n');
    QVERIFY2(hosts.waitForLog(0, failed, MountWaitMs, 2), logTail(hosts, 0).constData());
    QCOMPARE(hosts.log(0).count("[LocalNode::retryMount] mounting again: \"host2\""), 1);
    QCOMPARE(hosts.log(0).count("[Start] try to connect"), 2);

    // The failed peer stays while it broadcasts.
    QTest::qWait(BroadcastPeriodMs);
    QVERIFY(!hosts.log(0).contains("@peerRemoved"));
    QCOMPARE(hosts.log(0).count(failed), 2);
}

void TestPeers::failedPeerGoneQuietIsSwept()
{
    REQUIRE_HOSTS();
    TestHosts hosts;
    QVERIFY2(hosts.create(2), qPrintable(hosts.error()));
    QVERIFY2(hosts.start(0, {testNode()}), qPrintable(hosts.error()));
    QVERIFY(hosts.waitForLog(0, "[Server] Started on port:", 10000));

    // A peer that only broadcasts, from host 2, announcing a port where nothing listens.
    auto peer = udpIn(hosts, 1, 4545);
    QVERIFY(peer);
    const QByteArray hello = R"({"machine":{"id":"quiet-peer","name":"quiet","os":"test","port":9}})";
    const QHostAddress broadcast(hosts.broadcastAddress());
    QElapsedTimer sinceLastHello;
    for (int i = 0; i < 3; ++i) {
        if (i)
            QTest::qWait(2000);
        QCOMPARE(peer->writeDatagram(hello, broadcast, 4545), hello.size());
        sinceLastHello.start();
    }
    QVERIFY2(hosts.waitForLog(0, "@peerMountFailed quiet-peer Could not reach 10.203.0.2 on port 9. ", MountWaitMs),
             logTail(hosts, 0).constData());
    QCOMPARE(hosts.log(0).count("@peerAdded quiet-peer quiet 10.203.0.2 9"), 1);

    // Host 1 answered the first hello directly, and only the first; its own broadcasts
    // reach this socket too.
    int replies = 0;
    while (peer->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = peer->receiveDatagram();
        if (datagram.senderAddress() == QHostAddress(hosts.address(0))
            && datagram.destinationAddress() == QHostAddress(hosts.address(1)))
            ++replies;
    }
    QCOMPARE(replies, 1);

    QVERIFY2(hosts.waitForLog(0, "@peerRemoved quiet-peer", 30000), logTail(hosts, 0).constData());
    const qint64 quiet = sinceLastHello.elapsed();
    qInfo("dropped %lld ms after its last hello", quiet);
    QVERIFY(quiet >= 15000);
    QVERIFY(quiet < 15000 + BroadcastPeriodMs + 2000);
    QVERIFY(hosts.log(0).contains("[sweepFailedPeers] failed peer has gone quiet, dropping: \"quiet-peer\""));
}

void TestPeers::connectByAddressWithoutBroadcasts()
{
    REQUIRE_HOSTS();
    TestHosts hosts;
    QVERIFY2(hosts.create(2), qPrintable(hosts.error()));
    // Listening on another discovery port, the two never hear each other.
    hosts.setSetting(1, QStringLiteral("network/discoveryPort"), 4546);
    QVERIFY2(hosts.start(0, {testNode()}), qPrintable(hosts.error()));
    QVERIFY2(hosts.start(1), qPrintable(hosts.error()));
    QVERIFY(hosts.waitForLog(1, "[Server] Started on port:", 10000));
    QTest::qWait(BroadcastPeriodMs + 500);
    QCOMPARE(mountCount(hosts, 0), 0);
    QCOMPARE(mountCount(hosts, 1), 0);

    hosts.write(0, "endpoint\n");
    QVERIFY(hosts.waitForLog(0, "@endpoint 10.203.0.1:" + QByteArray::number(hosts.transferPort(0)) + '\n', 5000));

    const QByteArray address2 = hosts.address(1).toUtf8();
    const QByteArray port2 = QByteArray::number(hosts.transferPort(1));
    hosts.write(0, "connect " + address2 + ' ' + port2 + '\n');
    QVERIFY2(hosts.waitForLog(0, "@peerAdded " + hosts.machineId(1) + " host2 " + address2 + ' ' + port2, 10000),
             logTail(hosts, 0).constData());
    QVERIFY2(waitForMount(hosts, 0, 1), logTail(hosts, 0).constData());
    // The other side admitted this one from the probe's hello.
    QVERIFY2(waitForMount(hosts, 1, 0), logTail(hosts, 1).constData());
    QVERIFY(hosts.log(1).contains("[LocalNode::handleHello] machine id:  \"" + hosts.machineId(0) + '"'));
    QVERIFY2(hosts.waitForLog(1, "[onSocketDisconnected] socket closed on purpose, peer kept", 10000),
             logTail(hosts, 1).constData());

    // A second probe of a known peer, and one of this very host.
    hosts.write(0, "connect " + address2 + ' ' + port2 + '\n');
    hosts.write(0, "connect 10.203.0.1 " + QByteArray::number(hosts.transferPort(0)) + '\n');
    QVERIFY2(hosts.waitForLog(0, "@manualConnectFailed 10.203.0.1 10.203.0.1 is this PC.\n", 10000),
             logTail(hosts, 0).constData());
    QTRY_COMPARE_WITH_TIMEOUT(hosts.log(1).count("[onSocketDisconnected] socket closed on purpose, peer kept"), 2,
                              10000);
    QTest::qWait(500);
    QCOMPARE(hosts.log(0).count("@peerAdded"), 1);
    QCOMPARE(hosts.log(0).count("@manualConnectFailed"), 1);
    QVERIFY(!hosts.log(0).contains("@peerRemoved"));
    QVERIFY(!hosts.log(1).contains("[onVirtDiskStopped]"));
}

void TestPeers::strangersMadeUpMachinesMeetTheLimits()
{
    REQUIRE_HOSTS();
    TestHosts hosts;
    QVERIFY2(hosts.create(2), qPrintable(hosts.error()));
    // Limits small enough to meet here; the defaults are the same rules with larger figures.
    QVERIFY2(
        hosts.start(0,
                    {testNode(), QStringLiteral("--most-peers"), QStringLiteral("4"), QStringLiteral("--mount-burst"),
                     QStringLiteral("2"), QStringLiteral("--mounts-per-second"), QStringLiteral("2")}),
        qPrintable(hosts.error()));
    QVERIFY2(hosts.start(1), qPrintable(hosts.error()));
    QVERIFY2(waitForMount(hosts, 0, 1), logTail(hosts, 0).constData());
    // Host 2's own mount took one start; a second later both are there again.
    QTest::qWait(1000);

    // A stranger on host 2 announces eight made-up machines, each naming host 2's real node,
    // so that every mount admitted stands.
    auto stranger = udpIn(hosts, 1);
    QVERIFY(stranger);
    const QHostAddress node(hosts.address(0));
    const auto announce = [&] {
        for (int i = 0; i < 8; ++i) {
            const QByteArray hello = R"({"machine":{"id":"made-up-)" + QByteArray::number(i) + R"(","name":"made-up-)"
                + QByteArray::number(i) + R"(","os":"test","port":)" + QByteArray::number(hosts.transferPort(1)) + "}}";
            QCOMPARE(stranger->writeDatagram(hello, node, 4545), hello.size());
        }
    };
    announce();
    // Three more fill the table; two of them start at once and the third half a second later.
    QVERIFY2(hosts.waitForLog(0, "wait their turn", 5000), logTail(hosts, 0).constData());
    QTRY_COMPARE_WITH_TIMEOUT(mountCount(hosts, 0), 4, MountWaitMs);
    const QByteArray log = hosts.log(0);
    QCOMPARE(log.count("@peerAdded made-up-"), 3);
    QCOMPARE(log.count("@peerMounted made-up-"), 3);
    QCOMPARE(log.count("[LocalNode::addPeer] 4 devices are listed, the most this node takes: "
                       "no other is admitted until one has gone"),
             1);
    QCOMPARE(log.count("[LocalNode::mountPeer] 2 mounts began at once and 2 a second since, "
                       "the most this node starts: 1 wait their turn"),
             1);
    // Refused machines are neither logged one by one nor answered.
    QCOMPARE(log.count("[LocalNode::onBroadcasting] machine id:"), 4);

    // Heard again: nothing new, and the limit is not logged again.
    announce();
    QTest::qWait(BroadcastPeriodMs + 500);
    QCOMPARE(mountCount(hosts, 0), 4);
    QCOMPARE(hosts.log(0).count("@peerAdded"), 4);
    QCOMPARE(hosts.log(0).count("the most this node takes"), 1);
}

void TestPeers::readOnlyShareIsMountedReadOnly()
{
    REQUIRE_HOSTS();
    TestHosts hosts;
    QVERIFY2(hosts.create(2), qPrintable(hosts.error()));
    hosts.setSetting(1, QStringLiteral("sharing/readOnly"), true);
    QFile kept(hosts.sharedRoot(1) + QStringLiteral("/kept.txt"));
    QVERIFY(kept.open(QIODevice::WriteOnly));
    kept.write("as it was\n");
    kept.close();
    for (int host = 0; host < 2; ++host)
        QVERIFY2(hosts.start(host), qPrintable(hosts.error()));
    QVERIFY2(waitForMount(hosts, 0, 1), logTail(hosts, 0).constData());
    QVERIFY2(waitForMount(hosts, 1, 0), logTail(hosts, 1).constData());

    // A shell's redirection fails at once, where a write would only fail at close, which
    // the shell never looks at; every other change is refused the same way.
    const QString readOnly = hosts.mountFolder(0, hosts.name(1));
    const auto inMount = [&](int host, const QString &folder, const QString &script) {
        return hosts.run(host, {QStringLiteral("sh"), QStringLiteral("-c"), script, QStringLiteral("sh"), folder},
                         AccessLimitMs);
    };
    for (const char *change :
         {"echo x > \"$1/kept.txt\"", "echo x >> \"$1/kept.txt\"", "echo x > \"$1/new.txt\"", "mkdir \"$1/dir\"",
          "rm \"$1/kept.txt\"", "mv \"$1/kept.txt\" \"$1/moved.txt\"", "truncate -s 0 \"$1/kept.txt\""}) {
        const TestHosts::Result result = inMount(0, readOnly, QString::fromLatin1(change));
        QVERIFY2(!result.timedOut, change);
        QVERIFY2(result.exitCode != 0, change);
        QVERIFY2(result.err.contains("Read-only file system"), (change + (": " + result.err)).constData());
    }
    const TestHosts::Result read = inMount(0, readOnly, QStringLiteral("cat \"$1/kept.txt\""));
    QVERIFY2(read.ok(), read.err.constData());
    QCOMPARE(read.out, QByteArray("as it was\n"));
    QFile onDisk(hosts.sharedRoot(1) + QStringLiteral("/kept.txt"));
    QVERIFY(onDisk.open(QIODevice::ReadOnly));
    QCOMPARE(onDisk.readAll(), QByteArray("as it was\n"));
    QCOMPARE(QDir(hosts.sharedRoot(1)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"kept.txt"});
    QVERIFY(hosts.log(0).contains("[Start] the peer shares its folder read-only: mounted read-only"));

    // The other way, the share takes changes as before.
    const TestHosts::Result written =
        inMount(1, hosts.mountFolder(1, hosts.name(0)), QStringLiteral("echo x > \"$1/new.txt\""));
    QVERIFY2(written.ok(), written.err.constData());
    QVERIFY(!hosts.log(1).contains("mounted read-only"));
}

void TestPeers::frozenPeerIsNotRespondingUntilItWakes()
{
    REQUIRE_HOSTS();
    TestHosts hosts;
    const QByteArray setUp = mountEachOther(hosts, {testNode()});
    QVERIFY2(setUp.isEmpty(), setUp.constData());
    const QByteArray id = hosts.machineId(1);
    const QString folder = hosts.mountFolder(0, hosts.name(1));
    const auto look = [&](const QString &name) {
        return hosts.run(0, {QStringLiteral("stat"), folder + QLatin1Char('/') + name}, 30000);
    };

    {
        auto thaw = freeze(hosts, 1);
        // A program's call waits the reply time-out and fails; that is when it is told.
        const TestHosts::Result asleep = look(QStringLiteral("asleep"));
        QVERIFY(!asleep.timedOut);
        QVERIFY2(asleep.err.contains("Input/output error"), asleep.err.constData());
        QVERIFY2(hosts.waitForLog(0, "@peerNotResponding " + id, 5000), logTail(hosts, 0).constData());
        QVERIFY(hosts.log(0).contains("[VirtDisk::onAnswering] not responding: \"host2\""));
        QVERIFY(isMountedOn(hosts, 0, folder));
    }
    // The late answers arrive the moment it wakes.
    QVERIFY2(hosts.waitForLog(0, "@peerResponding " + id, 10000), logTail(hosts, 0).constData());
    QVERIFY(hosts.log(0).contains("[VirtDisk::onAnswering] responding again: \"host2\""));
    const TestHosts::Result awake = look(QStringLiteral("awake"));
    QVERIFY(!awake.timedOut);
    QVERIFY2(awake.err.contains("No such file or directory"), awake.err.constData());

    // Each was said once, on the change; the idle mount's own requests say nothing more.
    QTest::qWait(BroadcastPeriodMs + 2000);
    const QByteArray log = hosts.log(0);
    QCOMPARE(log.count("@peerNotResponding "), 1);
    QCOMPARE(log.count("@peerResponding "), 1);
    QVERIFY(log.indexOf("@peerNotResponding ") < log.indexOf("@peerResponding "));
    QVERIFY(!log.contains("@peerMountFailed"));
    QVERIFY(!log.contains("@peerRemoved"));
    QVERIFY(isMountedOn(hosts, 0, folder));
}

void TestPeers::frozenPeerIsGivenUpAndMountedAgainOnRetry()
{
    REQUIRE_HOSTS();
    TestHosts hosts;
    const QByteArray setUp =
        mountEachOther(hosts, {testNode(), QStringLiteral("--give-up-after-ms"), QStringLiteral("3000")});
    QVERIFY2(setUp.isEmpty(), setUp.constData());
    const QByteArray id = hosts.machineId(1);
    const QString folder = hosts.mountFolder(0, hosts.name(1));
    const QByteArray failed =
        "@peerMountFailed " + id + " host2 stopped answering. Its folder was closed; Retry once it is back.";

    {
        auto thaw = freeze(hosts, 1);
        // Nobody uses the folder: the mount's own request finds it out, then the bound passes.
        QVERIFY2(hosts.waitForLog(0, "@peerNotResponding " + id, 25000), logTail(hosts, 0).constData());
        QVERIFY2(hosts.waitForLog(0, failed, 15000), logTail(hosts, 0).constData());
        QTRY_VERIFY_WITH_TIMEOUT(!isMountedOn(hosts, 0, folder), AccessLimitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(folder), AccessLimitMs);
        QVERIFY(hosts.log(0).contains("[VirtDisk::watchPeer] giving up on \"host2\" after"));
    }

    // Back: Retry mounts it again. The peer may also take this node's closed connection, whose
    // farewell a reset can overtake, for this node's leaving and end its own mount of it; this
    // node then drops it at once and mounts it again when it is next heard.
    hosts.write(0, "retry " + id + '\n');
    QVERIFY2(hosts.waitForLog(0, "@peerMounted " + id, MountWaitMs, 2), logTail(hosts, 0).constData());
    QVERIFY2(waitForMount(hosts, 0, 1), logTail(hosts, 0).constData());
    const TestHosts::Result listed = hosts.run(0, {QStringLiteral("ls"), folder}, AccessLimitMs);
    QVERIFY2(listed.ok(), listed.err.constData());
    const QByteArray log = hosts.log(0);
    QVERIFY(log.indexOf("@peerNotResponding " + id) < log.indexOf(failed));
    QVERIFY(log.indexOf(failed) < log.lastIndexOf("@peerMounted " + id));
    QVERIFY(!log.contains("@peerResponding"));
}

// A change that goes unanswered resets the connection (the peer must never carry it out
// later); that ends the mount as a peer given up, with Retry, not as one that left.
void TestPeers::unansweredChangeGivesUpTheFrozenPeer()
{
    REQUIRE_HOSTS();
    TestHosts hosts;
    const QByteArray setUp = mountEachOther(hosts, {testNode()});
    QVERIFY2(setUp.isEmpty(), setUp.constData());
    const QByteArray id = hosts.machineId(1);
    const QString file = hosts.mountFolder(0, hosts.name(1)) + QStringLiteral("/notes.txt");
    const TestHosts::Result written = hosts.run(
        0, {QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("echo draft > '%1'").arg(file)}, AccessLimitMs);
    QVERIFY2(written.ok(), written.err.constData());

    auto thaw = freeze(hosts, 1);
    // The name is known already, so the change itself goes out and waits.
    const TestHosts::Result truncated =
        hosts.run(0, {QStringLiteral("truncate"), QStringLiteral("-s"), QStringLiteral("0"), file}, 30000);
    QVERIFY(!truncated.timedOut);
    QVERIFY(!truncated.ok());
    QVERIFY2(hosts.waitForLog(0, "@peerMountFailed " + id + " host2 stopped answering.", 15000),
             logTail(hosts, 0).constData());
    const QByteArray log = hosts.log(0);
    QVERIFY(log.indexOf("@peerNotResponding " + id) < log.indexOf("@peerMountFailed " + id));
    QVERIFY(!log.contains("@peerRemoved " + id));
}

QTEST_GUILESS_MAIN(TestPeers)
#include "tst_peers.moc"
