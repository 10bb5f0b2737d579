/*
 * Tests disks that mount a peer's share as a local folder, from the choice of folder name to the
 * end of the mount. Most mounting tests go through mountPeer, which runs the event loop until the
 * disk's signals, sent from its own thread, reach an Outcome on the test's thread. File operations
 * share one mount of a real server, set up in initTestCase; the tests of endings and failures
 * build their own disk, often against a scripted peer on loopback that goes quiet, talks nonsense
 * or hangs up. The timing checks rest on 5 s of quiet before the mount asks by itself and 5 s of
 * waiting for an answer, with some slack around both. Tests that fill or block the base folder
 * swap HOME first and put it back afterwards.
 */
#include "core/client/fuseclient.h"
#include "core/client/peersocket.h"
#include "core/mount/mountfolder.h"
#include "core/mount/virtdisk.h"
#include "core/wire/hellodocument.h"
#include "core/wire/protocol.h"
#include "fakepeer.h"
#include "frames.h"
#include "loopbackpeer.h"
#include "mounttesting.h"
#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

using MountTesting::isMounted;
using MountTesting::shell;

namespace {

// Longer than the 5 s that a first request may wait for its answer, so a mount attempt on a mute
// peer ends with its own report before mountPeer gives up.
constexpr int MountTimeoutMs = 15000;

// What a disk reported, received on the test's thread (the disk emits on its mount thread).
struct Outcome : QObject
{
    // Folder paths, one for each mounted report; value(0) gives an empty string rather than
    // failing when there was none.
    QStringList mounted;
    // Reasons, one for each stopped report. An empty reason means an orderly end, anything else is
    // the text of a failure.
    QStringList stopped;
    // Every report in order: "mounted", "notResponding", "responding", "stopped".
    QStringList events;

    // Must run before startMount(), or an early report could be missed. Passing `this` as the
    // context makes the lambdas run on the thread that owns the Outcome, so the lists need no
    // lock, but they fill only while that thread runs its event loop.
    void watch(VirtDisk &disk)
    {
        connect(&disk, &VirtDisk::mounted, this, [this](const QString &p) {
            mounted.append(p);
            events.append(QStringLiteral("mounted"));
        });
        connect(&disk, &VirtDisk::stopped, this, [this](const QString &r) {
            stopped.append(r);
            events.append(QStringLiteral("stopped"));
        });
        connect(&disk, &VirtDisk::notResponding, this, [this] { events.append(QStringLiteral("notResponding")); });
        connect(&disk, &VirtDisk::responding, this, [this] { events.append(QStringLiteral("responding")); });
    }
};

// The port is a qint64 so that a test can pass one outside 16 bits, such as 65558. Nothing is
// checked here; the disk has to refuse it.
Connection peerAt(const QString &name, const QString &address, qint64 port)
{
    Connection peer;
    peer.machineId = QStringLiteral("machine-") + name;
    peer.name = name;
    peer.address = address;
    peer.port = port;
    return peer;
}

// What the node at `port` says of itself in answer to a hello, as a probe hears it.
Connection helloOf(quint16 port)
{
    // A plain blocking socket, so no event loop is needed. A failed connect or 5 s without data
    // gives a default Connection, which the caller notices by the capability it lacks.
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(5000))
        return {};
    socket.write(buildFrame(0, MessageType::Request, OpHello, "{}"));
    QByteArray received, frame;
    // TCP may deliver the answer in pieces, so a whole frame is looked for before each wait and
    // the bytes pile up in `received` until there is one.
    while (!Frames::takeFrame(received, frame)) {
        if (!socket.waitForReadyRead(5000))
            return {};
        received += socket.readAll();
    }
    // The document is the payload, which starts right after the fixed-size header.
    return HelloDocument::decode(frame.mid(Protocol::HeaderSize));
}

// Holds only for a name that safeName leaves as it is and that nobody has taken; otherwise the
// disk would use a changed name or one with a number, such as "Box (2)".
QString folderFor(const QString &name)
{
    return MountFolder::baseFolder() + QLatin1Char('/') + name;
}

// An accepted descriptor that closes itself.
struct Accepted
{
    // Owned by this object; -1 stands for none, as when no connection was expected or it has been
    // closed already.
    int fd;
    explicit Accepted(int descriptor)
        : fd(descriptor)
    { }
    ~Accepted() { close(); }
    // Can be called early to hang up on the mount. Setting fd to -1 afterwards keeps the
    // destructor from closing the same number again, which by then could belong to another
    // descriptor.
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

// Answers the first request on `fd`, which a mount makes before anything else (statfs of
// "/"), as a peer whose share takes changes; whether that is what came and it was answered.
bool answerFirstStatfs(int fd)
{
    char head[Protocol::HeaderSize];
    // Takes -1 too, so the result of a failed accept can be passed straight in and gives false.
    if (fd < 0 || !LoopbackPeer::readExactly(fd, head, sizeof head))
        return false;
    const DatagramHeader header = DatagramHeader::decode(head);
    // datagramSize counts the header as well as the payload. The lower bound keeps the subtraction
    // below from going negative, the upper one limits what is allocated on the word of the other
    // end.
    if (header.operationType != OpStatfs || header.datagramSize < u64(Protocol::HeaderSize)
        || header.datagramSize > 4096)
        return false;
    // For "/" the payload is one byte, so the whole frame is one byte longer than the header.
    QByteArray path(qsizetype(header.datagramSize) - Protocol::HeaderSize, '\0');
    if (!LoopbackPeer::readExactly(fd, path.data(), path.size()) || path != "/")
        return false;
    StatfsResult answer;
    answer.f_bsize = 4096;
    answer.f_namemax = 255;
    // The answer carries the id of the request, which ties the two together.
    return LoopbackPeer::writeAll(
        fd, buildFrame(header.requestId, MessageType::Response, OpStatfs, Protocol::encode(answer)));
}

// A peer that takes the mount's connection and answers its first statfs, then nothing more,
// on a thread of its own while the test waits for the mount.
struct AnswersOnce
{
    // The members before the thread are set up before it starts, since members are initialised in
    // the order they are declared. Moving the thread up would let it use a peer that does not
    // exist yet.
    LoopbackPeer peer;
    // Written by the thread, so read it and `answered` only after join(). A test that wants the
    // connection takes it with std::exchange and leaves -1, so that it is closed once.
    int fd = -1;
    bool answered = false;
    // If nobody connects, accept gives up after 5 s, fd stays negative and `answered` stays false;
    // join() then takes up to that long.
    std::thread thread{[this] {
        fd = peer.accept(5000);
        answered = answerFirstStatfs(fd);
    }};
    ~AnswersOnce()
    {
        // The thread may still be about to store its descriptor, so it has to finish before fd is
        // looked at.
        join();
        if (fd >= 0)
            ::close(fd);
    }
    void join()
    {
        // A second call does nothing, which lets the destructor follow a join() made by the test.
        if (thread.joinable())
            thread.join();
    }
};

// Points HOME at a folder of the test's own while it lives, so a test can shape ~/Kestrelfen
// without touching the mounts of the others.
struct OwnHome
{
    QTemporaryDir dir;
    // Initialised before the constructor body runs, so it holds the old value and not the one set
    // there.
    QByteArray previous = qgetenv("HOME");
    OwnHome() { qputenv("HOME", dir.path().toLocal8Bit()); }
    ~OwnHome()
    {
        // While HOME still points here, baseFolder() names the test's own folder. Detaching comes
        // before HOME is restored, and before `dir` is destroyed, so that removing the temporary
        // folder does not reach into a mount.
        MountTesting::detachAllIn(MountFolder::baseFolder());
        qputenv("HOME", previous);
    }
};

} // namespace

class TestVirtDisk : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void safeName_data();
    void safeName();
    void claimsTheFirstFreeName_data();
    void claimsTheFirstFreeName();
    void namesAreReservedUntilReleased();

    void fileOperations_data();
    void fileOperations();
    void endsInOrderAndLeavesNoFolder_data();
    void endsInOrderAndLeavesNoFolder();
    void failureReasons_data();
    void failureReasons();
    void stopWhileConnectingIsPrompt_data();
    void stopWhileConnectingIsPrompt();
    void hostThatNeverAnswersIsNotMounted_data();
    void hostThatNeverAnswersIsNotMounted();
    void silentPeerAnswersIoError();
    void silentPeerIsReportedThenGivenUp();
    void idleMountAsksRarelyAndStaysResponding();
    void wholeListingsOnlyWhereAgreed_data();
    void wholeListingsOnlyWhereAgreed();

private:
    std::unique_ptr<VirtDisk> mountPeer(const Connection &peer, Outcome &outcome,
                                        int giveUpAfterMs = VirtDisk::GiveUpAfterMs);

    // Declared ahead of m_shared, and so destroyed after it: the server and the Outcome below
    // outlive the disk that uses them even if cleanup did not run.
    TestHosts m_server;
    quint16 m_serverPort = 0;
    Outcome m_sharedOutcome;
    // Null when the setup failed or was skipped; fileOperations checks it before use.
    std::unique_ptr<VirtDisk> m_shared;
    QString m_sharedFolder;
};

// Comes before all other tests, and a skip or failure here keeps them from running, those that
// need no server included. The user folders are isolated before anything is mounted, so that the
// mounts do not land in the real home.
void TestVirtDisk::initTestCase()
{
    TestSupport::isolateUserFolders();
    const QString unavailable = TestHosts::unavailableReason(TestHosts::Network::Loopback);
    if (!unavailable.isEmpty())
        QSKIP(qPrintable(unavailable));
    // An empty string means that the server started; otherwise it says why not.
    const QString failed = MountTesting::startServer(m_server);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    m_serverPort = quint16(m_server.transferPort(0));

    m_shared = mountPeer(peerAt(QStringLiteral("server"), QStringLiteral("127.0.0.1"), m_serverPort), m_sharedOutcome);
    QVERIFY(m_shared);
    m_sharedFolder = m_sharedOutcome.mounted.value(0);
    // The plain name, without a number, shows that nothing was in the way in the isolated base
    // folder.
    QCOMPARE(m_sharedFolder, folderFor(QStringLiteral("server")));
}

void TestVirtDisk::cleanupTestCase()
{
    // The disk goes first, while its server still runs, and so can unmount in order. Detaching
    // then clears mounts that a failed test left behind.
    m_shared.reset();
    MountTesting::detachAllIn(MountFolder::baseFolder());
}

// Starts a disk and waits for its first word. Returns the disk once a mounted report has come, or
// null when it stopped or 15 s passed; the Outcome then still tells what was reported. The
// caller's Outcome has to live as long as the disk's reports matter.
std::unique_ptr<VirtDisk> TestVirtDisk::mountPeer(const Connection &peer, Outcome &outcome, int giveUpAfterMs)
{
    auto disk = std::make_unique<VirtDisk>(peer, giveUpAfterMs);
    outcome.watch(*disk);
    disk->startMount();
    QElapsedTimer timer;
    timer.start();
    // qWait runs the event loop, which delivers the reports queued from the mount thread. A plain
    // sleep would leave both lists empty until the time ran out.
    while (outcome.mounted.isEmpty() && outcome.stopped.isEmpty() && timer.elapsed() < MountTimeoutMs)
        QTest::qWait(10);
    if (outcome.mounted.isEmpty()) {
        qWarning() << "not mounted:" << outcome.stopped;
        return nullptr;
    }
    return disk;
}

void TestVirtDisk::safeName_data()
{
    QTest::addColumn<QString>("peerName");
    QTest::addColumn<QString>("folderName");

    QTest::newRow("plain") << "Office PC"
                           << "Office PC";
    QTest::newRow("slashes") << "a/b/c"
                             << "a_b_c";
    // The tab at the end is trimmed, not replaced: blanks go before control characters turn into
    // underscores, or the result would be "padded _".
    QTest::newRow("trimmed") << "  padded \t"
                             << "padded";
    QTest::newRow("control characters") << QString("tab\there\nnew") << "tab_here_new";
    // The length is given because the NUL inside would otherwise end the string after "nul".
    QTest::newRow("NUL") << QString::fromUtf16(u"nul\0x", 5) << "nul_x";
    QTest::newRow("DEL") << QString("del\x7f") << "del_";
    QTest::newRow("dot") << "."
                         << "peer";
    QTest::newRow("dot dot") << ".."
                             << "peer";
    // The check for "." and ".." has to come after trimming, or this would name the parent folder.
    QTest::newRow("dots padded") << " .. "
                                 << "peer";
    // Only one and two dots have a special meaning as a path; three are an ordinary name.
    QTest::newRow("three dots stay") << "..."
                                     << "...";
    QTest::newRow("empty") << ""
                           << "peer";
    QTest::newRow("blanks only") << "   "
                                 << "peer";
    QTest::newRow("non-ASCII kept") << QString::fromUtf8("Zoë’s Mac ☕") << QString::fromUtf8("Zoë’s Mac ☕");
    QTest::newRow("long ASCII cut to 240 bytes") << QString(300, QLatin1Char('x')) << QString(240, QLatin1Char('x'));
    // 3-byte characters: 80 of them fill 240 bytes exactly; 81 would not fit.
    QTest::newRow("long UTF-8 cut on a character") << QString(100, QChar(0x20AC)) << QString(80, QChar(0x20AC));
    // A surrogate pair is never split: 60 four-byte characters are 240 bytes.
    QTest::newRow("surrogate pairs kept whole") << QString::fromUtf8(QByteArray("\xF0\x9F\x98\x80").repeated(70))
                                                << QString::fromUtf8(QByteArray("\xF0\x9F\x98\x80").repeated(60));
    // 239 letters, a blank and a "z" are 241 bytes. Cutting to 240 drops the "z" and leaves the
    // blank at the end, so the name is trimmed again after the cut and ends up with 239 bytes.
    QTest::newRow("cut then trimmed") << QString(239, QLatin1Char('y')) + QStringLiteral(" z")
                                      << QString(239, QLatin1Char('y'));
}

void TestVirtDisk::safeName()
{
    QFETCH(QString, peerName);
    QFETCH(QString, folderName);
    QCOMPARE(MountFolder::safeName(peerName), folderName);
}

void TestVirtDisk::claimsTheFirstFreeName_data()
{
    QTest::addColumn<QString>("peerName");
    QTest::addColumn<QStringList>("present"); // "name/" a folder, "name/x" a folder with a file, "name" a file
    QTest::addColumn<QString>("expected");

    QTest::newRow("nothing there") << "Box" << QStringList{} << "Box";
    QTest::newRow("empty folder left behind is used") << "Box" << QStringList{"Box/"} << "Box";
    QTest::newRow("folder with files is skipped") << "Box" << QStringList{"Box/x"} << "Box (2)";
    QTest::newRow("file is skipped") << "Box" << QStringList{"Box"} << "Box (2)";
    // A file blocks a name just as a folder with files does: "Box" and "Box (3)" are files, "Box
    // (2)" is a folder in use, so the count goes on to 4.
    QTest::newRow("several taken") << "Box" << QStringList{"Box", "Box (2)/x", "Box (3)"} << "Box (4)";
    // The search starts from the bottom and takes the first hole; it does not go on from the
    // highest number present.
    QTest::newRow("gap is filled") << "Box" << QStringList{"Box/x", "Box (3)/x"} << "Box (2)";
    // The name is made safe before the search, so the number is added to "a_b" and compared with
    // what is there under that name.
    QTest::newRow("unsafe name") << "a/b" << QStringList{"a_b/x"} << "a_b (2)";
    // "%2" is a place marker to QString::arg. The name must come through as it stands, with the
    // number added behind it and not put in its middle.
    QTest::newRow("placeholders in the name") << "x%2" << QStringList{"x%2"} << "x%2 (2)";
}

void TestVirtDisk::claimsTheFirstFreeName()
{
    QFETCH(QString, peerName);
    QFETCH(QStringList, present);
    QFETCH(QString, expected);

    OwnHome home;
    const QString base = MountFolder::baseFolder();
    QVERIFY(QDir().mkpath(base));
    // Builds what the row describes: a slash at the end makes an empty folder, a slash inside
    // makes a folder holding an empty file, and no slash makes an empty file.
    for (const QString &entry : present) {
        const QString path = base + QLatin1Char('/') + entry;
        if (entry.endsWith(QLatin1Char('/'))) {
            QVERIFY(QDir().mkpath(path));
        } else if (entry.contains(QLatin1Char('/'))) {
            QVERIFY(QDir().mkpath(QFileInfo(path).path()));
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
    }

    {
        MountFolder folder(peerName);
        QCOMPARE(folder.claim(), MountFolder::Claim::Claimed);
        QCOMPARE(folder.path(), base + QLatin1Char('/') + expected);
        QVERIFY(QFileInfo(folder.path()).isDir());
        // Gives up the lock that claim() leaves held, not the folder: that goes when the object
        // does, at the end of this block.
        folder.unlock();
    }
    // Released with the object: the folder is gone, everything else is as it was.
    QVERIFY(!QFileInfo::exists(base + QLatin1Char('/') + expected));
    for (const QString &entry : present) {
        // An empty folder in the list is the one that was claimed, so it was removed on release.
        // Entries with content must still be there.
        if (!entry.endsWith(QLatin1Char('/')))
            QVERIFY2(QFileInfo::exists(base + QLatin1Char('/') + entry), qPrintable(entry));
    }
}

void TestVirtDisk::namesAreReservedUntilReleased()
{
    OwnHome home;
    MountFolder first(QStringLiteral("Twin"));
    QCOMPARE(first.claim(), MountFolder::Claim::Claimed);
    // Unlocking before the second claim matters here, as both happen on this thread. The name
    // stays reserved all the same, which the "(2)" below proves.
    first.unlock();
    // The first folder is still empty, as it is between choosing and mounting: only the
    // reservation keeps the second disk off it.
    MountFolder second(QStringLiteral("Twin"));
    QCOMPARE(second.claim(), MountFolder::Claim::Claimed);
    second.unlock();
    QCOMPARE(QFileInfo(first.path()).fileName(), QStringLiteral("Twin"));
    QCOMPARE(QFileInfo(second.path()).fileName(), QStringLiteral("Twin (2)"));

    // Gives back both the folder and the reservation, so the third claim gets the plain name
    // although "Twin (2)" is still held.
    first.release();
    QVERIFY(!QFileInfo::exists(first.path()));
    MountFolder third(QStringLiteral("Twin"));
    QCOMPARE(third.claim(), MountFolder::Claim::Claimed);
    third.unlock();
    QCOMPARE(QFileInfo(third.path()).fileName(), QStringLiteral("Twin"));

    // Every name taken: no folder at all.
    {
        // A second home inside the first. It is gone at the end of this block, so HOME is back at
        // the outer one before the folders above are destroyed.
        OwnHome full;
        const QString base = MountFolder::baseFolder();
        // "Full" and "Full (2)" to "Full (99)" are 99 names, all those that claim() tries. With
        // one fewer taken here it would succeed.
        for (int k = 1; k <= 99; ++k) {
            const QString name = k == 1 ? QStringLiteral("Full") : QStringLiteral("Full (%1)").arg(k);
            QFile file(base + QLatin1Char('/') + name);
            QVERIFY(QDir().mkpath(base) && file.open(QIODevice::WriteOnly));
        }
        MountFolder none(QStringLiteral("Full"));
        QCOMPARE(none.claim(), MountFolder::Claim::NoFreeName);
    }
}

// Each row compares the output of a command run through the mount with that of one run on the
// server's own files. Where the server's copy has nothing to compare, such as an exit code, the
// third column just echoes the expected text.
void TestVirtDisk::fileOperations_data()
{
    QTest::addColumn<QString>("setup"); // on the server's shared root, before
    QTest::addColumn<QString>("onMount"); // in the same folder, through the mount
    QTest::addColumn<QString>("onServer"); // on the shared root again, after: same output

    QTest::newRow("write and read back") << ""
                                         << "printf hello > a.txt && cat a.txt"
                                         << "cat a.txt";
    QTest::newRow("large write, checksum") << ""
                                           << "head -c 6000000 /dev/urandom > big && sha256sum < big && wc -c < big"
                                           << "sha256sum < big && wc -c < big";
    QTest::newRow("large read, checksum") << "head -c 7000000 /dev/urandom > big"
                                          << "sha256sum < big"
                                          << "sha256sum < big";
    // Two bytes written at offset 4 give "aaaaXYaaaa". conv=notrunc keeps dd from cutting the file
    // off, so the bytes behind them must survive.
    QTest::newRow("write in the middle") << "printf aaaaaaaaaa > f"
                                         << "printf XY | dd of=f bs=1 seek=4 conv=notrunc 2>/dev/null && cat f"
                                         << "cat f";
    QTest::newRow("append") << "printf ab > f"
                            << "printf cd >> f && cat f"
                            << "cat f";
    // "abcdef" is cut to "abc" and then grown to 5 bytes, so both sides print "abc5". The server
    // side reads only the first three bytes, as the two added ones are NULs.
    QTest::newRow("truncate shorter and longer") << "printf abcdef > f"
                                                 << "truncate -s 3 f && cat f && truncate -s 5 f && wc -c < f"
                                                 << "head -c 3 f && wc -c < f";
    // The shell opens the file with truncation. Without it, the old tail would show as "xbcdef".
    QTest::newRow("open with truncation") << "printf abcdef > f"
                                          << "printf x > f && cat f"
                                          << "cat f";
    QTest::newRow("rename over an existing file") << "printf one > a && printf two > b"
                                                  << "mv -f a b && cat b && ls"
                                                  << "cat b && ls";
    QTest::newRow("rename into a folder") << "mkdir d && printf x > f"
                                          << "mv f d/g && ls -R"
                                          << "ls -R";
    QTest::newRow("unlink") << "printf x > f && printf y > g"
                            << "rm f && ls"
                            << "ls";
    QTest::newRow("mkdir and rmdir") << ""
                                     << "mkdir d && mkdir d/e && rmdir d/e && ls -A d | wc -l && ls"
                                     << "ls -A d | wc -l && ls";
    // The commands are joined by semicolons so that the failure of rmdir does not end the line;
    // its message and exit code become part of the compared output.
    QTest::newRow("rmdir of a non-empty folder")
        << "mkdir d && printf x > d/f"
        << "rmdir d 2>&1; echo $?; ls d"
        << "echo \"rmdir: failed to remove 'd': Directory not empty\"; echo 1; ls d";
    // `ls -l` also asks for the attributes of each entry, and tail drops its "total" line, so both
    // counts are 3000. The checksum of the sorted names catches one that is missing or doubled
    // while the count is right.
    QTest::newRow("listing thousands of files") << "i=0; while [ $i -lt 3000 ]; do : > n$i; i=$((i+1)); done"
                                                << "ls | wc -l && ls -l | tail -n +2 | wc -l && ls | sort | sha256sum"
                                                << "ls | wc -l && ls | wc -l && ls | sort | sha256sum";
    // Skipping five blocks of 4 bytes starts at offset 20 of a 10-byte file, so 0 bytes come back
    // and no error. The tail is then "789".
    QTest::newRow("reading past the end") << "printf 0123456789 > f"
                                          << "dd if=f bs=4 skip=5 2>/dev/null | wc -c && tail -c 3 f"
                                          << "dd if=f bs=4 skip=5 2>/dev/null | wc -c && tail -c 3 f";
    // The targets must come back as text, unchanged: "far" points at nothing that exists and is
    // only read, while "link" is followed as well.
    QTest::newRow("symbolic links made on the server")
        << "printf target > t && ln -s t link && ln -s /absolute/elsewhere far"
        << "readlink link && cat link && readlink far"
        << "readlink link && cat link && readlink far";
    QTest::newRow("touch an existing file") << "printf x > f"
                                            << "touch f; echo $?; cat f"
                                            << "echo 0; cat f";
    QTest::newRow("touch makes a file") << ""
                                        << "touch new; echo $?; ls"
                                        << "echo 0; ls";
    QTest::newRow("cp -p") << "printf abc > f"
                           << "cp -p f g; echo $?; cat g"
                           << "echo 0; cat g";
    // Only the exit code is compared. The row says nothing of the mode that the file has
    // afterwards.
    QTest::newRow("chmod answers success") << "printf x > f"
                                           << "chmod 600 f; echo $?"
                                           << "echo 0";
    // The expected ids are those of the user running the test, whatever the peer reports.
    QTest::newRow("files belong to the mounting user") << "printf x > f"
                                                       << "stat -c '%u %g' f"
                                                       << "echo \"$(id -u) $(id -g)\"";
    QTest::newRow("sizes") << "head -c 12345 /dev/zero > f"
                           << "stat -c %s f"
                           << "stat -c %s f";
    // %l is the longest file name allowed, which the mount has to report as 255.
    QTest::newRow("file system statistics") << ""
                                            << "stat -f -c %l ."
                                            << "echo 255";
}

void TestVirtDisk::fileOperations()
{
    QFETCH(QString, setup);
    QFETCH(QString, onMount);
    QFETCH(QString, onServer);
    QVERIFY(m_shared);

    // The row's name with hyphens for blanks, so "cp -p" works in "cp--p". Each row gets a folder
    // of its own and finds no files of another.
    const QString folder = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    const QString serverSide = m_server.sharedRoot(0) + QLatin1Char('/') + folder;
    // Made on the server directly, behind the back of the running mount, which has to find it when
    // the command changes into it.
    QVERIFY(QDir().mkpath(serverSide));
    // An empty setup would leave a dangling "&&", which the shell rejects.
    if (!setup.isEmpty()) {
        // Both values go into one arg() call, which does not search text it has just put in.
        // Chained calls could replace a marker inside the path or the command.
        const TestHosts::Result prepared = shell(QStringLiteral("cd '%1' && %2").arg(serverSide, setup));
        QVERIFY2(prepared.ok(), prepared.err.constData());
    }

    const TestHosts::Result mounted = shell(QStringLiteral("cd '%1/%2' && %3").arg(m_sharedFolder, folder, onMount));
    QVERIFY2(!mounted.timedOut, "the mount did not answer in time");
    // The exit code is that of the last command in the row, so a row that expects a failure has to
    // print it and end in something that succeeds.
    QVERIFY2(mounted.exitCode == 0, mounted.err.constData());
    // Runs right after the mounted command has returned, so what was written through the mount
    // must be on the server by then.
    const TestHosts::Result direct = shell(QStringLiteral("cd '%1' && %2").arg(serverSide, onServer));
    QVERIFY2(direct.ok(), direct.err.constData());
    QCOMPARE(QString::fromUtf8(mounted.out), QString::fromUtf8(direct.out));
}

void TestVirtDisk::endsInOrderAndLeavesNoFolder_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("stop") << "stop";
    QTest::newRow("destructor") << "destructor";
    QTest::newRow("unmounted from outside") << "unmount";
    QTest::newRow("peer closes the connection") << "peer closes";
}

void TestVirtDisk::endsInOrderAndLeavesNoFolder()
{
    QFETCH(QString, how);
    // Set up in every row but used by one. In the others nobody connects, so its accept runs out
    // and join() below waits for that.
    AnswersOnce silent;
    const bool ownPeer = how == QLatin1String("peer closes");
    const QString name = QStringLiteral("ending-") + QString(how).replace(QLatin1Char(' '), QLatin1Char('-'));
    Outcome outcome;
    std::unique_ptr<VirtDisk> disk =
        mountPeer(peerAt(name, QStringLiteral("127.0.0.1"), ownPeer ? silent.peer.port() : m_serverPort), outcome);
    QVERIFY(disk);
    silent.join();
    // Shows that the disk reached the peer meant for the row: the scripted one was asked only when
    // it is the one to hang up.
    QCOMPARE(silent.answered, ownPeer);
    // Takes the descriptor over, leaving -1 behind, so that either the test or this object closes
    // it and not both.
    Accepted connection(std::exchange(silent.fd, -1));
    const QString folder = outcome.mounted.value(0);
    QCOMPARE(folder, folderFor(name));
    QVERIFY(isMounted(folder));
    QCOMPARE(QString::fromUtf8(disk->mountPoint()), folder);

    if (how == QLatin1String("stop")) {
        disk->stop();
    } else if (how == QLatin1String("destructor")) {
        // The stopped report is queued to the Outcome and not to the disk, so it still arrives
        // below although the sender is gone.
        disk.reset();
        // Returns only once the mount is gone and the thread has finished.
        QVERIFY(!isMounted(folder));
        QVERIFY(!QFileInfo::exists(folder));
    } else if (how == QLatin1String("unmount")) {
        // The disk is not told; it has to notice for itself that its mount was taken away.
        QVERIFY(shell(QStringLiteral("umount '%1'").arg(folder), 10000).ok());
    } else {
        QVERIFY(connection.fd >= 0);
        // This is the only descriptor of the connection on the peer's side, so the mount sees the
        // end of the stream. With a reason left empty, that counts as an orderly end.
        connection.close();
    }
    // One report and no more is wanted, even where stop() is followed by the destructor. The
    // waiting also runs the event loop that delivers it.
    QTRY_COMPARE_WITH_TIMEOUT(outcome.stopped.size(), 1, 15000);
    QCOMPARE(outcome.stopped.first(), QString());
    QVERIFY(!isMounted(folder));
    QVERIFY(!QFileInfo::exists(folder));
    QCOMPARE(outcome.mounted.size(), 1);
    if (disk)
        QCOMPARE(QString::fromUtf8(disk->mountPoint()), folder); // kept after the end
}

void TestVirtDisk::failureReasons_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<qint64>("port"); // -1: a port where nothing listens; 0: a peer of the test's
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("reason"); // {port} and {base} filled in
    QTest::addColumn<bool>("bye");

    QTest::newRow("refused") << "127.0.0.1" << qint64(-1) << ""
                             << "Could not reach 127.0.0.1 on port {port}. Connection refused" << false;
    // Only numeric addresses are taken. A host name is refused as it stands and is not looked up.
    QTest::newRow("host name") << "localhost" << qint64(-1) << ""
                               << "Could not reach localhost on port {port}. Invalid address" << false;
    // The address goes into a message that has places to fill. Its own "%2" and "%3" must show up
    // unchanged and not swallow the port or the error text.
    QTest::newRow("address with placeholders") << "%2%3" << qint64(-1) << ""
                                               << "Could not reach %2%3 on port {port}. Invalid address" << false;
    QTest::newRow("port 0") << "127.0.0.1" << qint64(0) << "port"
                            << "Could not reach 127.0.0.1 on port 0. The port number is not valid." << false;
    // 65536 + 22 is 65558, which cut to 16 bits would be 22. The range must be checked before the
    // number is narrowed, or the disk would connect to a quite different port.
    QTest::newRow("port beyond 16 bits") << "127.0.0.1" << qint64(65536 + 22) << "port"
                                         << "Could not reach 127.0.0.1 on port 65558. The port number is not valid."
                                         << false;
    // The last two rows fail only after the peer has answered, as the folder is claimed once the
    // first request has succeeded. That is why they expect a farewell.
    QTest::newRow("no folder can be made") << "127.0.0.1" << qint64(0) << "base is a file"
                                           << "Could not mount {base}. File exists" << true;
    QTest::newRow("every name taken") << "127.0.0.1" << qint64(0) << "all names taken"
                                      << "There is no free folder left to mount this device on." << true;
}

void TestVirtDisk::failureReasons()
{
    QFETCH(QString, address);
    QFETCH(qint64, port);
    QFETCH(QString, setup);
    QFETCH(QString, reason);
    QFETCH(bool, bye);

    OwnHome home;
    const QString base = MountFolder::baseFolder();
    if (setup == QLatin1String("base is a file")) {
        // A file where the base folder should be. Its parent is the temporary home, which exists,
        // so nothing has to be made first.
        QFile file(base);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (setup == QLatin1String("all names taken")) {
        for (int k = 1; k <= 99; ++k) {
            const QString name = k == 1 ? QStringLiteral("taken") : QStringLiteral("taken (%1)").arg(k);
            QVERIFY(QDir().mkpath(base + QLatin1Char('/') + name));
            // The file inside is what makes the folder taken; an empty one would be claimed and
            // used.
            QFile file(base + QLatin1Char('/') + name + QStringLiteral("/x"));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
    }
    LoopbackPeer peer;
    if (port == -1) {
        // The port is noted before the listener closes. It was free for this process a moment ago,
        // so a connect to it is refused at once.
        port = peer.port();
        peer.closeListener();
    } else if (port == 0 && setup != QLatin1String("port")) {
        port = peer.port();
    }

    Outcome outcome;
    VirtDisk disk(peerAt(QStringLiteral("taken"), address, port));
    outcome.watch(disk);
    disk.startMount();
    Accepted connection(bye ? peer.accept(5000) : -1);
    // The disk waits for this answer before it turns to the folder. Left out, the attempt would
    // end with a different reason, that of a peer that does not answer.
    if (bye)
        QVERIFY(answerFirstStatfs(connection.fd));
    QTRY_COMPARE_WITH_TIMEOUT(outcome.stopped.size(), 1, 10000);
    // Filled in only now, since the port of some rows was not known until the peer was listening.
    reason.replace(QStringLiteral("{port}"), QString::number(port)).replace(QStringLiteral("{base}"), base);
    QCOMPARE(outcome.stopped.first(), reason);
    QVERIFY(outcome.mounted.isEmpty());

    if (bye) {
        // The connection stood when the attempt failed: the peer hears why it closes.
        QVERIFY(connection.fd >= 0);
        char frame[Protocol::HeaderSize];
        QVERIFY(LoopbackPeer::readExactly(connection.fd, frame, sizeof frame));
        const DatagramHeader header = DatagramHeader::decode(frame);
        // The size counts the header, so 32 is a frame with no payload, and the read above has
        // taken all of it.
        QCOMPARE(header.datagramSize, u64(32));
        QCOMPARE(header.requestId, u64(0));
        QCOMPARE(header.messageType, quint32(MessageType::Request));
        QCOMPARE(header.operationType, quint32(OpBye));
        char more;
        QCOMPARE(::read(connection.fd, &more, 1), ssize_t(0)); // then closed
    }
}

void TestVirtDisk::stopWhileConnectingIsPrompt_data()
{
    QTest::addColumn<bool>("destroy");
    QTest::addColumn<bool>("connected"); // waiting for the first answer rather than the connection
    QTest::newRow("stop") << false << false;
    QTest::newRow("destructor") << true << false;
    QTest::newRow("stop, awaiting the first answer") << false << true;
    QTest::newRow("destructor, awaiting the first answer") << true << true;
}

void TestVirtDisk::stopWhileConnectingIsPrompt()
{
    QFETCH(bool, destroy);
    QFETCH(bool, connected);
    // A listener whose queue is full drops further handshakes: the connect would wait 30 s.
    // One that takes the connection and never answers holds the first request for 5 s.
    LoopbackPeer listener(connected ? 4 : 0);
    std::vector<std::unique_ptr<PeerSocket>> queued;
    // Fills the listener's queue with connections that nobody accepts, up to the first that does
    // not get through within 300 ms. They are kept in `queued`, as closing them could make room
    // again.
    for (int i = 0; i < 4 && !connected; ++i) {
        queued.push_back(std::make_unique<PeerSocket>());
        if (!queued.back()->connectToHost(QStringLiteral("127.0.0.1"), listener.port(), 300))
            break;
    }

    Outcome outcome;
    auto disk =
        std::make_unique<VirtDisk>(peerAt(QStringLiteral("stuck"), QStringLiteral("127.0.0.1"), listener.port()));
    outcome.watch(*disk);
    disk->startMount();
    Accepted accepted(connected ? listener.accept(5000) : -1);
    QVERIFY(!connected || accepted.fd >= 0);
    // Gives the mount thread time to get into the wait that the test is to interrupt; stopping at
    // once would only show that a disk can be stopped before it begins.
    QTest::qWait(300);
    QVERIFY(outcome.stopped.isEmpty()); // still connecting, or waiting for the answer

    QElapsedTimer timer;
    timer.start();
    if (destroy)
        disk.reset();
    else
        disk->stop();
    // Far sooner than the 30 s the connect, or the 5 s the answer, would otherwise wait; an
    // end that was asked for is an orderly one.
    QTRY_COMPARE_WITH_TIMEOUT(outcome.stopped.size(), 1, 10000);
    QCOMPARE(outcome.stopped.first(), QString());
    QVERIFY(outcome.mounted.isEmpty());
    QVERIFY(!QFileInfo::exists(folderFor(QStringLiteral("stuck"))));
    // Below the 5 s that a first answer may take, so passing means that the wait was cut short and
    // did not just run out. The time spent inside the destructor counts too.
    if (connected)
        QVERIFY2(timer.elapsed() < 4000, qPrintable(QString::number(timer.elapsed())));
}

void TestVirtDisk::hostThatNeverAnswersIsNotMounted_data()
{
    // What the far end does with the connection; whether the reply time-out must pass first.
    QTest::addColumn<QString>("behaviour");
    QTest::addColumn<bool>("waitsForTimeout");
    QTest::newRow("silent") << "silent" << true;
    // Bytes come back, but none is an answer.
    QTest::newRow("echoes the request") << "echo" << false;
    QTest::newRow("greets in another protocol") << "greeting" << false;
    QTest::newRow("closes without a word") << "close" << false;
}

void TestVirtDisk::hostThatNeverAnswersIsNotMounted()
{
    QFETCH(QString, behaviour);
    QFETCH(bool, waitsForTimeout);
    FakePeer peer;
    peer.play([behaviour](FakePeer &, int fd) {
        // Leaves without reading or writing, so the mount finds the connection closed in place of
        // an answer.
        if (behaviour == QLatin1String("close"))
            return;
        if (behaviour == QLatin1String("greeting"))
            LoopbackPeer::writeAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        char buffer[4096];
        // Keeps the connection open until the mount closes it. A silent peer only swallows what
        // comes, while an echoing one sends the request back, which is a request still and no
        // response.
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
            if (behaviour == QLatin1String("echo") && !LoopbackPeer::writeAll(fd, QByteArray(buffer, got)))
                return;
        }
    });
    Outcome outcome;
    VirtDisk disk(peerAt(QStringLiteral("mute"), QStringLiteral("127.0.0.1"), peer.port()));
    outcome.watch(disk);
    QElapsedTimer timer;
    timer.start();
    disk.startMount();
    QTRY_COMPARE_WITH_TIMEOUT(outcome.stopped.size(), 1, 20000);
    // One text for all four behaviours: whether the bytes were wrong, missing or cut off, the user
    // is told that the host took the connection but gave no answer.
    QCOMPARE(outcome.stopped.first(),
             QStringLiteral("127.0.0.1 took the connection on port %1 but did not answer.").arg(peer.port()));
    // The reply time-out, no less (a peer answers within it) and not much more.
    if (waitsForTimeout)
        QVERIFY2(timer.elapsed() >= 4500 && timer.elapsed() < 15000, qPrintable(QString::number(timer.elapsed())));
    // Neither mounted nor notResponding may have been reported, as there was no mount yet whose
    // state could change.
    QCOMPARE(outcome.events, QStringList{QStringLiteral("stopped")});
    QVERIFY(!QFileInfo::exists(folderFor(QStringLiteral("mute"))));
}

void TestVirtDisk::silentPeerAnswersIoError()
{
    AnswersOnce silent;
    Outcome outcome;
    std::unique_ptr<VirtDisk> disk =
        mountPeer(peerAt(QStringLiteral("silent"), QStringLiteral("127.0.0.1"), silent.peer.port()), outcome);
    QVERIFY(disk);
    silent.join();
    QVERIFY(silent.answered);
    Accepted connection(std::exchange(silent.fd, -1));
    const QString folder = outcome.mounted.value(0);

    // The guards only catch a hang: on a loaded machine a call may queue behind others and
    // the loop behind the call, each wait 5 s long. What the test checks is the lower bound.
    QElapsedTimer timer;
    timer.start();
    const TestHosts::Result result = shell(QStringLiteral("cat '%1/file'").arg(folder), 60000);
    QVERIFY2(!result.timedOut, "a call to a silent peer did not end");
    QVERIFY(result.exitCode != 0);
    // The text for EIO: the unanswered request has to reach the program as an error, not as an
    // empty file or one that does not exist.
    QVERIFY2(result.err.contains("Input/output error"), result.err.constData());
    // The request client's wait ends the call; nothing else does.
    QVERIFY2(timer.elapsed() >= 4500, qPrintable(QString::number(timer.elapsed())));

    // The peer is silent but its connection is open, so stopping must not depend on an answer.
    // Asked for by the test, the end has no reason text.
    disk->stop();
    QTRY_COMPARE_WITH_TIMEOUT(outcome.stopped.size(), 1, 60000);
    QCOMPARE(outcome.stopped.first(), QString());
    QVERIFY(!isMounted(folder));
    QVERIFY(!QFileInfo::exists(folder));
}

// A peer that answers the mount's first request and then nothing, with nobody using the
// folder: the mount's own small requests find it out, and after the bound it is given up.
void TestVirtDisk::silentPeerIsReportedThenGivenUp()
{
    // Hides the disk's default of the same name. It counts from the notResponding report and keeps
    // the test short.
    constexpr int GiveUpAfterMs = 2000;
    AnswersOnce silent;
    Outcome outcome;
    std::unique_ptr<VirtDisk> disk = mountPeer(
        peerAt(QStringLiteral("asleep"), QStringLiteral("127.0.0.1"), silent.peer.port()), outcome, GiveUpAfterMs);
    QVERIFY(disk);
    silent.join();
    QVERIFY(silent.answered);
    Accepted connection(std::exchange(silent.fd, -1));
    const QString folder = outcome.mounted.value(0);
    QElapsedTimer sinceMounted;
    sinceMounted.start();

    // Quiet for 5 s, then a request that goes unanswered for 5 s.
    QTRY_VERIFY_WITH_TIMEOUT(outcome.events.contains(QStringLiteral("notResponding")), 20000);
    // Five seconds of quiet and five of waiting are about 10 s. The clock starts a little after
    // the mount itself, as mountPeer polls and join() comes between, so 8 s leaves room for that.
    QVERIFY2(sinceMounted.elapsed() >= 8000, qPrintable(QString::number(sinceMounted.elapsed())));
    QVERIFY(isMounted(folder));
    QTRY_COMPARE_WITH_TIMEOUT(outcome.stopped.size(), 1, 20000);
    QCOMPARE(outcome.stopped.first(),
             QStringLiteral("asleep stopped answering. Its folder was closed; Retry once it is back."));
    QCOMPARE(outcome.events,
             (QStringList{QStringLiteral("mounted"), QStringLiteral("notResponding"), QStringLiteral("stopped")}));
    QVERIFY(!isMounted(folder));
    QVERIFY(!QFileInfo::exists(folder));

    // What the peer was sent after its one answer: the mount's small requests, one at a time,
    // then the farewell of a failed mount.
    ::shutdown(connection.fd, SHUT_WR);
    QByteArray rest;
    char buffer[4096];
    for (ssize_t got; (got = ::read(connection.fd, buffer, sizeof buffer)) > 0;)
        rest.append(buffer, got);
    QList<DatagramHeader> frames;
    QByteArray frame;
    while (Frames::takeFrame(rest, frame))
        frames.append(DatagramHeader::decode(frame.constData()));
    // Nothing left over means that the mount ended on a whole frame and did not break off in the
    // middle of one.
    QVERIFY(rest.isEmpty());
    QVERIFY(frames.size() >= 2);
    // Stops one short of the end, as the last frame is the farewell checked below.
    for (qsizetype i = 0; i + 1 < frames.size(); ++i)
        QCOMPARE(frames[i].operationType, quint32(OpStatfs));
    // At most one request per 5 s: with 12 s gone, 12000 / 5000 + 1 allows 3. The farewell is
    // taken off the count.
    QVERIFY2(frames.size() - 1 <= sinceMounted.elapsed() / 5000 + 1, qPrintable(QString::number(frames.size())));
    QCOMPARE(frames.last().operationType, quint32(OpBye));
}

// A healthy peer and nobody using the folder: one small request per 5 s at most, past the
// caches, and the mount never changes its state.
void TestVirtDisk::idleMountAsksRarelyAndStaysResponding()
{
    constexpr int IdleMs = 16000;
    FakePeer peer;
    // Guards `asked`, which the peer's answering code fills while the test waits and reads.
    std::mutex lock;
    QList<qint64> asked; // when each request after the first came, ms since the mount
    QElapsedTimer clock;
    clock.start();
    peer.answerEach([&](const Request &request, int index) {
        // The first request belongs to mounting and would come too close to the next, so it is not
        // timed. Only the distances between the others matter, not where the clock began.
        if (index > 0) {
            std::lock_guard guard(lock);
            asked.append(clock.elapsed());
        }
        StatfsResult answer;
        answer.f_bsize = 4096;
        answer.f_namemax = 255;
        // Other requests, such as lookups by programs that scan new mounts, get a proper answer as
        // well, so that they cannot make the peer seem silent.
        if (request.header.operationType != OpStatfs)
            answer.status = -Protocol::ENOENT_;
        return buildFrame(request.header.requestId, MessageType::Response, request.header.operationType,
                          Protocol::encode(answer));
    });
    Outcome outcome;
    // A short bound, so that a wrong give-up would show within the test.
    std::unique_ptr<VirtDisk> disk =
        mountPeer(peerAt(QStringLiteral("idle"), QStringLiteral("127.0.0.1"), peer.port()), outcome, 2000);
    QVERIFY(disk);
    QTest::qWait(IdleMs);

    const QList<Request> requests = peer.requests();
    QList<qint64> times;
    {
        std::lock_guard guard(lock);
        times = asked;
    }
    QVERIFY2(!times.isEmpty(), "an idle mount never asked");
    // 16000 / 5000 + 1 allows 4 requests, the extra one for where the first happens to fall.
    QVERIFY2(times.size() <= IdleMs / 5000 + 1, qPrintable(QString::number(times.size())));
    // Starts at 1 to leave out the request made for mounting. A request of another kind here would
    // mean that something did use the folder, or that the mount asks for more than it needs.
    for (qsizetype i = 1; i < requests.size(); ++i) {
        QCOMPARE(requests[i].header.operationType, quint32(OpStatfs));
        QCOMPARE(requests[i].payload, QByteArray("/"));
    }
    // Spaced by 5 s at least: each waits for 5 s of quiet after the answer to the one before.
    for (qsizetype i = 1; i < times.size(); ++i)
        QVERIFY2(times[i] - times[i - 1] >= 4900, qPrintable(QString::number(times[i] - times[i - 1])));
    // No notResponding, not even one followed by responding: quiet on an unused mount is not
    // silence of the peer.
    QCOMPARE(outcome.events, QStringList{QStringLiteral("mounted")});

    disk->stop();
    QTRY_COMPARE_WITH_TIMEOUT(outcome.stopped.size(), 1, 20000);
    QCOMPARE(outcome.stopped.first(), QString());
}

void TestVirtDisk::wholeListingsOnlyWhereAgreed_data()
{
    QTest::addColumn<bool>("heard");
    QTest::newRow("peer known by its hello") << true;
    QTest::newRow("peer named on the command line") << false;
}

// A mount of a node of this build, known by its hello, agrees on whole listings, and a
// name its listing lacks is then answered without asking; a peer known by nothing but its
// address is asked.
void TestVirtDisk::wholeListingsOnlyWhereAgreed()
{
    QFETCH(bool, heard);
    const QString name = heard ? QStringLiteral("agreed") : QStringLiteral("plain");
    QVERIFY(QDir().mkpath(m_server.sharedRoot(0) + QStringLiteral("/listed")));
    TestSupport::writeFile(m_server.sharedRoot(0) + QStringLiteral("/listed/present"), "x");
    Connection peer = peerAt(name, QStringLiteral("127.0.0.1"), m_serverPort);
    if (heard) {
        // Only the capabilities are taken over from the hello; name, address and port stay those
        // given above, so the rows differ in nothing else but the folder name.
        peer.capabilities = helloOf(m_serverPort).capabilities;
        QVERIFY(peer.capabilities.testFlag(Capability::ListingWhole));
    }
    Outcome outcome;
    const std::unique_ptr<VirtDisk> disk = mountPeer(peer, outcome);
    QVERIFY(disk);
    // Called directly, past the kernel and its caches, so that the ids count just what this client
    // sends.
    FUSEClient &client = *disk->requestClient();
    QCOMPARE(client.agreed(), heard ? Capabilities(Capability::ListingWhole) : Capabilities());

    // Has to come before the lookups: it is this listing that lets the client know which names are
    // absent. The status and the count of 1 show that it came whole.
    const ReaddirResultPtr listing = client.KF_readdir("/listed");
    QCOMPARE(listing->status, 0);
    QCOMPARE(listing->count, 1u);
    // Each request sent moves this id on by one, so comparing it tells whether the next call went
    // to the peer.
    const u64 asked = client.lastRequestId();
    QCOMPARE(client.KF_getattr("/listed/missing")->status, -Protocol::ENOENT_);
    // Both rows get the same "no such file"; with the agreement the id stands still, without it
    // the id is one higher.
    QCOMPARE(client.lastRequestId(), asked + (heard ? 0 : 1));
    // A name that is in the listing must still be found, so the shortcut covers absent names only.
    QCOMPARE(client.KF_getattr("/listed/present")->status, 0);

    // Through the mount too.
    const TestHosts::Result seen = shell(QStringLiteral("ls '%1/listed'").arg(outcome.mounted.value(0)));
    QVERIFY2(seen.ok(), seen.err.constData());
    QCOMPARE(seen.out, QByteArray("present\n"));
}

// Sets up a QCoreApplication without a GUI, whose event loop is what the queued reports of the
// disks depend on.
QTEST_GUILESS_MAIN(TestVirtDisk)
#include "tst_virtdisk.moc"
