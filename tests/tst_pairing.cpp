// Two real nodes in this process, each with its own identity, share and pins, on loopback in
// the test's network namespace: they pair by comparing the same code, their mounts of each
// other then go encrypted (a capture of the loopback shows no name or content of a file), a
// machine that takes a paired one's id and port with another key is refused as "Identity
// changed", "paired devices only" refuses and never mounts strangers, and asking before
// mounting waits for the person's word.

#include "core/node/localnode.h"
#include "tests/support/testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace {

constexpr int MountTimeoutMs = 20000;

// Every frame that crosses the loopback while it runs, as the bytes on the wire.
class LoopbackCapture
{
public:
    LoopbackCapture()
    {
        m_fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
        if (m_fd < 0)
            return;
        sockaddr_ll where{};
        where.sll_family = AF_PACKET;
        where.sll_protocol = htons(ETH_P_ALL);
        where.sll_ifindex = int(if_nametoindex("lo"));
        if (bind(m_fd, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0) {
            close(m_fd);
            m_fd = -1;
            return;
        }
        m_reader = std::thread([this] {
            char buffer[70000];
            while (!m_stop) {
                pollfd p{m_fd, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0)
                    continue;
                const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
                if (n > 0) {
                    std::lock_guard guard(m_lock);
                    m_bytes.append(buffer, n);
                }
            }
        });
    }
    ~LoopbackCapture() { stop(); }
    bool isOpen() const { return m_fd >= 0; }
    QByteArray stop()
    {
        m_stop = true;
        if (m_reader.joinable())
            m_reader.join();
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
        std::lock_guard guard(m_lock);
        return m_bytes;
    }

private:
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_reader;
    std::mutex m_lock;
    QByteArray m_bytes;
};

// Both nodes serve on the test's thread, so a file call through one of their mounts must come
// from another thread while this one goes on serving.
template<typename Work>
auto offThread(Work work)
{
    auto result = std::async(std::launch::async, work);
    while (result.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return result.get();
}

bool writeThrough(const QString &path, const QByteArray &content)
{
    return offThread([&] {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size()
            && file.flush();
    });
}

QByteArray readThrough(const QString &path)
{
    return offThread([&] {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    });
}

QStringList listThrough(const QString &path)
{
    return offThread([&] { return QDir(path).entryList(QDir::Files); });
}

struct Machine
{
    QString id;
    QString name;
    QTemporaryDir share;
    QTemporaryDir identity;
    std::shared_ptr<PairedPeers> pins = std::make_shared<PairedPeers>();
    std::unique_ptr<LocalNode> node;

    NodeConfig config(quint16 discoveryPort, quint16 transferPort = 0) const
    {
        NodeConfig c = TestSupport::nodeConfig(share.path(), transferPort);
        c.machineId = id;
        c.machineName = name;
        c.discoveryPort = discoveryPort;
        c.identityFolder = identity.path();
        c.paired = pins;
        return c;
    }
};

} // namespace

class TestPairing : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void pairedMountsAreEncrypted();
    void cancelledPairingPinsNothing();
    void anotherKeyUnderAPairedIdIsRefused();
    void pairedOnlyRefusesAndNeverMountsStrangers();
    void askingBeforeMountingWaitsForTheWord_data();
    void askingBeforeMountingWaitsForTheWord();

private:
    void start(Machine &m, quint16 discoveryPort, quint16 transferPort = 0, bool pairedOnly = false, bool ask = false);
    // A connects to B by address and each mounts the other; the mount folders.
    void mountEachOther(QString &aSeesB, QString &bSeesA);
    // Pairs A with B, both people confirming; both report it.
    void pair();
    QString mountOf(Machine &on, Machine &peer);

    std::unique_ptr<Machine> m_a;
    std::unique_ptr<Machine> m_b;
};

void TestPairing::initTestCase()
{
    TestSupport::isolateUserFolders();
    qRegisterMetaType<Connection>("Connection");
}

void TestPairing::init()
{
    m_a = std::make_unique<Machine>();
    m_a->id = QStringLiteral("aaaaaaaa000000000000000000000001");
    m_a->name = QStringLiteral("alpha");
    m_b = std::make_unique<Machine>();
    m_b->id = QStringLiteral("bbbbbbbb000000000000000000000002");
    m_b->name = QStringLiteral("beta");
}

void TestPairing::cleanup()
{
    m_a->node.reset();
    m_b->node.reset();
}

void TestPairing::start(Machine &m, quint16 discoveryPort, quint16 transferPort, bool pairedOnly, bool ask)
{
    NodeConfig config = m.config(discoveryPort, transferPort);
    config.pairedOnly = pairedOnly;
    config.askBeforeMounting = ask;
    m.node = std::make_unique<LocalNode>(config);
    QVERIFY(m.node->serverPort() != 0);
    QVERIFY(!m.node->fingerprintText().isEmpty());
}

QString TestPairing::mountOf(Machine &on, Machine &peer)
{
    Q_UNUSED(on);
    return QDir(TestSupport::isolatedHome()).filePath(QStringLiteral("Kestrelfen/") + peer.name);
}

void TestPairing::mountEachOther(QString &aSeesB, QString &bSeesA)
{
    QSignalSpy aMounted(m_a->node.get(), &LocalNode::peerMounted);
    QSignalSpy bMounted(m_b->node.get(), &LocalNode::peerMounted);
    m_a->node->connectManually(QStringLiteral("127.0.0.1"), m_b->node->serverPort());
    QTRY_COMPARE_WITH_TIMEOUT(aMounted.size(), 1, MountTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(bMounted.size(), 1, MountTimeoutMs);
    aSeesB = aMounted.at(0).at(1).toString();
    bSeesA = bMounted.at(0).at(1).toString();
}

void TestPairing::pair()
{
    QSignalSpy aCode(m_a->node.get(), &LocalNode::pairingCode);
    QSignalSpy bCode(m_b->node.get(), &LocalNode::pairingCode);
    QSignalSpy aDone(m_a->node.get(), &LocalNode::pairingFinished);
    QSignalSpy bDone(m_b->node.get(), &LocalNode::pairingFinished);
    m_a->node->pairWith(m_b->id);
    QTRY_COMPARE(aCode.size(), 1);
    QTRY_COMPARE(bCode.size(), 1);
    // The same six digits on both screens, each naming the other machine.
    QCOMPARE(aCode.at(0).at(0).toString(), m_b->id);
    QCOMPARE(bCode.at(0).at(0).toString(), m_a->id);
    QCOMPARE(bCode.at(0).at(1).toString(), m_a->name);
    QCOMPARE(aCode.at(0).at(2).toString(), bCode.at(0).at(2).toString());
    QVERIFY(QRegularExpression(QStringLiteral("^\\d{3} \\d{3}$")).match(aCode.at(0).at(2).toString()).hasMatch());
    m_b->node->answerPairing(m_a->id, true);
    m_a->node->answerPairing(m_b->id, true);
    QTRY_COMPARE(aDone.size(), 1);
    QTRY_COMPARE(bDone.size(), 1);
    QVERIFY2(aDone.at(0).at(1).toBool(), qPrintable(aDone.at(0).at(2).toString()));
    QVERIFY2(bDone.at(0).at(1).toBool(), qPrintable(bDone.at(0).at(2).toString()));
    QVERIFY(m_a->pins->isPaired(m_b->id));
    QVERIFY(m_b->pins->isPaired(m_a->id));
}

void TestPairing::pairedMountsAreEncrypted()
{
    start(*m_a, 45461);
    start(*m_b, 45462);
    QSignalSpy aProtection(m_a->node.get(), &LocalNode::peerProtection);
    QString aSeesB, bSeesA;
    mountEachOther(aSeesB, bSeesA);
    QTRY_VERIFY(!aProtection.isEmpty());
    QCOMPARE(aProtection.last().at(1).value<VirtDisk::Protection>(), VirtDisk::Protection::Plain);

    // The capture works: in the clear, a name and its content cross the loopback.
    const QByteArray plainName = "plain-marker-4c1d.txt";
    const QByteArray plainContent = "content that anyone on the path can read 7f3e";
    {
        LoopbackCapture capture;
        QVERIFY2(capture.isOpen(), "no packet capture on the loopback");
        QVERIFY(writeThrough(aSeesB + "/" + plainName, plainContent));
        QCOMPARE(TestSupport::readFile(m_b->share.path() + "/" + plainName), plainContent);
        const QByteArray seen = capture.stop();
        QVERIFY(seen.contains(plainName));
        QVERIFY(seen.contains(plainContent));
    }

    QSignalSpy aMounted(m_a->node.get(), &LocalNode::peerMounted);
    QSignalSpy bMounted(m_b->node.get(), &LocalNode::peerMounted);
    aProtection.clear();
    pair();
    // Both mounts start again, encrypted.
    QTRY_COMPARE_WITH_TIMEOUT(aMounted.size(), 1, MountTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(bMounted.size(), 1, MountTimeoutMs);
    QCOMPARE(aProtection.last().at(1).value<VirtDisk::Protection>(), VirtDisk::Protection::Encrypted);

    const QByteArray secretName = "secret-marker-9a2b.txt";
    const QByteArray secretContent = QByteArray("nobody on the path may read this 5e8d ").repeated(2000);
    LoopbackCapture capture;
    QVERIFY(capture.isOpen());
    QVERIFY(writeThrough(aSeesB + "/" + secretName, secretContent));
    QCOMPARE(TestSupport::readFile(m_b->share.path() + "/" + secretName), secretContent);
    QVERIFY(listThrough(aSeesB).contains(QString::fromLatin1(secretName)));
    // And the other way, B's mount of A.
    TestSupport::writeFile(m_a->share.path() + "/" + secretName, secretContent);
    QCOMPARE(readThrough(bSeesA + "/" + secretName), secretContent);
    const QByteArray seen = capture.stop();
    QVERIFY(seen.size() > secretContent.size()); // the file did cross the loopback
    QVERIFY(!seen.contains(secretName));
    QVERIFY(!seen.contains("nobody on the path may read this"));
}

void TestPairing::cancelledPairingPinsNothing()
{
    start(*m_a, 45463);
    start(*m_b, 45464);
    QString aSeesB, bSeesA;
    mountEachOther(aSeesB, bSeesA);
    QSignalSpy aCode(m_a->node.get(), &LocalNode::pairingCode);
    QSignalSpy bCode(m_b->node.get(), &LocalNode::pairingCode);
    QSignalSpy aDone(m_a->node.get(), &LocalNode::pairingFinished);
    QSignalSpy bDone(m_b->node.get(), &LocalNode::pairingFinished);
    m_a->node->pairWith(m_b->id);
    QTRY_COMPARE(bCode.size(), 1);
    QTRY_COMPARE(aCode.size(), 1);
    m_b->node->answerPairing(m_a->id, false);
    m_a->node->answerPairing(m_b->id, true);
    QTRY_COMPARE(aDone.size(), 1);
    QTRY_COMPARE(bDone.size(), 1);
    QVERIFY(!aDone.at(0).at(1).toBool());
    QVERIFY(!bDone.at(0).at(1).toBool());
    QVERIFY(!m_a->pins->isPaired(m_b->id));
    QVERIFY(!m_b->pins->isPaired(m_a->id));
}

// The pinned certificate is the device: a machine that takes over a paired one's id, name
// and port with a key of its own is refused, and told apart from a plain failure.
void TestPairing::anotherKeyUnderAPairedIdIsRefused()
{
    start(*m_a, 45465);
    start(*m_b, 45466);
    QString aSeesB, bSeesA;
    mountEachOther(aSeesB, bSeesA);
    pair();
    const quint16 port = m_b->node->serverPort();
    QSignalSpy removed(m_a->node.get(), &LocalNode::peerRemoved);
    QSignalSpy gone(m_a->node.get(), &LocalNode::peerMountFailed);
    m_b->node.reset();
    QTRY_VERIFY_WITH_TIMEOUT(removed.size() + gone.size() > 0, MountTimeoutMs);

    Machine impostor;
    impostor.id = m_b->id;
    impostor.name = m_b->name;
    start(impostor, 45467, port);
    QSignalSpy protection(m_a->node.get(), &LocalNode::peerProtection);
    QSignalSpy failed(m_a->node.get(), &LocalNode::peerMountFailed);
    // Whichever way A still lists it, it is looked for again.
    m_a->node->retryMount(m_b->id);
    m_a->node->connectManually(QStringLiteral("127.0.0.1"), port);
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, MountTimeoutMs);
    QCOMPARE(protection.last().at(1).value<VirtDisk::Protection>(), VirtDisk::Protection::IdentityChanged);
    QVERIFY(m_a->pins->isPaired(m_b->id)); // the pin stays until the person pairs again
    impostor.node.reset();
}

void TestPairing::pairedOnlyRefusesAndNeverMountsStrangers()
{
    start(*m_a, 45468);
    start(*m_b, 45469, 0, true);
    TestSupport::writeFile(m_b->share.path() + "/kept.txt", "private");
    QSignalSpy aMounted(m_a->node.get(), &LocalNode::peerMounted);
    QSignalSpy bAwaiting(m_b->node.get(), &LocalNode::peerAwaitingConsent);
    QSignalSpy bAdded(m_b->node.get(), &LocalNode::peerAdded);
    m_a->node->connectManually(QStringLiteral("127.0.0.1"), m_b->node->serverPort());
    QTRY_COMPARE_WITH_TIMEOUT(aMounted.size(), 1, MountTimeoutMs);
    QTRY_COMPARE(bAwaiting.size(), 1);
    QCOMPARE(bAwaiting.at(0).at(0).value<Connection>().machineId, m_a->id);
    QCOMPARE(bAdded.size(), 0);
    const QString aSeesB = aMounted.at(0).at(1).toString();
    // Refused: nothing listed, nothing read, nothing written.
    QVERIFY(listThrough(aSeesB).isEmpty());
    QCOMPARE(readThrough(aSeesB + "/kept.txt"), QByteArray("<unreadable>"));
    QVERIFY(!writeThrough(aSeesB + "/planted.txt", "x"));
    QVERIFY(!QFile::exists(m_b->share.path() + "/planted.txt"));

    QSignalSpy bMounted(m_b->node.get(), &LocalNode::peerMounted);
    aMounted.clear();
    pair();
    QTRY_COMPARE_WITH_TIMEOUT(aMounted.size(), 1, MountTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(bMounted.size(), 1, MountTimeoutMs);
    QCOMPARE(readThrough(aSeesB + "/kept.txt"), QByteArray("private"));
}

void TestPairing::askingBeforeMountingWaitsForTheWord_data()
{
    QTest::addColumn<bool>("approve");
    QTest::newRow("Mount pressed") << true;
    QTest::newRow("asking turned off") << false;
}

void TestPairing::askingBeforeMountingWaitsForTheWord()
{
    QFETCH(bool, approve);
    start(*m_a, 45470);
    start(*m_b, 45471, 0, false, true);
    QSignalSpy bAwaiting(m_b->node.get(), &LocalNode::peerAwaitingConsent);
    QSignalSpy bMounted(m_b->node.get(), &LocalNode::peerMounted);
    QSignalSpy aMounted(m_a->node.get(), &LocalNode::peerMounted);
    // A typed address is the person's word on A; B, which only heard A's hello, asks.
    m_a->node->connectManually(QStringLiteral("127.0.0.1"), m_b->node->serverPort());
    QTRY_COMPARE_WITH_TIMEOUT(aMounted.size(), 1, MountTimeoutMs);
    QTRY_COMPARE(bAwaiting.size(), 1);
    QTest::qWait(500);
    QCOMPARE(bMounted.size(), 0);
    if (approve)
        m_b->node->approveMount(m_a->id);
    else
        m_b->node->setAskBeforeMounting(false);
    QTRY_COMPARE_WITH_TIMEOUT(bMounted.size(), 1, MountTimeoutMs);
}

QTEST_GUILESS_MAIN(TestPairing)
#include "tst_pairing.moc"
