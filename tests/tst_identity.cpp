/*
 * Checks how a node names itself and others on the network: its machine id, the peer description
 * built from a hello datagram and its sender, the local IPv4 address and the broadcast addresses.
 * The hello tests are tables that feed bytes and a sender address to peerFromHello() and compare
 * the fields of the Connection it returns. The address tests depend on the network they run in, so
 * they call the same functions in the test's own loopback-only network and inside a host made by
 * TestHosts, where "ip" commands first set up the links. Those host tests skip themselves where
 * such hosts cannot be made.
 */
#include "core/node/identity.h"
#include "testhosts.h"
#include "testsupport.h"

#include <QHostAddress>
#include <QSysInfo>
#include <QTest>
#include <QUdpSocket>

// Qt Test runs initTestCase() once before the others, and runs a test that has a "_data" twin once
// for each row the twin adds.
class TestIdentity : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void machineIdIsThePlatformsId();
    void helloDocuments_data();
    void helloDocuments();
    void senderAddresses_data();
    void senderAddresses();
    void mappedSenderFromARealSocket();
    void noAddressOnLoopbackOnly();
    void addressOnALocalNetwork_data();
    void addressOnALocalNetwork();
    void broadcastAddresses();
};

void TestIdentity::initTestCase()
{
    TestSupport::isolateUserFolders();
}

void TestIdentity::machineIdIsThePlatformsId()
{
    // Pins the id to the platform's own value, converted to a string but neither hashed nor
    // reformatted.
    QCOMPARE(machineId(), QString::fromUtf8(QSysInfo::machineUniqueId()));
    QVERIFY(!machineId().isEmpty()); // every machine these tests run on has one
}

// Each row gives a datagram and the fields expected from it. Whatever is missing or unusable reads
// as an empty string, or as 0 for the port; there is no separate error result to check.
void TestIdentity::helloDocuments_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("os");
    QTest::addColumn<qint64>("port");

    QTest::newRow("complete") << QByteArray(R"({"machine":{"id":"abc","name":"Desk","os":"debian","port":5454}})")
                              << "abc"
                              << "Desk"
                              << "debian" << qint64(5454);
    // Absent members leave the others alone: name and os come back empty while id "x" and port
    // 6000 are still read.
    QTest::newRow("members in any order, blanks")
        << QByteArray(R"( { "machine" : { "port" : 6000 , "id" : "x" } } )") << "x"
        << ""
        << "" << qint64(6000);
    QTest::newRow("non-ASCII name") << QByteArray(R"({"machine":{"id":"i","name":"Büro PC ✓"}})") << "i"
                                    << QString::fromUtf8("Büro PC ✓") << "" << qint64(0);
    QTest::newRow("empty datagram") << QByteArray() << ""
                                    << ""
                                    << "" << qint64(0);
    QTest::newRow("not JSON") << QByteArray("hello there") << ""
                              << ""
                              << "" << qint64(0);
    // The length has to be given, because the data starts with a zero byte; taken as a C string it
    // would be an empty datagram and repeat the row above.
    QTest::newRow("binary") << QByteArray("\x00\xff\xfe{", 4) << ""
                            << ""
                            << "" << qint64(0);
    QTest::newRow("empty object") << QByteArray("{}") << ""
                                  << ""
                                  << "" << qint64(0);
    // The root has to be an object; a usable-looking machine inside an array is not searched for.
    QTest::newRow("array") << QByteArray(R"([{"machine":{"id":"a"}}])") << ""
                           << ""
                           << "" << qint64(0);
    QTest::newRow("machine is a string") << QByteArray(R"({"machine":"a"})") << ""
                                         << ""
                                         << "" << qint64(0);
    QTest::newRow("machine is an array") << QByteArray(R"({"machine":["a"]})") << ""
                                         << ""
                                         << "" << qint64(0);
    // The id is already complete where the text breaks off, yet it is not reported: a document
    // that fails to parse yields no fields at all.
    QTest::newRow("document cut short") << QByteArray(R"({"machine":{"id":"abc","port":54)") << ""
                                        << ""
                                        << "" << qint64(0);
    // The same holds for a complete object with extra bytes after it, so "abc" is dropped here
    // too.
    QTest::newRow("trailing garbage") << QByteArray(R"({"machine":{"id":"abc"}}xyz)") << ""
                                      << ""
                                      << "" << qint64(0);
    // Values are not converted between types: the number 7 does not become the id "7", nor the
    // string "5454" the port 5454.
    QTest::newRow("fields of the wrong type")
        << QByteArray(R"({"machine":{"id":7,"name":true,"os":{},"port":"5454"}})") << ""
        << ""
        << "" << qint64(0);
    // A fraction is neither rounded nor cut off, so 5454.5 gives 0 and not 5454. A bad port does
    // not spoil the id.
    QTest::newRow("port with a fraction") << QByteArray(R"({"machine":{"id":"a","port":5454.5}})") << "a"
                                          << ""
                                          << "" << qint64(0);
    // What counts is the value, not how it is written: 5454.0 is whole and so is accepted.
    QTest::newRow("port written as a whole float") << QByteArray(R"({"machine":{"id":"a","port":5454.0}})") << "a"
                                                   << ""
                                                   << "" << qint64(5454);
    // 1e30 lies far above the largest qint64, about 9.2e18, so it has to be caught before it is
    // converted to an integer.
    QTest::newRow("port beyond 64 bits") << QByteArray(R"({"machine":{"id":"a","port":1e30}})") << "a"
                                         << ""
                                         << "" << qint64(0);
    QTest::newRow("port null") << QByteArray(R"({"machine":{"id":"a","port":null}})") << "a"
                               << ""
                               << "" << qint64(0);
    QTest::newRow("id at the top level only") << QByteArray(R"({"id":"a","port":1})") << ""
                                              << ""
                                              << "" << qint64(0);
}

void TestIdentity::helloDocuments()
{
    QFETCH(QByteArray, document);
    // The sender is the same in every row, so differences between rows come from the document
    // alone.
    const Connection conn = peerFromHello(document, QHostAddress(QStringLiteral("10.1.2.3")));
    QTEST(conn.machineId, "id");
    QTEST(conn.name, "name");
    QTEST(conn.os, "os");
    QTEST(conn.port, "port");
    // The address is taken from the sender and not from the document, so it is filled in even for
    // rows whose datagram is unusable.
    QCOMPARE(conn.address, QStringLiteral("10.1.2.3"));
}

void TestIdentity::senderAddresses_data()
{
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("address");

    QTest::newRow("IPv4") << "192.168.1.20"
                          << "192.168.1.20";
    // The mapped form is unwrapped, so one machine has the same address text whichever kind of
    // socket heard it.
    QTest::newRow("IPv4-mapped IPv6") << "::ffff:192.168.1.20"
                                      << "192.168.1.20";
    QTest::newRow("IPv4-mapped loopback") << "::ffff:127.0.0.1"
                                          << "127.0.0.1";
    QTest::newRow("IPv6 loopback") << "::1"
                                   << "::1";
    QTest::newRow("IPv6 link-local") << "fe80::1"
                                     << "fe80::1";
    // Without the ffff group this is not a mapped address and must not be unwrapped. The expected
    // text comes from QHostAddress, so the row does not depend on how Qt spells such an address.
    QTest::newRow("IPv4-compatible stays IPv6")
        << "::192.168.1.20" << QHostAddress(QStringLiteral("::192.168.1.20")).toString();
}

void TestIdentity::senderAddresses()
{
    QFETCH(QString, sender);
    const Connection conn = peerFromHello(R"({"machine":{"id":"a"}})", QHostAddress(sender));
    QTEST(conn.address, "address");
}

void TestIdentity::mappedSenderFromARealSocket()
{
    // A socket bound to both families reports IPv4 senders in their IPv6-mapped form.
    QUdpSocket receiver;
    // Port 0 lets the system pick a free port, which is read back with localPort() for the send
    // below.
    QVERIFY(receiver.bind(QHostAddress::Any, 0));
    QUdpSocket sender;
    const QByteArray hello = R"({"machine":{"id":"peer","port":5454}})";
    QCOMPARE(sender.writeDatagram(hello, QHostAddress::LocalHost, receiver.localPort()), hello.size());
    QTRY_VERIFY(receiver.hasPendingDatagrams());
    // Sized from the waiting datagram, so it is read whole; the read then fills the uninitialized
    // bytes.
    QByteArray data(int(receiver.pendingDatagramSize()), Qt::Uninitialized);
    QHostAddress from;
    receiver.readDatagram(data.data(), data.size(), &from);
    // Makes sure the sender really came in as IPv6. Had it been reported as plain IPv4, the
    // address check below would pass without any unwrapping.
    QCOMPARE(from.protocol(), QAbstractSocket::IPv6Protocol);

    const Connection conn = peerFromHello(data, from);
    QCOMPARE(conn.address, QStringLiteral("127.0.0.1"));
    QCOMPARE(conn.machineId, QStringLiteral("peer"));
}

void TestIdentity::noAddressOnLoopbackOnly()
{
    // The test runs in a network of its own with only loopback, which has no broadcast
    // address and no route outwards.
    QCOMPARE(localIPv4Address(), QString());
}

namespace {

// A second link inside the host: a pair of connected virtual interfaces, d0 and d1.
const QString SecondLink = QStringLiteral("link add d0 type veth peer name d1;link set d0 up;link set d1 up;");

// Runs "ip" commands, ";"-separated, inside the host.
bool configure(const TestHosts &hosts, const QStringList &commands)
{
    // The commands run in order and the first failure stops the rest, since later ones build on
    // earlier ones. An empty list succeeds, which the row without any setup relies on.
    for (const QString &command : commands) {
        const TestHosts::Result done =
            hosts.run(0, QStringList{QStringLiteral("ip")} + command.split(QLatin1Char(' ')));
        if (!done.ok()) {
            qWarning("ip %s: %s", qPrintable(command), done.err.constData());
            return false;
        }
    }
    return true;
}

} // namespace

void TestIdentity::addressOnALocalNetwork_data()
{
    QTest::addColumn<QStringList>("setup");
    QTest::addColumn<QString>("address");

    QTest::newRow("no route out: the first address with a broadcast address") << QStringList() << "10.203.0.1";
    QTest::newRow("the route out picks the interface")
        << (SecondLink + "addr add 10.204.0.1/24 brd + dev d0;route add default via 10.204.0.254").split(';')
        << "10.204.0.1";
    // There is no default route here, so the choice falls to the interfaces: with eth0 down, d0 is
    // the one left.
    QTest::newRow("an interface that is down is passed over")
        << (SecondLink + "addr add 10.204.0.1/24 brd + dev d0;link set eth0 down").split(';') << "10.204.0.1";
    QTest::newRow("loopback alone does not count") << QStringList{QStringLiteral("link set eth0 down")} << "";
}

void TestIdentity::addressOnALocalNetwork()
{
    if (const QString why = TestHosts::unavailableReason(); !why.isEmpty())
        QSKIP(qPrintable(why));
    QFETCH(QStringList, setup);
    TestHosts hosts;
    QVERIFY2(hosts.create(1), qPrintable(hosts.error()));
    QVERIFY(configure(hosts, setup));
    // A marker that no row expects. Starting from an empty string, the loopback row would pass
    // even if the probe had never run.
    QString address = QStringLiteral("(not run)");
    // The probe runs inside the host's network and hands its result out through the captured
    // variable; the comparison is made outside.
    QVERIFY(hosts.inNetwork(0, [&] { address = localIPv4Address(); }));
    QTEST(address, "address");
}

void TestIdentity::broadcastAddresses()
{
    if (const QString why = TestHosts::unavailableReason(); !why.isEmpty())
        QSKIP(qPrintable(why));
    QCOMPARE(ipv4BroadcastAddresses(), QList<QHostAddress>()); // the test's own loopback

    TestHosts hosts;
    QVERIFY2(hosts.create(1), qPrintable(hosts.error()));
    // A link that is down still gets the broadcast; the address's own mask sets it.
    QVERIFY(configure(hosts, (SecondLink + "addr add 10.204.0.1/16 dev d0;link set d0 down").split(';')));
    QList<QHostAddress> addresses;
    QVERIFY(hosts.inNetwork(0, [&] { addresses = ipv4BroadcastAddresses(); }));
    // The order in which interfaces are listed is not part of what is checked, so the result is
    // sorted by numeric value first.
    std::sort(addresses.begin(), addresses.end(),
              [](const QHostAddress &a, const QHostAddress &b) { return a.toIPv4Address() < b.toIPv4Address(); });
    QCOMPARE(addresses,
             (QList<QHostAddress>{QHostAddress(QStringLiteral("10.203.0.255")),
                                  QHostAddress(QStringLiteral("10.204.255.255"))}));
}

QTEST_GUILESS_MAIN(TestIdentity)
#include "tst_identity.moc"
