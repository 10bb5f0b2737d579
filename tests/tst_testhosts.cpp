// The multi-host harness itself: the other host tests are only as good as the isolation and
// the clean-up it promises.

#include "testhosts.h"
#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QSettings>
#include <QTest>
#include <QUdpSocket>

#include <sys/socket.h>

class TestTestHosts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void broadcastsReachEveryHostAndNothingElse();
    void programsSeeTheirOwnMachine();
    void mountsStayInsideTheirHost();
    void commandsEndAtTheirTimeLimit();
    void loopbackHostsShareTheTestsNetwork();
    void nothingOutlivesTheHosts();

private:
    static QString ourNamespaces();
};

namespace {

// A UDP socket bound on the discovery port inside a host (or, with host -1, in the test's
// own network).
std::unique_ptr<QUdpSocket> listenerIn(const TestHosts &hosts, int host, quint16 port)
{
    auto socket = std::make_unique<QUdpSocket>();
    const int fd = host < 0 ? ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : hosts.socketIn(host, SOCK_DGRAM);
    if (fd < 0 || !socket->setSocketDescriptor(fd, QAbstractSocket::UnconnectedState)
        || !socket->bind(QHostAddress::AnyIPv4, port, QAbstractSocket::ShareAddress))
        return nullptr;
    return socket;
}

QList<QHostAddress> sendersHeardBy(QUdpSocket &socket)
{
    QList<QHostAddress> senders;
    while (socket.hasPendingDatagrams()) {
        QHostAddress sender;
        QByteArray data(int(socket.pendingDatagramSize()), Qt::Uninitialized);
        socket.readDatagram(data.data(), data.size(), &sender);
        senders << sender;
    }
    return senders;
}

} // namespace

void TestTestHosts::initTestCase()
{
    TestSupport::isolateUserFolders();
}

QString TestTestHosts::ourNamespaces()
{
    const QString mine = QStringLiteral("kf-%1-").arg(QCoreApplication::applicationPid());
    return QDir(QStringLiteral("/run/netns")).entryList(QDir::Files | QDir::System).filter(mine).join(QLatin1Char(' '));
}

void TestTestHosts::broadcastsReachEveryHostAndNothingElse()
{
    if (const QString why = TestHosts::unavailableReason(); !why.isEmpty())
        QSKIP(qPrintable(why));
    TestHosts hosts;
    QVERIFY2(hosts.create(3), qPrintable(hosts.error()));
    QCOMPARE(hosts.broadcastAddress(), QStringLiteral("10.203.0.255"));

    const quint16 port = 4545;
    std::vector<std::unique_ptr<QUdpSocket>> listeners;
    for (int host = -1; host < hosts.count(); ++host) {
        listeners.push_back(listenerIn(hosts, host, port));
        QVERIFY(listeners.back());
    }

    const int sender = hosts.socketIn(0, SOCK_DGRAM);
    QVERIFY(sender >= 0);
    QUdpSocket out;
    QVERIFY(out.setSocketDescriptor(sender, QAbstractSocket::UnconnectedState));
    QCOMPARE(out.writeDatagram("hello", QHostAddress(hosts.broadcastAddress()), port), 5);

    // Every host hears it, the sender included, as a node hears its own broadcast.
    for (int host = 0; host < hosts.count(); ++host) {
        QUdpSocket &listener = *listeners[size_t(host) + 1];
        QTRY_VERIFY_WITH_TIMEOUT(listener.hasPendingDatagrams(), 3000);
        const QList<QHostAddress> senders = sendersHeardBy(listener);
        QCOMPARE(senders.size(), 1);
        QCOMPARE(senders.first(), QHostAddress(hosts.address(0)));
    }
    // The test's own network is not on the bridge.
    QTest::qWait(200);
    QVERIFY(!listeners.front()->hasPendingDatagrams());
}

void TestTestHosts::programsSeeTheirOwnMachine()
{
    if (const QString why = TestHosts::unavailableReason(); !why.isEmpty())
        QSKIP(qPrintable(why));
    QFile ownIdFile(QStringLiteral("/etc/machine-id"));
    QVERIFY(ownIdFile.open(QIODevice::ReadOnly));
    const QByteArray ownId = ownIdFile.readAll();

    TestHosts hosts;
    QVERIFY2(hosts.create(2), qPrintable(hosts.error()));
    hosts.setMachineId(1, hosts.machineId(0)); // two accounts on one machine
    for (int host = 0; host < 2; ++host)
        QVERIFY2(hosts.start(host, {QStringLiteral("sleep"), QStringLiteral("600")}), qPrintable(hosts.error()));

    for (int host = 0; host < 2; ++host) {
        for (const char *file : {"/var/lib/dbus/machine-id", "/etc/machine-id"}) {
            if (!QFile::exists(QString::fromLatin1(file)))
                continue;
            const TestHosts::Result read = hosts.run(host, {QStringLiteral("cat"), QString::fromLatin1(file)});
            QVERIFY2(read.ok(), read.err.constData());
            QCOMPARE(read.out.trimmed(), hosts.machineId(0));
        }
        const TestHosts::Result addresses =
            hosts.run(host,
                      {QStringLiteral("ip"), QStringLiteral("-4"), QStringLiteral("-o"), QStringLiteral("addr"),
                       QStringLiteral("show"), QStringLiteral("eth0")});
        QVERIFY2(addresses.ok(), addresses.err.constData());
        QVERIFY(addresses.out.contains((hosts.address(host) + QStringLiteral("/24 brd 10.203.0.255")).toUtf8()));

        QFile environ(QStringLiteral("/proc/%1/environ").arg(hosts.pid(host)));
        QVERIFY(environ.open(QIODevice::ReadOnly));
        QVERIFY(environ.readAll().split('\0').contains("HOME=" + hosts.home(host).toUtf8()));
        QSettings settings(hosts.home(host) + QStringLiteral("/.config/Kestrelfen/Kestrelfen.conf"),
                           QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("sharing/root")).toString(), hosts.sharedRoot(host));
        QCOMPARE(settings.value(QStringLiteral("network/transferPort")).toInt(), hosts.transferPort(host));
    }
    QVERIFY(hosts.transferPort(0) != hosts.transferPort(1));

    // The machine's own id is untouched.
    QFile again(QStringLiteral("/etc/machine-id"));
    QVERIFY(again.open(QIODevice::ReadOnly));
    QCOMPARE(again.readAll(), ownId);
}

void TestTestHosts::mountsStayInsideTheirHost()
{
    if (const QString why = TestHosts::unavailableReason(); !why.isEmpty())
        QSKIP(qPrintable(why));
    TestHosts hosts;
    QVERIFY2(hosts.create(1), qPrintable(hosts.error()));
    QVERIFY2(hosts.start(0, {QStringLiteral("sleep"), QStringLiteral("600")}), qPrintable(hosts.error()));
    const QString target = hosts.home(0);
    const TestHosts::Result mounted = hosts.run(
        0, {QStringLiteral("mount"), QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("kf-test"), target});
    QVERIFY2(mounted.ok(), mounted.err.constData());

    const TestHosts::Result inside = hosts.run(0, {QStringLiteral("cat"), QStringLiteral("/proc/mounts")});
    QVERIFY(inside.out.contains(target.toUtf8()));
    QFile outside(QStringLiteral("/proc/self/mounts"));
    QVERIFY(outside.open(QIODevice::ReadOnly));
    QVERIFY(!outside.readAll().contains(target.toUtf8()));
}

void TestTestHosts::commandsEndAtTheirTimeLimit()
{
    if (const QString why = TestHosts::unavailableReason(); !why.isEmpty())
        QSKIP(qPrintable(why));
    TestHosts hosts;
    QVERIFY2(hosts.create(1), qPrintable(hosts.error()));
    QElapsedTimer timer;
    timer.start();
    const TestHosts::Result slow = hosts.run(0, {QStringLiteral("sleep"), QStringLiteral("30")}, 300);
    QVERIFY(slow.timedOut);
    QVERIFY(!slow.ok());
    QVERIFY(timer.elapsed() < 10000);
}

void TestTestHosts::loopbackHostsShareTheTestsNetwork()
{
    if (const QString why = TestHosts::unavailableReason(TestHosts::Network::Loopback); !why.isEmpty())
        QSKIP(qPrintable(why));
    TestHosts hosts;
    QVERIFY2(hosts.create(2, TestHosts::Network::Loopback), qPrintable(hosts.error()));
    QVERIFY(hosts.broadcastAddress().isEmpty());
    for (int host = 0; host < 2; ++host) {
        QCOMPARE(hosts.address(host), QStringLiteral("127.0.0.1"));
        QVERIFY(hosts.transferPort(host) > 0);
        QVERIFY2(hosts.start(host, {QStringLiteral("sleep"), QStringLiteral("600")}), qPrintable(hosts.error()));
        const TestHosts::Result read = hosts.run(host, {QStringLiteral("cat"), QStringLiteral("/etc/machine-id")});
        QCOMPARE(read.out.trimmed(), hosts.machineId(host));
    }
    QVERIFY(hosts.transferPort(0) != hosts.transferPort(1));
    QVERIFY(hosts.machineId(0) != hosts.machineId(1));
}

void TestTestHosts::nothingOutlivesTheHosts()
{
    if (const QString why = TestHosts::unavailableReason(); !why.isEmpty())
        QSKIP(qPrintable(why));
    QList<qint64> pids;
    {
        TestHosts hosts;
        QVERIFY2(hosts.create(2), qPrintable(hosts.error()));
        for (int host = 0; host < 2; ++host) {
            QVERIFY2(hosts.start(host, {QStringLiteral("sleep"), QStringLiteral("600")}), qPrintable(hosts.error()));
            pids << hosts.pid(host);
        }
        QCOMPARE(ourNamespaces().count(QLatin1String("kf-")), 3);
    }
    QCOMPARE(ourNamespaces(), QString());
    for (qint64 pid : pids)
        QVERIFY(!QFile::exists(QStringLiteral("/proc/%1").arg(pid)));
}

QTEST_GUILESS_MAIN(TestTestHosts)
#include "tst_testhosts.moc"
