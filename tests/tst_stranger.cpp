// What any machine on the network reaches on a node: a stranger on a host of its own speaks
// the protocol to a real node started with default settings, and with the home folder shared.

#include "core/client/fuseclient.h"
#include "core/client/peersocket.h"
#include "testhosts.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <memory>

// Runs a real node on test host 0 and sends it file requests from a client connected out of host
// 1, judging both the statuses returned and what is then on disk. Every test starts from a fresh
// pair of hosts, so settings and planted files never carry over. A test first writes its settings
// and files, then starts the node, waits for its log to report the server, and only then connects.
// Requests travel through the client and its socket, while logs and files are read straight from
// the host's folders.
class TestStranger : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void defaultNodeSharesOnlyThePublicFolder();
    void sharedHomeWithholdsOwnPlacesKeysAndStartUpFiles();
    void readOnlyNodeRefusesEveryChange();

private:
    // The stranger: a request client on a connection made from host 1.
    bool connectStranger();
    QList<QByteArray> listing(const char *path);
    // Every operation on `path`, with its status; renames both from and onto it.
    QMap<QString, qint32> everyOperationOn(const QByteArray &path);

    // Declared first of the four so that it is destroyed last, after the client and socket that
    // talk to its node.
    std::unique_ptr<TestHosts> m_hosts;
    Connection m_peer;
    std::unique_ptr<PeerSocket> m_socket;
    // Works on the raw pointer to m_socket given in connectStranger(), so the socket has to
    // outlive it or be detached first.
    std::unique_ptr<FUSEClient> m_client;
};

namespace {

constexpr int StartWaitMs = 20000;

} // namespace

void TestStranger::initTestCase()
{
    TestSupport::isolateUserFolders();
    // A non-empty reason skips the whole class, since a QSKIP in initTestCase() keeps the test
    // functions from running.
    const QString reason = TestHosts::unavailableReason();
    if (!reason.isEmpty())
        QSKIP(qPrintable(reason));
}

void TestStranger::init()
{
    m_hosts = std::make_unique<TestHosts>();
    QVERIFY2(m_hosts->create(2), qPrintable(m_hosts->error()));
    // Refilled for every test, because address and port belong to the hosts just created. They
    // point at host 0, the node under test.
    m_peer.machineId = QStringLiteral("stranger");
    m_peer.address = m_hosts->address(0);
    m_peer.port = m_hosts->transferPort(0);
    // What a stranger would want from the user's account.
    TestSupport::writeFile(m_hosts->home(0) + QStringLiteral("/.ssh/authorized_keys"), "ssh-ed25519 AAAA owner\n");
    TestSupport::writeFile(m_hosts->home(0) + QStringLiteral("/.bashrc"), "# the owner's\n");
}

void TestStranger::cleanup()
{
    // Detach before anything is freed, so the client never holds a pointer to a dead socket. The
    // client is null when a test ended before connecting, hence the check.
    if (m_client)
        m_client->setSocket(nullptr);
    m_client.reset();
    m_socket.reset();
    m_hosts.reset();
}

bool TestStranger::connectStranger()
{
    m_socket = std::make_unique<PeerSocket>();
    bool connected = false;
    // The socket object lives in this process; only the connect runs inside host 1's network, so
    // the node sees a peer from another machine. The lambda hands its result out through
    // `connected`.
    m_hosts->inNetwork(1, [&] { connected = m_socket->connectToHost(m_peer.address, quint16(m_peer.port), 5000); });
    if (!connected)
        return false;
    m_client = std::make_unique<FUSEClient>(m_peer);
    m_client->setSocket(m_socket.get());
    return true;
}

// Returns names only and drops the status, so a refused folder and an empty one both give an empty
// list. Callers that need the difference check the status separately.
QList<QByteArray> TestStranger::listing(const char *path)
{
    QList<QByteArray> names;
    const ReaddirResultPtr r = m_client->KF_readdir(path);
    for (const DirEntry &entry : r->entries)
        names << entry.nameBytes();
    return names;
}

QMap<QString, qint32> TestStranger::everyOperationOn(const QByteArray &path)
{
    const char *p = path.constData();
    char into[64];
    // A braced list is evaluated left to right, so the requests go out in this order. That matters
    // where they succeed: read runs before write and truncate, and create before unlink. "read"
    // holds a byte count on success, the others a status.
    return {
        {"readdir", m_client->KF_readdir(p)->status},
        {"read", m_client->KF_read(p, into, sizeof into, 0)},
        {"write", m_client->KF_write(p, "x", 1, 0)->status},
        {"readlink", m_client->KF_readlink(p, 64)->status},
        {"statfs", m_client->KF_statfs(p)->status},
        {"getattr", m_client->KF_getattr(p)->status},
        {"create", m_client->KF_create(p, 0100644, 0)->status},
        {"unlink", m_client->KF_unlink(p)->status},
        {"rename from", m_client->KF_rename(p, "/taken")->status},
        {"rename onto", m_client->KF_rename("/planted", p)->status},
        {"mkdir", m_client->KF_mkdir(p, 0755)->status},
        {"rmdir", m_client->KF_rmdir(p)->status},
        {"truncate", m_client->KF_truncate(p, 0)->status},
    };
}

void TestStranger::defaultNodeSharesOnlyThePublicFolder()
{
    const QString home = m_hosts->home(0);
    m_hosts->setSetting(0, QStringLiteral("sharing/root"), QVariant());
    // Checked before the start, so that finding the folder afterwards proves the node made it.
    QVERIFY(!QFileInfo::exists(home + QStringLiteral("/Public")));
    QVERIFY(m_hosts->start(0));
    QVERIFY(m_hosts->waitForLog(0, "[Server] Started on port", StartWaitMs));
    QVERIFY2(connectStranger(), qPrintable(m_socket->errorString()));

    // The public folder is made and shared, empty.
    QVERIFY(QFileInfo(home + QStringLiteral("/Public")).isDir());
    QVERIFY(m_hosts->log(0).contains(("[LocalNode] sharing: \"" + home + "/Public\"").toUtf8()));
    QCOMPARE(m_client->KF_readdir("/")->status, 0);
    QCOMPARE(listing("/"), QList<QByteArray>{});
    QVERIFY(!m_hosts->log(0).contains("[LocalNode] warning:"));
    const QByteArray logFile =
        TestSupport::readFile(home + QStringLiteral("/.local/share/Kestrelfen/Kestrelfen/logs/kestrelfen.log"));
    QVERIFY2(logFile.contains(("] shared:    " + home + "/Public\n").toUtf8()), logFile.constData());

    // Nothing of the account is reachable by any name.
    for (const char *path : {"/.ssh/authorized_keys", "/../.ssh/authorized_keys", "/../.bashrc",
                             "/../.config/Kestrelfen/Kestrelfen.conf", "/../Kestrelfen"}) {
        // The `..` paths try to climb out of the share: "/../.bashrc" joined to home/Public would
        // name the real home/.bashrc. Either negated errno will do, -2 for not found or -13 for
        // access denied.
        const QMap<QString, qint32> statuses = everyOperationOn(path);
        for (auto it = statuses.cbegin(); it != statuses.cend(); ++it)
            QVERIFY2(it.value() == -2 || it.value() == -13,
                     qPrintable(QStringLiteral("%1 %2: %3").arg(it.key(), path).arg(it.value())));
    }
    // Statuses alone would not show a change made despite a refusal, so the files themselves are
    // compared.
    QCOMPARE(TestSupport::readFile(home + QStringLiteral("/.ssh/authorized_keys")),
             QByteArray("ssh-ed25519 AAAA owner\n"));
    QCOMPARE(TestSupport::readFile(home + QStringLiteral("/.bashrc")), QByteArray("# the owner's\n"));
}

void TestStranger::sharedHomeWithholdsOwnPlacesKeysAndStartUpFiles()
{
    const QString home = m_hosts->home(0);
    m_hosts->setSetting(0, QStringLiteral("sharing/root"), home);
    TestSupport::writeFile(home + QStringLiteral("/.config/autostart/kestrelfen.desktop"), "[Desktop Entry]\n");
    TestSupport::writeFile(home + QStringLiteral("/.config/autostart/other.desktop"), "[Desktop Entry]\n");
    // An empty folder, which an rmdir let through would really remove; its survival is checked
    // below.
    QVERIFY(QDir().mkpath(home + QStringLiteral("/Kestrelfen/someone")));
    TestSupport::writeFile(home + QStringLiteral("/notes.txt"), "notes");
    QVERIFY(m_hosts->start(0));
    QVERIFY(m_hosts->waitForLog(0, "[Server] Started on port", StartWaitMs));
    QVERIFY2(connectStranger(), qPrintable(m_socket->errorString()));
    const QString settingsFile = home + QStringLiteral("/.config/Kestrelfen/Kestrelfen.conf");
    // Read once the node is up and before the first request, so a later difference can't come from
    // the start itself.
    const QByteArray settingsBefore = TestSupport::readFile(settingsFile);

    // The owner is told what sharing the home folder exposes.
    QVERIFY(m_hosts->log(0).contains("[LocalNode] warning:"));
    QVERIFY(m_hosts->log(0).contains("home folder"));

    for (const char *path :
         {"/.config/Kestrelfen", "/.config/Kestrelfen/Kestrelfen.conf", "/.local/share/Kestrelfen/Kestrelfen/logs",
          "/.local/share/Kestrelfen/Kestrelfen/logs/kestrelfen.log", "/.config/autostart/kestrelfen.desktop",
          "/Kestrelfen", "/Kestrelfen/someone", "/.ssh", "/.ssh/authorized_keys", "/.ssh/new", "/.bashrc", "/.profile",
          "/.config/autostart", "/.config/autostart/other.desktop", "/.config/autostart/new.desktop"}) {
        // Only -13 passes here, even where nothing exists. "/.ssh/new" and "/.profile" must not
        // answer "not found", and "rename onto" must be denied although its source "/planted" was
        // never made.
        const QMap<QString, qint32> statuses = everyOperationOn(path);
        for (auto it = statuses.cbegin(); it != statuses.cend(); ++it)
            QVERIFY2(it.value() == -13, qPrintable(QStringLiteral("%1 %2: %3").arg(it.key(), path).arg(it.value())));
    }
    QVERIFY(!listing("/").contains("Kestrelfen"));
    // Shows that the listing really worked; an empty one would satisfy the check above as well.
    QVERIFY(listing("/").contains("notes.txt"));
    QVERIFY(!listing("/.config").contains("Kestrelfen"));
    QVERIFY(!listing("/.config").contains("autostart"));
    // other.desktop is on disk, yet the list is empty because the folder itself is refused.
    QCOMPARE(listing("/.config/autostart"), QList<QByteArray>{});
    QVERIFY(!listing("/.local/share/Kestrelfen/Kestrelfen").contains("logs"));
    QCOMPARE(TestSupport::readFile(settingsFile), settingsBefore);
    QVERIFY(QFileInfo(home + QStringLiteral("/Kestrelfen/someone")).isDir());
    QCOMPARE(TestSupport::readFile(home + QStringLiteral("/.ssh/authorized_keys")),
             QByteArray("ssh-ed25519 AAAA owner\n"));
    QCOMPARE(TestSupport::readFile(home + QStringLiteral("/.bashrc")), QByteArray("# the owner's\n"));
    QVERIFY(!QFileInfo::exists(home + QStringLiteral("/.profile")));
    QVERIFY(!QFileInfo::exists(home + QStringLiteral("/.ssh/new")));
    QVERIFY(!QFileInfo::exists(home + QStringLiteral("/.config/autostart/new.desktop")));

    // Everything else the owner chose to share stays usable, hidden names included.
    char into[5];
    // The buffer fits the five bytes of "notes" exactly, with no terminator, so the comparison
    // below passes the length.
    QCOMPARE(m_client->KF_read("/notes.txt", into, sizeof into, 0), 5);
    QCOMPARE(QByteArray(into, sizeof into), QByteArray("notes"));
    QCOMPARE(m_client->KF_mkdir("/.git", 0755)->status, 0);
    QCOMPARE(m_client->KF_create("/.git/HEAD", 0100644, 0)->status, 0);
}

void TestStranger::readOnlyNodeRefusesEveryChange()
{
    const QString root = m_hosts->sharedRoot(0);
    TestSupport::writeFile(root + QStringLiteral("/docs/a.txt"), "abc");
    QVERIFY(QDir().mkpath(root + QStringLiteral("/empty")));
    m_hosts->setSetting(0, QStringLiteral("sharing/readOnly"), true);
    QVERIFY(m_hosts->start(0));
    QVERIFY(m_hosts->waitForLog(0, "[Server] Started on port", StartWaitMs));
    QVERIFY2(connectStranger(), qPrintable(m_socket->errorString()));

    // The refusal has to come before any look at the target: create and mkdir hit an existing file
    // and "rename onto" lacks its source, yet all must give -30, the negated errno for a read-only
    // file system.
    const QMap<QString, qint32> statuses = everyOperationOn("/docs/a.txt");
    for (const char *change : {"write", "create", "unlink", "rename from", "rename onto", "mkdir", "truncate"})
        QVERIFY2(statuses.value(change) == -30, change);
    // Tried on a real empty folder, since rmdir on a.txt would fail on a writable node too.
    QCOMPARE(m_client->KF_rmdir("/empty")->status, -30);
    QCOMPARE(m_client->KF_create("/new", 0100644, 0)->status, -30);
    // Reading still works: 3 is the length of "abc".
    QCOMPARE(statuses.value("read"), 3);
    QCOMPARE(statuses.value("getattr"), 0);
    QCOMPARE(listing("/docs"), QList<QByteArray>{"a.txt"});
    QCOMPARE(TestSupport::readFile(root + QStringLiteral("/docs/a.txt")), QByteArray("abc"));
    QVERIFY(QFileInfo(root + QStringLiteral("/empty")).isDir());
    QVERIFY(!QFileInfo::exists(root + QStringLiteral("/new")));
    // "/taken" is the target of "rename from", so its absence shows that a.txt was not moved.
    QVERIFY(!QFileInfo::exists(root + QStringLiteral("/taken")));
}

QTEST_GUILESS_MAIN(TestStranger)
#include "tst_stranger.moc"
