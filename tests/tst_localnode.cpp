// One node in this process, seen through its signals and log: hello and bye, datagrams,
// connect-by-address, failed mounts with their retry and sweep, and the order of signals
// around a real mount of a peer on this machine.

#include "base/settings.h"
#include "core/node/identity.h"
#include "core/node/localnode.h"
#include "core/node/rememberedpeers.h"
#include "mounttesting.h"
#include "testhosts.h"
#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaMethod>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include <memory>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The node under test is expected on this UDP port, and broadcaster() binds it too, so replies
// come back to the fake peers. datagrams() checks a log line that spells the number out, so the
// two have to change together.
constexpr quint16 DiscoveryPort = 4545; // the default; this test's network is its own

// The node's peer signals in the order they arrived; the traffic signals apart.
class Recorder : public QObject
{
public:
    // Each signal becomes one line of fields joined by '|', which the tests compare as whole
    // strings. With this recorder as context object, the connections end when either side is
    // destroyed, so a test may destroy the node first and still read what it said on the way down.
    explicit Recorder(LocalNode &node)
    {
        connect(&node, &LocalNode::manualConnectFailed, this, [this](const QString &address, const QString &reason) {
            events << QStringLiteral("manualConnectFailed|%1|%2").arg(address, reason);
        });
        connect(&node, &LocalNode::manualConnectKnown, this, [this](const QString &address, const QString &id) {
            events << QStringLiteral("manualConnectKnown|%1|%2").arg(address, id);
        });
        connect(&node, &LocalNode::peerAdded, this, [this](const Connection &c) {
            events
                << QStringLiteral("peerAdded|%1|%2|%3|%4|%5").arg(c.machineId, c.name, c.address).arg(c.port).arg(c.os);
        });
        connect(&node, &LocalNode::peerMounted, this, [this](const QString &id, const QString &mountPoint) {
            events << QStringLiteral("peerMounted|%1|%2").arg(id, mountPoint);
        });
        connect(&node, &LocalNode::peerMountFailed, this, [this](const QString &id, const QString &reason) {
            events << QStringLiteral("peerMountFailed|%1|%2").arg(id, reason);
        });
        connect(&node, &LocalNode::peerRemoved, this,
                [this](const QString &id) { events << QStringLiteral("peerRemoved|%1").arg(id); });
        connect(&node, &LocalNode::peerOffline, this, [this](const Connection &c) {
            events << QStringLiteral("peerOffline|%1|%2|%3").arg(c.machineId, c.address).arg(c.port);
        });
        connect(&node, &LocalNode::peerRemembered, this, [this](const QString &id, bool remembered) {
            events << QStringLiteral("peerRemembered|%1|%2").arg(id, remembered ? "true" : "false");
        });
        // Traffic reports come whenever bytes happen to move, so they would upset the exact event
        // counts in the tests. Just the latest figure is kept, whichever peer it came from.
        connect(&node, &LocalNode::peerUploaded, this, [this](const QString &, u64 n) { uploaded = n; });
        connect(&node, &LocalNode::peerDownloaded, this, [this](const QString &, u64 n) { downloaded = n; });
    }
    // The event names only.
    QStringList names() const
    {
        QStringList out;
        // Cuts each line at its first '|', so "peerMounted|id|/some/path" gives "peerMounted".
        // Used where ids, ports or failure texts do not matter or cannot be known beforehand.
        for (const QString &event : events)
            out << event.section(QLatin1Char('|'), 0, 0);
        return out;
    }

    // Open to the tests, which clear it between phases so that later checks count from nothing.
    QStringList events;
    u64 uploaded = 0;
    u64 downloaded = 0;
};

// A TCP server on loopback that plays the far end of a connect-by-address probe.
class FakePeer : public QObject
{
public:
    // What happens once a request has come in: Silent reads it and leaves the caller waiting,
    // Close hangs up, Answer sends the prepared bytes. In all three cases the connection is
    // accepted and the request counted.
    enum class Behaviour {
        Silent,
        Close,
        Answer
    };

    // Listens on port 0, so the system picks a free port that port() then reports. Tests that need
    // the port inside the answer therefore build the peer first and set the answer field
    // afterwards.
    FakePeer(Behaviour behaviour, const QByteArray &answer = {}, const QHostAddress &address = QHostAddress::LocalHost)
        : behaviour(behaviour)
        , answer(answer)
    {
        m_server.listen(address, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // Takes connections until none is pending. The sockets are children of the server, so
            // they need no owner here and go when the fake peer does.
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
                    received += socket->readAll();
                    // TCP may deliver a request in pieces, so nothing happens until a header and
                    // at least two bytes of payload are in. The buffer is cleared after each
                    // reaction, so a further request on the connection is counted anew.
                    if (received.size() < Protocol::HeaderSize + 2)
                        return;
                    // Counted before the behaviour is looked at, so that a Silent peer too can
                    // prove it was asked something.
                    ++requests;
                    // Inside the lambda the bare name would mean the constructor's parameter,
                    // which is not captured. Going through the object also means the fields are
                    // read when the request arrives, so a test can still change them after
                    // construction.
                    if (this->behaviour == Behaviour::Close)
                        socket->close();
                    else if (this->behaviour == Behaviour::Answer)
                        socket->write(this->answer);
                    received.clear();
                });
            }
        });
    }
    quint16 port() const { return m_server.serverPort(); }

    // These fields may be set at any time before a request arrives, because the handler reads them
    // anew for each one.
    Behaviour behaviour;
    QByteArray answer;
    QByteArray received;
    int requests = 0;

private:
    QTcpServer m_server;
};

QByteArray helloOf(const QString &id, qint64 port, const QString &name = QStringLiteral("fake"))
{
    // Holds no address: the node has to take that from the socket or datagram the hello came by,
    // which is why the fake peers each use a loopback address of their own. The default name
    // "fake" turns up again in the expected log lines and events.
    const QJsonObject machine{{QStringLiteral("id"), id},
                              {QStringLiteral("name"), name},
                              {QStringLiteral("os"), QStringLiteral("test")},
                              {QStringLiteral("port"), port}};
    return QJsonDocument(QJsonObject{{QStringLiteral("machine"), machine}}).toJson(QJsonDocument::Compact);
}

QByteArray helloAnswerOf(const QString &id, qint64 port)
{
    // Carries request id 0 whatever the question's id was. The connect-by-address probe accepts
    // that, as probeOfAKnownPeerSaysItIsKnown() shows.
    return buildFrame(0, MessageType::Response, OpHello, helloOf(id, port));
}

// A UDP socket on a loopback address of its own, on the discovery port, standing for a
// peer that broadcasts.
std::unique_ptr<QUdpSocket> broadcaster(const QString &address)
{
    auto socket = std::make_unique<QUdpSocket>();
    if (!socket->bind(QHostAddress(address), DiscoveryPort, QAbstractSocket::ShareAddress))
        return nullptr;
    return socket;
}

// Reads one whole frame from a connected socket, keeping the event loop (and so the node)
// running meanwhile.
bool readFrame(QTcpSocket &socket, DatagramHeader &header, QByteArray &payload)
{
    QByteArray bytes;
    // Polls while events are processed, up to five seconds. A blocking read would stop the node
    // from answering, since its events are handled in this process too.
    const bool complete = QTest::qWaitFor(
        [&] {
            bytes += socket.readAll();
            if (bytes.size() < Protocol::HeaderSize)
                return false;
            // Decoded anew on each pass once a full header is there. On a time-out the caller's
            // header may therefore already be filled in, while the payload is left as it was.
            header = DatagramHeader::decode(bytes.constData());
            return u64(bytes.size()) >= header.datagramSize;
        },
        5000);
    // The size in the header counts the header itself, so a frame with 5 bytes of payload says
    // HeaderSize + 5, and 5 bytes are cut out here. Bytes that follow the first frame are dropped.
    if (complete)
        payload = bytes.mid(Protocol::HeaderSize, qsizetype(header.datagramSize) - Protocol::HeaderSize);
    return complete;
}

// A connection to the node from a loopback address of the caller's choosing.
std::unique_ptr<QTcpSocket> connectFrom(const QString &from, quint16 port)
{
    auto socket = std::make_unique<QTcpSocket>();
    // Binding before connecting sets the source address the node sees, and with it the peer this
    // connection is counted towards. Port 0 leaves the source port to the system.
    socket->bind(QHostAddress(from), 0);
    socket->connectToHost(QHostAddress::LocalHost, port);
    // This blocks without running the event loop, which is fine here: the kernel completes the
    // handshake for a listening socket before the program accepts it. A connected result thus does
    // not mean the node has noticed yet.
    if (!socket->waitForConnected(5000))
        return nullptr;
    return socket;
}

} // namespace

// Qt Test runs the private slots in the order they are declared, each data row with its own init()
// and cleanup(), and so with its own node. A helper must stay out of the slots section, or it
// would be run as a test.
class TestLocalNode : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void signalsAndSlotsInOrder();

    void helloIsAnsweredWhateverItCarries_data();
    void helloIsAnsweredWhateverItCarries();
    void helloAdmitsTheCaller();
    void byeKeepsThePeer();
    void datagrams_data();
    void datagrams();
    void renamedNodeSaysItsNewName();
    void connectByAddress_data();
    void connectByAddress();
    void probeHasOneOutcome();
    void probeOfAKnownPeerSaysItIsKnown();
    void retryMakesOneAttempt();
    void failedPeersAreDroppedOnlyWhenQuiet();
    void noEndpointOnLoopbackOnly();
    void mountedPeerInOrderAndQuietShutdown();
    void peerThatDiesIsRemoved();
    void hostThatNeverAnswersIsNeverMounted();
    void oldConnectionLeavesANewerVisitMounted();
    void rememberedDeviceIsListedAcrossRestartsAndComesBack();
    void disconnectHoldsAPeerBackUntilReconnect();
    void forgottenDeviceIsNoLongerProbed();
    void rememberedAddressAnsweredByAnotherMachine();
    void probingSlowsDownAndStartsAfresh();

private:
    // A node that remembers devices, as the desktop program's does, in place of this test's.
    void startRememberingNode();

private:
    // The recorder is declared after the node and so is destroyed before it, the same order
    // cleanup() uses. Either may be empty for a while inside a test that replaces or ends the
    // node.
    std::unique_ptr<LocalNode> m_node;
    std::unique_ptr<Recorder> m_recorder;
    QTemporaryDir m_share;
};

// Runs once before all tests. Log capture and the separate user folders have to be in place before
// the first node is built, as a node takes its configuration from the settings and mounts its
// peers under the home folder.
void TestLocalNode::initTestCase()
{
    TestSupport::captureLog();
    TestSupport::isolateUserFolders();
    // Shared apart from the home, where the mounts of peers appear.
    setSharedRoot(m_share.path());
    // A queued signal can only carry a type that the meta-object system knows by name. The node's
    // start-up signals are queued, and some of them carry a Connection.
    qRegisterMetaType<Connection>("Connection");
}

void TestLocalNode::init()
{
    // Many tests expect an exact number of log lines, so what the previous node wrote must be gone
    // before a new one starts.
    TestSupport::clearLog();
    m_node = std::make_unique<LocalNode>(NodeConfig::fromSettings());
    m_recorder = std::make_unique<Recorder>(*m_node);
    // Port 0 would mean that the node is not listening. A failed check in init() makes Qt Test
    // leave out the test itself, instead of letting it run into misleading time-outs.
    QVERIFY(m_node->serverPort() != 0);
}

void TestLocalNode::cleanup()
{
    // The recorder goes first, so nothing the node says while closing is recorded any more. A test
    // that has already destroyed the node is no problem, since resetting an empty pointer does
    // nothing.
    m_recorder.reset();
    m_node.reset();
}

// Pins down the node's whole meta-object interface: kind, signature, parameter names and order.
// Adding, renaming or moving a signal fails here until the list below is changed to match.
void TestLocalNode::signalsAndSlotsInOrder()
{
    // The node's signals are what the user interface connects to.
    const auto methodsOf = [](const QMetaObject &meta) {
        QStringList methods;
        // Starting at methodOffset() leaves out what is inherited from QObject, such as
        // destroyed().
        for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
            const QMetaMethod method = meta.method(i);
            QStringList names;
            for (const QByteArray &name : method.parameterNames())
                names << QString::fromLatin1(name);
            // Anything that is not a signal is labelled a slot, invokable methods included. As the
            // expected list holds signals alone, a new slot or invokable fails the comparison too.
            // Signatures come normalised, so a const QString & parameter appears as plain QString.
            methods << QStringLiteral("%1 %2 %3")
                           .arg(method.methodType() == QMetaMethod::Signal ? QStringLiteral("signal")
                                                                           : QStringLiteral("slot"),
                                QString::fromLatin1(method.methodSignature()), names.join(QLatin1Char(',')));
        }
        return methods;
    };
    QCOMPARE(methodsOf(LocalNode::staticMetaObject),
             (QStringList{
                 QStringLiteral("signal manualConnectFailed(QString,QString) address,reason"),
                 QStringLiteral("signal manualConnectKnown(QString,QString) address,machineId"),
                 QStringLiteral("signal peerUploaded(QString,u64) machineId,uploaded"),
                 QStringLiteral("signal peerDownloaded(QString,u64) machineId,downloaded"),
                 QStringLiteral("signal peerAdded(Connection) conn"),
                 QStringLiteral("signal peerMounted(QString,QString) machineId,mountPoint"),
                 QStringLiteral("signal peerRemoved(QString) machineId"),
                 QStringLiteral("signal peerMountFailed(QString,QString) machineId,reason"),
                 QStringLiteral("signal peerNotResponding(QString) machineId"),
                 QStringLiteral("signal peerResponding(QString) machineId"),
                 QStringLiteral("signal peerOffline(Connection) conn"),
                 QStringLiteral("signal peerRemembered(QString,bool) machineId,remembered"),
                 QStringLiteral("signal peerProtection(QString,VirtDisk::Protection) machineId,protection"),
                 QStringLiteral("signal peerAwaitingConsent(Connection) conn"),
                 QStringLiteral("signal pairingCode(QString,QString,QString) machineId,name,code"),
                 QStringLiteral("signal pairingFinished(QString,bool,QString) machineId,paired,reason"),
             }));
}

void TestLocalNode::helloIsAnsweredWhateverItCarries_data()
{
    // Payloads that must be answered like any other hello, yet must not make a peer: two that are
    // no JSON object at all, one whose id is empty, and one that carries this machine's own id.
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("not JSON") << QByteArray("not json at all");
    QTest::newRow("nothing") << QByteArray();
    QTest::newRow("no machine id") << helloOf(QString(), 5454);
    QTest::newRow("this machine itself") << helloOf(machineId(), 5454);
}

void TestLocalNode::helloIsAnsweredWhateverItCarries()
{
    QFETCH(QByteArray, payload);
    auto socket = connectFrom(QStringLiteral("127.0.0.1"), m_node->serverPort());
    QVERIFY(socket);
    // 77 is an arbitrary request id, chosen so that seeing it again in the answer shows it was
    // copied from the request.
    socket->write(buildFrame(77, MessageType::Request, OpHello, payload));
    DatagramHeader header;
    QByteArray answer;
    QVERIFY(readFrame(*socket, header, answer));
    QCOMPARE(header.requestId, u64(77));
    QCOMPARE(header.messageType, quint32(MessageType::Response));
    QCOMPARE(header.operationType, quint32(OpHello));
    // The size field has to agree with what really arrived, header included.
    QCOMPARE(header.datagramSize, u64(Protocol::HeaderSize + answer.size()));
    const QByteArray names =
        QJsonDocument(CapabilityNames::encode(CapabilityNames::understood())).toJson(QJsonDocument::Compact);
    // The expected answer is put together by hand and compared byte for byte. Qt writes object
    // keys in alphabetical order, hence "capabilities" before "machine", and id, name, os, port
    // within it. Any field added to the hello has to be added here as well.
    const QByteArray expected = "{\"capabilities\":" + names + ",\"machine\":{\"id\":\"" + machineId().toUtf8()
        + "\",\"name\":\"" + machineName().toUtf8() + "\",\"os\":\"" + QSysInfo::productType().toUtf8()
        + "\",\"port\":" + QByteArray::number(m_node->serverPort()) + "}}";
    QCOMPARE(answer, expected);

    QVERIFY(TestSupport::loggedCount(QStringLiteral("[LocalNode::handleHello] machine id: ")) == 1);
    socket->disconnectFromHost();
    // A connection that has carried a hello may close without saying anything about the peer being
    // gone, even when the hello itself was useless.
    QTRY_COMPARE(TestSupport::loggedCount(QStringLiteral("[onSocketDisconnected] socket closed on purpose, peer kept")),
                 1);
    // There is no event to wait for when nothing should happen, so late signals get a short time
    // to show up before the list is checked.
    QTest::qWait(100);
    QCOMPARE(m_recorder->events, QStringList());
}

void TestLocalNode::helloAdmitsTheCaller()
{
    // An address different from the node's own shows that the peer's address comes from the
    // connection, as the hello does not contain one.
    auto socket = connectFrom(QStringLiteral("127.0.0.2"), m_node->serverPort());
    QVERIFY(socket);
    // Port 1 refuses, so the mount that admitting starts fails.
    socket->write(buildFrame(1, MessageType::Request, OpHello,
                             helloOf(QStringLiteral("caller"), 1, QStringLiteral("Caller PC"))));
    DatagramHeader header;
    QByteArray answer;
    QVERIFY(readFrame(*socket, header, answer));
    // Two events are due: the peer is announced first, and only then does its mount fail, so a
    // listener already knows the id when the failure arrives.
    QTRY_COMPARE(m_recorder->events.size(), 2);
    QCOMPARE(m_recorder->events.at(0), QStringLiteral("peerAdded|caller|Caller PC|127.0.0.2|1|test"));
    QCOMPARE(m_recorder->events.at(1),
             QStringLiteral("peerMountFailed|caller|Could not reach 127.0.0.2 on port 1. Connection refused"));
    // Checked before the second hello below is sent, since that one could write the same lines
    // again and change the counts.
    for (const char *line :
         {"[LocalNode::handleHello] machine id:  \"caller\"", "[LocalNode::handleHello] machine name:  \"Caller PC\"",
          "[LocalNode::handleHello] machine port:  1", "[LocalNode::handleHello] address:  \"127.0.0.2\""})
        QCOMPARE(TestSupport::loggedCount(QString::fromLatin1(line)), 1);

    // Said again, on a new connection: known already, nothing new.
    auto again = connectFrom(QStringLiteral("127.0.0.2"), m_node->serverPort());
    QVERIFY(again);
    // Same id, but with port 2 and the name "fake". The peer is recognised by its id, so this
    // leads to no second announcement and no new mount attempt.
    again->write(buildFrame(2, MessageType::Request, OpHello, helloOf(QStringLiteral("caller"), 2)));
    QVERIFY(readFrame(*again, header, answer));
    socket->disconnectFromHost();
    again->disconnectFromHost();
    // Both connections have said hello, so both closings count as intended and the failed peer
    // stays listed.
    QTRY_COMPARE(TestSupport::loggedCount(QStringLiteral("[onSocketDisconnected] socket closed on purpose, peer kept")),
                 2);
    QTest::qWait(100);
    QCOMPARE(m_recorder->events.size(), 2);
}

void TestLocalNode::byeKeepsThePeer()
{
    // A failed peer, and a connection from its address that says bye before it closes.
    auto peer = broadcaster(QStringLiteral("127.0.0.3"));
    QVERIFY(peer);
    // The hello names port 1, where nothing listens, so the mount fails quickly and leaves a
    // failed peer. That is the state in which the closing of a connection decides whether the peer
    // stays.
    peer->writeDatagram(helloOf(QStringLiteral("leaving"), 1), QHostAddress::LocalHost, DiscoveryPort);
    QTRY_COMPARE(m_recorder->names(), (QStringList{QStringLiteral("peerAdded"), QStringLiteral("peerMountFailed")}));

    auto socket = connectFrom(QStringLiteral("127.0.0.3"), m_node->serverPort());
    QVERIFY(socket);
    // This connection has not said hello, so the bye alone must be what makes its closing
    // harmless.
    socket->write(buildFrame(0, MessageType::Request, OpBye, {}));
    QTRY_COMPARE(
        TestSupport::loggedCount(QStringLiteral("[LocalNode::handleBye] peer is closing its socket and staying:")), 1);
    socket->disconnectFromHost();
    QTRY_COMPARE(TestSupport::loggedCount(QStringLiteral("[onSocketDisconnected] socket closed on purpose, peer kept")),
                 1);

    // Without the bye, the same close means the failed peer has gone.
    auto plain = connectFrom(QStringLiteral("127.0.0.3"), m_node->serverPort());
    QVERIFY(plain);
    plain->disconnectFromHost();
    QTRY_COMPARE(TestSupport::loggedCount(QStringLiteral("[onSocketDisconnected] failed peer has gone: \"fake\"")), 1);
    QCOMPARE(m_recorder->events.last(), QStringLiteral("peerRemoved|leaving"));
}

void TestLocalNode::datagrams_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<int>("logLines"); // "[LocalNode::onBroadcasting]" lines
    QTest::addColumn<bool>("admitted");

    // The figure is the number of log lines for one datagram that the node looks into. Useless
    // contents are still logged in full, while the node's own broadcast is passed over without a
    // line.
    QTest::newRow("empty") << QByteArray() << 5 << false;
    QTest::newRow("empty object") << QByteArray("{}") << 5 << false;
    QTest::newRow("not JSON") << QByteArray("\x01\x02garbage") << 5 << false;
    // A placeholder that datagrams() swaps for the real document. The rows are built before init()
    // has created the node, so its hello cannot be had here.
    QTest::newRow("this node's own") << QByteArray("own") << 0 << false;
    QTest::newRow("a new peer") << helloOf(QStringLiteral("newcomer"), 1) << 5 << true;
}

// A new name goes out with the next hello: the one a newcomer is answered with, here.
void TestLocalNode::renamedNodeSaysItsNewName()
{
    // The name is changed on a running node, so the answer checked below must be made from the
    // current name and not from one fixed at the start.
    m_node->setMachineName(QStringLiteral("lab pc"));
    auto peer = broadcaster(QStringLiteral("127.0.0.4"));
    QVERIFY(peer);
    const QByteArray hello = helloOf(QStringLiteral("newcomer"), 1);
    QCOMPARE(peer->writeDatagram(hello, QHostAddress::LocalHost, DiscoveryPort), hello.size());
    QTRY_VERIFY(peer->hasPendingDatagrams());
    QByteArray answer(int(peer->pendingDatagramSize()), Qt::Uninitialized);
    peer->readDatagram(answer.data(), answer.size());
    // Read back with the same function that turns a hello into a peer, so the test does not depend
    // on how the document is laid out.
    const Connection self = peerFromHello(answer, QHostAddress(QHostAddress::LocalHost));
    QCOMPARE(self.machineId, machineId());
    QCOMPARE(self.name, QStringLiteral("lab pc"));
}

void TestLocalNode::datagrams()
{
    QFETCH(QByteArray, datagram);
    QFETCH(int, logLines);
    QFETCH(bool, admitted);
    // The QFETCH variable is a local copy, so replacing it here does not touch the table row.
    if (datagram == "own")
        datagram = m_node->helloDocument();

    auto peer = broadcaster(QStringLiteral("127.0.0.4"));
    QVERIFY(peer);
    QCOMPARE(peer->writeDatagram(datagram, QHostAddress::LocalHost, DiscoveryPort), datagram.size());
    // Whatever comes, a second copy follows; only the first may be answered.
    QCOMPARE(peer->writeDatagram(datagram, QHostAddress::LocalHost, DiscoveryPort), datagram.size());
    // A fixed wait, because in most rows nothing observable would mark the end of the processing.
    QTest::qWait(300);

    // Two copies were sent. A rejected datagram is logged both times, 5 * 2 = 10 lines. An
    // admitted one gives 5 * 1 = 5, because the second copy comes from a peer already known and is
    // passed over silently. The node's own gives 0.
    QCOMPARE(TestSupport::loggedCount(QStringLiteral("[LocalNode::onBroadcasting]")), logLines * (admitted ? 1 : 2));
    if (logLines) {
        QVERIFY(TestSupport::loggedCount(QStringLiteral("[LocalNode::onBroadcasting] sender address:  \"127.0.0.4\""))
                >= 1);
        QVERIFY(TestSupport::loggedCount(QStringLiteral("[LocalNode::onBroadcasting] sender port:  4545")) >= 1);
    }
    int replies = 0;
    // Reads every reply there is, so that a second one would be counted too. Each has to equal the
    // node's hello document exactly.
    while (peer->hasPendingDatagrams()) {
        QByteArray data(int(peer->pendingDatagramSize()), Qt::Uninitialized);
        peer->readDatagram(data.data(), data.size());
        QCOMPARE(data, m_node->helloDocument());
        ++replies;
    }
    QCOMPARE(replies, admitted ? 1 : 0);
    if (admitted) {
        // After peerAdded comes the failed mount, since the hello named port 1. Waiting for both
        // keeps the mount attempt from running on into cleanup().
        QTRY_COMPARE(m_recorder->events.size(), 2);
        QCOMPARE(m_recorder->events.first(), QStringLiteral("peerAdded|newcomer|fake|127.0.0.4|1|test"));
    } else {
        QCOMPARE(m_recorder->events, QStringList());
    }
}

void TestLocalNode::connectByAddress_data()
{
    // The scenario selects the far end that connectByAddress() sets up. With "none" there is no
    // far end, because the address itself must be turned down.
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("address"); // "%port" in the reason stands for the port
    QTest::addColumn<QString>("reason");
    QTest::addColumn<int>("atLeastMs");

    const QString notKestrelfen = QStringLiteral("The machine at 127.0.0.1 is not answering as Kestrelfen.");
    const QString nothing =
        QStringLiteral("Nothing answered. Check the address, and that Kestrelfen is running there.");
    // The address rows demand four decimal parts. Looser parsers in the style of inet_aton would
    // also take this one, reading the last number as the remaining two bytes.
    QTest::newRow("three octets") << "none"
                                  << "192.168.1"
                                  << "192.168.1 is not an address." << 0;
    QTest::newRow("a host name") << "none"
                                 << "localhost"
                                 << "localhost is not an address." << 0;
    QTest::newRow("one number") << "none"
                                << "2130706433"
                                << "2130706433 is not an address." << 0;
    QTest::newRow("hexadecimal part") << "none"
                                      << "0x7f.0.0.1"
                                      << "0x7f.0.0.1 is not an address." << 0;
    QTest::newRow("five parts") << "none"
                                << "1.2.3.4.5"
                                << "1.2.3.4.5 is not an address." << 0;
    QTest::newRow("part above 255") << "none"
                                    << "127.0.0.256"
                                    << "127.0.0.256 is not an address." << 0;
    // The address is not trimmed, and the message repeats it as typed, leading blank included.
    QTest::newRow("blank around") << "none"
                                  << " 127.0.0.1"
                                  << " 127.0.0.1 is not an address." << 0;
    QTest::newRow("empty") << "none"
                           << ""
                           << " is not an address." << 0;
    QTest::newRow("refused") << "refused"
                             << "127.0.0.1"
                             << "Connection refused" << 0;
    // Uses the "refused" set-up merely to get a port number. The expected text relies on the
    // test's network having no route out. On a machine with a default route the result would
    // differ.
    QTest::newRow("no route") << "refused"
                              << "10.9.8.7"
                              << "Network unreachable" << 0;
    QTest::newRow("web server") << "http"
                                << "127.0.0.1" << notKestrelfen << 0;
    // The size in the header is enough to end the probe. It must not wait for the announced bytes,
    // and the limit of 0 ms in this row means that the failure has to come well before the
    // time-out.
    QTest::newRow("size above 4096, rest never sent") << "big"
                                                      << "127.0.0.1" << notKestrelfen << 0;
    QTest::newRow("size below 32") << "small"
                                   << "127.0.0.1" << notKestrelfen << 0;
    // A well-formed answer that names no machine. Without an id there is nothing to list as a
    // peer, so it counts the same as no proper answer.
    QTest::newRow("hello without an id") << "anonymous"
                                         << "127.0.0.1" << notKestrelfen << 0;
    QTest::newRow("closed before answering") << "close"
                                             << "127.0.0.1"
                                             << "The remote host closed the connection" << 0;
    // Here the connection succeeds and the answer is missing, while in the next row the connection
    // itself does not come about. One time limit covers both stages, and both end with the same
    // message.
    QTest::newRow("accepts, never answers") << "silent"
                                            << "127.0.0.1" << nothing << 5000;
    QTest::newRow("never accepts (backlog full)") << "backlog"
                                                  << "127.0.0.1" << nothing << 5000;
    QTest::newRow("this machine by loopback") << "self"
                                              << "127.0.0.1"
                                              << "127.0.0.1 is this PC." << 0;
    // Leading zeros are decimal, as people write them, not octal.
    QTest::newRow("leading zeros") << "self"
                                   << "127.000.000.001"
                                   << "127.000.000.001 is this PC." << 0;
    QTest::newRow("this machine, IPv6 loopback") << "self"
                                                 << "::1"
                                                 << "::1 is this PC." << 0;
}

void TestLocalNode::connectByAddress()
{
    QFETCH(QString, scenario);
    QFETCH(QString, address);
    QFETCH(QString, reason);
    QFETCH(int, atLeastMs);

    std::unique_ptr<FakePeer> fake;
    // A fallback for the "none" rows, which must fail before any port is used.
    int port = 1;
    int backlogFd = -1;
    int fillerFd = -1;
    // The check macros return from the function when they fail, so closing at the end would be
    // skipped. The guard closes both descriptors on every way out, and -1 marks one that was not
    // opened.
    const auto closeFds = qScopeGuard([&] {
        for (int fd : {backlogFd, fillerFd})
            if (fd >= 0)
                ::close(fd);
    });
    if (scenario == QLatin1String("http")) {
        fake = std::make_unique<FakePeer>(FakePeer::Behaviour::Answer,
                                          "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    } else if (scenario == QLatin1String("big")) {
        QByteArray head(Protocol::HeaderSize, '\0');
        // A header without any payload that announces 5000 bytes in all. The probe has to judge it
        // by that number, since nothing more will be sent.
        DatagramHeader{5000, 0, 1, 1, OpHello, 0}.encodeTo(head.data());
        fake = std::make_unique<FakePeer>(FakePeer::Behaviour::Answer, head);
    } else if (scenario == QLatin1String("small")) {
        QByteArray head = helloAnswerOf(QStringLiteral("someone"), 1);
        // Overwrites just the header of an otherwise proper hello answer with a size of 31, so the
        // size is the one thing wrong with the frame.
        DatagramHeader{31, 0, 1, 1, OpHello, 0}.encodeTo(head.data());
        fake = std::make_unique<FakePeer>(FakePeer::Behaviour::Answer, head);
    } else if (scenario == QLatin1String("anonymous")) {
        fake = std::make_unique<FakePeer>(FakePeer::Behaviour::Answer,
                                          buildFrame(0, MessageType::Response, OpHello, "{\"machine\":{}}"));
    } else if (scenario == QLatin1String("close")) {
        fake = std::make_unique<FakePeer>(FakePeer::Behaviour::Close);
    } else if (scenario == QLatin1String("silent")) {
        fake = std::make_unique<FakePeer>(FakePeer::Behaviour::Silent);
    } else if (scenario == QLatin1String("backlog")) {
        // A listener that never accepts, its queue filled by one connection: further
        // connection attempts are dropped unanswered.
        backlogFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in loopback = {};
        loopback.sin_family = AF_INET;
        loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof loopback;
        QCOMPARE(::bind(backlogFd, reinterpret_cast<sockaddr *>(&loopback), length), 0);
        QCOMPARE(::listen(backlogFd, 0), 0);
        // The bind above used port 0, so the port the kernel chose has to be read back before the
        // filler and the node can connect to it.
        QCOMPARE(::getsockname(backlogFd, reinterpret_cast<sockaddr *>(&loopback), &length), 0);
        port = ntohs(loopback.sin_port);
        fillerFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Succeeds without anyone calling accept, as the kernel places it in the queue. It has to
        // stay open while the node tries, or its place in the queue could become free.
        QCOMPARE(::connect(fillerFd, reinterpret_cast<sockaddr *>(&loopback), length), 0);
    } else if (scenario == QLatin1String("self")) {
        port = m_node->serverPort();
    } else if (scenario == QLatin1String("refused")) {
        // The server is closed at the end of this block, so by the time the node connects nobody
        // listens on the port and the kernel refuses.
        QTcpServer probe; // a port that was free a moment ago
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    if (fake)
        port = fake->port();

    QElapsedTimer timer;
    timer.start();
    m_node->connectManually(address, port);
    // An unusable address is reported before connectManually() returns. A caller must therefore
    // have its connections in place before calling, and be ready for the signal during the call.
    if (scenario == QLatin1String("none"))
        QCOMPARE(m_recorder->events.size(), 1); // from inside the call
    // The 8 seconds leave room for the rows that use up the 5-second limit.
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder->events.size(), 1, 8000);
    const qint64 took = timer.elapsed();
    QCOMPARE(m_recorder->events.first(), QStringLiteral("manualConnectFailed|%1|%2").arg(address, reason));
    // The time limit is a coarse timer, which may fire up to 5% early.
    QVERIFY2(took >= atLeastMs * 95 / 100, qPrintable(QString::number(took)));
    if (atLeastMs)
        QVERIFY2(took < atLeastMs + 2000, qPrintable(QString::number(took)));
    else
        QVERIFY2(took < 2000, qPrintable(QString::number(took)));
    // The probe writes no log line of its own on failure.
    QCOMPARE(TestSupport::loggedCount(QStringLiteral("[LocalNode::connectManually]")), 0);
}

void TestLocalNode::probeHasOneOutcome()
{
    // A refusal comes at once; the time limit that was running must not add a second.
    FakePeer web(FakePeer::Behaviour::Answer, "HTTP/1.1 200 OK\r\n\r\n<html></html>");
    m_node->connectManually(QStringLiteral("127.0.0.1"), web.port());
    QTRY_COMPARE(m_recorder->events.size(), 1);
    // Longer than the 5-second limit even if its timer fires 5% late, at 5250 ms. A limit still
    // running after the refusal would show up as a second event.
    QTest::qWait(5500);
    QCOMPARE(m_recorder->events.size(), 1);
}

void TestLocalNode::probeOfAKnownPeerSaysItIsKnown()
{
    // The probe goes to the fake's real port, but the answer names port 1. The peer is listed with
    // port 1, so the address comes from the probe and the port from the answer. The mount attempt
    // then goes to port 1 and does not add to the fake's request count.
    FakePeer other(FakePeer::Behaviour::Answer, helloAnswerOf(QStringLiteral("known-peer"), 1));
    m_node->connectManually(QStringLiteral("127.0.0.1"), other.port());
    QTRY_COMPARE(m_recorder->names(), (QStringList{QStringLiteral("peerAdded"), QStringLiteral("peerMountFailed")}));
    QCOMPARE(m_recorder->events.first(), QStringLiteral("peerAdded|known-peer|fake|127.0.0.1|1|test"));
    for (const char *line :
         {"[LocalNode::connectManually] machine id:  \"known-peer\"",
          "[LocalNode::connectManually] machine name:  \"fake\"", "[LocalNode::connectManually] machine port:  1",
          "[LocalNode::connectManually] address:  \"127.0.0.1\""})
        QCOMPARE(TestSupport::loggedCount(QString::fromLatin1(line)), 1);
    // The probe sent a proper hello request.
    QVERIFY(other.requests >= 1);

    // Probed again: already a peer, which the node says, and nothing more.
    m_node->connectManually(QStringLiteral("127.0.0.1"), other.port());
    // Exactly two requests, one for each probe. Unlike a repeated hello or broadcast, a repeated
    // manual attempt gets a reply, because somebody is waiting for the outcome.
    QTRY_COMPARE(other.requests, 2);
    QTRY_COMPARE(m_recorder->events.size(), 3);
    QCOMPARE(m_recorder->events.last(), QStringLiteral("manualConnectKnown|127.0.0.1|known-peer"));
    QTest::qWait(300);
    QCOMPARE(m_recorder->events.size(), 3);
}

void TestLocalNode::retryMakesOneAttempt()
{
    auto peer = broadcaster(QStringLiteral("127.0.0.5"));
    QVERIFY(peer);
    peer->writeDatagram(helloOf(QStringLiteral("flaky"), 1), QHostAddress::LocalHost, DiscoveryPort);
    QTRY_COMPARE(m_recorder->names(), (QStringList{QStringLiteral("peerAdded"), QStringLiteral("peerMountFailed")}));
    QCOMPARE(TestSupport::loggedCount(QStringLiteral(
                 "[onVirtDiskStopped] virtdisk stopped for machine: \"flaky\" reason: \"Could not reach")),
             1);

    // The first call starts an attempt. The second finds it already under way and does nothing,
    // and the third names a peer that does not exist and is ignored. So one further failure is
    // expected, not two.
    m_node->retryMount(QStringLiteral("flaky"));
    m_node->retryMount(QStringLiteral("flaky"));
    m_node->retryMount(QStringLiteral("nobody"));
    QTRY_COMPARE(m_recorder->names(),
                 (QStringList{QStringLiteral("peerAdded"), QStringLiteral("peerMountFailed"),
                              QStringLiteral("peerMountFailed")}));
    QCOMPARE(TestSupport::loggedCount(QStringLiteral("[LocalNode::retryMount] mounting again: \"fake\"")), 1);
    // Counts over the whole test: one connection attempt from the first mount and one from the
    // retry.
    QCOMPARE(TestSupport::loggedCount(QStringLiteral("[Start] try to connect")), 2);
    QTest::qWait(300);
    QCOMPARE(m_recorder->events.size(), 3);
}

void TestLocalNode::failedPeersAreDroppedOnlyWhenQuiet()
{
    // Three failed peers on three addresses: one goes quiet, one keeps broadcasting, one
    // keeps a connection to this node open.
    const QStringList ids{QStringLiteral("quiet"), QStringLiteral("talking"), QStringLiteral("connected")};
    std::vector<std::unique_ptr<QUdpSocket>> peers;
    for (int i = 0; i < 3; ++i) {
        peers.push_back(broadcaster(QStringLiteral("127.0.0.%1").arg(10 + i)));
        QVERIFY(peers.back());
        peers.back()->writeDatagram(helloOf(ids[i], 1), QHostAddress::LocalHost, DiscoveryPort);
    }
    QTRY_COMPARE(m_recorder->names().count(QStringLiteral("peerMountFailed")), 3);
    QElapsedTimer sinceFailure;
    sinceFailure.start();
    auto held = connectFrom(QStringLiteral("127.0.0.12"), m_node->serverPort());
    QVERIFY(held);
    // A request that is neither hello nor bye, so the later close still counts as unannounced.
    // Waiting for the reply makes sure the node has taken the connection on before the quiet
    // period is measured.
    held->write(buildFrame(1, MessageType::Request, OpStatfs, "/"));
    DatagramHeader header;
    QByteArray payload;
    QVERIFY(readFrame(*held, header, payload));

    QElapsedTimer talking;
    talking.start();
    // Ends when the quiet peer has been dropped, or after 25 seconds so that a failure does not
    // hang. Meanwhile "talking" repeats its hello about every 2 seconds, which has to keep it
    // listed.
    while (!m_recorder->events.contains(QStringLiteral("peerRemoved|quiet")) && sinceFailure.elapsed() < 25000) {
        QTest::qWait(100);
        if (talking.elapsed() >= 2000) {
            peers[1]->writeDatagram(helloOf(ids[1], 1), QHostAddress::LocalHost, DiscoveryPort);
            talking.restart();
        }
    }
    const qint64 quietFor = sinceFailure.elapsed();
    QVERIFY(m_recorder->events.contains(QStringLiteral("peerRemoved|quiet")));
    // The clock starts once the failures have been seen here, slightly after the node had them, so
    // the lower bound allows 100 ms less than 15 seconds. The upper bound leaves time for the
    // node's periodic check to come round.
    QVERIFY2(quietFor >= 14900 && quietFor < 21000, qPrintable(QString::number(quietFor)));
    QCOMPARE(
        TestSupport::loggedCount(QStringLiteral("[sweepFailedPeers] failed peer has gone quiet, dropping: \"quiet\"")),
        1);

    // One more tick: the other two stay.
    for (int i = 0; i < 30; ++i) {
        // 30 turns of 200 ms make 6 seconds, with a hello from "talking" in turns 0, 10 and 20, so
        // again every 2 seconds.
        QTest::qWait(200);
        if (i % 10 == 0)
            peers[1]->writeDatagram(helloOf(ids[1], 1), QHostAddress::LocalHost, DiscoveryPort);
    }
    QCOMPARE(m_recorder->names().count(QStringLiteral("peerRemoved")), 1);

    // The connection closing without hello or bye takes its failed peer with it at once.
    held->disconnectFromHost();
    QTRY_VERIFY(m_recorder->events.contains(QStringLiteral("peerRemoved|connected")));
    // Two removals in all, so "talking" is still listed at the end.
    QCOMPARE(m_recorder->names().count(QStringLiteral("peerRemoved")), 2);
}

void TestLocalNode::noEndpointOnLoopbackOnly()
{
    QCOMPARE(m_node->endpointText(), QString());
}

void TestLocalNode::mountedPeerInOrderAndQuietShutdown()
{
    // Needs a second node that really runs and a real mount. Where the system does not allow that,
    // the test is skipped with the reason given and does not fail.
    if (const QString why = TestHosts::unavailableReason(TestHosts::Network::Loopback); !why.isEmpty())
        QSKIP(qPrintable(why));
    TestHosts hosts;
    QVERIFY2(hosts.create(1, TestHosts::Network::Loopback), qPrintable(hosts.error()));
    QVERIFY2(hosts.start(0), qPrintable(hosts.error()));
    QVERIFY(hosts.waitForLog(0, "[Server] Started on port:", 10000));

    // Loopback is accepted here although connectByAddress() has it refused as "this PC": the other
    // node has its own port and its own machine id.
    m_node->connectManually(QStringLiteral("127.0.0.1"), hosts.transferPort(0));
    const QString id = QString::fromLatin1(hosts.machineId(0));
    // The mount folder is named after the peer's machine name, not after its id or address.
    const QString mountPoint = QDir::homePath() + QStringLiteral("/Kestrelfen/host1");
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder->events.size(), 2, 20000);
    QCOMPARE(m_recorder->events.at(0),
             QStringLiteral("peerAdded|%1|host1|127.0.0.1|%2|%3")
                 .arg(id)
                 .arg(hosts.transferPort(0))
                 .arg(QSysInfo::productType()));
    QCOMPARE(m_recorder->events.at(1), QStringLiteral("peerMounted|%1|%2").arg(id, mountPoint));

    // Files move through the mount, and the totals follow.
    QFile(hosts.sharedRoot(0) + QStringLiteral("/seen.txt")).open(QIODevice::WriteOnly);
    const TestHosts::Result listed = TestHosts::runHere({QStringLiteral("ls"), mountPoint});
    QVERIFY2(listed.ok(), listed.err.constData());
    QCOMPARE(listed.out, QByteArray("seen.txt\n"));
    QTRY_VERIFY(m_recorder->downloaded > 0);
    // Nothing after the first two events: moving data must not cause any further peer signal.
    QCOMPARE(m_recorder->names().mid(2), QStringList());

    // The peer mounted this node in turn.
    QTRY_VERIFY_WITH_TIMEOUT(
        hosts.log(0).contains("[LocalNode::handleHello] machine id:  \"" + machineId().toUtf8() + '"'), 10000);

    // Closing: every mount is gone when the node is, and nothing is reported on the way.
    m_node.reset();
    QFile mounts(QStringLiteral("/proc/self/mounts"));
    QVERIFY(mounts.open(QIODevice::ReadOnly));
    QVERIFY(!mounts.readAll().contains(mountPoint.toUtf8()));
    // Delivers signals that were queued during the shutdown. Without this they would stay
    // undelivered and the check below would pass for the wrong reason.
    QCoreApplication::processEvents();
    QCOMPARE(m_recorder->names().mid(2), QStringList());
    // Looks at the other side: the peer had mounted this node too, and it must end that mount as a
    // "teardown" when this node goes away.
    QVERIFY2(hosts.waitForLog(0,
                              "[onVirtDiskStopped] virtdisk stopped for machine: \"" + machineId().toUtf8()
                                  + "\" reason: \"teardown\"",
                              10000),
             hosts.log(0).right(3000).constData());
}

void TestLocalNode::peerThatDiesIsRemoved()
{
    if (const QString why = TestHosts::unavailableReason(TestHosts::Network::Loopback); !why.isEmpty())
        QSKIP(qPrintable(why));
    TestHosts hosts;
    QVERIFY2(hosts.create(1, TestHosts::Network::Loopback), qPrintable(hosts.error()));
    QVERIFY2(hosts.start(0), qPrintable(hosts.error()));
    QVERIFY(hosts.waitForLog(0, "[Server] Started on port:", 10000));
    m_node->connectManually(QStringLiteral("127.0.0.1"), hosts.transferPort(0));
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder->names(),
                              (QStringList{QStringLiteral("peerAdded"), QStringLiteral("peerMounted")}), 20000);
    // Wait until the peer's own mount of this node stands, so both ways are up.
    QTRY_VERIFY_WITH_TIMEOUT(TestSupport::loggedCount(QStringLiteral("[LocalNode::onConnection] Connected")) >= 1,
                             10000);

    // The peer ends without a chance to say bye. That must lead to exactly one more event, a
    // removal and not a mount failure.
    hosts.kill(0);
    const QString id = QString::fromLatin1(hosts.machineId(0));
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder->events.size(), 3, 15000);
    QCOMPARE(m_recorder->events.at(2), QStringLiteral("peerRemoved|%1").arg(id));
    QCOMPARE(
        TestSupport::loggedCount(
            QStringLiteral("[onVirtDiskStopped] virtdisk stopped for machine: \"%1\" reason: \"teardown\"").arg(id)),
        1);
    // The folder for the mount has to go as well, or an empty directory would be left in the home
    // folder.
    QTRY_VERIFY(!QFileInfo::exists(QDir::homePath() + QStringLiteral("/Kestrelfen/host1")));
}

void TestLocalNode::hostThatNeverAnswersIsNeverMounted()
{
    // It takes connections and never answers a request.
    FakePeer mute(FakePeer::Behaviour::Silent, {}, QHostAddress(QStringLiteral("127.0.0.6")));
    auto peer = broadcaster(QStringLiteral("127.0.0.6"));
    QVERIFY(peer);
    peer->writeDatagram(helloOf(QStringLiteral("mute"), mute.port()), QHostAddress::LocalHost, DiscoveryPort);
    QElapsedTimer timer;
    timer.start();
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder->events.size(), 2, 20000);
    QCOMPARE(m_recorder->events.at(0), QStringLiteral("peerAdded|mute|fake|127.0.0.6|%1|test").arg(mute.port()));
    QCOMPARE(m_recorder->events.at(1),
             QStringLiteral("peerMountFailed|mute|127.0.0.6 took the connection on port %1 "
                            "but did not answer.")
                 .arg(mute.port()));
    // Within the reply time-out of its first request, and only then.
    QVERIFY2(timer.elapsed() >= 4500 && timer.elapsed() < 15000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(mute.requests >= 1);
    // The peer's name is "fake", so this is where its folder would be. It must not appear before
    // the peer has answered something.
    QVERIFY(!QFileInfo::exists(QDir::homePath() + QStringLiteral("/Kestrelfen/fake")));
}

void TestLocalNode::oldConnectionLeavesANewerVisitMounted()
{
    if (const QString why = TestHosts::unavailableReason(TestHosts::Network::Loopback); !why.isEmpty())
        QSKIP(qPrintable(why));
    TestHosts hosts;
    QVERIFY2(hosts.create(1, TestHosts::Network::Loopback), qPrintable(hosts.error()));
    QVERIFY2(hosts.start(0), qPrintable(hosts.error()));
    QVERIFY(hosts.waitForLog(0, "[Server] Started on port:", 10000));
    const QString id = QString::fromLatin1(hosts.machineId(0));
    const QString folder = QDir::homePath() + QStringLiteral("/Kestrelfen/host1");
    const auto mountedNames = QStringList{QStringLiteral("peerAdded"), QStringLiteral("peerMounted")};

    // The peer's first visit, with a connection of its own to this node, as after a link
    // outage: the peer has long gone from here while that connection is still open.
    m_node->connectManually(QStringLiteral("127.0.0.1"), hosts.transferPort(0));
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder->names(), mountedNames, 20000);
    auto earlier = connectFrom(QStringLiteral("127.0.0.1"), m_node->serverPort());
    QVERIFY(earlier);
    // The round trip makes sure the node has registered this connection while the first visit
    // lasts. Otherwise it could be counted towards the second visit, and its closing would remove
    // the peer.
    earlier->write(buildFrame(1, MessageType::Request, OpStatfs, "/"));
    DatagramHeader header;
    QByteArray payload;
    QVERIFY(readFrame(*earlier, header, payload));
    hosts.kill(0);
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder->names().count(QStringLiteral("peerRemoved")), 1, 15000);

    // Found and mounted again; then the earlier connection closes at last.
    QVERIFY2(hosts.start(0), qPrintable(hosts.error()));
    // The host's log still holds the line from its first start, so the second occurrence has to be
    // awaited.
    QVERIFY(hosts.waitForLog(0, "[Server] Started on port:", 10000, 2));
    m_recorder->events.clear();
    m_node->connectManually(QStringLiteral("127.0.0.1"), hosts.transferPort(0));
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder->names(), mountedNames, 20000);
    const QString kept = QStringLiteral("[onSocketDisconnected] a connection from before \"host1\" "
                                        "was last found has closed, the peer is kept");
    // Other connections from the first visit may have written the same line already, so the check
    // below looks for an increase of one and not for a total.
    const int keptBefore = TestSupport::loggedCount(kept);
    earlier->disconnectFromHost();
    QTest::qWait(1500); // a close on loopback reaches the node at once
    QCOMPARE(m_recorder->names(), mountedNames);
    QCOMPARE(TestSupport::loggedCount(kept), keptBefore + 1);
    QVERIFY(MountTesting::isMounted(folder));
    // A listing shows that the mount still works, which its presence in the mount table alone
    // would not.
    const TestHosts::Result listed = TestHosts::runHere({QStringLiteral("ls"), folder});
    QVERIFY2(listed.ok(), listed.err.constData());

    // A connection of this visit that closes unannounced still means the peer has gone.
    auto current = connectFrom(QStringLiteral("127.0.0.1"), m_node->serverPort());
    QVERIFY(current);
    current->disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder->names().count(QStringLiteral("peerRemoved")), 1, 15000);
    QCOMPARE(m_recorder->events.last(), QStringLiteral("peerRemoved|%1").arg(id));
    QTRY_VERIFY(!QFileInfo::exists(folder));
}

void TestLocalNode::startRememberingNode()
{
    // The old node is destroyed before the new one is built. Assigning the new one directly would
    // have both alive for a moment, competing for the discovery port and the mount folders.
    m_recorder.reset();
    m_node.reset();
    NodeConfig config = NodeConfig::fromSettings();
    config.remembersDevices = true;
    m_node = std::make_unique<LocalNode>(config);
    // Before the event loop turns: what the node says at its start is queued for this.
    m_recorder = std::make_unique<Recorder>(*m_node);
}

void TestLocalNode::rememberedDeviceIsListedAcrossRestartsAndComesBack()
{
    if (const QString why = TestHosts::unavailableReason(TestHosts::Network::Loopback); !why.isEmpty())
        QSKIP(qPrintable(why));
    TestHosts hosts;
    QVERIFY2(hosts.create(1, TestHosts::Network::Loopback), qPrintable(hosts.error()));
    QVERIFY2(hosts.start(0), qPrintable(hosts.error()));
    QVERIFY(hosts.waitForLog(0, "[Server] Started on port:", 10000));
    const QString id = QString::fromLatin1(hosts.machineId(0));
    const int port = hosts.transferPort(0);
    // Removes the device from the settings even when a check fails half-way, as a later test would
    // otherwise start with it in its list.
    const auto forget = qScopeGuard([id] { forgetDevice(id); });
    startRememberingNode();

    m_node->connectManually(QStringLiteral("127.0.0.1"), port);
    // The device is remembered as soon as it has been added, before the mount succeeds, so one
    // whose mount fails is kept as well.
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder->names(), (QStringList{"peerAdded", "peerRemembered", "peerMounted"}), 20000);
    QCOMPARE(m_recorder->events.at(1), QStringLiteral("peerRemembered|%1|true").arg(id));
    QCOMPARE(rememberedDevices().size(), 1);
    const RememberedDevice stored = rememberedDevices().first();
    QCOMPARE(stored.machineId, id);
    QCOMPARE(stored.name, QStringLiteral("host1"));
    QCOMPARE(stored.address, QStringLiteral("127.0.0.1"));
    QCOMPARE(stored.port, port);
    QCOMPARE(stored.os, QSysInfo::productType());
    QTRY_VERIFY_WITH_TIMEOUT(TestSupport::loggedCount(QStringLiteral("[LocalNode::onConnection] Connected")) >= 1,
                             10000);

    // It goes: listed as offline, never removed.
    const QString offline = QStringLiteral("peerOffline|%1|127.0.0.1|%2").arg(id).arg(port);
    hosts.kill(0);
    // value(3) gives an empty string while there is no fourth event. at(3) would be out of range
    // during the polling.
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder->events.value(3), offline, 15000);
    QVERIFY(!m_recorder->names().contains("peerRemoved"));

    // This program restarts: the device is listed at once, offline, and remembered.
    startRememberingNode();
    // Just the first two events are compared: probing begins straight away, and each probe that
    // finds nobody adds another peerOffline behind them.
    QTRY_COMPARE(m_recorder->events.mid(0, 2),
                 (QStringList{offline, QStringLiteral("peerRemembered|%1|true").arg(id)}));

    // The other machine starts again and is found by its address alone.
    QVERIFY2(hosts.start(0), qPrintable(hosts.error()));
    // The wait between probes grows while the host is down, so it can take a while after the start
    // until the next one. Hence the 30 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(m_recorder->names().contains("peerMounted"), 30000);
    QStringList names = m_recorder->names();
    names.removeAll("peerOffline"); // each probe that found nobody yet says so again
    QCOMPARE(names, (QStringList{"peerRemembered", "peerAdded", "peerMounted"}));
    QVERIFY(TestSupport::loggedCount(QStringLiteral("[LocalNode::reconnect] machine id:  \"%1\"").arg(id)) == 1);
    QVERIFY(MountTesting::isMounted(QDir::homePath() + QStringLiteral("/Kestrelfen/host1")));
}

void TestLocalNode::disconnectHoldsAPeerBackUntilReconnect()
{
    const auto clean = qScopeGuard([] { QSettings().remove(QStringLiteral("devices")); });
    startRememberingNode();
    auto other = std::make_unique<FakePeer>(FakePeer::Behaviour::Answer, QByteArray(),
                                            QHostAddress(QStringLiteral("127.0.0.7")));
    // Set after construction because the answer has to name the port the fake was given.
    other->answer = helloAnswerOf(QStringLiteral("held"), other->port());
    m_node->connectManually(QStringLiteral("127.0.0.7"), other->port());
    QTRY_COMPARE(m_recorder->names().mid(0, 2), (QStringList{"peerAdded", "peerRemembered"}));
    // Whatever the mount of a peer that answers every request with a hello makes of it.
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder->events.size(), 3, 20000);

    const QString offline = QStringLiteral("peerOffline|held|127.0.0.7|%1").arg(other->port());
    m_recorder->events.clear();
    m_node->disconnectPeer(QStringLiteral("held"));
    // A remembered peer that is disconnected on request is reported offline and nothing else,
    // neither as removed nor as a failed mount.
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder->events, QStringList{offline}, 10000);

    // Neither its hello nor its broadcasts bring it back, nor is it probed.
    const int probes = other->requests;
    auto caller = connectFrom(QStringLiteral("127.0.0.7"), m_node->serverPort());
    QVERIFY(caller);
    caller->write(buildFrame(1, MessageType::Request, OpHello, helloOf(QStringLiteral("held"), other->port())));
    DatagramHeader header;
    QByteArray answer;
    // The hello is still answered, though the peer is held back. Just its admission is refused.
    QVERIFY(readFrame(*caller, header, answer));
    auto peer = broadcaster(QStringLiteral("127.0.0.7"));
    QVERIFY(peer);
    peer->writeDatagram(helloOf(QStringLiteral("held"), other->port()), QHostAddress::LocalHost, DiscoveryPort);
    // Longer than the first probe wait of 2000 ms that probingSlowsDownAndStartsAfresh() checks,
    // so a probe planned by mistake would be counted below.
    QTest::qWait(2500);
    QCOMPARE(m_recorder->events, QStringList{offline});
    QCOMPARE(other->requests, probes);

    m_node->reconnectPeer(QStringLiteral("held"));
    QTRY_COMPARE(m_recorder->names().mid(0, 2), (QStringList{"peerOffline", "peerAdded"}));

    // Forgotten while here: it stays, as a device like any other.
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder->events.size(), 3, 20000);
    m_node->forgetPeer(QStringLiteral("held"));
    // Checked without waiting, so the signal has to be sent from inside forgetPeer(). No
    // peerRemoved may follow, because the peer is still present.
    QCOMPARE(m_recorder->events.last(), QStringLiteral("peerRemembered|held|false"));
    QVERIFY(rememberedDevices().isEmpty());

    // Disconnected again, and gone when asked back: its row goes, as it is not remembered.
    m_recorder->events.clear();
    m_node->disconnectPeer(QStringLiteral("held"));
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder->events, QStringList{offline}, 10000);
    // With the fake gone its port refuses, so the reconnect finds nobody. Since the device was
    // forgotten above, there is no reason left to list it, and it is removed and not shown as
    // offline.
    other.reset();
    m_node->reconnectPeer(QStringLiteral("held"));
    QTRY_COMPARE(m_recorder->events, (QStringList{offline, QStringLiteral("peerRemoved|held")}));
}

void TestLocalNode::forgottenDeviceIsNoLongerProbed()
{
    const auto clean = qScopeGuard([] { QSettings().remove(QStringLiteral("devices")); });
    FakePeer gone(FakePeer::Behaviour::Close);
    // Written to the settings before the node starts, as if an earlier run had remembered it.
    rememberDevice(RememberedDevice{"gone", "Gone PC", "windows", "127.0.0.1", gone.port()});
    // A damaged entry beside it is not announced, nor probed.
    QSettings().setValue(QStringLiteral("devices/remembered/2/id"), QStringLiteral("damaged"));
    // QSettings numbers array entries from 1 and keeps their count under "size". Entry 2 has an id
    // but no address or port, and it counts as present only because the size is raised to 2.
    QSettings().setValue(QStringLiteral("devices/remembered/size"), 2);

    startRememberingNode();
    const QString offline = QStringLiteral("peerOffline|gone|127.0.0.1|%1").arg(gone.port());
    QTRY_COMPARE(m_recorder->events.mid(0, 2), (QStringList{offline, QStringLiteral("peerRemembered|gone|true")}));
    // Probed at once, then again soon after.
    QTRY_COMPARE_WITH_TIMEOUT(gone.requests, 2, 5000);
    // One report from the start, when the list is read, and one for each of the two probes that
    // failed: 1 + 2 = 3.
    QCOMPARE(m_recorder->events.count(offline), 3);

    m_node->forgetPeer(QStringLiteral("gone"));
    // Forgetting an absent device sends two signals, the loss of its mark first and then the
    // removal of its row, both before the call returns.
    QCOMPARE(m_recorder->events.mid(m_recorder->events.size() - 2),
             (QStringList{QStringLiteral("peerRemembered|gone|false"), QStringLiteral("peerRemoved|gone")}));
    QVERIFY(rememberedDevices().isEmpty());
    const int events = m_recorder->events.size();
    // After the second probe the next wait would be 4 seconds, so 5 seconds would show a probe
    // that was not cancelled.
    QTest::qWait(5000); // longer than the next probe would have been
    QCOMPARE(gone.requests, 2);
    QCOMPARE(m_recorder->events.size(), events);
    QVERIFY(!m_recorder->events.join(u' ').contains("damaged"));
}

void TestLocalNode::rememberedAddressAnsweredByAnotherMachine()
{
    const auto clean = qScopeGuard([] { QSettings().remove(QStringLiteral("devices")); });
    FakePeer other(FakePeer::Behaviour::Answer);
    other.answer = helloAnswerOf(QStringLiteral("someone-else"), other.port());
    rememberDevice(RememberedDevice{"wanted", "Wanted", "linux", "127.0.0.1", other.port()});

    startRememberingNode();
    // A second request shows that probing goes on after the wrong machine has answered. It must
    // not be taken as the device having been found.
    QTRY_COMPARE_WITH_TIMEOUT(other.requests, 2, 5000);
    QTest::qWait(200);
    // The machine found there is not taken in the wanted one's place, nor besides it.
    QVERIFY(!m_recorder->names().contains("peerAdded"));
    QVERIFY(TestSupport::loggedCount(QStringLiteral("answers as \"someone-else\" instead of \"wanted\"")) >= 2);
    // The stored entry keeps its own id, so the device can still be found once it is back at that
    // address.
    QCOMPARE(rememberedDevices().size(), 1);
    QCOMPARE(rememberedDevices().first().machineId, QStringLiteral("wanted"));
}

void TestLocalNode::probingSlowsDownAndStartsAfresh()
{
    const auto clean = qScopeGuard([] { QSettings().remove(QStringLiteral("devices")); });
    rememberDevice(RememberedDevice{"d", "D", "linux", "127.0.0.1", 1});
    // Tested by itself: it plans the probes and announces each with probeDue, while carrying them
    // out is left to its user. That way no connection is made and the waits can be read off
    // directly.
    RememberedPeers peers(true);
    QCOMPARE(peers.devices().size(), 1);
    QSignalSpy due(&peers, &RememberedPeers::probeDue);
    // The wait before the next probe, as each probe that asked for one ends.
    const auto waits = [&peers](int probes) {
        QList<int> out;
        for (int i = 0; i < probes; ++i) {
            // With a single device there is a single timer among the children, so the first one
            // found is the right one. It is looked up in every turn and not kept, so the test does
            // not depend on its being reused.
            auto *timer = peers.findChild<QTimer *>();
            timer->stop(); // as if it had fired and its probe had run
            peers.probeEnded(QStringLiteral("d"));
            out << timer->interval();
        }
        return out;
    };

    peers.probeNow(QStringLiteral("d"));
    QVERIFY(due.wait(1000));
    QCOMPARE(due.first().first().value<Connection>().address, QStringLiteral("127.0.0.1"));
    // The wait starts at 2 seconds and doubles each time. After 32000 it would be 64000, but it is
    // held at 60000, so a device that stays away is still asked about once a minute.
    QCOMPARE(waits(7), (QList<int>{2000, 4000, 8000, 16000, 32000, 60000, 60000}));

    // Mounted, then gone again: often at first once more.
    peers.stopProbing(QStringLiteral("d"));
    QVERIFY(!peers.isProbing(QStringLiteral("d")));
    // A successful mount resets the pace, so the next wait is 2000 again and not the 60000 reached
    // above.
    peers.mounted(QStringLiteral("d"));
    peers.probeSoon(QStringLiteral("d"));
    QCOMPARE(peers.findChild<QTimer *>()->interval(), 2000);
    // Found twice but not mounted: it has to wait longer to be found a third time.
    peers.stopProbing(QStringLiteral("d"));
    // Each failed mount doubles the wait that follows: 2000, then 4000, then 8000. This keeps a
    // device that answers but cannot be mounted from being tried over and over in quick
    // succession.
    peers.mountFailed(QStringLiteral("d"));
    peers.mountFailed(QStringLiteral("d"));
    peers.probeSoon(QStringLiteral("d"));
    QCOMPARE(peers.findChild<QTimer *>()->interval(), 8000);
    // Reconnect asks at once, and the pace starts afresh.
    peers.probeNow(QStringLiteral("d"));
    QCOMPARE(waits(1), QList<int>{2000});

    // Forgetting has to clear three things together: the planned probe, the entry in the list and
    // the one in the settings. A probe left behind would ask for a device that no longer exists.
    peers.forget(QStringLiteral("d"));
    QVERIFY(!peers.isProbing(QStringLiteral("d")));
    QVERIFY(peers.devices().isEmpty());
    QVERIFY(rememberedDevices().isEmpty());

    // A node that does not remember leaves the settings alone.
    RememberedPeers forgetful(false);
    // The call is allowed on an object that does not remember, and simply has no effect on its
    // list or the settings.
    forgetful.remember(Connection{"e", "E", "127.0.0.1", 5454, "linux"});
    QVERIFY(!forgetful.contains(QStringLiteral("e")));
    QVERIFY(rememberedDevices().isEmpty());
}

int main(int argc, char *argv[])
{
    // Comes before anything else because a mount namespace applies to the thread that enters it
    // and is inherited by threads and processes started later. Entered later, threads already
    // running would keep the system's mounts. It is also why this main() is written out and not
    // generated by a QTEST macro.
    MountTesting::enterPrivateMountNamespace();
    QCoreApplication app(argc, argv);
    // Both names decide where a default QSettings object stores its data, so they have to be set
    // before the first test reads or writes settings.
    QCoreApplication::setOrganizationName(QStringLiteral("Kestrelfen"));
    QCoreApplication::setApplicationName(QStringLiteral("Kestrelfen"));
    TestLocalNode test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_localnode.moc"
