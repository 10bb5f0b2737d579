/*
 * Tests that a node sharing its home folder refuses file operations on peer mounts inside that
 * folder, while plain folders and other mounted file systems there stay served. The fixture starts
 * a server on loopback and mounts its share through a VirtDisk under the home folder. Most tests
 * then call the file layer directly with the home folder as root and compare the returned status.
 * Calls that could stall on a mount run on a side thread with a time limit. The slots share the
 * fixture's disk and folders, so their order matters; the last one builds two hosts of its own.
 */
#include "core/client/fuseclient.h"
#include "core/mount/mountfolder.h"
#include "core/mount/virtdisk.h"
#include "core/share/localops.h"
#include "core/share/peermounts_posix.h"
#include "mounttesting.h"
#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <csignal>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

// Upper bound for a mount to appear, both for the disk mounted in this process and for the one
// held by a separate process.
constexpr int MountTimeoutMs = 15000;
// An operation that reached a peer's mount would wait for the peer; one that is refused in
// time never does. Generous for a loaded machine, far below a stalled exchange chain.
constexpr int OperationLimitMs = 4000;

// Runs op on a thread of its own; nullopt when it outlasts the limit (the thread is left
// behind: a test that fails here must not hang as well).
std::optional<qint32> withinLimit(std::function<qint32()> op)
{
    // Shared between this function and the thread: after a timeout the thread may still call
    // set_value, when this frame is long gone.
    auto promise = std::make_shared<std::promise<qint32>>();
    std::future<qint32> answer = promise->get_future();
    // The detached thread can outlive the caller as well, so op must own what it uses. The callers
    // capture by value for that reason.
    std::thread([promise, op = std::move(op)] { promise->set_value(op()); }).detach();
    if (answer.wait_for(std::chrono::milliseconds(OperationLimitMs)) != std::future_status::ready)
        return std::nullopt;
    return answer.get();
}

// Turns the "major:minor" text of a mount into a device number, so "0:57" becomes makedev(0, 57).
// Text without exactly one colon, the empty string included, gives nullopt.
std::optional<dev_t> deviceOf(const QString &mountPoint)
{
    const QList<QByteArray> parts = MountFolder::mountedDevice(mountPoint).split(':');
    if (parts.size() != 2)
        return std::nullopt;
    return makedev(parts[0].toUInt(), parts[1].toUInt());
}

// Returns the names in a folder and hands the status back through the reference, so a caller can
// tell an empty folder from a refused one.
QStringList listing(const QByteArray &root, const QByteArray &path, qint32 &status)
{
    const ReaddirResultPtr r = TestSupport::readdirListing(root, path);
    status = r->status;
    QStringList names;
    for (const DirEntry &entry : r->entries)
        names.append(QString::fromUtf8(entry.nameBytes()));
    // Directory order is not fixed; sorting lets callers compare with a literal list.
    names.sort();
    return names;
}

// One operation by name, its status: the twelve of the file layer, rename both ways.
qint32 runOperation(const QString &op, const QByteArray &root, const QByteArray &path)
{
    if (op == "readdir")
        return TestSupport::readdirListing(root, path)->status;
    // A successful read or write returns its byte count as the status, so success can be positive
    // here, unlike for mkdir or getattr, which return 0.
    if (op == "read")
        return LocalKF_read(root, path, 16, 0)->status;
    if (op == "write")
        return LocalKF_write(root, path, "xy", 2, 0)->status;
    if (op == "readlink")
        return LocalKF_readlink(root, path, 64)->status;
    if (op == "statfs")
        return LocalKF_statfs(root, path)->status;
    if (op == "getattr")
        return LocalKF_getattr(root, path)->status;
    if (op == "create")
        return LocalKF_create(root, path, 0644)->status;
    if (op == "unlink")
        return LocalKF_unlink(root, path)->status;
    // The tested path is the source here and the target in renameTo. The other end lies in the
    // plain local folder, so only the tested path can be the cause of a refusal.
    if (op == "renameFrom")
        return LocalKF_rename(root, path, "local/moved")->status;
    // The source has to exist, otherwise a missing file could fail the rename before the target
    // matters. initTestCase creates it.
    if (op == "renameTo")
        return LocalKF_rename(root, "local/spare.txt", path)->status;
    if (op == "mkdir")
        return LocalKF_mkdir(root, path, 0755)->status;
    if (op == "rmdir")
        return LocalKF_rmdir(root, path)->status;
    if (op == "truncate")
        return LocalKF_truncate(root, path, 1)->status;
    // An unknown name gives a value that cannot equal the negative status the tests expect, so a
    // misspelt operation fails instead of passing unnoticed.
    return 1;
}

// Each entry must match a branch of runOperation. Rename appears twice, which makes thirteen
// entries.
const QStringList AllOperations = {"readdir", "read",       "write",    "readlink", "statfs", "getattr", "create",
                                   "unlink",  "renameFrom", "renameTo", "mkdir",    "rmdir",  "truncate"};

} // namespace

// Qt Test runs the private slots in the order they are declared. servedAgainOnceUnmounted destroys
// the disk, so a test that needs the mount has to be declared before it.
class TestPeerMounts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void registry();
    void nothingOnAnOwnMountIsServed_data();
    void nothingOnAnOwnMountIsServed();
    void listingsLeaveOwnMountsOut();
    void otherFileSystemsAreServed();
    void rootOnAMountIsRefused();
    void mountsOfOtherProcessesAreRefused();
    void servedAgainOnceUnmounted();
    void twoNodesSharingTheirHomesDoNotServeEachOther();

private:
    TestHosts m_server;
    // Declared after m_server, so it is destroyed before the server it is connected to. Null once
    // servedAgainOnceUnmounted has run.
    std::unique_ptr<VirtDisk> m_disk;
    // Path reported by the disk when it mounted; it keeps its value after the disk is gone.
    QString m_mountPoint;
    QByteArray m_root; // this node's shared root: the home folder, mounts folder and all
    // Empty until otherFileSystemsAreServed picks the folder for its drive; cleanupTestCase reads
    // that as nothing to unmount.
    QString m_usb;
};

void TestPeerMounts::initTestCase()
{
    TestSupport::isolateUserFolders();
    const QString unavailable = TestHosts::unavailableReason(TestHosts::Network::Loopback);
    if (!unavailable.isEmpty())
        QSKIP(qPrintable(unavailable));
    const QString failed = MountTesting::startServer(m_server);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    // What the peer shares: a file and a folder that the mount would show.
    TestSupport::writeFile(m_server.sharedRoot(0) + QStringLiteral("/remote.txt"), "remote");
    TestSupport::writeFile(m_server.sharedRoot(0) + QStringLiteral("/sub/deep.txt"), "deep");
    // The link has a relative target and gives the readlink rows a real link on the mount to be
    // refused.
    QVERIFY(QFile::link(QStringLiteral("remote.txt"), m_server.sharedRoot(0) + QStringLiteral("/link")));

    m_root = QDir::homePath().toUtf8();
    TestSupport::writeFile(QDir::homePath() + QStringLiteral("/local/a.txt"), "local");
    TestSupport::writeFile(QDir::homePath() + QStringLiteral("/local/spare.txt"), "spare");
    // An ordinary folder beside the mount. It shows that the mounts folder itself stays served and
    // only the mount in it is left out.
    QVERIFY(QDir().mkpath(MountFolder::baseFolder() + QStringLiteral("/plain")));

    Connection peer;
    peer.machineId = QStringLiteral("machine-server");
    peer.name = QStringLiteral("server");
    peer.address = QStringLiteral("127.0.0.1");
    peer.port = m_server.transferPort(0);
    m_disk = std::make_unique<VirtDisk>(peer);
    QStringList mounted;
    connect(m_disk.get(), &VirtDisk::mounted, this, [&](const QString &p) { mounted.append(p); });
    m_disk->startMount();
    // Runs the event loop while waiting, so that the mounted signal can be delivered.
    QTRY_VERIFY_WITH_TIMEOUT(!mounted.isEmpty(), MountTimeoutMs);
    m_mountPoint = mounted.first();
    // The folder is named after the peer. The tests spell this path out as "Kestrelfen/server"
    // relative to the root, so a change of peer.name has to be carried over to them.
    QCOMPARE(m_mountPoint, MountFolder::baseFolder() + QStringLiteral("/server"));
    // The mount works: what is refused below is refused by the file layer, not by the mount.
    const TestHosts::Result seen = MountTesting::shell(QStringLiteral("cat '%1/remote.txt'").arg(m_mountPoint), 10000);
    QVERIFY2(seen.ok() && seen.out == "remote", seen.err.constData());
}

void TestPeerMounts::cleanupTestCase()
{
    // The disk goes first so that it can take down its own mount; the calls after it detach what a
    // test that failed halfway left behind.
    m_disk.reset();
    MountTesting::detachAllIn(QDir::homePath() + QStringLiteral("/other-home/Kestrelfen"));
    // MNT_DETACH takes the drive out of the tree even while something still uses it. The result is
    // ignored, since the mount may have failed.
    if (!m_usb.isEmpty())
        ::umount2(QFile::encodeName(m_usb).constData(), MNT_DETACH);
    MountTesting::detachAllIn(MountFolder::baseFolder());
}

// Registrations are counted per device. For a the count goes 1, 2, then 1 after the first remove,
// still registered, and 0 after the second. Both devices must end up withdrawn, because the
// registry is shared by the whole process.
void TestPeerMounts::registry()
{
    const dev_t a = makedev(0, 901);
    const dev_t b = makedev(0, 902);
    QVERIFY(!PeerMounts::isRegistered(a));
    PeerMounts::add(a);
    PeerMounts::add(a);
    PeerMounts::add(b);
    QVERIFY(PeerMounts::isRegistered(a) && PeerMounts::isRegistered(b));
    QVERIFY(PeerMounts::isPeerMount(a, 0));
    PeerMounts::remove(a);
    QVERIFY(PeerMounts::isRegistered(a)); // added twice, withdrawn once
    PeerMounts::remove(a);
    PeerMounts::remove(b);
    PeerMounts::remove(b); // more withdrawals than registrations harm nothing
    QVERIFY(!PeerMounts::isRegistered(a) && !PeerMounts::isRegistered(b));
    QVERIFY(!PeerMounts::isPeerMount(a, 0));

    // The disk registered its own mount while it stands.
    const std::optional<dev_t> device = deviceOf(m_mountPoint);
    QVERIFY(device);
    QVERIFY(PeerMounts::isRegistered(*device));
}

// Crosses thirteen operations with seven paths, 91 rows. The paths cover the mount point, existing
// entries, a missing name, and a leading slash with missing parents. One status is expected for
// all, so a missing name must not be answered as "not found".
void TestPeerMounts::nothingOnAnOwnMountIsServed_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QByteArray>("path");
    for (const QString &op : AllOperations) {
        for (const char *path : {"Kestrelfen/server", "Kestrelfen/server/remote.txt", "Kestrelfen/server/sub",
                                 "Kestrelfen/server/sub/deep.txt", "Kestrelfen/server/link", "Kestrelfen/server/new",
                                 "/Kestrelfen/server/sub/new/deeper"})
            QTest::addRow("%s %s", qPrintable(op), path) << op << QByteArray(path);
    }
}

void TestPeerMounts::nothingOnAnOwnMountIsServed()
{
    QFETCH(QString, op);
    QFETCH(QByteArray, path);
    QVERIFY(m_disk);
    // Bytes the disk's client has sent so far. If the count is unchanged after the operation, no
    // request went to the peer.
    const u64 sentBefore = m_disk->requestClient()->uploaded();
    // A local copy for the lambda: with [=], naming m_root would capture this, and a thread left
    // behind could then read the fixture after its end.
    const QByteArray served = m_root;
    const std::optional<qint32> status = withinLimit([=] { return runOperation(op, served, path); });
    QVERIFY2(status, "the operation did not end in time");
    QCOMPARE(*status, -Protocol::EACCES_);
    // Refused at the edge: the mount was not asked even to look a name up.
    QCOMPARE(m_disk->requestClient()->uploaded(), sentBefore);

    // Nothing reached the peer, and the local files are where they were.
    const QString remote = m_server.sharedRoot(0);
    // A create or mkdir that got through would add a name here, an unlink or rename would remove
    // one. QDir::System keeps the link in the list even if its target has vanished.
    QCOMPARE(QDir(remote).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDir::Name),
             (QStringList{"link", "remote.txt", "sub"}));
    QCOMPARE(QDir(remote + QStringLiteral("/sub")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{"deep.txt"});
    QFile file(remote + QStringLiteral("/remote.txt"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Catches changes that leave the names alone: the write would have made this "xymote", the
    // truncate "r".
    QCOMPARE(file.readAll(), QByteArray("remote"));
    // Both renames leave a trace at home if they succeed: renameTo takes spare.txt away,
    // renameFrom creates moved.
    QVERIFY(QFileInfo::exists(QDir::homePath() + QStringLiteral("/local/spare.txt")));
    QVERIFY(!QFileInfo::exists(QDir::homePath() + QStringLiteral("/local/moved")));
}

void TestPeerMounts::listingsLeaveOwnMountsOut()
{
    // Starts at a value that is not success, so the check for 0 rests on what listing stored.
    qint32 status = 1;
    // The disk is mounted on "server" in this very folder, yet only its plain neighbour may be
    // listed.
    QCOMPARE(listing(m_root, "Kestrelfen", status), QStringList{"plain"});
    QCOMPARE(status, 0);
    const QStringList top = listing(m_root, "", status);
    QCOMPARE(status, 0);
    QVERIFY2(top.contains("Kestrelfen") && top.contains("local"), qPrintable(top.join(u',')));
    // The rest of the root is served as ever.
    const ReadResultPtr read = LocalKF_read(m_root, "local/a.txt", 5, 0);
    QCOMPARE(read->status, 5);
    QCOMPARE(read->data, QByteArray("local"));
    QCOMPARE(LocalKF_getattr(m_root, "Kestrelfen")->status, 0);
    QCOMPARE(LocalKF_getattr(m_root, "Kestrelfen/plain")->status, 0);
    QCOMPARE(LocalKF_mkdir(m_root, "Kestrelfen/plain/made", 0755)->status, 0);
    QCOMPARE(LocalKF_rmdir(m_root, "Kestrelfen/plain/made")->status, 0);
}

void TestPeerMounts::otherFileSystemsAreServed()
{
    // A drive mounted inside the root, through a link as well.
    m_usb = QDir::homePath() + QStringLiteral("/usb");
    QVERIFY(QDir().mkpath(m_usb));
    // Needs the privilege to mount. The drive stays until cleanupTestCase, so later tests run with
    // it in place.
    QCOMPARE(::mount("none", QFile::encodeName(m_usb).constData(), "tmpfs", 0, "size=1m"), 0);
    QVERIFY(QFile::link(QStringLiteral("usb"), QDir::homePath() + QStringLiteral("/to-usb")));

    QCOMPARE(LocalKF_mkdir(m_root, "usb/d", 0755)->status, 0);
    QCOMPARE(LocalKF_create(m_root, "usb/d/f", 0644)->status, 0);
    // Written through the link and read back by the direct path, which shows that both lead to the
    // same file on the drive.
    QCOMPARE(LocalKF_write(m_root, "to-usb/d/f", "drive", 5, 0)->status, 5);
    QCOMPARE(LocalKF_read(m_root, "usb/d/f", 5, 0)->data, QByteArray("drive"));
    QCOMPARE(LocalKF_getattr(m_root, "usb")->status, 0);
    QCOMPARE(LocalKF_getattr(m_root, "usb/d/f")->stat.st_size, u64(5));
    // Source and target are both on the drive, as a rename cannot cross file systems. It leaves
    // "d" and "g" at the top, the names listed below.
    QCOMPARE(LocalKF_rename(m_root, "usb/d/f", "usb/g")->status, 0);
    qint32 status = 1;
    const QStringList top = listing(m_root, "", status);
    QVERIFY2(top.contains("usb") && top.contains("to-usb"), qPrintable(top.join(u',')));
    QCOMPARE(listing(m_root, "to-usb", status), (QStringList{"d", "g"}));
    QCOMPARE(status, 0);
    // A listing describes the drive on its folder, as a look at that folder does, not the
    // folder beneath it.
    struct stat drive;
    QCOMPARE(::lstat(QFile::encodeName(m_usb).constData(), &drive), 0);
    const ReaddirResultPtr described = TestSupport::readdirListing(m_root, "");
    const auto entry = std::find_if(described->entries.cbegin(), described->entries.cend(),
                                    [](const DirEntry &e) { return e.nameBytes() == "usb"; });
    QVERIFY(entry != described->entries.cend());
    // The times tell the two folders apart: creating d and moving f to g changed the top of the
    // drive after the folder beneath it was made.
    QCOMPARE(entry->mtimeSec, qint64(drive.st_mtim.tv_sec));
    QCOMPARE(entry->mtimeNsec, qint64(drive.st_mtim.tv_nsec));
    QCOMPARE(entry->ctimeNsec, qint64(drive.st_ctim.tv_nsec));
    QCOMPARE(entry->size, qint64(drive.st_size));
    QCOMPARE(LocalKF_statfs(m_root, "usb")->status, 0);
}

void TestPeerMounts::rootOnAMountIsRefused()
{
    // Sharing the mount itself, or a folder in it, would serve nothing but the peer.
    for (const QByteArray &inside : {m_mountPoint.toUtf8(), (m_mountPoint + QStringLiteral("/sub")).toUtf8()}) {
        // The capture copies the bytes that inside refers to, so the thread does not depend on the
        // loop. In the first round deep.txt does not exist directly under the root, and the answer
        // must still be the refusal.
        const std::optional<qint32> status = withinLimit([=] { return LocalKF_getattr(inside, "deep.txt")->status; });
        QVERIFY2(status, "the operation did not end in time");
        QCOMPARE(*status, -Protocol::EACCES_);
        const std::optional<qint32> listed =
            withinLimit([=] { return TestSupport::readdirListing(inside, "")->status; });
        QVERIFY(listed);
        QCOMPARE(*listed, -Protocol::EACCES_);
    }
}

void TestPeerMounts::mountsOfOtherProcessesAreRefused()
{
    if (qEnvironmentVariableIsEmpty("KESTRELFEN_BIN"))
        QSKIP("KESTRELFEN_BIN is not set (run through ctest)");
    // A "--mount" process whose home lies inside this node's root.
    const QString otherHome = QDir::homePath() + QStringLiteral("/other-home");
    QVERIFY(QDir().mkpath(otherHome));
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), otherHome);
    process.setProcessEnvironment(environment);
    // Runs in the child between fork and exec, so it may only make calls that are allowed there.
    // The setting survives exec and kills the process if the test dies, so that its mount is not
    // held on.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process.start(qEnvironmentVariable("KESTRELFEN_BIN"),
                  {QStringLiteral("--mount"), QStringLiteral("machine-far"), QStringLiteral("far"),
                   QStringLiteral("127.0.0.1"), QString::number(m_server.transferPort(0))});
    const QString folder = otherHome + QStringLiteral("/Kestrelfen/far");
    QElapsedTimer timer;
    timer.start();
    // Ends when the mount stands, when time is up, or when the process has exited early.
    // waitForReadyRead serves as a pause of at most 50 ms between looks.
    while (!MountTesting::isMounted(folder) && timer.elapsed() < MountTimeoutMs
           && process.state() != QProcess::NotRunning)
        process.waitForReadyRead(50);
    QVERIFY2(MountTesting::isMounted(folder), process.readAllStandardOutput().constData());
    const std::optional<dev_t> device = deviceOf(folder);
    QVERIFY(device);
    QVERIFY(!PeerMounts::isRegistered(*device)); // known from the mount table alone

    const QByteArray served = m_root;
    for (const QString &op : AllOperations) {
        for (const QByteArray &path :
             {QByteArray("other-home/Kestrelfen/far"), QByteArray("other-home/Kestrelfen/far/remote.txt"),
              QByteArray("other-home/Kestrelfen/far/sub/new")}) {
            // Each of the 39 combinations gets its own time limit, and the message names the one
            // that stalled.
            const std::optional<qint32> status = withinLimit([=] { return runOperation(op, served, path); });
            QVERIFY2(status, qPrintable(op + QLatin1Char(' ') + QString::fromUtf8(path)));
            QCOMPARE(*status, -Protocol::EACCES_);
        }
    }
    qint32 status = 1;
    // The mount of the other process is the only entry here, so leaving it out must give an empty
    // list with status 0, not an error.
    QCOMPARE(listing(m_root, "other-home/Kestrelfen", status), QStringList{});
    QCOMPARE(status, 0);

    // Sends SIGTERM, a request the process can act on. It has to take its mount down before it
    // exits, as the check after the wait demands.
    process.terminate();
    QVERIFY(process.waitForFinished(15000));
    QVERIFY(!MountTesting::isMounted(folder));
}

void TestPeerMounts::servedAgainOnceUnmounted()
{
    // Looked up while the mount stands, since the device can no longer be read from the path
    // afterwards.
    const std::optional<dev_t> device = deviceOf(m_mountPoint);
    QVERIFY(device);
    // Destroying the disk has to do both: unmount the folder and withdraw its device from the
    // registry. A registration left behind could have an unrelated file system refused if the
    // device number were used again.
    m_disk.reset();
    QVERIFY(!MountTesting::isMounted(m_mountPoint));
    QVERIFY(!PeerMounts::isRegistered(*device));
    // A plain folder of the same name is just a folder again.
    QVERIFY(QDir().mkpath(m_mountPoint));
    TestSupport::writeFile(m_mountPoint + QStringLiteral("/here.txt"), "here");
    QCOMPARE(LocalKF_read(m_root, "Kestrelfen/server/here.txt", 4, 0)->status, 4);
    qint32 status = 1;
    QCOMPARE(listing(m_root, "Kestrelfen", status), (QStringList{"plain", "server"}));
}

// Each node shares its home folder (the user's choice), which holds its mounts of the
// others. Through its mount of the other node, a node must see neither its own mount nor
// be led back to itself.
void TestPeerMounts::twoNodesSharingTheirHomesDoNotServeEachOther()
{
    if (const QString why = TestHosts::unavailableReason(); !why.isEmpty())
        QSKIP(qPrintable(why));
    if (qEnvironmentVariableIsEmpty("KESTRELFEN_BIN"))
        QSKIP("KESTRELFEN_BIN is not set (run through ctest)");
    TestHosts hosts;
    QVERIFY2(hosts.create(2), qPrintable(hosts.error()));
    for (int host = 0; host < 2; ++host) {
        hosts.setSetting(host, QStringLiteral("sharing/root"), hosts.home(host));
        // The file holds the node's own name, so its content tells which node answered a read.
        // Settings and files are in place before either node starts.
        TestSupport::writeFile(hosts.home(host) + QStringLiteral("/mine.txt"), hosts.name(host).toUtf8());
    }
    for (int host = 0; host < 2; ++host)
        QVERIFY2(hosts.start(host), qPrintable(hosts.error()));
    // Both mounts stand once a listing through each shows the other's file.
    for (int host = 0; host < 2; ++host) {
        // 1 - host is the other node: 0 gives 1 and 1 gives 0.
        const QString other = hosts.mountFolder(host, hosts.name(1 - host));
        // The mounts come up at their own pace, so the read is repeated until the right name
        // arrives. Each try may take 5 seconds, all of them together about 30.
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return hosts.run(host, {QStringLiteral("cat"), other + QStringLiteral("/mine.txt")}, 5000).out
                             == hosts.name(1 - host).toUtf8();
                     },
                     30000),
                 hosts.log(host).right(3000).constData());
    }

    for (int host = 0; host < 2; ++host) {
        const QString other = hosts.mountFolder(host, hosts.name(1 - host));
        // The other's mounts folder holds its mount of this node; neither is shown or served.
        QVERIFY(QFileInfo(hosts.mountFolder(1 - host, hosts.name(host))).isDir());
        const TestHosts::Result home = hosts.run(host, {QStringLiteral("ls"), QStringLiteral("-A"), other}, 10000);
        QVERIFY2(home.ok(), home.err.constData());
        QVERIFY(home.out.contains("mine.txt"));
        // Stricter than for a listing of the node's own root, which still names the mounts folder:
        // seen through the peer's mount, the folder itself is absent, and listing it by name is
        // denied.
        QVERIFY(!home.out.contains("Kestrelfen"));
        const TestHosts::Result listed =
            hosts.run(host, {QStringLiteral("ls"), QStringLiteral("-A"), other + QStringLiteral("/Kestrelfen")}, 10000);
        QVERIFY(!listed.timedOut);
        QVERIFY2(!listed.ok() && listed.err.contains("Permission denied"), listed.err.constData());
        QCOMPARE(listed.out, QByteArray());
        // Reaching in by name is refused, not led round back to this node.
        const QString back = other + QStringLiteral("/Kestrelfen/") + hosts.name(host);
        const TestHosts::Result refused = hosts.run(
            host,
            {QStringLiteral("sh"), QStringLiteral("-c"),
             QStringLiteral("cat \"$1/mine.txt\"; stat \"$1\"; mkdir \"$1/new\""), QStringLiteral("sh"), back},
            10000);
        QVERIFY2(!refused.timedOut, "a request was led back through the mounts");
        QCOMPARE(refused.err.count("Permission denied"), 3);
        // back stands for this node's own home seen through two mounts, so a mkdir led round would
        // have created the folder here.
        QVERIFY(!QFileInfo::exists(hosts.home(host) + QStringLiteral("/new")));
    }
}

// Provides an application object without a GUI, whose event loop the signal and the timed waits
// above rely on.
QTEST_GUILESS_MAIN(TestPeerMounts)
#include "tst_peermounts.moc"
