// The request server over real TCP connections, serving a real temporary shared root.

#include "core/node/identity.h"
#include "core/node/localnode.h"
#include "core/node/requestserver.h"
#include "core/share/posixfs_posix.h"
#include "core/wire/hellodocument.h"
#include "core/trust/fingerprints.h"
#include "core/trust/pairingcode.h"
#include "core/wire/pairdocument.h"
#include "core/wire/protocol.h"
#include "frames.h"
#include "localnodeprobe.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QSysInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSet>
#include <QTest>

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <csignal>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Milliseconds, the default limit of waitFor() and nextFrame(). A wait ends as soon as its
// condition holds, so this generous value costs time only in a test that is about to fail.
constexpr int Timeout = 10000;
// The default id of single requests. operations() compares it with the id in the response, so a
// server that kept only the low 32 bits of an id would be noticed. Tests with several requests
// under way pass ids of their own.
constexpr u64 Id = 0x1122334455667788ull; // a request id that uses all eight bytes

// Runs the event loop, which the node shares with the test, until `predicate` holds.
// Unlike QTest::qWaitFor it sleeps only while no event is due, so bulk transfers run at
// the speed of the loop rather than of a fixed polling interval.
template<typename Predicate>
bool waitFor(Predicate predicate, int timeout = Timeout)
{
    // The predicate is evaluated before the deadline is looked at, so a condition that already
    // holds succeeds even with a timeout of 0, and each round of events is followed by one more
    // look before giving up.
    const QDeadlineTimer deadline(timeout);
    // WaitForMoreEvents blocks until some event arrives. The repeating 10 ms timer supplies one,
    // so the predicate and the deadline are looked at again even on an idle loop; without it a
    // wait for something that never happens could sleep past its deadline.
    QTimer wake; // for conditions that other threads change without an event
    wake.start(10);
    while (!predicate()) {
        if (deadline.hasExpired())
            return false;
        // The node's own slots run inside this call, because node and test share the thread.
        // Whatever a predicate looks at may therefore have changed between two rounds, and a test
        // that does not come back here holds the node up as well.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Every message of the process, so that tests can hold the server to its exact lines and
// cleanup() can fail a test that logged a warning it did not expect.
class MessageLog
{
public:
    // The pointer is set before the handler is installed, since record() dereferences it without a
    // check and may be called from the moment of installation.
    MessageLog()
    {
        instance = this;
        qInstallMessageHandler(&MessageLog::record);
    }
    // The reverse order of the constructor: the handler goes first, so that no later message looks
    // for a log that has gone. Installing a null handler brings back Qt's default one.
    ~MessageLog()
    {
        qInstallMessageHandler(nullptr);
        instance = nullptr;
    }

    // Returns the messages of one type and removes them, leaving the others in order. From info A,
    // warning B, info C, taking QtInfoMsg returns A and C and leaves B. A test that expects a
    // warning takes it here, and cleanup() then no longer finds it.
    QStringList take(QtMsgType type)
    {
        QMutexLocker lock(&m_mutex);
        QStringList taken;
        // Compacts the list in place. `kept` is where the next surviving entry goes; it advances
        // only for survivors and so never overtakes the entry being read.
        auto kept = m_entries.begin();
        for (auto &entry : m_entries) {
            if (entry.first == type)
                taken.append(entry.second);
            else
                *kept++ = entry;
        }
        // Behind `kept` lie only leftovers of entries that were taken or moved forward, so the
        // tail is cut off in one step.
        m_entries.erase(kept, m_entries.end());
        return taken;
    }

    // Every message, in the order logged.
    QStringList takeAll()
    {
        // Unlike take(), this keeps the types interleaved as they were logged, which is what a
        // test needs that checks the order of an info line and a warning.
        QMutexLocker lock(&m_mutex);
        QStringList taken;
        for (const auto &entry : std::as_const(m_entries))
            taken.append(entry.second);
        m_entries.clear();
        return taken;
    }

    // init() calls this after rebuilding the folders, and startSecureServer() after starting its
    // server, so that a test sees only the lines it caused itself.
    void clear()
    {
        QMutexLocker lock(&m_mutex);
        m_entries.clear();
    }

private:
    // Static, because qInstallMessageHandler takes a plain function; the log is reached through
    // `instance`. Nothing is passed on to another handler, so a message shows up in the test
    // output only where a test puts it into its failure text.
    static void record(QtMsgType type, const QMessageLogContext &, const QString &message)
    {
        QMutexLocker lock(&instance->m_mutex);
        instance->m_entries.append({type, message});
    }

    // The one log in use. A second MessageLog alive at the same time would take the messages over,
    // and its destructor would leave the first one without any.
    static inline MessageLog *instance = nullptr;
    // Qt calls the handler on the thread that logs, which may be another than the one reading the
    // log, so each access to the entries takes this lock.
    QMutex m_mutex;
    QList<std::pair<QtMsgType, QString>> m_entries;
};

// Asks the kernel for an unused port by binding port 0, then gives it back when the probe goes out
// of scope. The number is only known to be free at that moment, so callers bind it soon
// afterwards.
quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::Any, 0);
    return probe.serverPort();
}

// The node of a test, serving `root` on a port of its own.
std::unique_ptr<LocalNode> startNode(const QString &root, quint16 port = freePort())
{
    // The default argument is evaluated at each call, so a port is looked up anew for every node
    // started without one. A port passed in explicitly may be in use, which is how a test obtains
    // a node without a server.
    return std::make_unique<LocalNode>(TestSupport::nodeConfig(root, port));
}

// Puts the id last so that it can be left out; the tests that send one request at a time then all
// use `Id`.
QByteArray request(quint32 op, const QByteArray &payload, u64 requestId = Id)
{
    return Frames::request(op, payload, requestId);
}

// Takes size, type, version and operation as raw numbers, unchecked, so that tests can build
// headers no correct peer would send. The size is merely claimed: header(67108865, ...) is still a
// header alone. The id is always `Id`.
QByteArray header(u64 size, quint32 type, quint32 version, quint32 op)
{
    return Frames::header(size, Id, type, version, op);
}

// The payload is the path alone, with no terminator, so a getattr of "/a.txt" is 32 + 6 = 38 bytes
// long. Several expected byte counts rest on this.
QByteArray getattrRequest(const QByteArray &path, u64 requestId = Id)
{
    return request(OpGetattr, path, requestId);
}

using Frames::statusOf;

// Whether the spy's latest signal carried these arguments.
bool lastIs(const QSignalSpy &spy, const QVariantList &arguments)
{
    // Announcements carry running totals, so only the latest one counts; an earlier one may
    // rightly hold less. The emptiness check comes first because last() must not be called on an
    // empty list.
    return !spy.isEmpty() && spy.last() == arguments;
}

// A client connection driven from the test's event loop, which the node shares.
class Client
{
public:
    // Connecting only starts here and is completed by the event loop, so a test calls
    // waitConnected() before it relies on the connection.
    explicit Client(quint16 port, const QHostAddress &address = QHostAddress(QHostAddress::LocalHost))
    {
        socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        socket.connectToHost(address, port);
    }

    // Tells only that this side is connected. The node accepts in the same event loop and may do
    // so a little later, so tests exchange a frame or wait before they count the node's
    // connections.
    bool waitConnected()
    {
        return waitFor([this] { return socket.state() == QAbstractSocket::ConnectedState; }, Timeout);
    }

    // One call with several frames joined makes one write, which is how tests let frames arrive
    // together. The flush hands the kernel what it takes at once; the rest leaves while the event
    // loop runs.
    void send(const QByteArray &bytes)
    {
        socket.write(bytes);
        socket.flush();
    }

    // The next whole frame, or an empty array when none comes in time.
    QByteArray nextFrame(int timeout = Timeout)
    {
        // Bytes behind the frame stay in `received` for the next call, so frames that arrive
        // together come out one by one. The wait does not end early when the connection closes; a
        // test that expects a close uses closedByServer() rather than waiting here in vain.
        QByteArray frame;
        if (!waitFor([&] { return takeFrame(frame); }, timeout))
            return {};
        return frame;
    }

    // Returns whichever frame comes next, without matching it to the request. It suits a
    // connection with nothing else outstanding; with several requests under way the ids have to be
    // compared by the caller.
    QByteArray exchange(const QByteArray &requestFrame)
    {
        send(requestFrame);
        return nextFrame();
    }

    // True when nothing at all arrives for `ms` milliseconds.
    bool staysSilent(int ms = 300)
    {
        // Runs the event loop for the whole time, so the node can act and would be heard. Bytes
        // left in `received` from before count too: an answer nobody took, or part of one, makes
        // this false.
        QTest::qWait(ms);
        received += socket.readAll();
        return received.isEmpty();
    }

    bool closedByServer()
    {
        return waitFor([this] { return socket.state() == QAbstractSocket::UnconnectedState; }, Timeout);
    }

    // TLS 1.3 from here on, showing `certificate` (none when null); whether the handshake
    // ended on this side. The server's certificate is not checked here: tests compare it.
    bool startTls(const QSslCertificate &certificate, const QSslKey &key)
    {
        // The start-TLS exchange must be over before this is called: the server's plain answer has
        // to be read as a frame, not as the beginning of the handshake. protect() shows the order.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setProtocol(QSsl::TlsV1_3OrLater);
        // The server's certificate is self-signed, so ordinary verification would end the
        // handshake. A test that cares compares peerCertificate() with the expected one.
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        tls.setLocalCertificate(certificate);
        tls.setPrivateKey(key);
        socket.setSslConfiguration(tls);
        socket.startClientEncryption();
        // Also stops waiting when the connection drops, so a refused handshake does not use up the
        // timeout. The second isEncrypted() then tells the two outcomes apart.
        return waitFor([this] { return socket.isEncrypted() || socket.state() != QAbstractSocket::ConnectedState; })
            && socket.isEncrypted();
    }

    // A QSslSocket behaves as a plain TCP socket until startClientEncryption(), so the same client
    // serves plain tests, TLS tests and those that switch in between. Tests use it directly to
    // abort, to limit reading or to look at the state.
    QSslSocket socket;
    // Bytes read from the socket but not yet handed out as frames. Only takeFrame() and
    // staysSilent() fill it.
    QByteArray received;

private:
    bool takeFrame(QByteArray &frame)
    {
        received += socket.readAll();
        return Frames::takeFrame(received, frame);
    }
};

// Sends four 16 MiB reads of "/big" at once and waits until the node has taken them all off
// the connection: they are then on the pool, not yet answered.
bool sendReadsAndWaitTaken(Client &client, const LocalNode &node)
{
    // Needs makeBigFile() first, and a node with no other connection, since the wait asks for
    // exactly one. Each read is far above the 64 KiB that the node answers on its own thread, so
    // all four are work for the pool.
    QByteArray burst;
    for (u64 id = 1; id <= 4; ++id)
        burst += request(OpRead, Frames::read(16 << 20, 0, "/big"), id);
    client.send(burst);
    return waitFor(
        [&] {
            const auto states = LocalNodeProbe::connectionStates(node);
            return states.size() == 1 && states.first().buffer.isEmpty();
        },
        Timeout);
}

// What a response says beyond its status, in a form a table can hold.
QByteArray detailOf(quint32 op, const QByteArray &payload)
{
    switch (op) {
    case OpReaddir: {
        ReaddirResult r;
        if (!Protocol::decode(payload, r))
            return "undecodable";
        // The order in which a folder lists its members is up to the file system, so the names are
        // sorted before joining; a table row can then say "a.txt,dir,empty".
        QByteArrayList names;
        for (const DirEntry &e : r.entries)
            names.append(e.nameBytes());
        std::sort(names.begin(), names.end());
        return names.join(',');
    }
    case OpRead:
    // Everything behind the fixed block, padding included. A read of 10 bytes from "hello"
    // therefore gives "hello" followed by five NULs, and the tables spell those out.
    case OpReadlink: return payload.mid(Protocol::DataBlockSize);
    case OpGetattr: {
        GetattrResult r;
        if (!Protocol::decode(payload, r))
            return "undecodable";
        // Hexadecimal, type bits included: a regular file with permissions 0777 is 0x8000 + 0x1ff,
        // written "mode=81ff". A folder gives 41ff and a symbolic link a1ff.
        QByteArray text = "mode=" + QByteArray::number(r.stat.st_mode, 16);
        // Only a regular file has a size the tests decide. That of a folder depends on the file
        // system below, so it is left out of the text.
        if (S_ISREG(r.stat.st_mode))
            text += " size=" + QByteArray::number(r.stat.st_size);
        return text;
    }
    case OpStatfs: {
        StatfsResult r;
        if (!Protocol::decode(payload, r))
            return "undecodable";
        if (r.f_bsize > 0 && r.f_blocks > 0 && r.f_namemax > 0)
            return "filled";
        // Separates a refusal, which must have nothing but zeros behind its status, from an answer
        // filled in halfway. The real figures of a file system vary by machine, so success is only
        // ever "filled".
        const bool zero = payload.mid(Protocol::StatusSize).count('\0') == payload.size() - Protocol::StatusSize;
        return zero ? "zero" : "partial";
    }
    // The remaining operations answer with a status and nothing else, so their rows expect an
    // empty detail.
    default: return {};
    }
}

// The bytes of a response frame that the protocol lays down as zero: the header's reserved
// field, the padding and reserved fields of each fixed block, and of each listed member.
QByteArray reservedBytesOf(const QByteArray &frame)
{
    // Offsets count from the start of the payload, as the blocks are laid out; the 32 bytes of the
    // header are added here. Offset 44 of a getattr block is byte 76 of the frame.
    const auto at = [&frame](int offset, int length) { return frame.mid(Protocol::HeaderSize + offset, length); };
    // The header's reserved field is its last four bytes, 28 to 31. Being collected first, it is
    // always at the front of the result, and listingsSayWholeOnlyWhereAgreed() counts on that.
    QByteArray reserved = frame.mid(28, 4);
    switch (DatagramHeader::decode(frame.constData()).operationType) {
    case OpReaddir: {
        // Bytes 12 to 23 of the block include the four at offset 16 that carry the listing flags.
        // A caller that expects a flag there has to take those out before it checks for zeros.
        reserved += at(12, 12);
        // The member count is taken from the frame itself at payload offset 4. Each member then
        // adds six bytes: for the second one they start at 24 + 1096 + 1034 = 2154 in the payload.
        // An empty or failed listing adds none.
        const int members = int(Protocol::readU32(frame.constData() + Protocol::HeaderSize + 4));
        for (int i = 0; i < members; ++i)
            reserved += at(Protocol::ReaddirBlockSize + i * Protocol::DirEntrySize + 1034, 6);
        break;
    }
    case OpRead:
    case OpReadlink: reserved += at(4, 4) + at(16, 8); break;
    case OpGetattr: reserved += at(4, 4) + at(44, 4); break;
    case OpStatfs: reserved += at(4, 4); break;
    }
    return reserved;
}

// The flags a listing's answer carries in its readdir block's reserved field.
quint32 listingFlagsOf(const QByteArray &frame)
{
    return Protocol::readU32(frame.constData() + Protocol::HeaderSize + 16);
}

QByteArray helloRequest(const QByteArray &document)
{
    // A hello goes out with request id 0, and its answer is expected to carry 0 as well.
    return buildFrame(0, MessageType::Request, OpHello, document);
}

// A machine's key pair and self-signed certificate as nodes make them (ECDSA P-256, the
// machine id as common name), made here by openssl.
struct TestIdentity
{
    // Doubles as the certificate's common name and as the stem of the two files that
    // makeIdentity() writes, so it has to be usable in a file name.
    QString machineId;
    QSslCertificate certificate;
    QSslKey key;

    // SHA-256 over the certificate's DER bytes. Tests pin this value, and a client is then
    // recognised by showing the very same certificate.
    QByteArray fingerprint() const { return QCryptographicHash::hash(certificate.toDer(), QCryptographicHash::Sha256); }
    // The display name is the caller's choice and no part of the identity, so a test can offer the
    // same certificate under different names.
    PairOffer offer(const QString &name) const { return {machineId, name, certificate.toDer()}; }
};

// Returns nothing instead of failing by itself, because QVERIFY works only in functions that
// return void; initTestCase() checks all the results together.
std::optional<TestIdentity> makeIdentity(const QString &folder, const QString &machineId)
{
    const QString certificatePath = folder + "/" + machineId + ".crt";
    const QString keyPath = folder + "/" + machineId + ".key";
    QProcess openssl;
    // The option -nodes leaves the key unencrypted, so that QSslKey can read it without a
    // passphrase. With -x509 the certificate is signed by its own key, and no authority is
    // involved.
    openssl.start("openssl",
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "3650",
                   "-subj", "/CN=" + machineId, "-keyout", keyPath, "-out", certificatePath});
    // waitForFinished() also returns false when openssl is not installed and never started; the
    // exit code covers a run that started and was refused.
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0)
        return std::nullopt;
    TestIdentity identity{machineId, QSslCertificate(TestSupport::readFile(certificatePath)),
                          QSslKey(TestSupport::readFile(keyPath), QSsl::Ec)};
    // QSslCertificate and QSslKey turn null on input they cannot parse, without reporting it.
    // Caught here, that does not come back later as an unexplained handshake failure.
    if (identity.certificate.isNull() || identity.key.isNull())
        return std::nullopt;
    return identity;
}

// The server's side of TLS as a node with that identity sets it up.
QSslConfiguration serverTls(const TestIdentity &own)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setProtocol(QSsl::TlsV1_3OrLater);
    tls.setLocalCertificate(own.certificate);
    tls.setPrivateKey(own.key);
    // QueryPeer asks the client for its certificate but lets the handshake complete when there is
    // none or it is self-signed. The server can then compare the certificate with the pinned ones
    // itself and log its own reason; VerifyPeer would reject these self-signed certificates first.
    tls.setPeerVerifyMode(QSslSocket::QueryPeer);
    return tls;
}

QByteArray greeting(Capabilities capabilities)
{
    return helloRequest(HelloDocument::encodeGreeting(capabilities));
}

// Every pool thread of a node kept busy until release(), or the end of the scope, which
// then waits until the node has answered everything.
class HeldPool
{
public:
    explicit HeldPool(LocalNode &node)
        : m_node(node)
    {
        // Returns with the pool's threads taken, each to be freed by one permit of m_freed. A
        // request that goes to the pool from now on stays unanswered until release(), while the
        // node's own thread goes on working.
        LocalNodeProbe::occupyPool(node, m_freed);
    }
    ~HeldPool()
    {
        // Releasing must come before the wait: requests queued behind the held threads could not
        // finish otherwise, and the wait would not end.
        release();
        LocalNodeProbe::waitForRequests(m_node);
    }
    // A copy would have its own m_held and would release the same threads a second time.
    HeldPool(const HeldPool &) = delete;
    HeldPool &operator=(const HeldPool &) = delete;

    void release()
    {
        // The exchange makes a second call do nothing. Tests release early to let the pool go on,
        // and the destructor then calls this again.
        if (std::exchange(m_held, false))
            m_freed.release(LocalNodeProbe::poolThreads(m_node));
    }

private:
    LocalNode &m_node;
    QSemaphore m_freed;
    bool m_held = true;
};

} // namespace

// Most tests share m_node and the folders below m_base; those that need other settings, exact
// counters or a node they can destroy start their own. Qt Test runs init() and cleanup() around
// each row of a table, so rows do not see each other's changes to the files.
class TestRequestServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void startsWithItsLines();
    void unusablePortLeavesNodeWithoutServer();
    void burstOfConnectionsFitsTheBacklog();
    void framing_data();
    void framing();
    void partialHeaderIsLeftAlone();
    void refusals_data();
    void refusals();
    void largestFrameIsAccepted();
    void helloAndByeBetweenRequests();
    void framesBeforeARefusalAreHandled();
    void operations_data();
    void operations();
    void handlerLines_data();
    void handlerLines();
    void helloIsAnsweredWhateverItCarries();
    void plainPeersGetZeroReservedBytes_data();
    void plainPeersGetZeroReservedBytes();
    void listingsSayWholeOnlyWhereAgreed_data();
    void listingsSayWholeOnlyWhereAgreed();
    void mountGreetingIntroducesNobody();
    void byeIsNeverAnswered();
    void disconnectWhileRequestsRun();
    void resetConnectionsQueuedRequestsAreDropped();
    void peerThatReadsNothingIsHeld_data();
    void peerThatReadsNothingIsHeld();
    void listingsGoOutWholeBetweenOtherAnswers();
    void nodeDestroyedWhileRequestsRun();
    void metadataCallsPassABusyPool_data();
    void metadataCallsPassABusyPool();
    void frozenRootHoldsTheNodeForOneCall();
    void pendingTrafficIsCreditedOncePeerIsKnown_data();
    void pendingTrafficIsCreditedOncePeerIsKnown();
    void protectedTrafficIsCreditedToItsDevice();
    void trafficSignalsAreBatchedTotalsExact();
    void helloIsNotCountedAsSent();
    void totalsCombineMountAndServer();
    void headlessProgramServesAndStopsOnSignal_data();
    void headlessProgramServesAndStopsOnSignal();
    void pairedOnlyRefusesUnprotectedFileRequests_data();
    void pairedOnlyRefusesUnprotectedFileRequests();
    void extensionsNeedAgreement_data();
    void extensionsNeedAgreement();
    void nodeWithoutIdentityRefusesPairingAndTls();
    void pairedClientIsServedOverTls_data();
    void pairedClientIsServedOverTls();
    void tlsClientsCutOff_data();
    void tlsClientsCutOff();
    void bytesBehindStartTlsCloseTheConnection();
    void secondStartTlsClosesTheConnection();
    void pairOfferIsAnsweredWithOwnDocument();
    void pairConfirmWaitsForThePerson_data();
    void pairConfirmWaitsForThePerson();
    void pairingRefusals_data();
    void pairingRefusals();
    void pairingsAreBounded();
    void nodePairsWithACaller_data();
    void nodePairsWithACaller();

private:
    // The two folders are siblings on purpose: "../outside" leads from the shared root to files
    // that exist, so a refused escape is not merely a missing file.
    QString sharePath() const { return m_base.path() + QStringLiteral("/share"); }
    QString outsidePath() const { return m_base.path() + QStringLiteral("/outside"); }
    void buildTree();
    void makeBigFile();
    // A server of the shared root as a node with an identity makes it: TLS, its pair offer,
    // and the paired identity's certificate pinned.
    std::unique_ptr<RequestServer> startSecureServer(bool pairedOnly = false);
    // Greets, starts TLS and shows the paired identity's certificate; whether that worked.
    bool protect(Client &client);

    // Created in initTestCase() and deleted in cleanupTestCase(), after the node, so that what the
    // node logs while it shuts down still has a place to go.
    MessageLog *m_log = nullptr;
    std::optional<TestIdentity> m_serverIdentity;
    // The certificate that startSecureServer() pins. m_stranger has an equally valid certificate
    // that is never pinned, so the only difference between the two is the pinning.
    std::optional<TestIdentity> m_paired;
    std::optional<TestIdentity> m_stranger;
    QTemporaryDir m_base;
    // Declared after m_base and therefore destroyed before it, so the folder does not vanish below
    // a running node even when cleanupTestCase() was not reached.
    std::unique_ptr<LocalNode> m_node;
};

void TestRequestServer::initTestCase()
{
    // Has to come before anything opens the settings, so that the tests write to folders of their
    // own rather than to the user's.
    TestSupport::isolateUserFolders();
    // A default QSettings finds its store by these two names. They are set before the first one is
    // made, and the program started by the headless test reads the same store.
    QCoreApplication::setOrganizationName(QStringLiteral("Kestrelfen"));
    QCoreApplication::setApplicationName(QStringLiteral("Kestrelfen"));
    QVERIFY(m_base.isValid());
    // Written before a node exists; the hello documents checked later are expected to carry this
    // name.
    QSettings().setValue(QStringLiteral("network/machineName"), QStringLiteral("test-box"));
    // The log is installed first, the folders are built next and the node starts last: it needs
    // its root to exist, and its messages are to be recorded from the beginning.
    m_log = new MessageLog;
    buildTree();
    m_node = startNode(sharePath());
    QVERIFY(m_node->serverPort() != 0);

    // Without TLS 1.3 in Qt's backend the secure tests could only fail one by one with unclear
    // reasons, so the whole program stops here.
    QVERIFY(QSslSocket::supportsSsl() && QSslSocket::isProtocolSupported(QSsl::TlsV1_3OrLater));
    CapabilityNames::setTlsAvailable(true);
    m_serverIdentity = makeIdentity(m_base.path(), QStringLiteral("server-machine"));
    m_paired = makeIdentity(m_base.path(), QStringLiteral("paired-machine"));
    m_stranger = makeIdentity(m_base.path(), QStringLiteral("stranger-machine"));
    QVERIFY(m_serverIdentity && m_paired && m_stranger);
}

void TestRequestServer::init()
{
    // Rows delete, rename and overwrite files, so each starts from a fresh tree. The shared folder
    // itself is removed and made again while m_node goes on running.
    buildTree();
    m_log->clear();
}

void TestRequestServer::cleanup()
{
    // Both kinds are taken and joined, so a failure shows each unexpected line. A test that
    // provokes a warning must take it before it returns, or it fails here although its own checks
    // passed.
    const QStringList warnings = m_log->take(QtWarningMsg) + m_log->take(QtCriticalMsg);
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
}

void TestRequestServer::cleanupTestCase()
{
    // The node stops while the log still records, then the log goes and restores Qt's default
    // handler. In the other order the node's last lines would miss the log.
    m_node.reset();
    delete m_log;
    m_log = nullptr;
}

// share/: a.txt "hello", dir/{b.txt, .hidden}, empty/, full/x, link -> a.txt,
// out -> the outside folder, up -> ../outside/secret. outside/secret holds "secret".
void TestRequestServer::buildTree()
{
    // removeRecursively() deletes a symbolic link without following it, so the link "out" does not
    // take the outside folder along; that one is removed by its own call.
    QDir(sharePath()).removeRecursively();
    QDir(outsidePath()).removeRecursively();
    // The parent comes before its subfolders only for readability, since mkpath() makes missing
    // parents too. A QVERIFY that fails here leaves just this function, but the test is marked as
    // failed all the same.
    for (const QString &dir :
         {sharePath(), sharePath() + "/dir", sharePath() + "/empty", sharePath() + "/full", outsidePath()})
        QVERIFY(QDir().mkpath(dir));
    TestSupport::writeFile(sharePath() + "/a.txt", "hello");
    TestSupport::writeFile(sharePath() + "/dir/b.txt", "bee");
    TestSupport::writeFile(sharePath() + "/dir/.hidden", "h");
    TestSupport::writeFile(sharePath() + "/full/x", "x");
    TestSupport::writeFile(outsidePath() + "/secret", "secret");
    // Three kinds of link: a relative one that stays inside the root, an absolute one to a folder
    // outside and, last, a relative one to a file outside. The target is stored as written, so
    // readlink on "/link" is expected to give "a.txt".
    QVERIFY(QFile::link(QStringLiteral("a.txt"), sharePath() + "/link"));
    QVERIFY(QFile::link(outsidePath(), sharePath() + "/out"));
    QVERIFY(QFile::link(QStringLiteral("../outside/secret"), sharePath() + "/up"));
}

// A sparse file as large as one read may ask for.
void TestRequestServer::makeBigFile()
{
    // Growing an empty file with resize() leaves a hole that takes no disk space and reads as
    // zeros. The size is the 64 MiB frame limit less the 56 bytes ahead of the data, 67,108,808
    // bytes. The next init() removes the file.
    QFile big(sharePath() + "/big");
    QVERIFY(big.open(QIODevice::WriteOnly));
    QVERIFY(big.resize(qint64(Protocol::MaxDataSize)));
}

void TestRequestServer::startsWithItsLines()
{
    // A root of its own, so the sharing line of this node cannot be mistaken for one of m_node.
    const QString root = m_base.path() + "/other-root";
    QVERIFY(QDir().mkpath(root));
    const quint16 port = freePort();
    auto other = startNode(root, port);
    QCOMPARE(other->serverPort(), port);
    const QStringList info = m_log->take(QtInfoMsg);
    QVERIFY2(info.contains(QStringLiteral("[LocalNode] sharing: \"%1\"").arg(root)), qPrintable(info.join('\n')));
    QVERIFY2(info.contains(QStringLiteral("[Server] Started on port:  %1").arg(port)), qPrintable(info.join('\n')));

    Client client(port);
    QVERIFY(client.waitConnected());
    // Each look takes the info lines out of the log, so whatever else was logged meanwhile is lost
    // to later checks. That is harmless as the last step of the test.
    QVERIFY(waitFor([&] { return m_log->take(QtInfoMsg).contains("[LocalNode::onConnection] Connected"); }, Timeout));
}

void TestRequestServer::unusablePortLeavesNodeWithoutServer()
{
    // The port is held by m_node, so listening on it fails. The constructor still returns a node,
    // and its server port of 0 is the sign that nothing listens.
    auto second = startNode(sharePath(), m_node->serverPort());
    QCOMPARE(second->serverPort(), quint16(0));
    // Taken for two reasons: to check that exactly one warning was logged, and so that cleanup()
    // does not count it as unexpected.
    const QStringList warnings = m_log->take(QtWarningMsg);
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings.first().startsWith(QStringLiteral("[Server] Unable to start:  \"")),
             qPrintable(warnings.first()));

    const QJsonObject machine = QJsonDocument::fromJson(second->helloDocument()).object().value("machine").toObject();
    // The fallback of -1 tells a hello that lacks the port from one that says 0; only the latter
    // passes.
    QCOMPARE(machine.value("port").toInt(-1), 0);
}

// A burst of peers (or of anyone's connections) must not wait for SYN retries: the kernel
// shows a listening socket's backlog as its send queue.
void TestRequestServer::burstOfConnectionsFitsTheBacklog()
{
    const QString filter = QStringLiteral("sport = :%1").arg(m_node->serverPort());
    QProcess ss;
    // The options mean no header, listening sockets only, TCP and numeric ports, so the output
    // begins directly with the line of this node's socket.
    ss.start(QStringLiteral("ss"), {QStringLiteral("-Hltn"), filter});
    QVERIFY(ss.waitForFinished(10000));
    // After simplified() the columns are state, receive queue and send queue, as in "LISTEN 0 4096
    // ...", so index 2 is the backlog. The kernel caps a backlog at net.core.somaxconn, so the
    // machine must allow at least 2000 for this to pass.
    const QStringList fields = QString::fromLocal8Bit(ss.readAllStandardOutput()).simplified().split(u' ');
    QVERIFY2(fields.size() >= 3, qPrintable(fields.join(u' ')));
    QVERIFY2(fields[2].toInt() >= 2000, qPrintable(fields.join(u' ')));
}

void TestRequestServer::framing_data()
{
    QTest::addColumn<QList<int>>("cuts"); // stream offsets at which a write ends

    // One frame is 38 bytes, and the stream of two is 76. The cuts are positions in that stream: 1
    // to 75 for byte by byte, and 32, 38 and 70 for each header apart from its payload.
    const int first = 32 + 6; // a getattr of "/a.txt"
    QList<int> everyByte;
    for (int i = 1; i < 2 * first; ++i)
        everyByte.append(i);
    QTest::newRow("two frames in one write") << QList<int>{};
    QTest::newRow("byte by byte") << everyByte;
    QTest::newRow("header apart from payload") << QList<int>{32, first, first + 32};
    QTest::newRow("cut inside the second header") << QList<int>{first + 10};
    QTest::newRow("cut inside the first payload") << QList<int>{35};
}

void TestRequestServer::framing()
{
    QFETCH(QList<int>, cuts);
    const QByteArray stream = getattrRequest("/a.txt", 1) + getattrRequest("/a.txt", 2);
    Client client(m_node->serverPort());
    QVERIFY(client.waitConnected());

    int from = 0;
    // The end of the stream is appended as the last cut, so the remainder is always sent; with no
    // cuts at all, the single piece is the whole stream. A cut at 35 gives the pieces 0 to 35 and
    // 35 to 76.
    for (int cut : cuts + QList<int>{int(stream.size())}) {
        client.send(stream.mid(from, cut - from));
        QTest::qWait(1); // give the server a read of its own for each piece
        from = cut;
    }

    // The ids are collected and sorted because the protocol's answers are matched by id and the
    // test assumes no order between them.
    QList<u64> ids;
    for (int i = 0; i < 2; ++i) {
        const QByteArray frame = client.nextFrame();
        // A getattr answer has a fixed size: 32 bytes of header and 128 of payload.
        QCOMPARE(frame.size(), 160);
        QCOMPARE(statusOf(frame), 0);
        ids.append(DatagramHeader::decode(frame.constData()).requestId);
    }
    std::sort(ids.begin(), ids.end());
    QCOMPARE(ids, (QList<u64>{1, 2}));
    QVERIFY(client.staysSilent(100));
}

void TestRequestServer::partialHeaderIsLeftAlone()
{
    const QByteArray frame = getattrRequest("/a.txt");
    Client client(m_node->serverPort());
    QVERIFY(client.waitConnected());
    // One byte short of a header. The server cannot judge the frame yet and must neither answer
    // nor close, so the silence is followed by a look at the state of the socket.
    client.send(frame.left(31));
    QVERIFY(client.staysSilent());
    QCOMPARE(client.socket.state(), QAbstractSocket::ConnectedState);
    const QList<ConnectionState> states = LocalNodeProbe::connectionStates(*m_node);
    QCOMPARE(states.size(), 1);
    // The node keeps the incomplete bytes exactly as received. If it dropped or changed any, the
    // remainder sent below would not complete a valid frame.
    QCOMPARE(states.first().buffer, frame.left(31));

    // The missing header byte and the whole path arrive together, which completes the header and
    // the payload in one read.
    client.send(frame.mid(31));
    const QByteArray response = client.nextFrame();
    QCOMPARE(response.size(), 160);
    QCOMPARE(statusOf(response), 0);
}

void TestRequestServer::refusals_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QString>("warning");

    const QString size = "[LocalNode::onSocketReadyRead] Error: invalid datagram size: %1";
    const QString type = "[LocalNode::onSocketReadyRead] Error: Invalid message type: \"%1\"";
    const QString version = "[LocalNode::onSocketReadyRead] Error: Unsupported protocol version: %1";
    const QString op = "[LocalNode::onSocketReadyRead] Error: invalid operation type: \"unknown\"";
    // Raw codes instead of the enumeration, since other rows use type numbers that it does not
    // name.
    const quint32 req = 0, resp = 1;

    // The size field counts the header too, so 32 is the smallest valid value, and 31 is refused
    // before the other fields matter.
    QTest::newRow("size 31") << header(31, req, 1, OpGetattr) << size.arg(31);
    QTest::newRow("size 0") << header(0, req, 1, OpGetattr) << size.arg(0);
    // One byte more than the 67,108,864 allowed. largestFrameIsAccepted() covers the limit itself.
    QTest::newRow("size 67,108,865") << header(67108865, req, 1, OpGetattr) << size.arg(67108865);
    // Read as a signed number this size would be -1 and slip below an upper limit. The expected
    // text shows it as the unsigned value.
    QTest::newRow("size 2^64-1") << header(~0ull, req, 1, OpGetattr)
                                 << size.arg(QStringLiteral("18446744073709551615"));
    QTest::newRow("response type") << header(32, resp, 1, OpGetattr) << type.arg("response");
    QTest::newRow("type 2") << header(32, 2, 1, OpGetattr) << type.arg("unknown");
    QTest::newRow("version 2") << header(32, req, 2, OpGetattr) << version.arg(2);
    QTest::newRow("version 0") << header(32, req, 0, OpGetattr) << version.arg(0);
    QTest::newRow("operation 15") << header(32, req, 1, 15) << op;
    QTest::newRow("operation 12") << header(32, req, 1, 12) << op;
    QTest::newRow("operation 22") << header(32, req, 1, 22) << op;
    // The eight bytes behind the header belong to the claimed size of 40, so the frame is complete
    // and refused for its operation alone.
    QTest::newRow("operation 2^32-1 with payload") << header(40, req, 1, 0xffffffffu) + QByteArray(8, 'x') << op;

    // Checked in order: the first failing check is the one reported.
    QTest::newRow("bad size before bad type") << header(20, 5, 7, 99) << size.arg(20);
    // The version 9 and the operation 99 are wrong as well, but only the type may be reported.
    // Each of these rows leaves several fields wrong behind the one that counts.
    QTest::newRow("bad type before bad version") << header(32, resp, 9, 99) << type.arg("response");
    QTest::newRow("bad version before bad operation") << header(32, req, 3, 99) << version.arg(3);
}

void TestRequestServer::refusals()
{
    QFETCH(QByteArray, frame);
    QFETCH(QString, warning);
    Client client(m_node->serverPort());
    QVERIFY(client.waitConnected());
    // A correct request right behind the refused frame must not be answered either.
    client.send(frame + getattrRequest("/a.txt"));
    QVERIFY(client.closedByServer());
    QVERIFY(client.received.isEmpty());
    // Exactly one warning: the frame sent behind the refused one must not be looked at and
    // reported too. Taking it also keeps cleanup() quiet.
    QCOMPARE(m_log->take(QtWarningMsg), QStringList{warning});
    QVERIFY(waitFor([&] { return LocalNodeProbe::connectionStates(*m_node).isEmpty(); }, Timeout));
}

void TestRequestServer::largestFrameIsAccepted()
{
    // 67,108,864 bytes in all: a getattr whose path ends at its first NUL.
    QByteArray payload("/a.txt");
    // Fills the frame up to the limit with NULs: 67,108,864 - 32 - 6 bytes of them behind the six
    // of the path. The path ends at the first NUL, so the file is still found.
    payload.append(QByteArray(int(Protocol::MaxDatagramSize) - 32 - payload.size(), '\0'));
    const QByteArray frame = getattrRequest(payload);
    QCOMPARE(u64(frame.size()), Protocol::MaxDatagramSize);

    Client client(m_node->serverPort());
    QVERIFY(client.waitConnected());
    client.send(frame);
    // A full 64 MiB has to cross the connection with client and node taking turns on one thread,
    // hence a longer wait than usual.
    const QByteArray response = client.nextFrame(60000);
    QCOMPARE(response.size(), 160);
    QCOMPARE(statusOf(response), 0);
    QCOMPARE(detailOf(OpGetattr, response.mid(32)), QByteArray("mode=81ff size=5"));
}

void TestRequestServer::helloAndByeBetweenRequests()
{
    Client client(m_node->serverPort());
    QVERIFY(client.waitConnected());
    // Four frames in one write and three answers, as a bye gets none. The getattr behind the bye
    // must be answered, so a bye does not end the service on its connection.
    client.send(buildFrame(0, MessageType::Request, OpHello, "{}") + getattrRequest("/a.txt", 1)
                + buildFrame(0, MessageType::Request, OpBye, {}) + getattrRequest("/dir", 2));
    QList<quint32> ops;
    for (int i = 0; i < 3; ++i) {
        const QByteArray frame = client.nextFrame();
        QVERIFY(!frame.isEmpty());
        ops.append(DatagramHeader::decode(frame.constData()).operationType);
    }
    // Sorted by operation code since the order of the answers is not assumed; getattr has a
    // smaller code than hello, which gives the expected list.
    std::sort(ops.begin(), ops.end());
    QCOMPARE(ops, (QList<quint32>{OpGetattr, OpGetattr, OpHello}));
    QVERIFY(client.staysSilent(100));
    const QList<ConnectionState> states = LocalNodeProbe::connectionStates(*m_node);
    QCOMPARE(states.size(), 1);
    QVERIFY(states.first().helloSeen);
    QVERIFY(states.first().byeSeen);
    QVERIFY(states.first().buffer.isEmpty());
}

void TestRequestServer::framesBeforeARefusalAreHandled()
{
    Client client(m_node->serverPort());
    QVERIFY(client.waitConnected());
    // A bye leaves no answer to wait for, so its log line is the evidence that it was handled
    // although the next frame closes the connection.
    client.send(buildFrame(0, MessageType::Request, OpBye, {}) + header(32, 0, 7, OpGetattr));
    QVERIFY(client.closedByServer());
    QStringList lines = m_log->takeAll();
    // Keeps just the two kinds of line in question. takeAll() preserved their order, so the
    // comparison below also shows that the bye was handled before the refusal.
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const QString &line) {
                                   return !line.startsWith("[LocalNode::handleBye]") && !line.contains("Error:");
                               }),
                lines.end());
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines.at(0).startsWith("[LocalNode::handleBye]"), qPrintable(lines.join('\n')));
    QCOMPARE(lines.at(1), "[LocalNode::onSocketReadyRead] Error: Unsupported protocol version: 7");
}

void TestRequestServer::operations_data()
{
    // Each row is one request on a fresh tree, with the answer's status, whole frame size and
    // content as detailOf() puts it. The path check then looks at the disk, because a right answer
    // alone does not show what happened to the files.
    QTest::addColumn<quint32>("op");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("status");
    QTest::addColumn<qulonglong>("responseSize");
    QTest::addColumn<QByteArray>("detail");
    QTest::addColumn<QString>("checkPath"); // relative to the shared root; empty: no check
    QTest::addColumn<QByteArray>("checkContent"); // or "<absent>", "<dir>"

    const QByteArray absent("<absent>"), dir("<dir>"), none;
    const QString aTxt("a.txt"), secret("../outside/secret");
    const QByteArray hello("hello"), secretText("secret");
    const auto zeros = [](int n) { return QByteArray(n, '\0'); };
    const auto rw = &Frames::read;
    const auto moded = &Frames::mkdir;
    const auto created = &Frames::create;
    // Errors travel as negative statuses with the protocol's own error numbers, which need not be
    // those of the system the server runs on.
    const int EINVAL_ = -Protocol::EINVAL_, ENOENT_ = -Protocol::ENOENT_, EACCES_ = -Protocol::EACCES_;

    // Main paths and errors of every operation.
    QTest::newRow("readdir leaves dot-files out")
        << quint32(OpReaddir) << QByteArray("/dir") << 0 << 56ull + 1096 << QByteArray("b.txt") << QString() << none;
    // Seven members of 1096 bytes behind the 56 bytes of header and block: 56 + 7 * 1096 = 7728.
    // Links are listed by name even when they lead out of the root.
    QTest::newRow("readdir of the root") << quint32(OpReaddir) << QByteArray("/") << 0 << 56ull + 7 * 1096
                                         << QByteArray("a.txt,dir,empty,full,link,out,up") << QString() << none;
    QTest::newRow("readdir of an empty folder")
        << quint32(OpReaddir) << QByteArray("/empty") << 0 << 56ull << none << QString() << none;
    QTest::newRow("readdir of a missing folder")
        << quint32(OpReaddir) << QByteArray("/nope") << ENOENT_ << 56ull << none << QString() << none;
    // The status is the count of bytes read, while the data always has the size asked for: 5 bytes
    // of "hello", five NULs, and a frame of 56 + 10 = 66 bytes.
    QTest::newRow("read past the end of a short file")
        << quint32(OpRead) << rw(10, 0, "/a.txt") << 5 << 66ull << hello + zeros(5) << aTxt << hello;
    // Reading at the end is no error. The status is 0, and the 4096 bytes of data are all padding.
    QTest::newRow("read at the end of the file")
        << quint32(OpRead) << rw(4096, 5, "/a.txt") << 0 << 56ull + 4096 << zeros(4096) << QString() << none;
    QTest::newRow("read through a link inside the root")
        << quint32(OpRead) << rw(5, 0, "/link") << 5 << 61ull << hello << QString() << none;
    // A read that fails on its file still carries the asked number of zero bytes, here 8. Only a
    // malformed request is answered by the bare block of 56 bytes, as further rows show.
    QTest::newRow("read of a missing file")
        << quint32(OpRead) << rw(8, 0, "/nope") << ENOENT_ << 64ull << zeros(8) << QString() << none;
    // 56 bytes of header and block plus the largest data size give exactly the largest frame, so
    // this answer is the longest one a read can produce.
    QTest::newRow("read of the largest size")
        << quint32(OpRead) << rw(Protocol::MaxDataSize, 0, "/a.txt") << 5 << qulonglong(Protocol::MaxDatagramSize)
        << hello + zeros(int(Protocol::MaxDataSize) - 5) << QString() << none;
    QTest::newRow("write into a file") << quint32(OpWrite) << Frames::write("/a.txt", "XY", 1) << 2 << 36ull << none
                                       << aTxt << QByteArray("hXYlo");
    // Five bytes exist and the write starts at offset 7, so the gap at 5 and 6 must read as zeros:
    // eight bytes in all.
    QTest::newRow("write beyond the end") << quint32(OpWrite) << Frames::write("/a.txt", "!", 7) << 1 << 36ull << none
                                          << aTxt << QByteArray("hello\0\0!", 8);
    // A write does not create its file; creating is an operation of its own.
    QTest::newRow("write to a missing file")
        << quint32(OpWrite) << Frames::write("/a", "xyz") << ENOENT_ << 36ull << none << QString("a") << absent;
    QTest::newRow("readlink") << quint32(OpReadlink) << Frames::readlink(16, "/link") << 0 << 72ull
                              << QByteArray("a.txt") + zeros(11) << QString() << none;
    // The size includes the terminating NUL: of 3 bytes two are left for the target, and "a.txt"
    // becomes "a.". The status stays 0, unlike a read, whose status is a count.
    QTest::newRow("readlink cut to its size") << quint32(OpReadlink) << Frames::readlink(3, "/link") << 0 << 59ull
                                              << QByteArray("a.\0", 3) << QString() << none;
    // One byte has room for the NUL alone and for nothing of the target, which is refused as
    // invalid.
    QTest::newRow("readlink with size 1")
        << quint32(OpReadlink) << Frames::readlink(1, "/link") << EINVAL_ << 57ull << zeros(1) << QString() << none;
    QTest::newRow("readlink of a plain file")
        << quint32(OpReadlink) << Frames::readlink(8, "/a.txt") << EINVAL_ << 64ull << zeros(8) << QString() << none;
    QTest::newRow("statfs") << quint32(OpStatfs) << QByteArray("/") << 0 << 128ull << QByteArray("filled") << QString()
                            << none;
    QTest::newRow("statfs of a missing path")
        << quint32(OpStatfs) << QByteArray("/nope") << ENOENT_ << 128ull << QByteArray("zero") << QString() << none;
    QTest::newRow("getattr of a file") << quint32(OpGetattr) << QByteArray("/a.txt") << 0 << 160ull
                                       << QByteArray("mode=81ff size=5") << QString() << none;
    QTest::newRow("getattr of the root") << quint32(OpGetattr) << QByteArray("/") << 0 << 160ull
                                         << QByteArray("mode=41ff") << QString() << none;
    QTest::newRow("getattr of an empty path")
        << quint32(OpGetattr) << QByteArray() << 0 << 160ull << QByteArray("mode=41ff") << QString() << none;
    // The link itself is described and not its target, so a client sees that it is a link and may
    // ask for the target with readlink.
    QTest::newRow("getattr of a link describes the link")
        << quint32(OpGetattr) << QByteArray("/link") << 0 << 160ull << QByteArray("mode=a1ff") << QString() << none;
    QTest::newRow("getattr of a missing path")
        << quint32(OpGetattr) << QByteArray("/nope") << ENOENT_ << 160ull << QByteArray("mode=0") << QString() << none;
    QTest::newRow("getattr path ends at an embedded NUL")
        << quint32(OpGetattr) << QByteArray("/a.txt\0/nope", 12) << 0 << 160ull << QByteArray("mode=81ff size=5")
        << QString() << none;
    // The drive prefix is dropped, and the backslash and slash behind it count as one separator,
    // so this names dir/b.txt with the three bytes of "bee".
    QTest::newRow("getattr with drive prefix and mixed separators")
        << quint32(OpGetattr) << QByteArray("C:\\/dir/b.txt") << 0 << 160ull << QByteArray("mode=81ff size=3")
        << QString() << none;
    QTest::newRow("create") << quint32(OpCreate) << created(0100644, 0x8241, "/new") << 0 << 36ull << none
                            << QString("new") << QByteArray("");
    // Creating over an existing file succeeds and leaves its content alone; a client that wants it
    // empty has to truncate.
    QTest::newRow("create of an existing file keeps it")
        << quint32(OpCreate) << created(0100644, 0x8241, "/a.txt") << 0 << 36ull << none << aTxt << hello;
    QTest::newRow("create in a missing folder")
        << quint32(OpCreate) << created(0644, 0, "/nope/new") << ENOENT_ << 36ull << none << QString("nope") << absent;
    QTest::newRow("unlink") << quint32(OpUnlink) << QByteArray("/a.txt") << 0 << 36ull << none << aTxt << absent;
    QTest::newRow("unlink of a missing file")
        << quint32(OpUnlink) << QByteArray("/nope") << ENOENT_ << 36ull << none << aTxt << hello;
    QTest::newRow("rename") << quint32(OpRename) << Frames::rename("/a.txt", "/c.txt") << 0 << 36ull << none
                            << QString("c.txt") << hello;
    QTest::newRow("rename replaces the target") << quint32(OpRename) << Frames::rename("/dir/b.txt", "/a.txt") << 0
                                                << 36ull << none << aTxt << QByteArray("bee");
    QTest::newRow("rename of a missing file") << quint32(OpRename) << Frames::rename("/nope", "/c.txt") << ENOENT_
                                              << 36ull << none << QString("c.txt") << absent;
    QTest::newRow("mkdir") << quint32(OpMkdir) << moded(0755, "/m") << 0 << 36ull << none << QString("m") << dir;
    // Besides the error, a file inside the folder is checked: a mkdir that replaced the folder
    // would lose it.
    QTest::newRow("mkdir of an existing folder") << quint32(OpMkdir) << moded(0755, "/dir") << -Protocol::EEXIST_
                                                 << 36ull << none << QString("dir/b.txt") << QByteArray("bee");
    QTest::newRow("rmdir") << quint32(OpRmdir) << QByteArray("/empty") << 0 << 36ull << none << QString("empty")
                           << absent;
    QTest::newRow("rmdir of a folder that is not empty")
        << quint32(OpRmdir) << QByteArray("/full") << -Protocol::ENOTEMPTY_ << 36ull << none << QString("full/x")
        << QByteArray("x");
    QTest::newRow("truncate shortens") << quint32(OpTruncate) << Frames::truncate(2, "/a.txt") << 0 << 36ull << none
                                       << aTxt << QByteArray("he");
    QTest::newRow("truncate lengthens") << quint32(OpTruncate) << Frames::truncate(8, "/a.txt") << 0 << 36ull << none
                                        << aTxt << hello + zeros(3);
    QTest::newRow("truncate of a missing file")
        << quint32(OpTruncate) << Frames::truncate(0, "/nope") << ENOENT_ << 36ull << none << QString("nope") << absent;

    // Nothing outside the root is reached, by ".." or through a link.
    QTest::newRow("escape: getattr with ..") << quint32(OpGetattr) << QByteArray("/../outside/secret") << EACCES_
                                             << 160ull << QByteArray("mode=0") << secret << secretText;
    // Backslashes separate path parts as well, so this is the previous escape in another spelling.
    // A check that looked for "../" only would let it through.
    QTest::newRow("escape: getattr with backslash ..")
        << quint32(OpGetattr) << QByteArray("\\..\\outside\\secret") << EACCES_ << 160ull << QByteArray("mode=0")
        << secret << secretText;
    QTest::newRow("escape: read with ..")
        << quint32(OpRead) << rw(6, 0, "/../outside/secret") << EACCES_ << 62ull << zeros(6) << secret << secretText;
    // The path has no ".." in it; the link does. Looking at the text of the request is not enough,
    // the links on the way have to be judged too.
    QTest::newRow("escape: read through a relative link")
        << quint32(OpRead) << rw(6, 0, "/up") << EACCES_ << 62ull << zeros(6) << secret << secretText;
    QTest::newRow("escape: read through an absolute link")
        << quint32(OpRead) << rw(6, 0, "/out/secret") << EACCES_ << 62ull << zeros(6) << secret << secretText;
    QTest::newRow("escape: readdir through a link")
        << quint32(OpReaddir) << QByteArray("/out") << EACCES_ << 56ull << none << secret << secretText;
    QTest::newRow("escape: write through a link") << quint32(OpWrite) << Frames::write("/out/secret", "XXXXXX")
                                                  << EACCES_ << 36ull << none << secret << secretText;
    QTest::newRow("escape: write with ..") << quint32(OpWrite) << Frames::write("/../outside/secret", "XXXXXX")
                                           << EACCES_ << 36ull << none << secret << secretText;
    // The file does not exist yet, so it is the folder it would be created in that leads out of
    // the root.
    QTest::newRow("escape: create through a link") << quint32(OpCreate) << created(0644, 0, "/out/new") << EACCES_
                                                   << 36ull << none << QString("../outside/new") << absent;
    QTest::newRow("escape: unlink through a link")
        << quint32(OpUnlink) << QByteArray("/out/secret") << EACCES_ << 36ull << none << secret << secretText;
    // The source is valid and only the destination leaves the root. Checking that a.txt is still
    // there shows that nothing was moved before the refusal.
    QTest::newRow("escape: rename to ..")
        << quint32(OpRename) << Frames::rename("/a.txt", "/../outside/a") << EACCES_ << 36ull << none << aTxt << hello;
    QTest::newRow("escape: rename out of a link") << quint32(OpRename) << Frames::rename("/out/secret", "/stolen")
                                                  << EACCES_ << 36ull << none << secret << secretText;
    QTest::newRow("escape: mkdir through a link")
        << quint32(OpMkdir) << moded(0755, "/out/m") << EACCES_ << 36ull << none << QString("../outside/m") << absent;
    QTest::newRow("escape: truncate through a link") << quint32(OpTruncate) << Frames::truncate(0, "/out/secret")
                                                     << EACCES_ << 36ull << none << secret << secretText;
    QTest::newRow("escape: statfs with ..")
        << quint32(OpStatfs) << QByteArray("/..") << EACCES_ << 128ull << QByteArray("zero") << QString() << none;

    // Requests whose fields run past their payload, or whose size no frame could carry.
    QTest::newRow("malformed: read shorter than its fields")
        << quint32(OpRead) << QByteArray(15, '\x01') << EINVAL_ << 56ull << none << QString() << none;
    QTest::newRow("malformed: read larger than a frame")
        << quint32(OpRead) << rw(Protocol::MaxDataSize + 1, 0, "/a.txt") << EINVAL_ << 56ull << none << QString()
        << none;
    // Adding the 56 bytes ahead of the data to 2^64-1 would wrap around to 55 and look like a
    // small frame, so the size has to be compared with the limit before anything is added to it.
    QTest::newRow("malformed: read of 2^64-1 bytes")
        << quint32(OpRead) << rw(~0ull, 0, "/a.txt") << EINVAL_ << 56ull << none << QString() << none;
    // A write begins with size, offset and path length, three fields of 8 bytes. The 23 bytes kept
    // are one too few.
    QTest::newRow("malformed: write shorter than its fields")
        << quint32(OpWrite) << Frames::write("/a.txt", "XY").left(23) << EINVAL_ << 36ull << none << aTxt << hello;
    // The path length counts the terminating NUL, so even an empty path has length 1, and 0 cannot
    // be right.
    QTest::newRow("malformed: write with path length 0")
        << quint32(OpWrite) << Frames::withPathLength(Frames::write("/a.txt", "XY"), 0) << EINVAL_ << 36ull << none
        << aTxt << hello;
    // Behind the 24 bytes of fields lie 7 bytes of path with its NUL and 2 of data. A path length
    // of 11 reaches two bytes past those 9.
    QTest::newRow("malformed: write whose path runs past the payload")
        << quint32(OpWrite) << Frames::withPathLength(Frames::write("/a.txt", "XY"), 11) << EINVAL_ << 36ull << none
        << aTxt << hello;
    QTest::newRow("malformed: write with path length 2^64-1")
        << quint32(OpWrite) << Frames::withPathLength(Frames::write("/a.txt", "XY"), ~0ull) << EINVAL_ << 36ull << none
        << aTxt << hello;
    // The path with its NUL ends exactly where the payload ends. That is valid, writes nothing and
    // has status 0; it marks the border to the rows refused above.
    QTest::newRow("write whose path fills the payload, no data")
        << quint32(OpWrite) << Frames::write("/a.txt", "") << 0 << 36ull << none << aTxt << hello;
    QTest::newRow("malformed: readlink shorter than its fields")
        << quint32(OpReadlink) << QByteArray(7, '\x01') << EINVAL_ << 56ull << none << QString() << none;
    QTest::newRow("malformed: readlink larger than a frame")
        << quint32(OpReadlink) << Frames::readlink(~0ull, "/link") << EINVAL_ << 56ull << none << QString() << none;
    // Six bytes where mode and flags alone take eight. The path-like "/x" in them must not be
    // used, so no file named x may appear.
    QTest::newRow("malformed: create shorter than its fields")
        << quint32(OpCreate) << QByteArray("\xa4\x01\0\0/x", 6) << EINVAL_ << 36ull << none << QString("x") << absent;
    QTest::newRow("malformed: mkdir shorter than its fields")
        << quint32(OpMkdir) << QByteArray("\xed\x01\0", 3) << EINVAL_ << 36ull << none << QString() << none;
    QTest::newRow("malformed: truncate shorter than its fields")
        << quint32(OpTruncate) << QByteArray(7, '\0') << EINVAL_ << 36ull << none << aTxt << hello;
    // Thirteen bytes: both paths and the NUL between them, without the one that should end the
    // second. The rename is refused although both names could be read.
    QTest::newRow("malformed: rename without its second NUL")
        << quint32(OpRename) << QByteArray("/a.txt\0/c.txt", 13) << EINVAL_ << 36ull << none << aTxt << hello;
    QTest::newRow("malformed: rename without any NUL")
        << quint32(OpRename) << QByteArray("/a.txt") << EINVAL_ << 36ull << none << aTxt << hello;
}

void TestRequestServer::operations()
{
    QFETCH(quint32, op);
    QFETCH(QByteArray, payload);
    QFETCH(int, status);
    QFETCH(qulonglong, responseSize);
    QFETCH(QByteArray, detail);
    QFETCH(QString, checkPath);
    QFETCH(QByteArray, checkContent);

    Client client(m_node->serverPort());
    QVERIFY(client.waitConnected());
    const QByteArray response = client.exchange(request(op, payload));
    QVERIFY(!response.isEmpty());

    const DatagramHeader h = DatagramHeader::decode(response.constData());
    // The size is checked twice, as the header states it and as the bytes that came; the next
    // frame would be cut at the wrong place if the two differed.
    QCOMPARE(h.datagramSize, u64(responseSize));
    QCOMPARE(u64(response.size()), u64(responseSize));
    QCOMPARE(h.requestId, Id);
    QCOMPARE(h.protocolVersion, 1u);
    QCOMPARE(h.messageType, quint32(MessageType::Response));
    QCOMPARE(h.operationType, op);
    QCOMPARE(h.reserved, 0u);
    QCOMPARE(statusOf(response), status);
    QCOMPARE(detailOf(op, response.mid(Protocol::HeaderSize)), detail);

    if (checkPath.isEmpty())
        return;
    const QString path = sharePath() + "/" + checkPath;
    const QFileInfo info(path);
    if (checkContent == "<absent>") {
        // exists() follows links, so a link to a missing target would pass for absent; isSymLink()
        // rules that out.
        QVERIFY2(!info.exists() && !info.isSymLink(), qPrintable(path));
    } else if (checkContent == "<dir>") {
        QVERIFY2(info.isDir(), qPrintable(path));
    } else {
        QFile file(path);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
        QCOMPARE(file.readAll(), checkContent);
    }
}

void TestRequestServer::handlerLines_data()
{
    QTest::addColumn<quint32>("op");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QStringList>("lines");

    // The path is logged as the client sent it, double slash included, and not as it was resolved.
    QTest::newRow("readdir") << quint32(OpReaddir) << QByteArray("//dir")
                             << QStringList{"[LocalNode::readdirHandler] fuse readdir path: \"//dir\"",
                                            "[LocalNode::readdirHandler] result status: 0"};
    QTest::newRow("read") << quint32(OpRead) << Frames::read(3, 1, "/a.txt")
                          << QStringList{"[LocalNode::readHandler] incoming size: 3",
                                         "[LocalNode::readHandler] incoming offset: 1",
                                         "[LocalNode::readHandler] incoming path: \"/a.txt\"",
                                         "[LocalNode::readHandler] result status: 3"};
    // The payload length is 24 bytes of fields, 7 for "/a.txt" with its NUL and 3 of data, 34 in
    // all.
    QTest::newRow("write") << quint32(OpWrite) << Frames::write("/a.txt", "xyz", 2)
                           << QStringList{"[LocalNode::writeHandler] incoming payload length: 34",
                                          "[LocalNode::writeHandler] incoming size: 3",
                                          "[LocalNode::writeHandler] incoming offset: 2",
                                          "[LocalNode::writeHandler] incoming path length: 7",
                                          "[LocalNode::writeHandler] incoming path: \"/a.txt\"",
                                          "[LocalNode::writeHandler] incoming buff length: 3",
                                          "[LocalNode::writeHandler] result status: 3"};
    QTest::newRow("write logs its size field, writes its data")
        << quint32(OpWrite) <<
        [] {
            // The size field says 99; only the data counts.
            FileRequest r{OpWrite, "/a"};
            r.size = 99;
            r.data = "xy";
            return Protocol::encode(r);
        }()
        << QStringList{"[LocalNode::writeHandler] incoming payload length: 29",
                       "[LocalNode::writeHandler] incoming size: 99",
                       "[LocalNode::writeHandler] incoming offset: 0",
                       "[LocalNode::writeHandler] incoming path length: 3",
                       "[LocalNode::writeHandler] incoming path: \"/a\"",
                       "[LocalNode::writeHandler] incoming buff length: 2",
                       "[LocalNode::writeHandler] result status: -2"};
    QTest::newRow("readlink") << quint32(OpReadlink) << Frames::readlink(64, "/link")
                              << QStringList{"[LocalNode::readlinkHandler] incoming size: 64",
                                             "[LocalNode::readlinkHandler] incoming path: \"/link\"",
                                             "[LocalNode::readlinkHandler] result status: 0"};
    QTest::newRow("statfs") << quint32(OpStatfs) << QByteArray("/")
                            << QStringList{"[LocalNode::statfsHandler] fuse statfs path: \"/\"",
                                           "[LocalNode::statfsHandler] result status: 0"};
    QTest::newRow("getattr") << quint32(OpGetattr) << QByteArray("/../x")
                             << QStringList{"[LocalNode::getattrHandler] fuse getattr path: \"/../x\"",
                                            "[LocalNode::getattrHandler] result status: -13"};
    // The numbers are logged in decimal: the octal mode 0100644 is 33188, and the flags 0x8241 are
    // 33345.
    QTest::newRow("create") << quint32(OpCreate) << Frames::create(0100644, 0x8241, "/n")
                            << QStringList{"[LocalNode::createHandler] incoming mode: 33188",
                                           "[LocalNode::createHandler] incoming flags: 33345",
                                           "[LocalNode::createHandler] incoming path: \"/n\"",
                                           "[LocalNode::createHandler] result status: 0"};
    QTest::newRow("unlink") << quint32(OpUnlink) << QByteArray("/a.txt")
                            << QStringList{"[LocalNode::unlinkHandler] fuse unlink path: \"/a.txt\"",
                                           "[LocalNode::unlinkHandler] result status: 0"};
    QTest::newRow("rename") << quint32(OpRename) << Frames::rename("/a.txt", "/b")
                            << QStringList{"[LocalNode::renameHandler] fuse rename from: \"/a.txt\" to: \"/b\"",
                                           "[LocalNode::renameHandler] result status: 0"};
    QTest::newRow("mkdir") << quint32(OpMkdir) << Frames::mkdir(0755, "/m")
                           << QStringList{"[LocalNode::mkdirHandler] incoming mode: 493",
                                          "[LocalNode::mkdirHandler] incoming path: \"/m\"",
                                          "[LocalNode::mkdirHandler] result status: 0"};
    // -41 is the protocol's number for a folder that is not empty; Linux itself uses 39. The log
    // shows what the client is told.
    QTest::newRow("rmdir") << quint32(OpRmdir) << QByteArray("/full")
                           << QStringList{"[LocalNode::rmdirHandler] fuse rmdir path: \"/full\"",
                                          "[LocalNode::rmdirHandler] result status: -41"};
    QTest::newRow("truncate") << quint32(OpTruncate) << Frames::truncate(1, "/a.txt")
                              << QStringList{"[LocalNode::truncateHandler] incoming mode: 1",
                                             "[LocalNode::truncateHandler] incoming path: \"/a.txt\"",
                                             "[LocalNode::truncateHandler] result status: 0"};
    // A request that cannot be decoded is still logged line by line, with zero and an empty path
    // for its fields, and ends in status -22.
    QTest::newRow("short truncate") << quint32(OpTruncate) << QByteArray(5, '\x01')
                                    << QStringList{"[LocalNode::truncateHandler] incoming mode: 0",
                                                   "[LocalNode::truncateHandler] incoming path: \"\"",
                                                   "[LocalNode::truncateHandler] result status: -22"};
}

void TestRequestServer::handlerLines()
{
    QFETCH(quint32, op);
    QFETCH(QByteArray, payload);
    QFETCH(QStringList, lines);
    Client client(m_node->serverPort());
    QVERIFY(client.waitConnected());
    QVERIFY(!client.exchange(request(op, payload)).isEmpty());
    const QStringList debug = m_log->take(QtDebugMsg);
    // The first word of the first expected line, such as "[LocalNode::readHandler]", picks this
    // handler's lines out of the log. Other debug output does not matter, but the handler's lines
    // must match in number and order.
    const QString handler = lines.first().section(' ', 0, 0);
    QStringList own;
    std::copy_if(debug.begin(), debug.end(), std::back_inserter(own),
                 [&](const QString &line) { return line.startsWith(handler); });
    QCOMPARE(own, lines);
}

void TestRequestServer::helloIsAnsweredWhateverItCarries()
{
    Client client(m_node->serverPort());
    QVERIFY(client.waitConnected());
    const QByteArray response = client.exchange(buildFrame(0, MessageType::Request, OpHello, "not json {"));
    QVERIFY(!response.isEmpty());
    const DatagramHeader h = DatagramHeader::decode(response.constData());
    QCOMPARE(h.requestId, 0ull);
    QCOMPARE(h.messageType, quint32(MessageType::Response));
    QCOMPARE(h.operationType, quint32(OpHello));
    QCOMPARE(h.datagramSize, u64(response.size()));

    // Compact, with the members in key order.
    const QByteArray names =
        QJsonDocument(CapabilityNames::encode(CapabilityNames::understood())).toJson(QJsonDocument::Compact);
    // QJsonObject writes its members sorted by key, which makes the byte-for-byte comparison
    // possible. Id, port and system are inserted here because they differ from machine to machine
    // and run to run.
    const QByteArray expected = "{\"capabilities\":" + names + ",\"machine\":{\"id\":\"" + machineId().toUtf8()
        + "\",\"name\":\"test-box\",\"os\":\"" + QSysInfo::productType().toUtf8()
        + "\",\"port\":" + QByteArray::number(m_node->serverPort()) + "}}";
    QCOMPARE(response.mid(Protocol::HeaderSize), expected);
    QCOMPARE(m_node->helloDocument(), expected);

    const QList<ConnectionState> states = LocalNodeProbe::connectionStates(*m_node);
    QCOMPARE(states.size(), 1);
    // Even a hello that is not JSON counts as seen, so an unreadable document does not change how
    // the connection goes on.
    QVERIFY(states.first().helloSeen);
    QVERIFY(!states.first().byeSeen);

    // The same connection goes on serving file requests.
    QCOMPARE(client.exchange(getattrRequest("/a.txt")).size(), 160);
}

// A peer built to the protocol alone, whether it says hello first or not, gets every reserved
// field zero, in the answers to every operation that has one, listings of whole folders too.
void TestRequestServer::plainPeersGetZeroReservedBytes_data()
{
    // The rows vary what a client says about itself without agreeing to anything the node knows.
    // The test then holds each answer to the plain protocol.
    QTest::addColumn<QByteArray>("hello"); // sent first; empty: none
    QTest::newRow("no hello") << QByteArray();
    QTest::newRow("hello without capabilities")
        << QByteArray(R"({"machine":{"id":"","name":"plain","os":"linux","port":5454}})");
    QTest::newRow("hello naming only unknown capabilities")
        << QByteArray(R"({"capabilities":["listing-partial","x"],"machine":{"id":"","name":"new","port":1}})");
    // The name is one the node understands, but it stands inside "machine", where it must have no
    // effect; only the top level counts.
    QTest::newRow("capabilities inside machine are not looked for")
        << QByteArray(R"({"machine":{"id":"","capabilities":["listing-whole"]}})");
    QTest::newRow("greeting naming nothing") << QByteArray(R"({"capabilities":[],"connection":"mount"})");
}

void TestRequestServer::plainPeersGetZeroReservedBytes()
{
    QFETCH(QByteArray, hello);
    Client client(m_node->serverPort());
    QVERIFY(client.waitConnected());
    if (!hello.isEmpty())
        QCOMPARE(DatagramHeader::decode(client.exchange(helloRequest(hello)).constData()).operationType,
                 quint32(OpHello));

    // Both the successful and the failing form of each operation, since the two may be built along
    // different ways and either could leave stray bytes in its padding.
    const QList<QByteArray> requests = {
        request(OpReaddir, "/dir", 1),
        request(OpReaddir, "/", 2),
        request(OpReaddir, "/empty", 3),
        request(OpReaddir, "/nope", 4),
        request(OpRead, Frames::read(10, 0, "/a.txt"), 5),
        request(OpRead, Frames::read(10, 0, "/nope"), 6),
        request(OpReadlink, Frames::readlink(16, "/link"), 7),
        getattrRequest("/a.txt", 8),
        getattrRequest("/nope", 9),
        request(OpStatfs, "/", 10),
        request(OpStatfs, "/nope", 11),
    };
    // One request at a time, so each answer belongs to the request just sent. The failure text
    // names the operation, the id and the bytes found.
    for (const QByteArray &asked : requests) {
        const QByteArray answer = client.exchange(asked);
        QVERIFY(!answer.isEmpty());
        const QByteArray reserved = reservedBytesOf(answer);
        QVERIFY2(reserved.count('\0') == reserved.size(),
                 qPrintable(operationName(DatagramHeader::decode(answer.constData()).operationType) + " "
                            + QString::number(DatagramHeader::decode(answer.constData()).requestId) + ": "
                            + QString::fromLatin1(reserved.toHex())));
    }
}

// The whole-listing flag goes only to a connection whose hello named listing-whole, a mount's
// greeting or a full hello alike; every other reserved byte stays zero even then.
void TestRequestServer::listingsSayWholeOnlyWhereAgreed_data()
{
    QTest::addColumn<QByteArray>("hello");
    QTest::addColumn<quint32>("flags");
    const quint32 whole = ReaddirResult::Whole;
    QTest::newRow("greeting") << HelloDocument::encodeGreeting(Capability::ListingWhole) << whole;
    QTest::newRow("full hello") << QByteArray(R"({"capabilities":["listing-whole"],"machine":{"id":""}})") << whole;
    // Entries that are not strings and names that are not known are passed over, and the known
    // name behind them still counts.
    QTest::newRow("among unknown names and odd entries")
        << QByteArray(R"({"capabilities":[1,null,{"a":1},"later-thing","listing-whole"],"connection":"mount"})")
        << whole;
    // A plain string in place of the list agrees to nothing, even though it spells the right name.
    QTest::newRow("not a list") << QByteArray(R"({"capabilities":"listing-whole","connection":"mount"})") << 0u;
    QTest::newRow("name in another case")
        << QByteArray(R"({"capabilities":["Listing-Whole"],"connection":"mount"})") << 0u;
    QTest::newRow("no hello") << QByteArray() << 0u;
}

void TestRequestServer::listingsSayWholeOnlyWhereAgreed()
{
    QFETCH(QByteArray, hello);
    QFETCH(quint32, flags);
    Client client(m_node->serverPort());
    QVERIFY(client.waitConnected());
    // The listing right behind the hello, in the same write, is answered as agreed.
    client.send((hello.isEmpty() ? QByteArray() : helloRequest(hello)) + request(OpReaddir, "/dir", 1));
    QByteArray listing;
    // The hello's answer may arrive before the listing, so frames are skipped until one is a
    // listing. An empty frame, after the timeout, ends the loop and fails the check below.
    for (QByteArray frame = client.nextFrame(); !frame.isEmpty(); frame = client.nextFrame()) {
        if (DatagramHeader::decode(frame.constData()).operationType == OpReaddir) {
            listing = frame;
            break;
        }
    }
    QVERIFY(!listing.isEmpty());
    QCOMPARE(Frames::statusOf(listing), 0);
    QCOMPARE(listingFlagsOf(listing), flags);
    QByteArray otherReserved = reservedBytesOf(listing);
    otherReserved.remove(4 + 4, 4); // the header's 4, the block's first 4, then the flags
    QCOMPARE(otherReserved.count('\0'), otherReserved.size());

    // And so on for the connection's every later listing.
    const QByteArray root = client.exchange(request(OpReaddir, "/", 2));
    QCOMPARE(Frames::statusOf(root), 0);
    QCOMPARE(listingFlagsOf(root), flags);
}

// A mount connection's greeting settles what the connection uses and nothing else: it is
// answered with this node's hello, admits nobody, and the connection's close still counts
// as unannounced, as a mount that says no hello; a full hello is an introduction.
void TestRequestServer::mountGreetingIntroducesNobody()
{
    QSignalSpy added(m_node.get(), &LocalNode::peerAdded);
    Client client(m_node->serverPort());
    QVERIFY(client.waitConnected());
    const QByteArray answer = client.exchange(helloRequest(HelloDocument::encodeGreeting(Capability::ListingWhole)));
    QCOMPARE(answer.mid(Protocol::HeaderSize), m_node->helloDocument());
    QList<ConnectionState> states = LocalNodeProbe::connectionStates(*m_node);
    QCOMPARE(states.size(), 1);
    // A mount's greeting must not set helloSeen although it was answered; only what the two sides
    // agreed on is kept.
    QVERIFY(!states.first().helloSeen);
    QCOMPARE(states.first().agreed, Capabilities(Capability::ListingWhole));
    QVERIFY(m_log->take(QtInfoMsg).filter("[LocalNode::handleHello] machine id:").isEmpty());

    // A greeting that also names a machine still introduces nobody.
    client.exchange(helloRequest(
        R"({"capabilities":["listing-whole"],"connection":"mount","machine":{"id":"stranger","port":1}})"));
    states = LocalNodeProbe::connectionStates(*m_node);
    QVERIFY(!states.first().helloSeen);
    // Nothing may be signalled, so the loop is given a little time in which a late signal would
    // arrive before the spy is counted.
    QTest::qWait(50);
    QCOMPARE(added.size(), 0);

    Client introduced(m_node->serverPort());
    QVERIFY(introduced.waitConnected());
    introduced.exchange(helloRequest(R"({"capabilities":["listing-whole"],"machine":{"id":""}})"));
    states = LocalNodeProbe::connectionStates(*m_node);
    QCOMPARE(states.size(), 2);
    // Two connections from one machine, and exactly one of them introduced. Both have agreed on
    // whole listings, as the next count shows, so agreement and introduction do not depend on each
    // other.
    QCOMPARE(std::count_if(states.begin(), states.end(), [](const ConnectionState &c) { return c.helloSeen; }), 1);
    QCOMPARE(std::count_if(states.begin(), states.end(),
                           [](const ConnectionState &c) { return c.agreed == Capability::ListingWhole; }),
             2);

    client.socket.disconnectFromHost();
    QVERIFY(waitFor([&] { return LocalNodeProbe::connectionStates(*m_node).size() == 1; }));
    const QStringList closes = m_log->take(QtInfoMsg).filter("socket closed on purpose");
    QVERIFY2(closes.isEmpty(), qPrintable(closes.join('\n')));
}

void TestRequestServer::byeIsNeverAnswered()
{
    Client client(m_node->serverPort());
    QVERIFY(client.waitConnected());
    client.send(buildFrame(0, MessageType::Request, OpBye, {}));
    QVERIFY(client.staysSilent());
    const QStringList info = m_log->take(QtInfoMsg);
    // The two parts are looked for separately, which leaves the test independent of what else the
    // line says about the address.
    QVERIFY2(std::any_of(info.begin(), info.end(),
                         [](const QString &line) {
                             return line.startsWith("[LocalNode::handleBye] peer is closing its socket and staying: \"")
                                 && line.contains("127.0.0.1");
                         }),
             qPrintable(info.join('\n')));

    const QList<ConnectionState> states = LocalNodeProbe::connectionStates(*m_node);
    QCOMPARE(states.size(), 1);
    QVERIFY(states.first().byeSeen);
    QVERIFY(!states.first().helloSeen);
    // A bye announces that the peer will close its end, but until that happens requests are still
    // served.
    QCOMPARE(client.exchange(getattrRequest("/a.txt")).size(), 160);
}

void TestRequestServer::disconnectWhileRequestsRun()
{
    makeBigFile();
    Client client(m_node->serverPort());
    QVERIFY(client.waitConnected());
    QVERIFY(sendReadsAndWaitTaken(client, *m_node));
    // abort() closes at once and discards what is pending. The reads are then still wanted from a
    // connection that has gone.
    client.socket.abort();
    QVERIFY(waitFor([&] { return LocalNodeProbe::connectionStates(*m_node).isEmpty(); }, Timeout));
    // The connection's state may be dropped before its reads have finished; the pool's work is
    // waited for separately, so that late results are met within this test.
    LocalNodeProbe::waitForRequests(*m_node);
    QTest::qWait(100); // the replies posted by the last requests meet a closed connection

    // The node serves on.
    Client next(m_node->serverPort());
    QVERIFY(next.waitConnected());
    QCOMPARE(statusOf(next.exchange(getattrRequest("/a.txt"))), 0);
}

// A write waits on the busy pool; the node's thread, held as well, meets the peer's reset
// only with the next frame. The write waiting on the pool is never carried out either.
void TestRequestServer::resetConnectionsQueuedRequestsAreDropped()
{
    // A bare descriptor instead of a Client: its system calls work without the event loop, so data
    // and reset can be sent while the node, on this same thread, handles nothing.
    int fd = TestSupport::connectLoopback(m_node->serverPort());
    QVERIFY(fd >= 0);
    // Closes the descriptor when a check fails on the way. The regular close below sets it to -1,
    // which turns this into nothing.
    const auto closeFd = qScopeGuard([&fd] {
        if (fd >= 0)
            ::close(fd);
    });
    HeldPool pool(*m_node);
    // 256 KiB is above the 64 KiB that the node writes on its own thread, so this write goes to
    // the pool, where the held threads keep it waiting.
    const QByteArray onPool = request(OpWrite, Frames::write("/a.txt", QByteArray(256 << 10, 'p')), 1);
    QCOMPARE(::send(fd, onPool.constData(), size_t(onPool.size()), MSG_NOSIGNAL), ssize_t(onPool.size()));
    // Makes sure that the first write has been read completely and is in flight before the reset;
    // otherwise it would be tested as an incomplete frame.
    QVERIFY(waitFor([this] {
        const QList<ConnectionState> states = LocalNodeProbe::connectionStates(*m_node);
        return states.size() == 1 && states.first().requestsInFlight == 1 && states.first().buffer.isEmpty();
    }));

    // No event is handled here until the reset has come.
    const QByteArray next = request(OpWrite, Frames::write("/a.txt", "n"), 2);
    QCOMPARE(::send(fd, next.constData(), size_t(next.size()), MSG_NOSIGNAL), ssize_t(next.size()));
    // With lingering on and a time of zero, close() sends a reset instead of an orderly end. The
    // node then meets an error together with data that is still unread.
    const linger abortive{1, 0};
    QCOMPARE(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive), 0);
    ::close(std::exchange(fd, -1));
    QVERIFY(waitFor([this] { return LocalNodeProbe::connectionStates(*m_node).isEmpty(); }));
    pool.release();
    LocalNodeProbe::waitForRequests(*m_node);
    QTest::qWait(50);
    // The old content shows that neither write was carried out: not the large one queued on the
    // pool, nor the small one that arrived just ahead of the reset.
    QCOMPARE(TestSupport::readFile(sharePath() + "/a.txt"), QByteArray("hello"));
    QCOMPARE(m_log->take(QtInfoMsg).filter("[RequestServer::dropReset]").size(), 1);
}

// A peer that keeps sending requests and reads none of the answers must not make the node
// hold all of them: the connection is read no further until answers go out, and every
// answer still arrives, whole and once, when the peer reads at last. Over TLS the answers
// wait encrypted as well as not yet encrypted.
void TestRequestServer::peerThatReadsNothingIsHeld_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("plain") << false;
    QTest::newRow("over TLS") << true;
}

void TestRequestServer::peerThatReadsNothingIsHeld()
{
    QFETCH(bool, tls);
    makeBigFile();
    const std::unique_ptr<RequestServer> secure = tls ? startSecureServer() : nullptr;
    // From here on the test is the same for both rows; only the server it looks at differs, the
    // shared node's or the one that speaks TLS.
    const RequestServer &server = tls ? *secure : LocalNodeProbe::server(*m_node);
    Client client(server.serverPort());
    // With its buffer limited the client's socket stops reading, the kernel's buffers fill up, and
    // the server's answers pile up on the server's side, which is what the test measures.
    client.socket.setReadBufferSize(64 * 1024); // the test's own socket reads no further either
    if (tls)
        QVERIFY(protect(client));
    QVERIFY(client.waitConnected());
    constexpr u64 Requests = 64;
    // Each read starts at its own id as the offset, 1 to 64. The file is large enough that all of
    // them get their full 8 MiB.
    constexpr u64 ReadSize = 8 << 20; // 512 MiB of answers in all
    QByteArray burst;
    for (u64 id = 1; id <= Requests; ++id)
        burst += request(OpRead, Frames::read(ReadSize, id, "/big"), id);
    client.send(burst);

    // The peak is kept rather than the last value, since the amount moves while the answers
    // settle. The bound checked below is 16,777,216 + 5 * 8,388,672 = 58,720,576 bytes, about a
    // ninth of what was asked for.
    qint64 mostUnsent = 0;
    const auto unsentAnswers = [&] {
        qint64 unsent = 0;
        // Each connection's TLS socket, which holds a plain one of its own.
        for (QSslSocket *socket : server.findChildren<QSslSocket *>())
            unsent += socket->bytesToWrite() + socket->encryptedBytesToWrite();
        mostUnsent = std::max(mostUnsent, unsent);
        return unsent;
    };
    // Two seconds let the server take in what it is willing to. The amount is sampled every 20 ms,
    // so that a peak between the start and the end is seen too.
    QElapsedTimer settling;
    settling.start();
    while (settling.elapsed() < 2000) {
        QTest::qWait(20);
        unsentAnswers();
    }
    const QList<ConnectionState> states = LocalNodeProbe::connectionStates(server);
    QCOMPARE(states.size(), 1);
    QVERIFY(states.first().held);
    QVERIFY2(states.first().requestsInFlight <= 4, QByteArray::number(states.first().requestsInFlight));
    // What is left unsent: the limit, passed by at most the answers already on the pool.
    QVERIFY2(mostUnsent <= (16 << 20) + 5 * qint64(ReadSize + 64), QByteArray::number(mostUnsent));

    // Zero means no limit: the client reads again, answers drain, and the server has to take up
    // the requests it had left unread.
    client.socket.setReadBufferSize(0);
    QSet<u64> answered;
    for (u64 n = 0; n < Requests; ++n) {
        const QByteArray frame = client.nextFrame(30000);
        QVERIFY2(!frame.isEmpty(), qPrintable(QStringLiteral("answer %1 missing").arg(n)));
        ReadResult result;
        QVERIFY(Protocol::decode(frame.mid(Protocol::HeaderSize), result));
        QCOMPARE(u64(result.status), ReadSize); // a read's status is the count of bytes read
        QCOMPARE(result.size, ReadSize);
        const u64 id = DatagramHeader::decode(frame.constData()).requestId;
        QVERIFY(!answered.contains(id));
        answered.insert(id);
    }
    QCOMPARE(u64(answered.size()), Requests);
    QCOMPARE(statusOf(client.exchange(getattrRequest("/a.txt"))), 0);
    // Once the answers are out the hold must be lifted, or later requests on this connection would
    // stay unread.
    QVERIFY(!LocalNodeProbe::connectionStates(server).first().held);
}

void TestRequestServer::listingsGoOutWholeBetweenOtherAnswers()
{
    // 3,000 members: an answer of about 3 MiB, sent in pieces while other answers wait.
    constexpr int Members = 3000;
    // Each member takes 1096 bytes, so the listing's frame is 56 + 3000 * 1096 = 3,288,056 bytes
    // long.
    QVERIFY(QDir().mkpath(sharePath() + "/many"));
    for (int i = 0; i < Members; ++i)
        TestSupport::writeFile(sharePath() + "/many/m" + QString::number(i), {});
    Client client(m_node->serverPort());
    QVERIFY(client.waitConnected());
    // Listings and short answers alternate, with ids 1 to 5 by position. Id n therefore belongs to
    // operations[n - 1], which is how each answer is matched below.
    const QList<quint32> operations = {OpReaddir, OpGetattr, OpGetattr, OpReaddir, OpGetattr};
    QByteArray burst;
    for (int i = 0; i < operations.size(); ++i)
        burst += request(operations[i], operations[i] == OpReaddir ? "/many" : "/a.txt", u64(i + 1));
    client.send(burst);

    QSet<u64> answered;
    for (int n = 0; n < operations.size(); ++n) {
        const QByteArray frame = client.nextFrame(30000);
        QVERIFY2(!frame.isEmpty(), qPrintable(QStringLiteral("answer %1 missing").arg(n)));
        const DatagramHeader header = DatagramHeader::decode(frame.constData());
        // Checked before the id serves as an index two steps further down; a damaged header must
        // fail the test and not read outside the list.
        QVERIFY(header.requestId >= 1 && header.requestId <= u64(operations.size()));
        QVERIFY(!answered.contains(header.requestId));
        answered.insert(header.requestId);
        QCOMPARE(header.operationType, operations[int(header.requestId) - 1]);
        if (header.operationType == OpReaddir) {
            ReaddirResult listing;
            // If another answer had been sent between two pieces of a listing, the frame would
            // hold foreign bytes, and the frames behind it would be cut at wrong places.
            QVERIFY(Protocol::decode(frame.mid(Protocol::HeaderSize), listing));
            QCOMPARE(listing.status, 0);
            QCOMPARE(listing.count, quint32(Members));
        } else {
            QCOMPARE(statusOf(frame), 0);
        }
    }
    QVERIFY(client.staysSilent());
    const QList<ConnectionState> states = LocalNodeProbe::connectionStates(*m_node);
    QCOMPARE(states.size(), 1);
    // With everything delivered, the connection's queue, its byte count and the node's sum for
    // listings must be back at zero. A remainder would count against later answers.
    QVERIFY(states.first().outgoing.empty());
    QCOMPARE(states.first().queuedBytes, 0u);
    QCOMPARE(LocalNodeProbe::listingBytes(*m_node), 0u);
}

void TestRequestServer::nodeDestroyedWhileRequestsRun()
{
    makeBigFile();
    // A node of its own, since the shared one must survive for the tests that follow.
    auto doomed = startNode(sharePath());
    Client client(doomed->serverPort());
    QVERIFY(client.waitConnected());
    QVERIFY(sendReadsAndWaitTaken(client, *doomed));
    // Destroys the node with reads under way on its pool. The destructor runs on this thread, and
    // the wait further down lets events left over from it come to light within this test.
    doomed.reset();
    QVERIFY(client.closedByServer());
    QTest::qWait(100);
}

void TestRequestServer::metadataCallsPassABusyPool_data()
{
    QTest::addColumn<quint32>("op");
    QTest::addColumn<QByteArray>("payload");
    // The first flag puts the node in the state that follows a slow call; the second says whether
    // the answer must come while the pool is still held.
    QTest::addColumn<bool>("afterSlowLook");
    QTest::addColumn<bool>("atOnce");
    QTest::newRow("getattr") << quint32(OpGetattr) << QByteArray("/a.txt") << false << true;
    QTest::newRow("getattr of a missing name") << quint32(OpGetattr) << QByteArray("/none") << false << true;
    QTest::newRow("getattr of a missing folder's member")
        << quint32(OpGetattr) << QByteArray("/none/x") << false << true;
    QTest::newRow("readlink") << quint32(OpReadlink) << Frames::readlink(16, "/link") << false << true;
    QTest::newRow("statfs") << quint32(OpStatfs) << QByteArray("/") << false << true;
    // Sent twice: the second of each may fail (it exists, it has gone), and is answered too.
    QTest::newRow("create") << quint32(OpCreate) << Frames::create(0644, 0, "/new") << false << true;
    QTest::newRow("unlink") << quint32(OpUnlink) << QByteArray("/a.txt") << false << true;
    QTest::newRow("rename") << quint32(OpRename) << Frames::rename("/a.txt", "/dir/c.txt") << false << true;
    QTest::newRow("mkdir") << quint32(OpMkdir) << Frames::mkdir(0755, "/made") << false << true;
    QTest::newRow("rmdir") << quint32(OpRmdir) << QByteArray("/empty") << false << true;
    QTest::newRow("truncate") << quint32(OpTruncate) << Frames::truncate(1 << 20, "/a.txt") << false << true;
    // The undecodable request needs no look at the disk, so its refusal does not wait for the pool
    // either.
    QTest::newRow("undecodable rename") << quint32(OpRename) << QByteArray("/a.txt") << false << true;
    QTest::newRow("read") << quint32(OpRead) << Frames::read(5, 0, "/a.txt") << false << true;
    // 65,536 bytes is the most that is still answered at once; the next row asks for one byte more
    // and has to wait.
    QTest::newRow("read of 64 KiB") << quint32(OpRead) << Frames::read(64 << 10, 0, "/a.txt") << false << true;
    QTest::newRow("read of more than 64 KiB")
        << quint32(OpRead) << Frames::read((64 << 10) + 1, 0, "/a.txt") << false << false;
    QTest::newRow("write") << quint32(OpWrite) << Frames::write("/a.txt", "w") << false << true;
    QTest::newRow("write of 64 KiB") << quint32(OpWrite) << Frames::write("/a.txt", QByteArray(64 << 10, 'w')) << false
                                     << true;
    QTest::newRow("write of a mebibyte") << quint32(OpWrite) << Frames::write("/a.txt", QByteArray(1 << 20, 'w'))
                                         << false << false;
    // The folder is tiny, but a listing waits whatever its size.
    QTest::newRow("readdir") << quint32(OpReaddir) << QByteArray("/dir") << false << false;
    QTest::newRow("getattr after a slow call") << quint32(OpGetattr) << QByteArray("/a.txt") << true << false;
    QTest::newRow("create after a slow call") << quint32(OpCreate) << Frames::create(0644, 0, "/new") << true << false;
    QTest::newRow("read after a slow call") << quint32(OpRead) << Frames::read(5, 0, "/a.txt") << true << false;
    // The drive at /drive is mounted for these rows only.
    QTest::newRow("getattr of a drive mounted in the root")
        << quint32(OpGetattr) << QByteArray("/drive") << false << false;
    QTest::newRow("getattr on that drive") << quint32(OpGetattr) << QByteArray("/drive/x") << false << false;
    QTest::newRow("statfs of that drive") << quint32(OpStatfs) << QByteArray("/drive/") << false << false;
    QTest::newRow("create on that drive")
        << quint32(OpCreate) << Frames::create(0644, 0, "/drive/new") << false << false;
    QTest::newRow("read on that drive") << quint32(OpRead) << Frames::read(1, 0, "/drive/x") << false << false;
    QTest::newRow("write on that drive") << quint32(OpWrite) << Frames::write("/drive/x", "w") << false << false;
    QTest::newRow("rename from that drive") << quint32(OpRename) << Frames::rename("/drive/x", "/y") << false << false;
    QTest::newRow("rename onto that drive")
        << quint32(OpRename) << Frames::rename("/a.txt", "/drive/y") << false << false;
    QTest::newRow("rmdir of that drive") << quint32(OpRmdir) << QByteArray("/drive") << false << false;
    // A drive mounted in the root slows down only the paths that reach it; its neighbours are
    // answered at once as before.
    QTest::newRow("getattr beside that drive") << quint32(OpGetattr) << QByteArray("/dir/b.txt") << false << true;
}

// Calls that look at or change metadata, and reads and writes of up to 64 KiB, are answered on
// the node's thread, so a pool busy with slow requests does not hold them up; larger reads and
// writes, listings, anything that reaches a drive mounted in the root, and every call for a
// while after one took long, wait for the pool.
// Either way each request is answered once, with its own id.
void TestRequestServer::metadataCallsPassABusyPool()
{
    QFETCH(quint32, op);
    QFETCH(QByteArray, payload);
    QFETCH(bool, afterSlowLook);
    QFETCH(bool, atOnce);
    const QByteArray drive = QFile::encodeName(sharePath() + "/drive");
    // The row's name decides whether a drive is mounted, so a new row that needs one has to have
    // "drive" in its name.
    const bool withDrive = QByteArray(QTest::currentDataTag()).contains("drive");
    if (withDrive) {
        QVERIFY(QDir().mkpath(sharePath() + "/drive"));
        // A small memory file system stands for any other drive. Mounting it needs the right to do
        // so, which the test process must have.
        QCOMPARE(::mount("none", drive.constData(), "tmpfs", 0, "size=1m"), 0);
        TestSupport::writeFile(sharePath() + "/drive/x", "x");
    }
    // Declared before the client and the held pool, so it runs after both have gone. The detaching
    // form works even if something still uses the drive; a drive left behind would be in the way
    // when the next init() removes the tree.
    const auto unmount = qScopeGuard([&] {
        if (withDrive)
            ::umount2(drive.constData(), MNT_DETACH);
    });
    Client client(m_node->serverPort());
    QVERIFY(client.waitConnected());
    if (afterSlowLook)
        LocalNodeProbe::pauseQuickLooks(*m_node);
    // The node is shared, so the pause is lifted however the test ends; otherwise the rows that
    // follow would find their calls sent to the pool.
    const auto resume = qScopeGuard([this] { LocalNodeProbe::resumeQuickLooks(*m_node); });
    HeldPool pool(*m_node);

    constexpr u64 Ids[] = {41, 42};
    client.send(request(op, payload, Ids[0]) + request(op, payload, Ids[1]));
    if (!atOnce) {
        // With the pool held, silence shows that the request was handed over to it and not
        // answered on the node's thread. Releasing the pool must then bring both answers.
        QVERIFY(client.staysSilent());
        pool.release();
    }
    QSet<u64> answered;
    for (int n = 0; n < 2; ++n) {
        // Two seconds are ample for an answer that does not wait for the pool, which stays held
        // during the whole loop in these rows.
        const QByteArray frame = client.nextFrame(atOnce ? 2000 : Timeout);
        QVERIFY2(!frame.isEmpty(), qPrintable(QStringLiteral("answer %1 missing").arg(n)));
        const DatagramHeader header = DatagramHeader::decode(frame.constData());
        QCOMPARE(header.operationType, op);
        QCOMPARE(header.messageType, quint32(MessageType::Response));
        answered.insert(header.requestId);
    }
    // Two frames were taken, and the set holds both ids, so each request was answered exactly
    // once.
    QCOMPARE(answered, (QSet<u64>{Ids[0], Ids[1]}));
    QVERIFY(client.staysSilent(100));
    QVERIFY(
        waitFor([this] { return LocalNodeProbe::connectionStates(*m_node).value(0).requestsInFlight == 0; }, Timeout));
}

// A root whose file system stops (frozen here; a failing disk does the same) holds the node's
// thread for the one call that met it: the calls behind it, small reads and writes too, go to
// the pool, busy in this test, and wait there rather than behind the frozen one on the node's
// thread.
void TestRequestServer::frozenRootHoldsTheNodeForOneCall()
{
    if (!QFile::exists(QStringLiteral("/dev/loop-control")))
        QSKIP("needs loop devices to mount a file system that can be frozen");
    const QString image = m_base.path() + "/frozen.img";
    const QString volume = m_base.path() + "/frozen";
    // A folder on it: a whole volume shared would be warned about.
    const QString root = volume + "/share";
    QVERIFY(QDir().mkpath(volume));
    QFile file(image);
    // An image file of 16 MiB holds the volume. It is closed before mkfs.ext4 opens it, so its
    // full size is in place.
    QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(16 << 20));
    file.close();
    QCOMPARE(QProcess::execute(QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), image}), 0);
    QCOMPARE(QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop"), image, volume}),
             0);
    // Runs last, as the first of the guards declared: the node, its connections and the open
    // folder are gone by then and do not keep the volume busy.
    const auto unmount = qScopeGuard([&] {
        QProcess::execute(QStringLiteral("umount"), {volume});
        QFile::remove(image);
    });
    QVERIFY(QDir().mkpath(root));
    TestSupport::writeFile(root + "/a.txt", "hello");
    auto frozenNode = startNode(root);
    Client client(frozenNode->serverPort());
    QVERIFY(client.waitConnected());

    // With the pool held, a call that is sent there can be told from one the node's thread answers
    // itself.
    HeldPool pool(*frozenNode);

    // Opened before the freeze; the same descriptor serves to freeze and to thaw. It is declared
    // before the thread that uses it, so it is closed only after that thread has been joined.
    const PosixFs::Fd folder(::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    QVERIFY(folder.isValid());
    // From here on, changes to the volume block until it is thawed. FIFREEZE needs the matching
    // privilege and a file system that supports it, which is why the test makes its own ext4.
    QCOMPARE(::ioctl(folder.get(), FIFREEZE, 0), 0);
    // Thawed from a thread of its own whatever the test does meanwhile: the node's thread,
    // which is this one, is held until then.
    std::thread thaw([fd = folder.get()] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ::ioctl(fd, FITHAW, 0);
    });
    // A std::thread that is destroyed without being joined ends the program, so the join happens
    // on each way out, a failed check included.
    const auto thawed = qScopeGuard([&] { thaw.join(); });
    // Five requests in one write. The first create meets the frozen volume on the node's thread
    // and blocks it, and this test along with it, until the thaw. The other four are handled
    // afterwards.
    client.send(request(OpCreate, Frames::create(0644, 0, "/x"), 1)
                + request(OpCreate, Frames::create(0644, 0, "/y"), 2) + getattrRequest("/a.txt", 3)
                + request(OpRead, Frames::read(5, 0, "/a.txt"), 4) + request(OpWrite, Frames::write("/a.txt", "j"), 5));

    // Only the call that met the frozen volume may be answered now. The silence that follows shows
    // that the other four, although the volume works again, went to the held pool.
    const QByteArray first = client.nextFrame();
    QCOMPARE(DatagramHeader::decode(first.constData()).requestId, u64(1));
    QCOMPARE(statusOf(first), 0);
    QVERIFY(client.staysSilent());
    pool.release();
    // Each answer's status: 0, or the bytes read or written.
    const QMap<u64, qint32> expected{{2, 0}, {3, 0}, {4, 5}, {5, 1}};
    QMap<u64, qint32> answered;
    for (int n = 0; n < expected.size(); ++n) {
        const QByteArray frame = client.nextFrame();
        QVERIFY2(!frame.isEmpty(), qPrintable(QStringLiteral("answer %1 missing").arg(n)));
        answered.insert(DatagramHeader::decode(frame.constData()).requestId, statusOf(frame));
    }
    QCOMPARE(answered, expected);
    QVERIFY(QFile::exists(root + "/x") && QFile::exists(root + "/y"));
}

void TestRequestServer::pendingTrafficIsCreditedOncePeerIsKnown_data()
{
    // The client's address is where the connection really comes from; the peer's is the text under
    // which the device is known. The rows pair spellings that mean the same machine, and two that
    // do not.
    QTest::addColumn<QString>("clientAddress");
    QTest::addColumn<QString>("peerAddress");
    QTest::addColumn<bool>("credited");

    QTest::newRow("IPv4 peer") << "127.0.0.1"
                               << "127.0.0.1" << true;
    QTest::newRow("IPv4-mapped peer") << "127.0.0.1"
                                      << "::ffff:127.0.0.1" << true;
    QTest::newRow("IPv4-compatible peer") << "127.0.0.1"
                                          << "::127.0.0.1" << true;
    // Both are loopback addresses, so they are one machine although the families differ.
    QTest::newRow("IPv6 loopback peer") << "127.0.0.1"
                                        << "::1" << true;
    QTest::newRow("IPv6 client, IPv4 loopback peer") << "::1"
                                                     << "127.0.0.1" << true;
    QTest::newRow("another address") << "127.0.0.1"
                                     << "10.1.2.3" << false;
    // A host name is not looked up, so it matches no connection and nothing is credited.
    QTest::newRow("not an address") << "127.0.0.1"
                                    << "peer.example" << false;
}

void TestRequestServer::pendingTrafficIsCreditedOncePeerIsKnown()
{
    QFETCH(QString, clientAddress);
    QFETCH(QString, peerAddress);
    QFETCH(bool, credited);

    // A node of its own starts with counters at zero and has no other traffic, so the exact totals
    // below are this client's alone.
    auto counted = startNode(sharePath());
    QSignalSpy uploaded(counted.get(), &LocalNode::peerUploaded);
    QSignalSpy downloaded(counted.get(), &LocalNode::peerDownloaded);
    Client client(counted->serverPort(), QHostAddress(clientAddress));
    QVERIFY(client.waitConnected());

    const QByteArray first = getattrRequest("/a.txt");
    QCOMPARE(client.exchange(first).size(), 160);
    // The address belongs to no known device yet, so the bytes are kept with the connection and
    // nothing is announced.
    QVERIFY(uploaded.isEmpty());
    QVERIFY(downloaded.isEmpty());

    LocalNodeProbe::addPeer(*counted, Connection{"peer-1", "Peer", peerAddress, 5454, "linux"});
    const QByteArray second = getattrRequest("/dir");
    QCOMPARE(client.exchange(second).size(), 160);

    if (!credited) {
        QTest::qWait(2 * LocalNode::TrafficIntervalMs); // whatever was due has been announced
        QVERIFY(uploaded.isEmpty());
        QVERIFY(downloaded.isEmpty());
        return;
    }
    // The first request and its reply were held on the connection and count now, announced
    // with the second (in one announcement unless the second straddled an interval).
    QTRY_VERIFY(lastIs(uploaded, {"peer-1", 320ull}));
    // The two requests are 38 and 36 bytes long, 74 in all; the uploaded total is two answers of
    // 160.
    QVERIFY(lastIs(downloaded, {"peer-1", u64(first.size() + second.size())}));
    QVERIFY(uploaded.size() <= 2);

    // What the device's mount reports is added to what the server sent it: 1000 + 320 = 1320.
    LocalNodeProbe::reportClientUploaded(*counted, "peer-1", 1000);
    QTRY_VERIFY(lastIs(uploaded, {"peer-1", 1320ull}));
}

// A protected connection is its paired device's wherever it comes from: what it moved before
// and after TLS started counts for that device.
void TestRequestServer::protectedTrafficIsCreditedToItsDevice()
{
    NodeConfig config = TestSupport::nodeConfig(sharePath(), freePort());
    config.paired = std::make_shared<PairedPeers>();
    config.paired->pin(m_paired->machineId, m_paired->fingerprint());
    LocalNode counted(config);
    // TLS is set directly on the node's server, with the certificate made for these tests.
    LocalNodeProbe::server(counted).setTls(serverTls(*m_serverIdentity));
    // The device is known under another address than the connection's, so matching by address
    // could not credit it; only its certificate can.
    LocalNodeProbe::addPeer(counted, Connection{m_paired->machineId, "Phone", "10.1.2.3", 5454, "linux"});
    QSignalSpy uploaded(&counted, &LocalNode::peerUploaded);
    QSignalSpy downloaded(&counted, &LocalNode::peerDownloaded);
    Client client(counted.serverPort());
    QVERIFY(protect(client));
    const QByteArray getattr = getattrRequest("/a.txt");
    QCOMPARE(client.exchange(getattr).size(), 160);
    // One getattr answer. The answers to the greeting and to start-TLS went out on the same
    // connection but do not count as sent.
    QTRY_VERIFY(lastIs(uploaded, {m_paired->machineId, 160ull}));
    const QByteArray greeted = greeting(Capability::Pairing | Capability::Tls);
    // Received bytes count from the start of the connection: the greeting, the start-TLS request,
    // which is a bare header of 32 bytes, and the getattr.
    QVERIFY(lastIs(downloaded, {m_paired->machineId, u64(greeted.size() + Protocol::HeaderSize + getattr.size())}));
}

void TestRequestServer::trafficSignalsAreBatchedTotalsExact()
{
    auto counted = startNode(sharePath());
    LocalNodeProbe::addPeer(*counted, Connection{"peer-1", "Peer", "127.0.0.1", 5454, {}});
    QSignalSpy uploaded(counted.get(), &LocalNode::peerUploaded);
    QSignalSpy downloaded(counted.get(), &LocalNode::peerDownloaded);
    Client client(counted->serverPort());
    QVERIFY(client.waitConnected());

    constexpr int Requests = 200;
    QElapsedTimer elapsed;
    elapsed.start();
    QByteArray burst;
    for (int id = 1; id <= Requests; ++id)
        burst += getattrRequest("/a.txt", u64(id));
    client.send(burst);
    for (int i = 0; i < Requests; ++i)
        QCOMPARE(client.nextFrame().size(), 160);

    // The last announcement must hold the exact sum, 200 * 160 = 32,000 bytes, however the answers
    // were spread over the intervals. The requests add up to 200 * 38 = 7,600.
    QTRY_VERIFY(lastIs(uploaded, {"peer-1", u64(Requests) * 160}));
    QTRY_VERIFY(lastIs(downloaded, {"peer-1", u64(burst.size())}));
    // At most one announcement per interval that has begun, each with both totals.
    QVERIFY2(uploaded.size() <= int(elapsed.elapsed() / LocalNode::TrafficIntervalMs) + 1,
             qPrintable(QStringLiteral("%1 in %2 ms").arg(uploaded.size()).arg(elapsed.elapsed())));
    // The two signals go out in pairs, so a listener to either one is never an announcement
    // behind.
    QCOMPARE(downloaded.size(), uploaded.size());
}

void TestRequestServer::helloIsNotCountedAsSent()
{
    auto counted = startNode(sharePath());
    LocalNodeProbe::addPeer(*counted, Connection{"peer-1", "Peer", "127.0.0.1", 5454, {}});
    QSignalSpy uploaded(counted.get(), &LocalNode::peerUploaded);
    QSignalSpy downloaded(counted.get(), &LocalNode::peerDownloaded);
    Client client(counted->serverPort());
    QVERIFY(client.waitConnected());
    const QByteArray hello = buildFrame(0, MessageType::Request, OpHello, "{}");
    QVERIFY(!client.exchange(hello).isEmpty());
    QTRY_COMPARE(downloaded.size(), 1);
    QCOMPARE(downloaded.last(), (QVariantList{"peer-1", u64(hello.size())}));
    // The total of sent bytes is announced together with the received one even though it is still
    // 0.
    QCOMPARE(uploaded.last(), (QVariantList{"peer-1", 0ull}));
}

void TestRequestServer::totalsCombineMountAndServer()
{
    auto counted = startNode(sharePath());
    QSignalSpy uploaded(counted.get(), &LocalNode::peerUploaded);
    QSignalSpy downloaded(counted.get(), &LocalNode::peerDownloaded);

    // Gives the device 50 bytes sent and 70 received by the server. The mount's reports are kept
    // apart from these and added when the totals are announced: 50 + 100 and 70 + 200.
    LocalNodeProbe::addServed(*counted, "m", 50, 70);
    LocalNodeProbe::reportClientUploaded(*counted, "m", 100);
    LocalNodeProbe::reportClientDownloaded(*counted, "m", 200);
    // Three changes made in a row lead to one announcement, which already holds all of them.
    QTRY_COMPARE(uploaded.size(), 1);
    QCOMPARE(uploaded.last(), (QVariantList{"m", 150ull}));
    QCOMPARE(downloaded.last(), (QVariantList{"m", 270ull}));

    // The mount reports running totals: they replace, they do not add up.
    LocalNodeProbe::reportClientUploaded(*counted, "m", 100);
    // The same report again is announced again with an unchanged total; had it been added, the
    // total would be 250.
    QTRY_COMPARE(uploaded.size(), 2);
    QCOMPARE(uploaded.last(), (QVariantList{"m", 150ull}));

    // A peer never seen before starts from zero on both sides.
    LocalNodeProbe::reportClientDownloaded(*counted, "fresh", 7);
    QTRY_COMPARE(uploaded.size(), 3);
    QCOMPARE(uploaded.last(), (QVariantList{"fresh", 0ull}));
    QCOMPARE(downloaded.last(), (QVariantList{"fresh", 7ull}));
}

void TestRequestServer::headlessProgramServesAndStopsOnSignal_data()
{
    QTest::addColumn<int>("signo");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestRequestServer::headlessProgramServesAndStopsOnSignal()
{
    QFETCH(int, signo);
    const QString program = qEnvironmentVariable("KESTRELFEN_BIN");
    if (program.isEmpty())
        QSKIP("KESTRELFEN_BIN is not set (run through ctest)");

    // The child finds the same isolated settings store that this process writes.
    const quint16 port = freePort();
    {
        // The inner scope matters: the QSettings writes its values out when it is destroyed,
        // before the program is started and reads them.
        QSettings settings;
        settings.setValue(QStringLiteral("sharing/root"), sharePath());
        settings.setValue(QStringLiteral("network/transferPort"), port);
    }
    QProcess process;
    process.start(program, {QStringLiteral("--headless")});
    QVERIFY(process.waitForStarted());

    std::unique_ptr<Client> client;
    // The program needs time until it listens, and earlier attempts are refused. Each round makes
    // a new client and waits up to a second for either outcome, and the last client is kept for
    // the requests below.
    QVERIFY(waitFor(
        [&] {
            client = std::make_unique<Client>(port);
            return waitFor(
                       [&] {
                           return client->socket.state() == QAbstractSocket::ConnectedState
                               || client->socket.state() == QAbstractSocket::UnconnectedState;
                       },
                       1000)
                && client->socket.state() == QAbstractSocket::ConnectedState;
        },
        Timeout));

    const QByteArray response = client->exchange(getattrRequest("/a.txt"));
    QCOMPARE(response.size(), 160);
    QCOMPARE(detailOf(OpGetattr, response.mid(32)), QByteArray("mode=81ff size=5"));
    const QByteArray hello = client->exchange(buildFrame(0, MessageType::Request, OpHello, {}));
    const QJsonObject machine = QJsonDocument::fromJson(hello.mid(32)).object().value("machine").toObject();
    QCOMPARE(machine.value("port").toInt(), int(port));
    QCOMPARE(machine.value("name").toString(), QStringLiteral("test-box"));

    QCOMPARE(::kill(pid_t(process.processId()), signo), 0);
    QVERIFY(process.waitForFinished(Timeout));
    // A process that dies of a signal counts as crashed. A normal exit with code 0 shows that the
    // program caught the signal and shut down by itself.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    const QByteArray err = process.readAllStandardError();
    // Standard error is read after the program has ended, so the whole output is there.
    QVERIFY2(err.contains("[Server] Started on port:  " + QByteArray::number(port)), err.constData());
    QVERIFY(client->closedByServer());
}

std::unique_ptr<RequestServer> TestRequestServer::startSecureServer(bool pairedOnly)
{
    // Only a RequestServer, without a LocalNode around it: its signals reach the test directly,
    // and the test plays the part of the node that answers them.
    NodeConfig config = TestSupport::nodeConfig(sharePath());
    config.paired = std::make_shared<PairedPeers>();
    config.paired->pin(m_paired->machineId, m_paired->fingerprint());
    config.pairedOnly = pairedOnly;
    // The hello document comes from a function, here with a fixed text that names pairing and TLS.
    // The server agrees to what it understands only if the client names it too.
    auto server = std::make_unique<RequestServer>(
        config, [] { return QByteArray(R"({"capabilities":["pairing","tls"],"machine":{"id":"server-machine"}})"); });
    server->setTls(serverTls(*m_serverIdentity));
    server->setPairOffer(m_serverIdentity->offer(QStringLiteral("server-box")));
    // Drops the lines of the start, so that tests can compare the complete list of warnings or
    // count an info line.
    m_log->clear();
    return server;
}

bool TestRequestServer::protect(Client &client)
{
    // The order is the protocol's: connect, name the capability, ask for TLS, read the answer and
    // only then begin the handshake. The && stops at the first step that fails, and the caller's
    // QVERIFY reports it.
    return client.waitConnected() && !client.exchange(greeting(Capability::Pairing | Capability::Tls)).isEmpty()
        && statusOf(client.exchange(request(OpStartTls, {}))) == 0
        && client.startTls(m_paired->certificate, m_paired->key);
}

// Under "paired devices only" a client built to the plain protocol gets nothing but EACCES
// for every file operation, in the frame of that operation, every other byte zero, and
// nothing changes; under "every device" the same requests work.
void TestRequestServer::pairedOnlyRefusesUnprotectedFileRequests_data()
{
    QTest::addColumn<quint32>("op");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("pairedOnly");
    QTest::addColumn<int>("status");
    QTest::addColumn<qulonglong>("refusalSize");

    struct Case
    {
        const char *name;
        quint32 op;
        QByteArray payload;
        int status; // under "every device"
        // Size of the whole refusal frame. A read and a readlink are refused with the bare block
        // of 56 bytes, without the data asked for; statfs and getattr keep their full fixed size.
        qulonglong refusalSize;
    };
    const Case cases[] = {
        {"readdir", OpReaddir, "/dir", 0, 56},
        {"read", OpRead, Frames::read(5, 0, "/a.txt"), 5, 56},
        {"write", OpWrite, Frames::write("/a.txt", "xyz"), 3, 36},
        {"readlink", OpReadlink, Frames::readlink(64, "/link"), 0, 56},
        {"statfs", OpStatfs, "/", 0, 128},
        {"getattr", OpGetattr, "/a.txt", 0, 160},
        {"create", OpCreate, Frames::create(0100644, 0x8241, "/n"), 0, 36},
        {"unlink", OpUnlink, "/a.txt", 0, 36},
        {"rename", OpRename, Frames::rename("/a.txt", "/b"), 0, 36},
        {"mkdir", OpMkdir, Frames::mkdir(0755, "/m"), 0, 36},
        {"rmdir", OpRmdir, "/empty", 0, 36},
        {"truncate", OpTruncate, Frames::truncate(1, "/a.txt"), 0, 36},
    };
    // Twelve operations under both settings make 24 rows. The open setting proves that each
    // request is valid, so the refusal under the other one has no other cause.
    for (const bool pairedOnly : {false, true}) {
        for (const Case &c : cases)
            QTest::addRow("%s, %s", c.name, pairedOnly ? "paired only" : "every device")
                << c.op << c.payload << pairedOnly << (pairedOnly ? -Protocol::EACCES_ : c.status) << c.refusalSize;
    }
}

void TestRequestServer::pairedOnlyRefusesUnprotectedFileRequests()
{
    QFETCH(quint32, op);
    QFETCH(QByteArray, payload);
    QFETCH(bool, pairedOnly);
    QFETCH(int, status);
    QFETCH(qulonglong, refusalSize);
    const auto server = startSecureServer(pairedOnly);
    Client client(server->serverPort());
    QVERIFY(client.waitConnected());
    const QByteArray answer = client.exchange(request(op, payload));
    QVERIFY(!answer.isEmpty());
    const DatagramHeader h = DatagramHeader::decode(answer.constData());
    QCOMPARE(h.operationType, op);
    QCOMPARE(h.requestId, Id);
    QCOMPARE(h.messageType, quint32(MessageType::Response));
    QCOMPARE(h.datagramSize, u64(answer.size()));
    QCOMPARE(statusOf(answer), status);
    const QByteArray reserved = reservedBytesOf(answer);
    QCOMPARE(reserved.count('\0'), reserved.size());
    if (!pairedOnly)
        return;
    // Under "every device" the answer's size depends on its content, so the exact size and the
    // zeros are checked for refusals only.
    QCOMPARE(qulonglong(answer.size()), refusalSize);
    const QByteArray rest = answer.mid(Protocol::HeaderSize + Protocol::StatusSize);
    QCOMPARE(rest.count('\0'), rest.size());
    // The disk is checked in each refused row: the file is unchanged, none of the new names exist,
    // and the empty folder is still there.
    QCOMPARE(TestSupport::readFile(sharePath() + "/a.txt"), QByteArray("hello"));
    for (const char *made : {"/n", "/m", "/b"})
        QVERIFY2(!QFileInfo::exists(sharePath() + made), made);
    QVERIFY(QFileInfo(sharePath() + "/empty").isDir());
    // The operator learns of the refusal by one info line, not by a warning, so cleanup() has
    // nothing to object to.
    QCOMPARE(m_log->take(QtInfoMsg).filter("only paired devices may use the shared folder").size(), 1);
}

// The codes beyond the protocol are unknown codes on a connection whose hello did not name
// their capability: the connection is closed, and nothing sent behind them is answered.
void TestRequestServer::extensionsNeedAgreement_data()
{
    QTest::addColumn<QByteArray>("hello"); // sent first; empty: none
    QTest::addColumn<quint32>("op");
    const QByteArray plain(R"({"machine":{"id":"","name":"plain","os":"linux","port":5454}})");
    QTest::newRow("pair offer without hello") << QByteArray() << quint32(OpPairOffer);
    QTest::newRow("pair confirm without hello") << QByteArray() << quint32(OpPairConfirm);
    QTest::newRow("start-TLS without hello") << QByteArray() << quint32(OpStartTls);
    QTest::newRow("pair offer after a plain hello") << plain << quint32(OpPairOffer);
    QTest::newRow("start-TLS after a plain hello") << plain << quint32(OpStartTls);
    // Capabilities are agreed one by one: naming pairing does not open start-TLS, and the next row
    // shows the reverse.
    QTest::newRow("start-TLS where only pairing was named")
        << HelloDocument::encodeGreeting(Capability::Pairing | Capability::ListingWhole) << quint32(OpStartTls);
    QTest::newRow("pair confirm where only tls was named")
        << HelloDocument::encodeGreeting(Capability::Tls) << quint32(OpPairConfirm);
}

void TestRequestServer::extensionsNeedAgreement()
{
    QFETCH(QByteArray, hello);
    QFETCH(quint32, op);
    const auto server = startSecureServer();
    QSignalSpy offered(server.get(), &RequestServer::pairOffered);
    Client client(server->serverPort());
    QVERIFY(client.waitConnected());
    if (!hello.isEmpty())
        QVERIFY(!client.exchange(helloRequest(hello)).isEmpty());
    // The offer is a valid one, so the missing agreement is the only reason left for closing the
    // connection.
    const QByteArray payload = op == OpPairOffer ? PairDocument::encode(m_paired->offer("phone")) : QByteArray();
    client.send(request(op, payload) + getattrRequest("/a.txt"));
    QVERIFY(client.closedByServer());
    QVERIFY(client.received.isEmpty());
    QCOMPARE(
        m_log->take(QtWarningMsg),
        QStringList{"[LocalNode::onSocketReadyRead] Error: invalid operation type: \"" + operationName(op) + "\""});
    QCOMPARE(offered.size(), 0);
}

// The program's node has no identity yet: it refuses both, and the connection goes on plain.
void TestRequestServer::nodeWithoutIdentityRefusesPairingAndTls()
{
    NodeConfig config = TestSupport::nodeConfig(sharePath(), freePort());
    // Without a folder the node has no place for a key and certificate and runs without an
    // identity.
    config.identityFolder.clear();
    LocalNode node(config);
    QSignalSpy offered(&node, &LocalNode::pairingCode);
    Client client(node.serverPort());
    QVERIFY(client.waitConnected());
    QVERIFY(!client.exchange(greeting(Capability::Pairing | Capability::Tls)).isEmpty());
    for (const quint32 op : {OpPairOffer, OpStartTls}) {
        const QByteArray payload = op == OpPairOffer ? PairDocument::encode(m_paired->offer("phone")) : QByteArray();
        const QByteArray answer = client.exchange(request(op, payload));
        // A refusal is a header and a status, 36 bytes. The connection stays open, unlike one that
        // was never told of the capability and uses the same code.
        QCOMPARE(answer.size(), Protocol::HeaderSize + Protocol::StatusSize);
        QCOMPARE(DatagramHeader::decode(answer.constData()).operationType, op);
        QCOMPARE(statusOf(answer), -Protocol::EACCES_);
    }
    QCOMPARE(client.exchange(getattrRequest("/a.txt")).size(), 160);
    QCOMPARE(offered.size(), 0);
}

// A client that shows the pinned certificate is served over TLS, under either choice, and the
// server shows its own; its connection is protected for that device.
void TestRequestServer::pairedClientIsServedOverTls_data()
{
    QTest::addColumn<bool>("pairedOnly");
    QTest::newRow("every device") << false;
    QTest::newRow("paired only") << true;
}

void TestRequestServer::pairedClientIsServedOverTls()
{
    QFETCH(bool, pairedOnly);
    const auto server = startSecureServer(pairedOnly);
    QSignalSpy protectedFor(server.get(), &RequestServer::connectionProtected);
    Client client(server->serverPort());
    QVERIFY(client.waitConnected());
    QVERIFY(!client.exchange(greeting(Capability::Pairing | Capability::Tls)).isEmpty());
    // The plain read before TLS shows what the setting does: -13 where only paired devices are
    // served, or the 5 bytes of "hello".
    const int beforeTls = pairedOnly ? -Protocol::EACCES_ : 5;
    QCOMPARE(statusOf(client.exchange(request(OpRead, Frames::read(5, 0, "/a.txt"), 1))), beforeTls);

    const QByteArray answer = client.exchange(request(OpStartTls, {}, 2));
    QCOMPARE(answer.size(), Protocol::HeaderSize + Protocol::StatusSize);
    const DatagramHeader h = DatagramHeader::decode(answer.constData());
    QCOMPARE(h.operationType, quint32(OpStartTls));
    QCOMPARE(h.requestId, 2ull);
    QCOMPARE(h.reserved, 0u);
    QCOMPARE(statusOf(answer), 0);
    QVERIFY(client.startTls(m_paired->certificate, m_paired->key));
    QCOMPARE(client.socket.sessionProtocol(), QSsl::TlsV1_3);
    // The client did not verify the certificate in the handshake, so the test makes sure here that
    // it is the server's own.
    QCOMPARE(client.socket.peerCertificate(), m_serverIdentity->certificate);

    const QByteArray read = client.exchange(request(OpRead, Frames::read(5, 0, "/a.txt"), 3));
    QCOMPARE(statusOf(read), 5);
    QCOMPARE(detailOf(OpRead, read.mid(Protocol::HeaderSize)), QByteArray("hello"));
    const QByteArray listing = client.exchange(request(OpReaddir, "/dir", 4));
    QCOMPARE(statusOf(listing), 0);
    QCOMPARE(detailOf(OpReaddir, listing.mid(Protocol::HeaderSize)), QByteArray("b.txt"));
    QCOMPARE(protectedFor.size(), 1);
    // Argument 0 names the connection and argument 1 the device whose certificate was shown.
    QCOMPARE(protectedFor.first().at(1).toString(), m_paired->machineId);

    // Another connection from the same machine is not protected by this one.
    Client plain(server->serverPort());
    QVERIFY(plain.waitConnected());
    QCOMPARE(statusOf(plain.exchange(request(OpRead, Frames::read(5, 0, "/a.txt")))), beforeTls);
}

// Whoever does not finish TLS with the pinned certificate is cut off before any request.
void TestRequestServer::tlsClientsCutOff_data()
{
    QTest::addColumn<QString>("client");
    QTest::addColumn<QString>("warning"); // how the server's one warning begins
    const QString notPaired = "[RequestServer::onEncrypted] client at \"127.0.0.1\" shows no paired device's "
                              "certificate; closing it";
    const QString failed = "[RequestServer::handleStartTls] TLS handshake with \"127.0.0.1\" failed:";
    QTest::newRow("certificate not pinned") << "stranger" << notPaired;
    // A missing certificate and an unpinned one get the same treatment and the same message, after
    // a handshake that itself succeeds.
    QTest::newRow("no certificate") << "none" << notPaired;
    QTest::newRow("garbage instead of a ClientHello") << "garbage" << failed;
    QTest::newRow("nothing after the answer")
        << "silent"
        << "[RequestServer::handleStartTls] TLS handshake with \"127.0.0.1\" timed out; closing it";
}

void TestRequestServer::tlsClientsCutOff()
{
    QFETCH(QString, client);
    QFETCH(QString, warning);
    const auto server = startSecureServer();
    QSignalSpy protectedFor(server.get(), &RequestServer::connectionProtected);
    Client caller(server->serverPort());
    QVERIFY(caller.waitConnected());
    QVERIFY(!caller.exchange(greeting(Capability::Tls)).isEmpty());
    QCOMPARE(statusOf(caller.exchange(request(OpStartTls, {}))), 0);
    if (client == "stranger" || client == "none") {
        const bool shows = client == "stranger";
        // TLS 1.3 ends the client's side of the handshake before the server has looked.
        caller.startTls(shows ? m_stranger->certificate : QSslCertificate(), shows ? m_stranger->key : QSslKey());
        // If the client's side already counts as encrypted, it sends a request at once. The server
        // must drop it unanswered after looking at the certificate.
        if (caller.socket.isEncrypted())
            caller.send(getattrRequest("/a.txt"));
    } else if (client == "garbage") {
        caller.send(QByteArray(512, 'x') + getattrRequest("/a.txt"));
    }
    // The silent client is closed by the server's own time limit for a handshake, so this wait is
    // three times as long as usual.
    QVERIFY(waitFor([&] { return caller.socket.state() == QAbstractSocket::UnconnectedState; }, 3 * Timeout));
    QCOMPARE(caller.socket.readAll(), QByteArray());
    const QStringList warnings = m_log->take(QtWarningMsg);
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings.first().startsWith(warning), qPrintable(warnings.first()));
    // The signal is given only for a client whose certificate was recognised, so none may come
    // here.
    QCOMPARE(protectedFor.size(), 0);
}

// The client speaks only after the start-TLS answer: a request sent behind it would be read
// as if TLS had protected it, so the connection is closed instead.
void TestRequestServer::bytesBehindStartTlsCloseTheConnection()
{
    const auto server = startSecureServer();
    Client client(server->serverPort());
    QVERIFY(client.waitConnected());
    QVERIFY(!client.exchange(greeting(Capability::Tls)).isEmpty());
    // One write, so that both arrive together.
    client.send(request(OpStartTls, {}, 1) + getattrRequest("/a.txt", 2));
    QVERIFY(client.closedByServer());
    QVERIFY(client.received.isEmpty());
    QCOMPARE(
        m_log->take(QtWarningMsg),
        QStringList{"[RequestServer::handleStartTls] bytes sent before TLS started by \"127.0.0.1\" ; closing it"});
}

void TestRequestServer::secondStartTlsClosesTheConnection()
{
    const auto server = startSecureServer();
    Client client(server->serverPort());
    QVERIFY(protect(client));
    // Sent inside the encrypted connection, where TLS cannot be started again; the server closes
    // it instead of refusing and going on.
    client.send(request(OpStartTls, {}));
    QVERIFY(client.closedByServer());
    QCOMPARE(client.socket.readAll(), QByteArray());
    QCOMPARE(m_log->take(QtWarningMsg),
             QStringList{"[RequestServer::handleStartTls] start-TLS on an encrypted connection from \"127.0.0.1\" "
                         "; closing it"});
}

void TestRequestServer::pairOfferIsAnsweredWithOwnDocument()
{
    const auto server = startSecureServer();
    QSignalSpy offered(server.get(), &RequestServer::pairOffered);
    Client client(server->serverPort());
    QVERIFY(client.waitConnected());
    QVERIFY(!client.exchange(greeting(Capability::Pairing)).isEmpty());
    const QByteArray answer = client.exchange(request(OpPairOffer, PairDocument::encode(m_paired->offer("phone")), 9));
    const DatagramHeader h = DatagramHeader::decode(answer.constData());
    QCOMPARE(h.operationType, quint32(OpPairOffer));
    QCOMPARE(h.requestId, 9ull);
    QCOMPARE(h.reserved, 0u);
    // The answer to an accepted offer is the server's own pair document, while a refusal is just a
    // status. Decoding it therefore also tells whether the offer was taken.
    const std::optional<PairOffer> own = PairDocument::decode(answer.mid(Protocol::HeaderSize));
    QVERIFY(own);
    QCOMPARE(own->machineId, m_serverIdentity->machineId);
    QCOMPARE(own->name, QStringLiteral("server-box"));
    QCOMPARE(own->certificateDer, m_serverIdentity->certificate.toDer());

    QCOMPARE(offered.size(), 1);
    // The signal carries the connection's number, the offer as decoded and the caller's address,
    // in that order.
    const auto offer = offered.first().at(1).value<PairOffer>();
    QCOMPARE(offer.machineId, m_paired->machineId);
    QCOMPARE(offer.name, QStringLiteral("phone"));
    QCOMPARE(offer.certificateDer, m_paired->certificate.toDer());
    QCOMPARE(addressText(offered.first().at(2).value<QHostAddress>()), QStringLiteral("127.0.0.1"));
}

// The confirm is answered with the person's word, whenever it comes; meanwhile the
// connection's other requests are served.
void TestRequestServer::pairConfirmWaitsForThePerson_data()
{
    QTest::addColumn<bool>("wordFirst"); // the person decided before the confirm came
    QTest::addColumn<bool>("confirmed");
    QTest::newRow("confirmed while the confirm waits") << false << true;
    QTest::newRow("refused while the confirm waits") << false << false;
    QTest::newRow("confirmed before the confirm came") << true << true;
    QTest::newRow("refused before the confirm came") << true << false;
}

void TestRequestServer::pairConfirmWaitsForThePerson()
{
    QFETCH(bool, wordFirst);
    QFETCH(bool, confirmed);
    const auto server = startSecureServer();
    QSignalSpy offered(server.get(), &RequestServer::pairOffered);
    QSignalSpy asked(server.get(), &RequestServer::pairConfirmRequested);
    QSignalSpy ended(server.get(), &RequestServer::pairingEnded);
    Client client(server->serverPort());
    QVERIFY(client.waitConnected());
    QVERIFY(!client.exchange(greeting(Capability::Pairing)).isEmpty());
    QVERIFY(!client.exchange(request(OpPairOffer, PairDocument::encode(m_paired->offer("phone")))).isEmpty());
    QCOMPARE(offered.size(), 1);
    // answerPairing() finds the pairing by this number, which the signal has just announced.
    const quint64 connection = offered.first().at(0).toULongLong();

    // The word may come before the question: it is kept, and the confirm sent below is then
    // answered without asking.
    if (wordFirst)
        server->answerPairing(connection, confirmed);
    client.send(request(OpPairConfirm, {}, 11));
    if (!wordFirst) {
        QVERIFY(waitFor([&] { return asked.size() == 1; }));
        QCOMPARE(asked.first().at(0).toULongLong(), connection);
        QVERIFY(client.staysSilent(200));
        // A getattr overtakes the waiting confirm, so an undecided person does not block the
        // connection.
        QCOMPARE(client.exchange(getattrRequest("/a.txt", 12)).size(), 160);
        QCOMPARE(ended.size(), 0);
        server->answerPairing(connection, confirmed);
    }
    const QByteArray answer = client.nextFrame();
    QCOMPARE(answer.size(), Protocol::HeaderSize + Protocol::StatusSize);
    QCOMPARE(DatagramHeader::decode(answer.constData()).operationType, quint32(OpPairConfirm));
    QCOMPARE(DatagramHeader::decode(answer.constData()).requestId, 11ull);
    QCOMPARE(statusOf(answer), confirmed ? 0 : -Protocol::EACCES_);
    // The end is announced once, with the connection and the outcome, whichever of the two came
    // first.
    QCOMPARE(ended.size(), 1);
    QCOMPARE(ended.first(), (QVariantList{connection, confirmed}));

    // It is over: a later word changes nothing, and another confirm finds no pairing.
    server->answerPairing(connection, true);
    QCOMPARE(statusOf(client.exchange(request(OpPairConfirm, {}, 13))), -Protocol::EACCES_);
    QCOMPARE(ended.size(), 1);
}

void TestRequestServer::pairingRefusals_data()
{
    QTest::addColumn<QByteArray>("offer"); // sent first; empty: none
    QTest::addColumn<int>("status");
    QByteArray padded = PairDocument::encode(m_paired->offer("phone"));
    // Inserted right behind the opening brace, so the document remains valid JSON with all its
    // members. Its length is the only thing wrong with it.
    padded.insert(1, "\"pad\":\"" + QByteArray(int(Protocol::MaxPairDocumentSize), 'x') + "\",");
    // The status column is not used in this row, since no offer is sent.
    QTest::newRow("confirm without an offer") << QByteArray() << 0;
    QTest::newRow("offer that is no JSON") << QByteArray("not json {") << -Protocol::EINVAL_;
    QTest::newRow("offer without a certificate")
        << QByteArray(R"({"machine":"paired-machine","name":"phone"})") << -Protocol::EINVAL_;
    QTest::newRow("offer whose certificate is no base64")
        << QByteArray(R"({"certificate":"*not*","machine":"paired-machine","name":"phone"})") << -Protocol::EINVAL_;
    QTest::newRow("offer without a machine id")
        << QByteArray(R"({"certificate":"AAAA","machine":"","name":"phone"})") << -Protocol::EINVAL_;
    QTest::newRow("offer longer than a pair document may be") << padded << -Protocol::EINVAL_;
}

void TestRequestServer::pairingRefusals()
{
    QFETCH(QByteArray, offer);
    QFETCH(int, status);
    const auto server = startSecureServer();
    QSignalSpy offered(server.get(), &RequestServer::pairOffered);
    QSignalSpy asked(server.get(), &RequestServer::pairConfirmRequested);
    Client client(server->serverPort());
    QVERIFY(client.waitConnected());
    QVERIFY(!client.exchange(greeting(Capability::Pairing)).isEmpty());
    if (!offer.isEmpty()) {
        const QByteArray answer = client.exchange(request(OpPairOffer, offer));
        QCOMPARE(answer.size(), Protocol::HeaderSize + Protocol::StatusSize);
        QCOMPARE(statusOf(answer), status);
    }
    // A refused offer leaves no pairing behind, so the confirm is refused at once, and nobody is
    // asked.
    QCOMPARE(statusOf(client.exchange(request(OpPairConfirm, {}))), -Protocol::EACCES_);
    QCOMPARE(offered.size(), 0);
    QCOMPARE(asked.size(), 0);
}

// One pairing at a time on a connection, and a few on the server: more are told to wait,
// and a pairing whose connection closes makes room.
void TestRequestServer::pairingsAreBounded()
{
    const auto server = startSecureServer();
    QSignalSpy ended(server.get(), &RequestServer::pairingEnded);
    // The five clients send the same offer; pairings are counted by connection and not by the
    // device that is named.
    const QByteArray offer = request(OpPairOffer, PairDocument::encode(m_paired->offer("phone")));
    std::vector<std::unique_ptr<Client>> clients;
    const auto offerFrom = [&](Client &client) { return client.exchange(offer); };
    for (int i = 0; i < 5; ++i) {
        clients.push_back(std::make_unique<Client>(server->serverPort()));
        QVERIFY(clients.back()->waitConnected());
        QVERIFY(!clients.back()->exchange(greeting(Capability::Pairing)).isEmpty());
    }
    for (int i = 0; i < 4; ++i)
        QVERIFY(PairDocument::decode(offerFrom(*clients[size_t(i)]).mid(Protocol::HeaderSize)));
    // The first client already has a pairing open, so its second offer is refused for that. The
    // fifth client has none, but the server's four places are taken.
    QCOMPARE(statusOf(offerFrom(*clients[0])), -Protocol::EBUSY_);
    QCOMPARE(statusOf(offerFrom(*clients[4])), -Protocol::EBUSY_);

    clients[0]->socket.disconnectFromHost();
    // Closing the connection ends its pairing as not confirmed. Only after that signal is the
    // place free, so the test waits for it before the fifth client tries again.
    QVERIFY(waitFor([&] { return ended.size() == 1; }));
    QCOMPARE(ended.first().at(1).toBool(), false);
    QVERIFY(PairDocument::decode(offerFrom(*clients[4]).mid(Protocol::HeaderSize)));
}

// A caller's offer reaches the person here as the code to compare, and their word goes back
// as the answer to the caller's confirm; both confirming pins the caller's certificate.
void TestRequestServer::nodePairsWithACaller_data()
{
    QTest::addColumn<bool>("confirmed");
    QTest::newRow("confirmed") << true;
    QTest::newRow("cancelled") << false;
}

void TestRequestServer::nodePairsWithACaller()
{
    QFETCH(bool, confirmed);
    NodeConfig config = TestSupport::nodeConfig(sharePath(), freePort());
    // The folder is where this node keeps its identity, and both rows use it. The list of paired
    // devices is new for each row, so the second starts without the first one's pin.
    config.identityFolder = m_base.path() + QStringLiteral("/relay-identity");
    config.paired = std::make_shared<PairedPeers>();
    LocalNode node(config);
    QSignalSpy code(&node, &LocalNode::pairingCode);
    QSignalSpy finished(&node, &LocalNode::pairingFinished);
    Client client(node.serverPort());
    QVERIFY(client.waitConnected());
    QVERIFY(!client.exchange(greeting(Capability::Pairing | Capability::Tls)).isEmpty());
    const QByteArray answer = client.exchange(request(OpPairOffer, PairDocument::encode(m_paired->offer("phone"))));
    const std::optional<PairOffer> theirs = PairDocument::decode(answer.mid(Protocol::HeaderSize));
    // The node's machine id and certificate are taken from its answer, just as a real caller would
    // learn them; the code below is computed from these.
    QVERIFY(theirs);
    QCOMPARE(code.size(), 1);
    QCOMPARE(code.first().at(0).toString(), m_paired->machineId);
    QCOMPARE(code.first().at(1).toString(), QStringLiteral("phone"));
    // Both sides must arrive at the same code, so it is computed here from the two ids and
    // certificates independently of the node, the node's pair first.
    QCOMPARE(code.first().at(2).toString(),
             PairingCode::compute(theirs->machineId, theirs->certificateDer, m_paired->machineId,
                                  m_paired->offer("phone").certificateDer));
    client.send(request(OpPairConfirm, {}));
    // The confirm may not have been read yet when the word is given. Either order leads to the
    // same answer, as pairConfirmWaitsForThePerson() shows for the server alone.
    node.answerPairing(m_paired->machineId, confirmed);
    QCOMPARE(statusOf(client.nextFrame()), confirmed ? 0 : -Protocol::EACCES_);
    QVERIFY(waitFor([&] { return finished.size() == 1; }));
    QCOMPARE(finished.first().at(1).toBool(), confirmed);
    // The list is shared with the node through the pointer in `config`, so the test sees the pin
    // itself. After a refusal the fingerprint must be empty.
    QCOMPARE(config.paired->fingerprintOf(m_paired->machineId),
             confirmed ? Fingerprints::of(m_paired->offer("phone").certificateDer) : QByteArray());
}

// Runs the tests with a QCoreApplication, so no display is needed. The .moc file is included at
// the end because the class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestRequestServer)
#include "tst_requestserver.moc"
