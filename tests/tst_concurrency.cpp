#include "core/mount/mountfolder.h"
#include "core/mount/virtdisk.h"
#include "mounttesting.h"
#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QScopeGuard>
#include <QTest>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using MountTesting::shell;

// Many programs on one mount at once, against a real "--headless" node: a frozen peer, fio's
// verified random writes, two mounts of one peer, a reader beside a writer, and the caches
// that a change must drop.

namespace {

constexpr int MountTimeoutMs = 15000;

struct Outcome : QObject
{
    QStringList mounted;
    QStringList stopped;
};

Connection peerNamed(const QString &name, quint16 port)
{
    Connection peer;
    peer.machineId = QStringLiteral("machine-") + name;
    peer.name = name;
    peer.address = QStringLiteral("127.0.0.1");
    peer.port = port;
    return peer;
}

QString quoted(const QString &path)
{
    return QLatin1Char('\'') + path + QLatin1Char('\'');
}

// Runs `calls` on a thread of its own: a mount that hangs fails the test after `timeoutMs`
// instead of hanging it (the thread is then left behind).
template<typename T>
std::optional<T> within(int timeoutMs, std::function<T()> calls)
{
    auto done = std::make_shared<std::promise<T>>();
    std::future<T> result = done->get_future();
    std::thread([done, calls] { done->set_value(calls()); }).detach();
    if (result.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready)
        return std::nullopt;
    return result.get();
}

// A call's outcome as a word: its count, or the name of its error.
QString outcome(ssize_t result)
{
    if (result >= 0)
        return QString::number(result);
    switch (errno) {
    case EROFS: return QStringLiteral("EROFS");
    case EIO: return QStringLiteral("EIO");
    case ENOTCONN: return QStringLiteral("ENOTCONN");
    case ECONNABORTED: return QStringLiteral("ECONNABORTED");
    default: return QString::fromLocal8Bit(std::strerror(errno));
    }
}

QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / qsizetype(sizeof(quint32)));
    return bytes;
}

bool writeWhole(int fd, const QByteArray &data)
{
    constexpr qsizetype block = 1 << 20;
    for (qsizetype at = 0; at < data.size(); at += block) {
        const qsizetype size = std::min(block, data.size() - at);
        if (::write(fd, data.constData() + at, size_t(size)) != ssize_t(size))
            return false;
    }
    return true;
}

bool dropCaches()
{
    ::sync();
    QFile control(QStringLiteral("/proc/sys/vm/drop_caches"));
    return control.open(QIODevice::WriteOnly) && control.write("3\n") == 2;
}

} // namespace

class TestConcurrency : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void frozenPeerFailsEachCallOnItsOwnClock_data();
    void frozenPeerFailsEachCallOnItsOwnClock();
    void fioVerifiedRandomWrites();
    void twoMountsOfOnePeerWriteAtOnce();
    void readerBesideAWriterSeesOnlyWrittenData();
    void changesDropWhatTheCachesKnew();
    void archivingFreshFilesSeesThemUnchanged();
    void openThatTruncatesEmptiesTheFile_data();
    void openThatTruncatesEmptiesTheFile();
    void refusedWriteIsToldAtTheNextCall_data();
    void refusedWriteIsToldAtTheNextCall();
    void refusedPieceOfALargeWriteReachesTheProgram_data();
    void refusedPieceOfALargeWriteReachesTheProgram();
    void closeAndFsyncReturnOnceThePeerHasTheData_data();
    void closeAndFsyncReturnOnceThePeerHasTheData();
    void callsRightAfterWritesSeeThem_data();
    void callsRightAfterWritesSeeThem();
    void peerKilledDuringAWriteStreamFailsIt();

private:
    struct Mount
    {
        std::unique_ptr<Outcome> outcome = std::make_unique<Outcome>();
        std::unique_ptr<VirtDisk> disk;
        QString folder;
    };
    Mount mountServer(const QString &name, quint16 port = 0);
    // Runs a shell script in a new folder of the shared mount, `%1` in it naming the folder.
    TestHosts::Result runInNewFolder(const QString &name, const QString &script);

    TestHosts m_server;
    quint16 m_serverPort = 0;
    QString m_root;
    Mount m_shared;
};

void TestConcurrency::initTestCase()
{
    TestSupport::isolateUserFolders();
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    const QString unavailable = TestHosts::unavailableReason(TestHosts::Network::Loopback);
    if (!unavailable.isEmpty())
        QSKIP(qPrintable(unavailable));
    const QString failed = MountTesting::startServer(m_server);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    m_serverPort = quint16(m_server.transferPort(0));
    m_root = m_server.sharedRoot(0);
    m_shared = mountServer(QStringLiteral("server"));
    QVERIFY(m_shared.disk);
}

void TestConcurrency::cleanupTestCase()
{
    m_shared.disk.reset();
    MountTesting::detachAllIn(MountFolder::baseFolder());
}

TestConcurrency::Mount TestConcurrency::mountServer(const QString &name, quint16 port)
{
    Mount m;
    m.disk = std::make_unique<VirtDisk>(peerNamed(name, port ? port : m_serverPort));
    Outcome *outcome = m.outcome.get();
    connect(m.disk.get(), &VirtDisk::mounted, outcome, [outcome](const QString &p) { outcome->mounted.append(p); });
    connect(m.disk.get(), &VirtDisk::stopped, outcome, [outcome](const QString &r) { outcome->stopped.append(r); });
    m.disk->startMount();
    QElapsedTimer timer;
    timer.start();
    while (outcome->mounted.isEmpty() && outcome->stopped.isEmpty() && timer.elapsed() < MountTimeoutMs)
        QTest::qWait(10);
    if (outcome->mounted.isEmpty()) {
        qWarning() << "not mounted:" << outcome->stopped;
        m.disk.reset();
        return m;
    }
    m.folder = outcome->mounted.first();
    return m;
}

// Six programs write at once to a peer whose process is stopped: each fails about one
// reply time-out (5 s) after its call, not in line behind the others' time-outs. The names
// are looked up before the peer stops: the kernel sends lookups in one folder one at a time
// (libfuse 3.14 does not offer it parallel lookups), so six first lookups would still wait
// in line there. Reads bypass the page cache: the kernel tries a failed read-ahead once more
// as a plain read, which doubles the wait. There are more readers than reads the mount lets
// hold a buffer at once.
void TestConcurrency::frozenPeerFailsEachCallOnItsOwnClock_data()
{
    QTest::addColumn<QString>("command"); // the file's path follows
    QTest::addColumn<bool>("changes");
    QTest::newRow("writes") << QStringLiteral("printf x | dd conv=notrunc status=none of=") << true;
    QTest::newRow("reads") << QStringLiteral("dd iflag=direct bs=4096 count=1 status=none of=/dev/null if=") << false;
}

void TestConcurrency::frozenPeerFailsEachCallOnItsOwnClock()
{
    QFETCH(QString, command);
    QFETCH(bool, changes);
    constexpr int programs = 6;
    Mount m = mountServer(QStringLiteral("frozen"));
    QVERIFY(m.disk);
    QString names;
    for (int i = 0; i < programs; ++i) {
        TestSupport::writeFile(m_root + QStringLiteral("/frozen%1").arg(i), "data");
        names += QLatin1Char(' ') + quoted(m.folder + QStringLiteral("/frozen%1").arg(i));
    }
    QCOMPARE(shell(QStringLiteral("stat") + names + QStringLiteral(" >/dev/null")).exitCode, 0);
    const pid_t pid = pid_t(m_server.pid(0));
    QVERIFY(pid > 0);
    QCOMPARE(::kill(pid, SIGSTOP), 0);
    const auto thaw = qScopeGuard([pid] { ::kill(pid, SIGCONT); });

    std::vector<std::future<std::pair<qint64, TestHosts::Result>>> calls;
    for (int i = 0; i < programs; ++i) {
        const QString path = m.folder + QStringLiteral("/frozen%1").arg(i);
        calls.push_back(std::async(std::launch::async, [path, command] {
            QElapsedTimer timer;
            timer.start();
            const TestHosts::Result result = shell(command + quoted(path), 60000);
            return std::make_pair(timer.elapsed(), result);
        }));
    }
    for (auto &call : calls) {
        const auto [took, result] = call.get();
        QVERIFY2(!result.timedOut, "a call to a frozen peer did not end");
        QVERIFY2(result.err.contains("Input/output error"), result.err.constData());
        // The loaded machine may add a little; in line, the last would take 30 s.
        QVERIFY2(took >= 4500 && took < 9000, qPrintable(QString::number(took)));
    }

    QCOMPARE(::kill(pid, SIGCONT), 0);
    if (changes) {
        // Told failed, so never carried out: the mount broke its connection off, and the
        // peer, going on, drops what it had received and not started.
        QTRY_VERIFY_WITH_TIMEOUT(!m.outcome->stopped.isEmpty(), 10000);
        QTest::qWait(500);
        for (int i = 0; i < programs; ++i)
            QCOMPARE(TestSupport::readFile(m_root + QStringLiteral("/frozen%1").arg(i)), QByteArray("data"));
    } else {
        const TestHosts::Result again = shell(QStringLiteral("cat ") + quoted(m.folder + "/frozen0"), 20000);
        QCOMPARE(again.exitCode, 0);
        QCOMPARE(again.out, QByteArray("data"));
    }
    m.disk.reset();
}

// Four fio jobs of random 4 KiB and 64 KiB writes through one mount, each block stamped with
// a CRC32C, checked as written and again from the peer after the caches are dropped.
void TestConcurrency::fioVerifiedRandomWrites()
{
    const QString fio = QStandardPaths::findExecutable(QStringLiteral("fio"));
    QVERIFY2(!fio.isEmpty(), "fio is missing (scripts/install-deps installs it)");
    const QString folder = m_shared.folder + QStringLiteral("/fio");
    QVERIFY(QDir().mkpath(m_root + QStringLiteral("/fio")));
    const QString job =
        QStringLiteral("%1 --name=kf --directory=%2 --numjobs=4 --size=8m --rw=randwrite --bssplit=4k/50:64k/50 "
                       "--ioengine=psync --verify=crc32c --verify_fatal=1 --randrepeat=1 --group_reporting")
            .arg(fio, quoted(folder));
    const TestHosts::Result written = shell(job + QStringLiteral(" --do_verify=1"), 240000);
    QVERIFY2(!written.timedOut, "fio did not end");
    QVERIFY2(written.exitCode == 0, written.out.right(2000) + written.err.right(2000));

    QVERIFY(dropCaches());
    const TestHosts::Result verified = shell(job + QStringLiteral(" --verify_only"), 240000);
    QVERIFY2(!verified.timedOut, "fio's check did not end");
    QVERIFY2(verified.exitCode == 0, verified.out.right(2000) + verified.err.right(2000));
    for (int i = 0; i < 4; ++i)
        QCOMPARE(QFileInfo(m_root + QStringLiteral("/fio/kf.%1.0").arg(i)).size(), qint64(8 << 20));
}

// Two mounts of the same peer, each with its own connection, writing files of their own at
// the same time: both arrive whole.
void TestConcurrency::twoMountsOfOnePeerWriteAtOnce()
{
    Mount second = mountServer(QStringLiteral("server-again"));
    QVERIFY(second.disk);
    QVERIFY(second.folder != m_shared.folder);
    const QString script =
        QStringLiteral("head -c 16777216 /dev/urandom > %1/source || exit 1; "
                       "cp %1/source %2/from-one & one=$!; cp %1/source %3/from-two & two=$!; "
                       "wait $one && wait $two && cmp %1/source %4/from-one && cmp %1/source %4/from-two")
            .arg(quoted(TestSupport::isolatedHome()), quoted(m_shared.folder), quoted(second.folder), quoted(m_root));
    const TestHosts::Result result = shell(script, 120000);
    QVERIFY2(!result.timedOut, "the copies did not end");
    QVERIFY2(result.exitCode == 0, result.out + result.err);
    second.disk.reset();
}

// A program reads a file over and over while another overwrites it block by block: every
// block read holds stamps of that block only, from some write of it. The server's own file
// system decides whether a page is seen half-written; the mount must never hand a reader
// bytes of another block, another request or another file.
void TestConcurrency::readerBesideAWriterSeesOnlyWrittenData()
{
    constexpr int blocks = 256;
    constexpr int blockSize = 4096;
    constexpr int generations = 20;
    const auto block = [](int index, int generation) {
        QByteArray b;
        for (int w = 0; w < blockSize / 8; ++w) {
            const quint32 words[2] = {quint32(index), quint32(generation)};
            b.append(reinterpret_cast<const char *>(words), sizeof words);
        }
        return b;
    };
    QByteArray initial;
    for (int i = 0; i < blocks; ++i)
        initial += block(i, 0);
    TestSupport::writeFile(m_root + QStringLiteral("/shared.bin"), initial);
    const QString path = m_shared.folder + QStringLiteral("/shared.bin");

    std::atomic<bool> writing{true};
    auto writer = std::async(std::launch::async, [&] {
        QFile out(path);
        bool ok = out.open(QIODevice::ReadWrite | QIODevice::Unbuffered);
        for (int g = 1; ok && g <= generations; ++g) {
            for (int i = 0; ok && i < blocks; ++i)
                ok = out.seek(qint64(i) * blockSize) && out.write(block(i, g)) == blockSize;
        }
        writing = false;
        return ok;
    });
    QString wrong;
    int passes = 0;
    while (wrong.isEmpty() && (writing || passes == 0)) {
        QFile in(path);
        if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            wrong = QStringLiteral("cannot open");
            break;
        }
        const QByteArray data = in.readAll();
        if (data.size() != initial.size())
            wrong = QStringLiteral("size %1").arg(data.size());
        for (int i = 0; wrong.isEmpty() && i < blocks; ++i) {
            for (int w = 0; w < blockSize / 8; ++w) {
                quint32 words[2];
                std::memcpy(words, data.constData() + qsizetype(i) * blockSize + w * 8, 8);
                if (words[0] != quint32(i) || words[1] > quint32(generations)) {
                    wrong = QStringLiteral("block %1 word %2 holds %3/%4").arg(i).arg(w).arg(words[0]).arg(words[1]);
                    break;
                }
            }
        }
        ++passes;
    }
    QVERIFY(writer.wait_for(std::chrono::seconds(120)) == std::future_status::ready);
    QVERIFY(writer.get());
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    QCOMPARE(TestSupport::readFile(m_root + QStringLiteral("/shared.bin")).right(blockSize),
             block(blocks - 1, generations));
}

// What the mount knows about a name (missing, its size, a folder's members) changes at once
// with a change made through the same mount.
TestHosts::Result TestConcurrency::runInNewFolder(const QString &name, const QString &script)
{
    if (!QDir().mkpath(m_root + QLatin1Char('/') + name)) {
        TestHosts::Result failed;
        failed.err = "the folder could not be made on the server";
        return failed;
    }
    return shell(script.arg(quoted(m_shared.folder + QLatin1Char('/') + name)), 30000);
}

void TestConcurrency::changesDropWhatTheCachesKnew()
{
    const TestHosts::Result result = runInNewFolder(
        QStringLiteral("cached"),
        QStringLiteral(
            "cd %1 && ls >/dev/null && ! test -e new && "
            "echo hello > new && test \"$(cat new)\" = hello && "
            "test \"$(stat -c %s new)\" = 6 && printf 'longer text' >> new && test \"$(stat -c %s new)\" = 17 && "
            "ls | grep -qx new && mv new renamed && ! test -e new && ls | grep -qx renamed && "
            "truncate -s 3 renamed && test \"$(stat -c %s renamed)\" = 3 && "
            "rm renamed && ! test -e renamed && test -z \"$(ls)\""));
    QVERIFY2(!result.timedOut, "the changes did not end");
    QVERIFY2(result.exitCode == 0, result.out + result.err);
}

void TestConcurrency::openThatTruncatesEmptiesTheFile_data()
{
    QTest::addColumn<QString>("script"); // %1 names the file on the mount
    QTest::addColumn<QByteArray>("left");
    QTest::newRow("shell redirection") << QStringLiteral("echo hi > %1") << QByteArray("hi\n");
    QTest::newRow("open with O_TRUNC then close")
        << QStringLiteral("python3 -c 'import os, sys; os.close(os.open(sys.argv[1], os.O_WRONLY | os.O_TRUNC))' %1")
        << QByteArray();
    QTest::newRow("cp over a longer file")
        << QStringLiteral("printf short > %1.src && cp %1.src %1") << QByteArray("short");
}

// Writing a shorter file over a longer one must not leave the old tail behind, on the peer
// nor in what the mount reports.
void TestConcurrency::openThatTruncatesEmptiesTheFile()
{
    QFETCH(QString, script);
    QFETCH(QByteArray, left);
    const QString name =
        QStringLiteral("truncated-%1").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    const QString onMount = quoted(m_shared.folder + QLatin1Char('/') + name);
    TestSupport::writeFile(m_root + QLatin1Char('/') + name, QByteArray(100000, 'o'));
    QCOMPARE(shell(QStringLiteral("stat -c %s ") + onMount).out.trimmed(), QByteArray("100000"));
    const TestHosts::Result result = shell(script.arg(onMount));
    QVERIFY2(result.exitCode == 0, result.err.constData());
    QCOMPARE(TestSupport::readFile(m_root + QLatin1Char('/') + name), left);
    QCOMPARE(shell(QStringLiteral("stat -c %s ") + onMount).out.trimmed(), QByteArray::number(left.size()));
}

void TestConcurrency::refusedWriteIsToldAtTheNextCall_data()
{
    QTest::addColumn<QString>("calls");
    QTest::addColumn<QString>("outcomes");
    // Each write is answered before the peer has it; the peer's refusal comes out once.
    QTest::newRow("at close") << "write close"
                              << "4096 EROFS";
    QTest::newRow("at fsync") << "write fsync close"
                              << "4096 EROFS 0";
    // The second write covers the first's bytes, so it goes only once the first is answered.
    QTest::newRow("at the next write") << "write write close"
                                       << "4096 EROFS 0";
}

// A peer whose shared folder has become read-only since it was mounted refuses every write:
// the program learns it at its next call on the file, never later, and the peer's file stays
// as it was. (A folder shared read-only from the start is mounted read-only: the open fails.)
void TestConcurrency::refusedWriteIsToldAtTheNextCall()
{
    QFETCH(QString, calls);
    QFETCH(QString, outcomes);
    TestHosts readOnly;
    QVERIFY(readOnly.create(1, TestHosts::Network::Loopback));
    const QString root = readOnly.sharedRoot(0);
    TestSupport::writeFile(root + QStringLiteral("/kept"), "as it was");
    QVERIFY(readOnly.start(0));
    QVERIFY(MountTesting::waitForServer(quint16(readOnly.transferPort(0)), 20000));
    Mount m = mountServer(QStringLiteral("read-only"), quint16(readOnly.transferPort(0)));
    QVERIFY(m.disk);
    const TestHosts::Result frozen = readOnly.run(
        0,
        {QStringLiteral("sh"), QStringLiteral("-c"),
         QStringLiteral("mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\""), QStringLiteral("sh"), root});
    QVERIFY2(frozen.ok(), frozen.err.constData());

    const QByteArray path = (m.folder + QStringLiteral("/kept")).toLocal8Bit();
    const auto seen = within<QStringList>(30000, [path, calls] {
        QStringList seen;
        const int fd = ::open(path.constData(), O_WRONLY);
        if (fd < 0)
            return QStringList{QStringLiteral("open ") + outcome(fd)};
        const QByteArray block(4096, 'x');
        for (const QString &call : calls.split(QLatin1Char(' '))) {
            if (call == QLatin1String("write"))
                seen.append(outcome(::pwrite(fd, block.constData(), size_t(block.size()), 0)));
            else if (call == QLatin1String("fsync"))
                seen.append(outcome(::fsync(fd)));
            else
                seen.append(outcome(::close(fd)));
        }
        return seen;
    });
    QVERIFY2(seen, "a call on the mount did not end");
    QCOMPARE(seen->join(QLatin1Char(' ')), outcomes);
    QCOMPARE(TestSupport::readFile(readOnly.sharedRoot(0) + QStringLiteral("/kept")), QByteArray("as it was"));
    m.disk.reset();
}

void TestConcurrency::refusedPieceOfALargeWriteReachesTheProgram_data()
{
    QTest::addColumn<bool>("fullDisk"); // else the file is removed on the peer
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("byFsync");
    for (const bool fullDisk : {true, false}) {
        for (const int size : {64 << 10, 512 << 10, 1 << 20, 4 << 20}) {
            for (const bool byFsync : {true, false}) {
                const QString row = QStringLiteral("%1, %2 KiB writes, %3")
                                        .arg(fullDisk ? "full disk" : "removed file")
                                        .arg(size >> 10)
                                        .arg(byFsync ? "fsync" : "close");
                QTest::newRow(qPrintable(row)) << fullDisk << size << byFsync;
            }
        }
    }
}

// The mount cuts a program's large write into pieces and answers each once sent; when the
// peer refuses a piece, the program must hear of it from that write or a later one, from
// fsync or from close, and never be told of a short write for bytes the peer does not have.
void TestConcurrency::refusedPieceOfALargeWriteReachesTheProgram()
{
    QFETCH(bool, fullDisk);
    QFETCH(int, size);
    QFETCH(bool, byFsync);
    constexpr int Total = 8 << 20;
    TestHosts small;
    Mount m;
    QString backing;
    if (fullDisk) {
        QVERIFY(small.create(1, TestHosts::Network::Loopback));
        const QString bin = qEnvironmentVariable("KESTRELFEN_BIN");
        // Half of what is written fits.
        QVERIFY2(
            small.start(
                0,
                {QStringLiteral("sh"), QStringLiteral("-c"),
                 QStringLiteral("mount -t tmpfs -o size=%1 kf-full \"$0\" && exec \"$1\" --headless").arg(Total / 2),
                 small.sharedRoot(0), bin}),
            qPrintable(small.error()));
        QVERIFY(MountTesting::waitForServer(quint16(small.transferPort(0)), 20000));
        m = mountServer(QStringLiteral("small"), quint16(small.transferPort(0)));
    } else {
        m = mountServer(QStringLiteral("removed"));
        backing = m_root + QStringLiteral("/removed-%1-%2").arg(size).arg(byFsync);
    }
    QVERIFY(m.disk);
    const QString name = QStringLiteral("/piece-%1-%2").arg(size).arg(byFsync);
    const QByteArray path = (m.folder + (fullDisk ? name : backing.mid(m_root.size()))).toLocal8Bit();
    const auto seen = within<QStringList>(60000, [path, backing, size, byFsync] {
        QStringList seen;
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            return QStringList{QStringLiteral("open ") + outcome(fd)};
        if (!backing.isEmpty() && !QFile::remove(backing))
            return QStringList{QStringLiteral("the peer's file was not there to remove")};
        const QByteArray block(size, 'p');
        for (qint64 at = 0; at < Total; at += size) {
            const ssize_t written = ::pwrite(fd, block.constData(), size_t(size), at);
            seen.append(outcome(written));
            if (written != ssize_t(size))
                break;
        }
        if (byFsync)
            seen.append(QStringLiteral("fsync ") + outcome(::fsync(fd)));
        seen.append(QStringLiteral("close ") + outcome(::close(fd)));
        return seen;
    });
    QVERIFY2(seen, "a call on the mount did not end");
    const QString calls = seen->join(QLatin1Char(' '));
    // Every write whole or refused, and the refusal told by some call.
    bool refused = false;
    for (const QString &call : *seen) {
        const QString result = call.section(QLatin1Char(' '), -1);
        bool isCount = false;
        const int count = result.toInt(&isCount);
        QVERIFY2(!isCount || count == 0 || count == size, qPrintable(QStringLiteral("a short count: ") + calls));
        refused = refused || (!isCount && !call.startsWith(QLatin1String("open")));
    }
    QVERIFY2(refused, qPrintable(QStringLiteral("every call succeeded: ") + calls));
    m.disk.reset();
}

void TestConcurrency::closeAndFsyncReturnOnceThePeerHasTheData_data()
{
    QTest::addColumn<bool>("byFsync");
    QTest::newRow("fsync") << true;
    QTest::newRow("close") << false;
}

// Right after fsync or close returns, the peer's own file holds every byte written.
void TestConcurrency::closeAndFsyncReturnOnceThePeerHasTheData()
{
    QFETCH(bool, byFsync);
    const QString name = byFsync ? QStringLiteral("synced.bin") : QStringLiteral("closed.bin");
    const QByteArray data = randomBytes(16 << 20);
    const QByteArray path = (m_shared.folder + QLatin1Char('/') + name).toLocal8Bit();
    const QString backing = m_root + QLatin1Char('/') + name;
    const auto onPeer = within<QByteArray>(60000, [data, path, backing, byFsync] {
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || !writeWhole(fd, data))
            return QByteArray("write failed");
        const bool done = byFsync ? ::fsync(fd) == 0 : ::close(fd) == 0;
        // The size first: reading the whole file would give late writes time to land.
        if (!done || QFileInfo(backing).size() != data.size())
            return QByteArray("short");
        const QByteArray there = TestSupport::readFile(backing);
        if (byFsync)
            ::close(fd);
        return there;
    });
    QVERIFY2(onPeer, "a call on the mount did not end");
    QCOMPARE(onPeer->size(), data.size());
    QVERIFY(*onPeer == data);
}

// tar reads each file between a stat and an fstat and fails when the two differ: files just
// written through the mount, then listed, must show the same attributes both ways.
void TestConcurrency::archivingFreshFilesSeesThemUnchanged()
{
    const TestHosts::Result result = runInNewFolder(
        QStringLiteral("archived"),
        QStringLiteral("cd %1 && for i in $(seq 40); do printf 'data %s' $i > f$i; done && "
                       "archive=$(mktemp) && tar cf \"$archive\" .; made=$?; rm -f \"$archive\"; test $made = 0"));
    QVERIFY2(!result.timedOut, "tar did not end");
    QVERIFY2(result.exitCode == 0, result.out + result.err);
}

void TestConcurrency::callsRightAfterWritesSeeThem_data()
{
    QTest::addColumn<QString>("look");
    QTest::newRow("stat") << "stat";
    QTest::newRow("listing, then stat") << "listing";
    QTest::newRow("read past the page cache") << "direct read";
}

// With writes still on their way, what a program asks of the file next sees them: its size
// (the kernel takes the size a getattr or a listing answers) and its bytes.
void TestConcurrency::callsRightAfterWritesSeeThem()
{
    QFETCH(QString, look);
    constexpr qsizetype size = 16 << 20;
    constexpr qsizetype tail = 4096;
    const QByteArray data = randomBytes(size);
    const QString name = QStringLiteral("seen-") + look.left(4) + QStringLiteral(".bin");
    const QByteArray path = (m_shared.folder + QLatin1Char('/') + name).toLocal8Bit();
    const QByteArray folder = m_shared.folder.toLocal8Bit();
    const auto seen = within<QByteArray>(60000, [data, path, folder, look] {
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || !writeWhole(fd, data))
            return QByteArray("write failed");
        QByteArray answer;
        if (look == QLatin1String("direct read")) {
            const int reader = ::open(path.constData(), O_RDONLY | O_DIRECT);
            void *buffer = nullptr;
            if (reader >= 0 && ::posix_memalign(&buffer, 4096, size_t(tail)) == 0
                && ::pread(reader, buffer, size_t(tail), size - tail) == tail)
                answer = QByteArray(static_cast<const char *>(buffer), tail);
            std::free(buffer);
            if (reader >= 0)
                ::close(reader);
        } else {
            if (look == QLatin1String("listing")) {
                DIR *listing = ::opendir(folder.constData());
                while (listing && ::readdir(listing)) { }
                if (listing)
                    ::closedir(listing);
            }
            struct stat st
            { };
            answer =
                ::stat(path.constData(), &st) == 0 ? QByteArray::number(qint64(st.st_size)) : QByteArray("stat failed");
        }
        ::close(fd);
        return answer;
    });
    QVERIFY2(seen, "a call on the mount did not end");
    if (look == QLatin1String("direct read"))
        QVERIFY(*seen == data.right(tail));
    else
        QCOMPARE(*seen, QByteArray::number(size));
}

// A peer that dies while a program writes a long stream: the program's calls fail (the
// writes queued for it with EIO; a call the kernel still held when the mount went away
// with ECONNABORTED, and any later one with ENOTCONN) and none hangs.
void TestConcurrency::peerKilledDuringAWriteStreamFailsIt()
{
    TestHosts doomed;
    QVERIFY(MountTesting::startServer(doomed).isEmpty());
    Mount m = mountServer(QStringLiteral("doomed"), quint16(doomed.transferPort(0)));
    QVERIFY(m.disk);
    const QByteArray path = (m.folder + QStringLiteral("/stream.bin")).toLocal8Bit();
    const QString backing = doomed.sharedRoot(0) + QStringLiteral("/stream.bin");
    auto done = std::make_shared<std::promise<QString>>();
    std::future<QString> ended = done->get_future();
    std::thread([done, path] {
        const QByteArray block(1 << 20, 's');
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
            done->set_value(QStringLiteral("open ") + outcome(fd));
            return;
        }
        QString failure;
        // As programs write: what a short write left is written again.
        for (int i = 0; i < 4096 && failure.isEmpty(); ++i) {
            for (qsizetype at = 0; at < block.size() && failure.isEmpty();) {
                const ssize_t written = ::write(fd, block.constData() + at, size_t(block.size() - at));
                if (written <= 0)
                    failure = QStringLiteral("write ") + outcome(written);
                else
                    at += written;
            }
        }
        const int closed = ::close(fd);
        if (failure.isEmpty() && closed != 0)
            failure = QStringLiteral("close ") + outcome(closed);
        done->set_value(failure.isEmpty() ? QStringLiteral("every call succeeded") : failure);
    }).detach();
    QElapsedTimer timer;
    timer.start();
    while (QFileInfo(backing).size() < (8 << 20) && timer.elapsed() < 30000)
        QTest::qWait(5);
    QVERIFY2(QFileInfo(backing).size() >= (8 << 20), "the stream did not start");
    doomed.kill(0);
    QVERIFY2(ended.wait_for(std::chrono::seconds(30)) == std::future_status::ready, "the writing program hangs");
    const QString failure = ended.get();
    static const QStringList failures = {
        QStringLiteral("write EIO"),          QStringLiteral("close EIO"),      QStringLiteral("write ECONNABORTED"),
        QStringLiteral("close ECONNABORTED"), QStringLiteral("write ENOTCONN"),
    };
    QVERIFY2(failures.contains(failure), qPrintable(failure));
    m.disk.reset();
}
QTEST_GUILESS_MAIN(TestConcurrency)
#include "tst_concurrency.moc"
