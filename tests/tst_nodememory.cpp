// A node gives memory back once large work has gone: after folders of 100,000 members listed
// at once, and after a flood of mounts has ended. Real programs on test hosts, their memory
// read from the system.

#include "core/wire/protocol.h"
#include "loopbackpeer.h"
#include "mounttesting.h"
#include "testhosts.h"
#include "testsupport.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTest>
#include <QUdpSocket>

#include <atomic>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int Members = 100000;
constexpr u64 ListingSize =
    u64(Protocol::HeaderSize) + Protocol::ReaddirBlockSize + u64(Members) * Protocol::DirEntrySize;
// What the node may still hold beyond its memory before the work: what it keeps free for
// the next burst and some room for the allocator's own bookkeeping.
constexpr qint64 AllowedGrowthKiB = 32 * 1024;
constexpr int SettleMs = 10000;

// Asks the node at 127.0.0.1:port for the listing of `path` on a connection of its own and
// reads the answer whole, throwing it away as it comes; the answer's size, 0 on failure.
u64 listWhole(quint16 port, const QByteArray &path)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in node = {};
    node.sin_family = AF_INET;
    node.sin_port = htons(port);
    node.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    u64 size = 0;
    char head[Protocol::HeaderSize];
    if (::connect(fd, reinterpret_cast<sockaddr *>(&node), sizeof node) == 0
        && LoopbackPeer::writeAll(fd, buildFrame(1, MessageType::Request, OpReaddir, path))
        && LoopbackPeer::readExactly(fd, head, sizeof head)) {
        const u64 announced = DatagramHeader::decode(head).datagramSize;
        std::vector<char> piece(1 << 20);
        u64 left = announced - Protocol::HeaderSize;
        while (left > 0) {
            const ssize_t got = ::read(fd, piece.data(), std::min<u64>(left, piece.size()));
            if (got <= 0)
                break;
            left -= u64(got);
        }
        if (left == 0)
            size = announced;
    }
    ::close(fd);
    return size;
}

} // namespace

class TestNodeMemory : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void largeListingsAtOnceLeaveNoMemoryBehind();
    void floodOfMountsThatHasGoneLeavesNoMemoryBehind();
};

void TestNodeMemory::initTestCase()
{
    TestSupport::isolateUserFolders();
    QVERIFY2(!qEnvironmentVariableIsEmpty("KESTRELFEN_BIN"), "KESTRELFEN_BIN names the program");
}

void TestNodeMemory::largeListingsAtOnceLeaveNoMemoryBehind()
{
    if (const QString why = TestHosts::unavailableReason(TestHosts::Network::Loopback); !why.isEmpty())
        QSKIP(qPrintable(why));
    TestHosts hosts;
    QVERIFY2(hosts.create(1, TestHosts::Network::Loopback), qPrintable(hosts.error()));
    const QByteArray folder = QFile::encodeName(hosts.sharedRoot(0) + QStringLiteral("/big"));
    QVERIFY(::mkdir(folder.constData(), 0755) == 0);
    for (int i = 0; i < Members; ++i) {
        const QByteArray name = folder + "/member-" + QByteArray::number(i);
        const int fd = ::open(name.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        QVERIFY(fd >= 0);
        ::close(fd);
    }
    QVERIFY2(hosts.start(0), qPrintable(hosts.error()));
    const quint16 port = quint16(hosts.transferPort(0));
    QVERIFY(MountTesting::waitForServer(port, 20000));
    const qint64 before = TestSupport::statusKiB(hosts.pid(0), "VmRSS");
    QVERIFY(before > 0);

    // Four at once: the node holds what its budget lets it build together, over 200 MB.
    std::atomic<int> whole{0};
    std::vector<std::thread> listers;
    for (int i = 0; i < 4; ++i)
        listers.emplace_back([&] {
            if (listWhole(port, "/big") == ListingSize)
                ++whole;
        });
    for (std::thread &lister : listers)
        lister.join();
    QCOMPARE(whole.load(), 4);

    qint64 after = -1;
    QTRY_VERIFY2_WITH_TIMEOUT((after = TestSupport::statusKiB(hosts.pid(0), "VmRSS")) <= before + AllowedGrowthKiB,
                              qPrintable(QStringLiteral("%1 KiB before, %2 KiB after").arg(before).arg(after)),
                              SettleMs);
    qInfo("node memory: %lld KiB before the listings, %lld KiB after", before, after);
}

void TestNodeMemory::floodOfMountsThatHasGoneLeavesNoMemoryBehind()
{
    if (const QString why = TestHosts::unavailableReason(); !why.isEmpty())
        QSKIP(qPrintable(why));
    if (!QFileInfo::exists(QStringLiteral("/dev/fuse")))
        QSKIP("no /dev/fuse: mounts cannot be made here");
    TestHosts hosts;
    QVERIFY2(hosts.create(2), qPrintable(hosts.error()));
    QVERIFY2(hosts.start(0), qPrintable(hosts.error()));
    // Every mount of the flood comes from the one address, more than a server takes from it.
    const QString testnode = QCoreApplication::applicationDirPath() + QStringLiteral("/testnode");
    QVERIFY2(hosts.start(1, {testnode, QStringLiteral("--connections-per-address"), QStringLiteral("1000")}),
             qPrintable(hosts.error()));
    QTRY_VERIFY_WITH_TIMEOUT(hosts.log(0).contains("[Start] mounting"), 20000);
    QTest::qWait(1000);
    const qint64 before = TestSupport::statusKiB(hosts.pid(0), "VmRSS");
    QVERIFY(before > 0);

    // A stranger on host 2 announces 400 made-up machines, each naming host 2's real node:
    // 400 mounts stand, and all end when that node goes.
    QUdpSocket stranger;
    const int fd = hosts.socketIn(1, SOCK_DGRAM);
    QVERIFY(fd >= 0 && stranger.setSocketDescriptor(fd, QAbstractSocket::UnconnectedState));
    const QHostAddress node(hosts.address(0));
    constexpr int Machines = 400;
    const auto announceAll = [&] {
        for (int i = 0; i < Machines; ++i) {
            const QByteArray hello = R"({"machine":{"id":"made-up-)" + QByteArray::number(i) + R"(","name":"m)"
                + QByteArray::number(i) + R"(","os":"test","port":)" + QByteArray::number(hosts.transferPort(1)) + "}}";
            QCOMPARE(stranger.writeDatagram(hello, node, 4545), hello.size());
            if (i % 25 == 24)
                QTest::qWait(50); // within what the node's socket buffers
        }
    };
    // Heard again, a machine known already changes nothing; one whose hello was lost is
    // admitted now.
    for (int round = 0; round < 5 && hosts.log(0).count("[Start] mounting") < Machines + 1; ++round) {
        announceAll();
        hosts.waitForLog(0, "[Start] mounting", 10000, Machines + 1);
    }
    QCOMPARE(int(hosts.log(0).count("[Start] mounting")), Machines + 1);
    const qint64 mounted = TestSupport::statusKiB(hosts.pid(0), "VmRSS");

    hosts.kill(1);
    QVERIFY2(hosts.waitForLog(0, "reason: \"teardown\"", 60000, Machines + 1), hosts.log(0).right(3000).constData());
    qint64 after = -1;
    QTRY_VERIFY2_WITH_TIMEOUT(
        (after = TestSupport::statusKiB(hosts.pid(0), "VmRSS")) <= before + AllowedGrowthKiB,
        qPrintable(
            QStringLiteral("%1 KiB before, %2 KiB with the mounts, %3 KiB after").arg(before).arg(mounted).arg(after)),
        SettleMs);
    qInfo("node memory: %lld KiB before the flood, %lld KiB with %d mounts, %lld KiB after", before, mounted, Machines,
          after);
}

QTEST_GUILESS_MAIN(TestNodeMemory)
#include "tst_nodememory.moc"
