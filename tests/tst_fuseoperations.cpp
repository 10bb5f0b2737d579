/*
 * Mounts a real disk through FUSE, with the test itself playing the remote machine, and checks
 * what ordinary system calls and shell tools see. A scripted peer listens on loopback; its thread
 * decodes each request, records it and sends back whatever the test's responder returns. A test
 * builds the peer first, mounts a disk on its port, runs a command in the mount folder, then
 * compares the command's output with the expected text or the recorded requests with the expected
 * bytes. The disk is kept in the test object, so it outlives the test function and its peer and is
 * taken down in the cleanup that follows each row. Mounting needs root and the FUSE device,
 * without which the whole run is skipped.
 */
#include "core/mount/mountfolder.h"
#include "core/mount/virtdisk.h"
#include "core/wire/protocol.h"
#include "frames.h"
#include "loopbackpeer.h"
#include "mounttesting.h"
#include "testsupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QTest>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <future>
#include <memory>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>

using MountTesting::shell;

namespace {

// Keeps both the raw payload and its decoded form, so a test can compare exact bytes or pick out a
// single field.
struct Request
{
    quint32 operation = 0;
    QByteArray path; // the first path the request names
    QByteArray payload; // the whole request payload
    FileRequest fields; // the payload decoded
};

// The result of decoding is not looked at here: a payload that does not decode is still recorded
// with its raw bytes, and tests that need exactness compare those.
Request decoded(quint32 operation, const QByteArray &payload)
{
    Request r{operation, {}, payload, {}};
    Protocol::decode(operation, payload, r.fields);
    r.fields.data.detach(); // a write's data would point into `payload`
    r.path = r.fields.path;
    return r;
}

// The far end of a mount: one connection, each request answered by the test's responder
// (an empty answer leaves the request unanswered), every request recorded.
class ScriptedPeer
{
public:
    using Responder = std::function<QByteArray(const Request &)>;

    // The thread starts in the constructor's body, not in the initialiser list: the atomics, the
    // lock and the list are declared after m_thread and have to exist before serve() touches them.
    explicit ScriptedPeer(Responder answer)
        : m_responder(std::move(answer))
    {
        m_thread = std::thread([this] { serve(); });
    }
    // Setting m_stopping before reading m_connection pairs with serve(), which stores the
    // connection before it tests m_stopping. Whichever side comes second sees the other: either
    // the shutdown reaches the socket and ends a blocked read, or the loop never starts reading.
    // The descriptor is closed only after the join, so its number cannot be reused while the
    // thread still works with it.
    ~ScriptedPeer()
    {
        // While nobody has connected, m_connection is still -1 and the shutdown merely fails; the
        // accept loop then ends on the flag.
        m_stopping = true;
        ::shutdown(m_connection.load(), SHUT_RDWR);
        m_thread.join();
        if (m_connection >= 0)
            ::close(m_connection);
    }

    // Valid as soon as the peer is constructed, which is why a test can hand it to mount() right
    // away.
    quint16 port() const { return m_listener.port(); }
    // Returns a copy taken under the lock, so the caller can walk it while the thread goes on
    // recording.
    QList<Request> requests()
    {
        QMutexLocker guard(&m_lock);
        return m_received;
    }
    // Filters the copy from requests() and takes no lock itself; QMutex is not recursive, so
    // locking here as well would deadlock.
    QList<Request> requests(quint32 operation)
    {
        QList<Request> found;
        for (const Request &r : requests())
            if (r.operation == operation)
                found.append(r);
        return found;
    }
    // Starts a fresh record, so that a later check sees just the requests made after this point.
    void forget()
    {
        QMutexLocker guard(&m_lock);
        m_received.clear();
    }

private:
    // Takes one connection and handles its requests strictly one after another. The responder
    // therefore runs on this thread alone, and state that only the responder touches needs no
    // lock.
    void serve()
    {
        int fd = -1;
        // Accepting in short turns lets the loop notice m_stopping even if no client ever
        // connects.
        while (fd < 0 && !m_stopping)
            fd = m_listener.accept(100);
        m_connection = fd;
        char head[Protocol::HeaderSize];
        while (!m_stopping && LoopbackPeer::readExactly(fd, head, sizeof head)) {
            const DatagramHeader header = DatagramHeader::decode(head);
            // The size in the header counts the header too, so the payload is what remains; a
            // request without arguments gives an empty payload and a read of zero bytes.
            QByteArray payload(qsizetype(header.datagramSize - Protocol::HeaderSize), '\0');
            if (!LoopbackPeer::readExactly(fd, payload.data(), payload.size()))
                break;
            // Recorded before it is answered: once a command has its reply, the request is certain
            // to be in the list. The lock is released before the responder runs, so a slow
            // responder does not hold up requests().
            const Request request = decoded(header.operationType, payload);
            {
                QMutexLocker guard(&m_lock);
                m_received.append(request);
            }
            const QByteArray answer = m_responder(request);
            // An empty answer skips the write but keeps the connection, so later requests are
            // still served. A reply repeats the request's id and operation type, which ties it to
            // its request.
            if (!answer.isEmpty()
                && !LoopbackPeer::writeAll(
                    fd, buildFrame(header.requestId, MessageType::Response, header.operationType, answer)))
                break;
        }
    }

    LoopbackPeer m_listener;
    Responder m_responder;
    std::thread m_thread;
    // Written by the serving thread and read by the destructor, hence atomic; -1 means no
    // connection yet.
    std::atomic<int> m_connection{-1};
    std::atomic<bool> m_stopping{false};
    // Guards m_received, which the serving thread fills while the test reads or clears it.
    QMutex m_lock;
    QList<Request> m_received;
};

// For operations whose response is nothing but a status: zero for success, a negative error in the
// wire's own numbering, or for a write the count of bytes taken.
QByteArray status(qint32 value)
{
    return Protocol::encode(StatusResult{value});
}

// The default mtime, 1700000000, is 2023-11-14 22:13:20 UTC, the time the attribute tests expect
// to see printed.
QByteArray statAnswer(quint32 mode, qint64 size = 0, qint64 mtime = 1700000000, qint64 mtimeNsec = 0)
{
    GetattrResult r;
    r.stat.st_mode = mode;
    r.stat.st_nlink = 1;
    r.stat.st_size = size;
    r.stat.st_blksize = 4096;
    // Rounds up to 512-byte blocks: 1234 bytes give 1745 / 512 = 3, and an empty file gives 0.
    r.stat.st_blocks = (size + 511) / 512;
    r.stat.mtimeSec = r.stat.ctimeSec = r.stat.atimeSec = mtime;
    r.stat.mtimeNsec = mtimeNsec;
    r.stat.st_uid = 4321; // never what the mount shows
    return Protocol::encode(r);
}

// The stat part stays at its defaults; the negative status alone says that the path does not
// exist.
QByteArray missing()
{
    GetattrResult r;
    r.status = -Protocol::ENOENT_;
    return Protocol::encode(r);
}

QByteArray listing(const QList<QPair<QByteArray, qint64>> &entries)
{
    ReaddirResult r;
    for (const auto &[name, size] : entries) {
        DirEntry entry;
        // Cut to leave room for a terminator in the fixed-size name field.
        const QByteArray cut = name.left(Protocol::DirEntryNameSize - 1);
        entry.setName(cut);
        // A regular file with permissions 0777, which ls prints as -rwxrwxrwx; the listing test
        // counts on exactly that text.
        entry.mode = 0x81FF;
        entry.size = size;
        entry.mtimeSec = 1600000000;
        r.entries.push_back(entry);
    }
    return Protocol::encode(r);
}

// The usual answers: the root is a folder, everything else is missing.
QByteArray plainAnswer(const Request &request)
{
    if (request.operation == OpGetattr)
        return request.path == "/" ? statAnswer(0x41FF) : missing();
    if (request.operation == OpReaddir)
        return listing({});
    if (request.operation == OpStatfs)
        return Protocol::encode(StatfsResult{});
    // Anything a test did not plan for fails with an I/O error, so an operation that has to
    // succeed must be answered by the test's own responder.
    return status(-Protocol::EIO_);
}

// The answer of a failed operation, in the layout its response has.
QByteArray failure(quint32 operation, qint32 wireStatus)
{
    // Operations that return data carry the status inside a larger structure; a bare status would
    // not have the layout the client decodes for them.
    switch (operation) {
    case OpGetattr: {
        GetattrResult r;
        r.status = wireStatus;
        return Protocol::encode(r);
    }
    case OpRead: return Protocol::encode(ReadResult{wireStatus, 0, {}});
    case OpReadlink: return Protocol::encode(ReadlinkResult{wireStatus, 0, {}});
    default: return status(wireStatus);
    }
}

// Type bits and permissions together: 0x81A4 is a regular file with 0644, 0x41ED below is a folder
// with 0755.
constexpr quint32 FileMode = 0x81A4;
constexpr quint32 FolderMode = 0x41ED;

} // namespace

// Qt Test runs the private slots. Where a slot has a partner ending in _data, that one fills a
// table first and the slot then runs once per row, with cleanup() after each row.
class TestFuseOperations : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void attributes_data();
    void attributes();
    void attributesTheKernelCannotTake_data();
    void attributesTheKernelCannotTake();
    void errorsArriveAsThisSystemsNumbers_data();
    void errorsArriveAsThisSystemsNumbers();
    void createAlwaysAsksTheSame_data();
    void createAlwaysAsksTheSame();
    void renameRefusesFlagsWithoutAsking();
    void linksAreRefusedWithoutAsking();
    void requestsCarryTheCallsArguments_data();
    void requestsCarryTheCallsArguments();
    void listingInPeerOrderWithAttributes_data();
    void listingInPeerOrderWithAttributes();
    void readsTakeNoMoreThanAsked();
    void closingAReaderWaitsForNoWrite();
    void readlink_data();
    void readlink();
    void statfs();

private:
    // Mounts a disk on the peer; the folder, or empty on failure.
    QString mount(ScriptedPeer &peer, const QString &name);
    void unmount();

    // Set by mount() and released by unmount(). The peer is a local of the test function, so it is
    // already gone when cleanup() destroys the disk.
    std::unique_ptr<VirtDisk> m_disk;
};

void TestFuseOperations::linksAreRefusedWithoutAsking()
{
    // /a has to exist and /b has to be missing: otherwise the kernel would refuse the calls for
    // those reasons before the mount had its say.
    ScriptedPeer peer([&](const Request &r) {
        if (r.operation == OpGetattr && r.path == "/a")
            return statAnswer(FileMode);
        return plainAnswer(r);
    });
    const QString folder = mount(peer, QStringLiteral("links"));
    QVERIFY(!folder.isEmpty());
    const QByteArray a = QFile::encodeName(folder + QStringLiteral("/a"));
    const QByteArray b = QFile::encodeName(folder + QStringLiteral("/b"));

    // errno belongs to the thread that made the call, so it is read inside the same lambda. A call
    // that hangs ends the process through qFatal, because returning would block in the destructor
    // of the std::async future.
    const auto errorOf = [](std::function<int()> call) {
        auto result = std::async(std::launch::async, [=] { return call() == 0 ? 0 : errno; });
        if (result.wait_for(std::chrono::seconds(15)) != std::future_status::ready)
            qFatal("a link call on the mount did not come back");
        return result.get();
    };
    // The protocol has no operation for either; no request beyond lookups goes out (the
    // mount's own first request, before it stood, aside).
    const qsizetype mounting = peer.requests().size();
    QCOMPARE(errorOf([&] { return ::link(a.constData(), b.constData()); }), EPERM);
    QCOMPARE(errorOf([&] { return ::symlink("a", b.constData()); }), ENOSYS);
    // Only requests after the mounting ones are checked; looking up /a and /b is allowed, a
    // request of any other kind fails the test.
    for (const Request &r : peer.requests().mid(mounting))
        QVERIFY2(r.operation == OpGetattr, qPrintable(operationName(r.operation)));
}

// The user folders are isolated before anything else, so this also holds for the check that
// follows. A skip in this slot skips all tests of the class.
void TestFuseOperations::initTestCase()
{
    TestSupport::isolateUserFolders();
    if (::geteuid() != 0 || !QFileInfo::exists(QStringLiteral("/dev/fuse")))
        QSKIP("mounting needs root and /dev/fuse");
}

// A failed QVERIFY returns from the test function at once, so unmounting belongs here, where it
// happens after failures too. The disk goes first; detaching then deals with what is still mounted
// under the base folder.
void TestFuseOperations::cleanup()
{
    unmount();
    MountTesting::detachAllIn(MountFolder::baseFolder());
}

// Each call replaces the previous disk, so a test has one mount at a time. The folder comes back
// empty if the disk stops first or is not mounted within 15 seconds, and callers have to check for
// that.
QString TestFuseOperations::mount(ScriptedPeer &peer, const QString &name)
{
    Connection connection;
    connection.machineId = QStringLiteral("scripted");
    connection.name = name;
    connection.address = QStringLiteral("127.0.0.1");
    connection.port = peer.port();
    m_disk = std::make_unique<VirtDisk>(connection);
    QString folder;
    bool ended = false;
    // The slots write to locals of this function. The context is declared after them and so
    // destroyed before them, which cuts both connections before the locals vanish; a stop reported
    // later then touches nothing.
    QObject context;
    connect(m_disk.get(), &VirtDisk::mounted, &context, [&](const QString &f) { folder = f; });
    connect(m_disk.get(), &VirtDisk::stopped, &context, [&](const QString &) { ended = true; });
    // Started only after both signals are connected, so neither can be missed.
    m_disk->startMount();
    QElapsedTimer timer;
    timer.start();
    // qWait runs the event loop, which lets signals queued from another thread arrive; a plain
    // sleep would wait out the full time.
    while (folder.isEmpty() && !ended && timer.elapsed() < 15000)
        QTest::qWait(10);
    return folder;
}

void TestFuseOperations::unmount()
{
    // Destroying the disk unmounts and waits for the mount thread.
    m_disk.reset();
}

void TestFuseOperations::attributes_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<quint32>("peerMode");
    QTest::addColumn<QString>("shown"); // stat -c '%f %u %s %Y'

    const QString uid = QString::number(::getuid());
    // The peer calls its root a regular file with 0644, yet the mount must show a folder with
    // 0777: the root's mode does not come from the peer, while its size and time do.
    QTest::newRow("root is always an open folder") << "" << quint32(0x81A4) << "41ff " + uid + " 0 1700000000";
    QTest::newRow("file") << "/f" << FileMode << "81a4 " + uid + " 1234 1700000000";
    QTest::newRow("folder") << "/d" << FolderMode << "41ed " + uid + " 1234 1700000000";
    QTest::newRow("no permissions") << "/locked" << quint32(0x8000) << "8000 " + uid + " 1234 1700000000";
}

void TestFuseOperations::attributes()
{
    QFETCH(QString, path);
    QFETCH(quint32, peerMode);
    QFETCH(QString, shown);

    ScriptedPeer peer([&](const Request &r) {
        if (r.operation == OpGetattr)
            return statAnswer(peerMode, r.path == "/" ? 0 : 1234);
        return plainAnswer(r);
    });
    const QString folder = mount(peer, QStringLiteral("attributes"));
    QVERIFY(!folder.isEmpty());
    // arg() replaces only numbered places such as %1, so stat's own %f, %u, %s and %Y pass through
    // untouched.
    const TestHosts::Result result = shell(QStringLiteral("stat -c '%f %u %s %Y' '%1%2'").arg(folder, path), 15000);
    QVERIFY2(result.ok(), result.err.constData());
    QCOMPARE(QString::fromUtf8(result.out.trimmed()), shown);

    // Nanoseconds travel too.
    const TestHosts::Result precise = shell(QStringLiteral("TZ=UTC stat -c %y '%1%2'").arg(folder, path), 15000);
    QVERIFY(precise.out.startsWith("2023-11-14 22:13:20.000000000"));
}

void TestFuseOperations::attributesTheKernelCannotTake_data()
{
    QTest::addColumn<quint32>("peerMode");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("mtimeNsec");
    QTest::addColumn<QString>("shown"); // stat -c '%f %s %y'; empty: stat fails with EIO

    // 0x11A4, 0x21A4 and 0x01A4 have the same 0644 permissions and differ in the type bits alone:
    // fifo, character device and none at all.
    QTest::newRow("a fifo") << quint32(0x11A4) << qint64(1) << qint64(0) << QString();
    QTest::newRow("a device") << quint32(0x21A4) << qint64(1) << qint64(0) << QString();
    QTest::newRow("no type") << quint32(0x01A4) << qint64(1) << qint64(0) << QString();
    QTest::newRow("negative size") << FileMode << qint64(-1) << qint64(0) << QString();
    // Nanoseconds out of range are shown as zero and the seconds stay as they are: 1500000000 is
    // not carried over into 22:13:21.5. The file stays usable, unlike with a bad type or size.
    QTest::newRow("nanoseconds beyond a second")
        << FileMode << qint64(5) << qint64(1500000000) << "81a4 5 2023-11-14 22:13:20.000000000";
    QTest::newRow("negative nanoseconds")
        << FileMode << qint64(5) << qint64(-1) << "81a4 5 2023-11-14 22:13:20.000000000";
}

void TestFuseOperations::attributesTheKernelCannotTake()
{
    QFETCH(quint32, peerMode);
    QFETCH(qint64, size);
    QFETCH(qint64, mtimeNsec);
    QFETCH(QString, shown);

    // Only /f gets the odd attributes; the root is answered normally, so the mount itself stands.
    ScriptedPeer peer([&](const Request &r) {
        if (r.operation == OpGetattr && r.path == "/f")
            return statAnswer(peerMode, size, 1700000000, mtimeNsec);
        return plainAnswer(r);
    });
    const QString folder = mount(peer, QStringLiteral("unusable"));
    QVERIFY(!folder.isEmpty());
    const TestHosts::Result result = shell(QStringLiteral("TZ=UTC stat -c '%f %s %y' '%1/f'").arg(folder), 15000);
    QVERIFY(!result.timedOut);
    if (shown.isEmpty()) {
        QVERIFY(result.exitCode != 0);
        // The message tells an I/O error from a file that is simply missing, which would make stat
        // fail as well.
        QVERIFY2(result.err.contains("Input/output error"), result.err.constData());
        return;
    }
    QVERIFY2(result.ok(), result.err.constData());
    // stat's %y ends with the time zone, which is +0000 under TZ=UTC.
    QCOMPARE(QString::fromUtf8(result.out.trimmed()), shown + " +0000");
}

void TestFuseOperations::errorsArriveAsThisSystemsNumbers_data()
{
    QTest::addColumn<QString>("command"); // run in the mount folder
    QTest::addColumn<quint32>("operation"); // the one answered with the status
    QTest::addColumn<int>("wireStatus");
    QTest::addColumn<QString>("message");

    QTest::newRow("rmdir, not empty (41 on the wire, 39 here)")
        << "rmdir d" << quint32(OpRmdir) << -41 << "Directory not empty";
    QTest::newRow("unlink, access") << "rm -f f" << quint32(OpUnlink) << -13 << "Permission denied";
    QTest::newRow("mkdir, exists") << "mkdir new" << quint32(OpMkdir) << -17 << "File exists";
    QTest::newRow("create, read-only") << "touch new" << quint32(OpCreate) << -30 << "Read-only file system";
    // Appending without truncation makes the write of one byte the operation that fails, with no
    // truncate before it. The shell reports the exit status of dd, the last command in the pipe.
    QTest::newRow("write, no space") << "printf x | dd of=f oflag=append conv=notrunc" << quint32(OpWrite) << -28
                                     << "No space left on device";
    QTest::newRow("truncate, invalid") << "truncate -s 1 f" << quint32(OpTruncate) << -22 << "Invalid argument";
    QTest::newRow("rename, busy") << "mv f g" << quint32(OpRename) << -16 << "Device or resource busy";
    QTest::newRow("getattr, I/O") << "stat f" << quint32(OpGetattr) << -5 << "Input/output error";
    // Another number that differs between the two sides: 42 on the wire has to arrive as EILSEQ,
    // which is 84 on Linux. Without -v, readlink would fail silently and leave no message to
    // compare.
    QTest::newRow("readlink, bad name") << "readlink -v l" << quint32(OpReadlink) << -42
                                        << "Invalid or incomplete multibyte or wide character";
    QTest::newRow("read, bad handle") << "cat f" << quint32(OpRead) << -9 << "Bad file descriptor";
    QTest::newRow("unknown number") << "rmdir d" << quint32(OpRmdir) << -250 << "Input/output error";
    // INT_MIN has no positive counterpart in an int, so turning the sign around would overflow; it
    // must end as the same I/O error as an unknown number.
    QTest::newRow("lowest number") << "rmdir d" << quint32(OpRmdir) << int(INT_MIN) << "Input/output error";
    // Only a read or a write answers a count; anything else above zero is no answer.
    QTest::newRow("getattr, a count") << "stat f" << quint32(OpGetattr) << 7 << "Input/output error";
    QTest::newRow("rmdir, a count") << "rmdir d" << quint32(OpRmdir) << 1 << "Input/output error";
    QTest::newRow("write, more than given")
        << "printf x | dd of=f oflag=append conv=notrunc" << quint32(OpWrite) << 2 << "Input/output error";
}

void TestFuseOperations::errorsArriveAsThisSystemsNumbers()
{
    QFETCH(QString, command);
    QFETCH(quint32, operation);
    QFETCH(int, wireStatus);
    QFETCH(QString, message);

    ScriptedPeer peer([&](const Request &r) {
        // The failure comes before the normal answers, but never for the root: in the getattr rows
        // a failing root would break the mount or the cd instead of the command.
        if (r.operation == operation && r.path != "/")
            return failure(operation, wireStatus);
        if (r.operation == OpGetattr) {
            if (r.path == "/" || r.path == "/d")
                return statAnswer(FolderMode);
            if (r.path == "/f")
                return statAnswer(FileMode, 10);
            if (r.path == "/l")
                return statAnswer(0xA1FF, 4);
            // Leaves new and g missing, so that mkdir, touch and mv get as far as asking the peer.
            return missing();
        }
        return plainAnswer(r);
    });
    const QString folder = mount(peer, QStringLiteral("errors"));
    QVERIFY(!folder.isEmpty());
    const TestHosts::Result result = shell(QStringLiteral("cd '%1' && %2").arg(folder, command), 15000);
    QVERIFY(!result.timedOut);
    QVERIFY(result.exitCode != 0);
    QVERIFY2(result.err.contains(message.toUtf8()), result.err.constData());
    // Shows that the error came from the peer's answer and not from a refusal before it was asked.
    QVERIFY(!peer.requests(operation).isEmpty());
}

void TestFuseOperations::createAlwaysAsksTheSame_data()
{
    QTest::addColumn<QString>("command");
    // The rows differ in umask, exclusive creation and requested mode. With umask 077, for
    // instance, a local file would get 0600, but the request has to be the same in all four.
    QTest::newRow("redirection") << "umask 077; : > new";
    QTest::newRow("exclusive") << "set -C; : > new";
    QTest::newRow("touch") << "touch new";
    QTest::newRow("install with a mode") << "install -m 0755 /dev/null new";
}

void TestFuseOperations::createAlwaysAsksTheSame()
{
    QFETCH(QString, command);
    bool created = false;
    ScriptedPeer peer([&](const Request &r) {
        if (r.operation == OpCreate) {
            // From here on /new exists for lookups, as it would on a real peer.
            created = true;
            return status(0);
        }
        if (r.operation == OpGetattr && r.path == "/new")
            return created ? statAnswer(FileMode) : missing();
        if (r.operation == OpWrite || r.operation == OpTruncate)
            return status(0);
        return plainAnswer(r);
    });
    const QString folder = mount(peer, QStringLiteral("create"));
    QVERIFY(!folder.isEmpty());
    const TestHosts::Result result = shell(QStringLiteral("cd '%1' && %2").arg(folder, command), 15000);
    QVERIFY2(result.ok(), result.err.constData());

    const QList<Request> creates = peer.requests(OpCreate);
    // Exactly one create may go out, with fixed mode and flags whatever the command asked for;
    // 0x81A4 is a regular file with 0644.
    QCOMPARE(creates.size(), 1);
    QCOMPARE(creates[0].path, QByteArray("/new"));
    QCOMPARE(creates[0].fields.mode, quint32(0x81A4));
    QCOMPARE(creates[0].fields.flags, quint32(0x80C1));
}

void TestFuseOperations::renameRefusesFlagsWithoutAsking()
{
    ScriptedPeer peer([&](const Request &r) {
        if (r.operation == OpGetattr && (r.path == "/a" || r.path == "/b"))
            return statAnswer(FileMode);
        if (r.operation == OpRename)
            return status(0);
        return plainAnswer(r);
    });
    const QString folder = mount(peer, QStringLiteral("rename"));
    QVERIFY(!folder.isEmpty());
    const QByteArray a = QFile::encodeName(folder + QStringLiteral("/a"));
    const QByteArray b = QFile::encodeName(folder + QStringLiteral("/b"));
    const QByteArray c = QFile::encodeName(folder + QStringLiteral("/c"));

    // On a thread of its own with a deadline, so a mount that hangs fails the test.
    const auto renameWith = [](const QByteArray &from, const QByteArray &to, unsigned flags) {
        // Capturing by value copies both paths into the task, although the parameters are
        // references. errno is read on the thread that made the call.
        auto call = std::async(std::launch::async, [=] {
            return ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), flags) == 0 ? 0 : errno;
        });
        if (call.wait_for(std::chrono::seconds(15)) != std::future_status::ready)
            qFatal("a rename on the mount did not come back");
        return call.get();
    };
    // Each call would be valid if flags were supported: /c is missing, as RENAME_NOREPLACE wants,
    // and /b exists, as RENAME_EXCHANGE needs. EINVAL can thus only mean that the flag itself was
    // refused.
    QCOMPARE(renameWith(a, c, RENAME_NOREPLACE), EINVAL);
    QCOMPARE(renameWith(a, b, RENAME_EXCHANGE), EINVAL);
    QVERIFY(peer.requests(OpRename).isEmpty());

    // The same rename without flags goes through, which shows that the empty list above was due to
    // the flags and not to renames failing in general.
    QCOMPARE(renameWith(a, c, 0), 0);
    const QList<Request> renames = peer.requests(OpRename);
    QCOMPARE(renames.size(), 1);
    // Both paths are sent with their terminators. The explicit length of 6 is needed because the
    // constructor would otherwise stop at the first zero byte.
    QCOMPARE(renames[0].payload, QByteArray("/a\0/c\0", 6));
}

void TestFuseOperations::requestsCarryTheCallsArguments_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<quint32>("operation");
    QTest::addColumn<QByteArray>("payload");

    // seek_bytes makes seek=3 mean three bytes; counted in blocks of five it would be offset 15.
    // notrunc keeps dd from truncating the file first.
    QTest::newRow("write at an offset")
        << "printf hello | dd of=f bs=5 count=1 seek=3 oflag=seek_bytes conv=notrunc 2>/dev/null" << quint32(OpWrite)
        << Frames::write("/f", "hello", 3);
    QTest::newRow("truncate") << "truncate -s 7 f" << quint32(OpTruncate) << Frames::truncate(7, "/f");
    // 0711 has none of the bits that umask 022 clears, so the expected mode is the same whether or
    // not the mask is applied.
    QTest::newRow("mkdir keeps the mode")
        << "umask 022; mkdir -m 0711 d" << quint32(OpMkdir) << Frames::mkdir(0711, "/d");
    // Unlike in a rename, the single path is the whole payload and has no terminator.
    QTest::newRow("unlink") << "rm f" << quint32(OpUnlink) << QByteArray("/f");
    QTest::newRow("rmdir") << "rmdir e" << quint32(OpRmdir) << QByteArray("/e");
    QTest::newRow("path with blanks and UTF-8")
        << QString::fromUtf8("rm 'a b ä'") << quint32(OpUnlink) << QByteArray("/a b \xC3\xA4");
}

void TestFuseOperations::requestsCarryTheCallsArguments()
{
    QFETCH(QString, command);
    QFETCH(quint32, operation);
    QFETCH(QByteArray, payload);

    // Makes /d appear as a folder once mkdir has been answered; before that it has to be missing,
    // or mkdir would fail without a request.
    std::atomic<bool> made{false};
    ScriptedPeer peer([&](const Request &r) {
        switch (r.operation) {
        case OpGetattr:
            if (r.path == "/" || r.path == "/e" || (r.path == "/d" && made))
                return statAnswer(FolderMode);
            if (r.path == "/f" || r.path == QByteArray("/a b \xC3\xA4"))
                return statAnswer(FileMode, 10);
            return missing();
        case OpMkdir: made = true; return status(0);
        // A write is answered with the count of bytes taken; here that is all of them.
        case OpWrite: return status(qint32(r.fields.size));
        case OpReaddir:
        case OpStatfs: return plainAnswer(r);
        default: return status(0);
        }
    });
    const QString folder = mount(peer, QStringLiteral("arguments"));
    QVERIFY(!folder.isEmpty());
    const TestHosts::Result result = shell(QStringLiteral("cd '%1' && %2").arg(folder, command), 15000);
    // The command's exit status is not checked: what counts is the request that reached the peer.
    // If none did, the command's error text is shown.
    QVERIFY2(!result.timedOut, "the mount did not answer in time");
    const QList<Request> sent = peer.requests(operation);
    QVERIFY2(!sent.isEmpty(), result.err.constData());
    // Compared as spaced hex, so that a failure shows readable bytes even with zeros or UTF-8 in
    // them.
    QCOMPARE(sent.first().payload.toHex(' '), payload.toHex(' '));
}

void TestFuseOperations::listingInPeerOrderWithAttributes_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("three") << 3;
    // Far more than one of the kernel's buffers takes: the listing goes in slices.
    QTest::newRow("five thousand") << 5000;
}

void TestFuseOperations::listingInPeerOrderWithAttributes()
{
    QFETCH(int, count);
    QList<QPair<QByteArray, qint64>> entries;
    QByteArray expected;
    for (int i = 0; i < count; ++i) {
        // Peer order, not sorted order.
        const QByteArray name = "n" + QByteArray::number((i * 7919) % count);
        entries.append({name, i});
        expected += name + '\n';
        // Placed in the middle, so the good entries that follow prove that the listing went on
        // after the bad ones. The last entry stays a good one, which the size check at the end
        // relies on.
        if (i == 1) {
            // Names no folder can hold, and sizes no file can have, are left out instead
            // of failing the whole listing.
            for (const QByteArray &bad :
                 {QByteArray(), QByteArray("."), QByteArray(".."), QByteArray("a/b"), QByteArray(256, 'n')})
                entries.append({bad, 1});
            entries.append({"negative", -1});
        }
    }
    ScriptedPeer peer([&](const Request &r) {
        if (r.operation == OpGetattr)
            return r.path == "/" || r.path == "/dir" ? statAnswer(FolderMode) : missing();
        if (r.operation == OpReaddir)
            return r.path == "/dir" ? listing(entries) : listing({});
        return plainAnswer(r);
    });
    const QString folder = mount(peer, QStringLiteral("listing"));
    QVERIFY(!folder.isEmpty());

    const TestHosts::Result listed = shell(QStringLiteral("ls -f '%1/dir'").arg(folder), 30000);
    QVERIFY2(listed.ok(), listed.err.constData());
    // ls -f keeps the order it is given and also prints dot entries; the expected text has none,
    // so the folder must hand out the peer's usable entries and nothing more.
    QCOMPARE(listed.out, expected);

    // The attributes came with the listing: looking at every entry asks the peer nothing.
    peer.forget();
    // -U keeps ls from sorting. The pattern matches the mode set by listing(), and since a lookup
    // of an entry would be answered as missing, attributes that did not come with the listing
    // would also lower the count.
    const TestHosts::Result detailed =
        shell(QStringLiteral("ls -lU '%1/dir' | grep -c '^-rwxrwxrwx'").arg(folder), 30000);
    QVERIFY2(detailed.ok(), detailed.err.constData());
    QCOMPARE(detailed.out.trimmed().toInt(), count);
    for (const Request &r : peer.requests(OpGetattr))
        QVERIFY2(r.path == "/" || r.path == "/dir", r.path.constData());
    // A listing carries no block count: a file takes whole blocks of the peer's size (4 KiB
    // here), so that du of a listed folder does not report it empty.
    const qint64 lastSize = entries.last().second;
    const TestHosts::Result size = shell(
        QStringLiteral("stat -c '%s %b' '%1/dir/%2'").arg(folder, QString::fromLatin1(entries.last().first)), 15000);
    // The size is rounded up to 4096 and counted in blocks of 512. The last of three entries has 2
    // bytes and takes 8 blocks; the last of five thousand has 4999 bytes and takes 16.
    QCOMPARE(size.out.trimmed(), QByteArray::number(lastSize) + ' ' + QByteArray::number((lastSize + 4095) / 4096 * 8));
}

void TestFuseOperations::readsTakeNoMoreThanAsked()
{
    // A peer that claims more than it was asked for: the copy stops at the caller's buffer.
    const QByteArray content = QByteArray("0123456789abcdef").repeated(1000);
    ScriptedPeer peer([&](const Request &r) {
        if (r.operation == OpGetattr)
            return r.path == "/f" ? statAnswer(FileMode, content.size()) : plainAnswer(r);
        if (r.operation == OpRead) {
            const u64 size = r.fields.size;
            const u64 offset = r.fields.offset;
            const QByteArray part = content.mid(qsizetype(offset), qsizetype(size));
            // The claimed count is 100 above the size asked for, while the data has just that
            // size, filled with zeros past the end of the content. Neither the surplus nor the
            // zeros may show up in what cat prints.
            ReadResult answer{qint32(size + 100), size, part.leftJustified(qsizetype(size), '\0')};
            return Protocol::encode(answer);
        }
        return plainAnswer(r);
    });
    const QString folder = mount(peer, QStringLiteral("reads"));
    QVERIFY(!folder.isEmpty());
    const TestHosts::Result result = shell(QStringLiteral("cat '%1/f'").arg(folder), 15000);
    QVERIFY2(result.ok(), result.err.constData());
    QCOMPARE(result.out, content);
}

// A file opened for reading is closed without a flush: its close neither asks the peer
// anything nor waits for another open file's write that the peer has not answered yet.
void TestFuseOperations::closingAReaderWaitsForNoWrite()
{
    ScriptedPeer peer([](const Request &r) {
        if (r.operation == OpCreate)
            return status(0);
        if (r.operation == OpWrite)
            return QByteArray(); // never answered: the write fails once the client gives up
        return plainAnswer(r);
    });
    const QString folder = mount(peer, QStringLiteral("noflush"));
    QVERIFY(!folder.isEmpty());
    // Done in this process rather than a shell's: every close of a descriptor of the writer's
    // file (a shell's redirections and children make many) waits for the write.
    const QByteArray file = QFile::encodeName(folder) + "/f";
    // The path is captured by reference. That holds because the future is declared after it and so
    // destroyed first, and its destructor waits for the thread.
    auto closes = std::async(std::launch::async, [&file] {
        const int writer = ::open(file.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The write has to report all four bytes although the peer never answers it; the failure
        // shows up only when the writer is closed.
        const bool written = writer >= 0 && ::write(writer, "abcd", 4) == 4;
        const int reader = ::open(file.constData(), O_RDONLY);
        QElapsedTimer timer;
        timer.start();
        // The reader is closed while the write is still pending, and the timer covers this close
        // alone. Closing the writer first would settle the write and leave nothing to measure.
        const bool readerClosed = reader >= 0 && ::close(reader) == 0;
        const qint64 readerCloseMs = timer.elapsed();
        // The writer's close waits until the client gives the write up, and reports it.
        const bool writerFailed = writer >= 0 && ::close(writer) != 0 && errno == EIO;
        return std::make_tuple(written && readerClosed, readerCloseMs, writerFailed);
    });
    QVERIFY(closes.wait_for(std::chrono::seconds(20)) == std::future_status::ready);
    const auto [closed, readerCloseMs, writerFailed] = closes.get();
    QVERIFY(closed);
    // One second is far more than a local close takes, but a close that waited for the client to
    // give up the write should exceed it.
    QVERIFY2(readerCloseMs < 1000, qPrintable(QString::number(readerCloseMs)));
    QVERIFY(writerFailed);
}

void TestFuseOperations::readlink_data()
{
    QTest::addColumn<QByteArray>("target"); // what the peer puts in the buffer
    QTest::addColumn<QByteArray>("shown"); // empty: the call fails

    QTest::newRow("relative") << QByteArray("dest/file") << QByteArray("dest/file");
    QTest::newRow("absolute") << QByteArray("/elsewhere") << QByteArray("/elsewhere");
    QTest::newRow("longest a link may be") << QByteArray(4095, 'L') << QByteArray(4095, 'L');
    // A buffer with no terminator: ended inside the caller's buffer, never past it, which
    // makes a target longer than any link may be, and the kernel refuses it.
    QTest::newRow("no terminator") << QByteArray(8000, 'A') << QByteArray();
}

void TestFuseOperations::readlink()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, shown);
    ScriptedPeer peer([&](const Request &r) {
        if (r.operation == OpGetattr)
            return r.path == "/l" ? statAnswer(0xA1FF, target.size()) : plainAnswer(r);
        if (r.operation == OpReadlink) {
            const u64 size = r.fields.size;
            // A target that reaches the size asked for fills the buffer completely, leaving no
            // zero byte; a shorter one is padded with zeros and so ends in a terminator.
            const QByteArray filled = target.size() >= qsizetype(size) ? target.left(qsizetype(size))
                                                                       : target.leftJustified(qsizetype(size), '\0');
            return Protocol::encode(ReadlinkResult{0, size, filled});
        }
        return plainAnswer(r);
    });
    const QString folder = mount(peer, QStringLiteral("links"));
    QVERIFY(!folder.isEmpty());
    const TestHosts::Result result = shell(QStringLiteral("readlink '%1/l'").arg(folder), 15000);
    QVERIFY(!result.timedOut);
    // Makes sure that a refused link was refused after the peer's answer, not before asking.
    QVERIFY(!peer.requests(OpReadlink).isEmpty());
    if (shown.isEmpty()) {
        QVERIFY(result.exitCode != 0);
        QVERIFY(shell(QStringLiteral("stat '%1'").arg(folder), 15000).ok()); // the mount carries on
        return;
    }
    QVERIFY2(result.ok(), result.err.constData());
    QCOMPARE(result.out, shown + '\n');
}

void TestFuseOperations::statfs()
{
    // The values checked below all differ, so two fields swapped on the way would show in the
    // output.
    StatfsResult answer;
    answer.f_bsize = 8192;
    answer.f_frsize = 4096;
    answer.f_blocks = 1000;
    answer.f_bfree = 500;
    answer.f_bavail = 400;
    answer.f_files = 100;
    answer.f_ffree = 50;
    // Not part of the comparison, as the format below prints total and free inodes but not those
    // available to ordinary users.
    answer.f_favail = 40;
    answer.f_namemax = 200;
    ScriptedPeer peer(
        [&](const Request &r) { return r.operation == OpStatfs ? Protocol::encode(answer) : plainAnswer(r); });
    const QString folder = mount(peer, QStringLiteral("statfs"));
    QVERIFY(!folder.isEmpty());
    const TestHosts::Result result =
        shell(QStringLiteral("stat -f -c '%s %S %b %f %a %c %d %l' '%1'").arg(folder), 15000);
    QVERIFY2(result.ok(), result.err.constData());
    QCOMPARE(result.out, QByteArray("8192 4096 1000 500 400 100 50 200\n"));
}

// Runs the tests with a QCoreApplication: no display is needed, but there is an event loop, which
// the wait in mount() depends on.
QTEST_GUILESS_MAIN(TestFuseOperations)
#include "tst_fuseoperations.moc"
