/*
 * Runs the program named by KESTRELFEN_BIN in its mount mode against loopback test servers and
 * judges it from outside: by the "@" lines on its standard output, its exit code and what remains
 * in the mount base folder. A few tests call the argument check, the log name and the signal watch
 * directly instead. A typical test starts a MountProcess, waits for "@mounted", uses the folder
 * through shell commands, ends the process and hands the collected lines to checkReport(). One
 * server, started in initTestCase(), is shared; tests that kill, freeze or pair a server start
 * their own. Tests use different peer names, because the name decides the folder.
 */
#include "app/mountmode.h"
#include "app/stopsignals.h"
#include "core/mount/mountfolder.h"
#include "core/node/identity.h"
#include "core/trust/machineidentity.h"
#include "loopbackpeer.h"
#include "mounttesting.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTest>

#include <atomic>
#include <memory>
#include <set>

#include <csignal>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

using MountTesting::isMounted;
using MountTesting::shell;

namespace {

// One "kestrelfen --mount" process and the lines it writes to standard output.
class MountProcess
{
public:
    explicit MountProcess(const QStringList &arguments)
    {
        // A test that dies takes its mount processes with it.
        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        // start() does not wait for the program to run, so the tests check started() before they
        // rely on the pid or send a signal.
        m_process.start(qEnvironmentVariable("KESTRELFEN_BIN"), arguments);
    }
    // A failed QVERIFY leaves the test function at once, and this destructor then ends the
    // process. SIGKILL gives it no chance to unmount, so its folder can stay mounted until
    // cleanupTestCase().
    ~MountProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    bool started() { return m_process.waitForStarted(5000); }
    qint64 pid() const { return m_process.processId(); }
    // Only for a process that is still running: processId() is 0 afterwards, and kill() takes 0 as
    // the caller's whole process group.
    void signal(int number) { ::kill(pid_t(m_process.processId()), number); }

    // Waits until a line starting with prefix has been written; returns it, or an empty
    // string on timeout or when the process ended first.
    QString waitForLine(const QString &prefix, int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        // Every pass searches all output from the beginning, so a line written before the call is
        // found too. The search comes before the state check, so the last lines of a process that
        // ended during the previous wait still count.
        for (;;) {
            for (const QString &line : lines()) {
                if (line.startsWith(prefix))
                    return line;
            }
            if (timer.elapsed() > timeoutMs || m_process.state() == QProcess::NotRunning)
                return {};
            // No event loop runs here, so this wait is what lets QProcess take in new output and
            // notice the end of the process. Its 50 ms slices let the timeout be overrun by about
            // that much.
            m_process.waitForReadyRead(50);
        }
    }

    // False on timeout, but also when the end of the process was noticed before the call, because
    // waitForFinished() reports only an end that it waits for itself.
    bool finishes(int timeoutMs)
    {
        const bool finished = m_process.waitForFinished(timeoutMs);
        // Called for its side effect: it moves what the process wrote last into m_output.
        lines();
        return finished;
    }
    // A process ended by a signal it did not handle gives -1, so comparing with 0 after SIGTERM
    // also proves that the process caught the signal and returned normally.
    int exitCode() const { return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1; }

    // Gathers new output and returns the complete lines so far. With "@mounted /x\n@sta"
    // collected, the result is just "@mounted /x"; with nothing collected, split() gives one empty
    // string, which is removed, and the list is empty. Decoding starts again from the collected
    // bytes each time, so a UTF-8 character divided between two reads comes out whole.
    QStringList lines()
    {
        m_output += m_process.readAllStandardOutput();
        QStringList complete = QString::fromUtf8(m_output).split(QLatin1Char('\n'));
        complete.removeLast(); // not ended yet, or the empty rest after the last line end
        return complete;
    }
    // Unlike lines(), this includes an unfinished last line, which matters when a test must prove
    // that a character never appeared or that the output ends with a line end.
    QByteArray rawOutput()
    {
        lines();
        return m_output;
    }
    // Empties the channel: a second call returns only what was written since the first. A test
    // that needs the text twice has to keep it.
    QByteArray errors() { return m_process.readAllStandardError(); }

private:
    QProcess m_process;
    // Grows in lines() and is never cut, so earlier lines can be searched and counted again at any
    // time.
    QByteArray m_output;
};

// Whether process pid runs the mount-only program, with no Qt GUI or widget library mapped.
bool runsWithoutGui(qint64 pid, QString &why)
{
    const QString proc = QStringLiteral("/proc/%1/").arg(pid);
    // The link names the program the process runs now. If the started program replaced itself
    // through exec, the pid is unchanged and the new program is the one seen here.
    const QString program = QFileInfo(proc + QStringLiteral("exe")).symLinkTarget();
    if (QFileInfo(program).fileName() != QLatin1String("kestrelfen-mount")) {
        why = QStringLiteral("the mount runs in ") + program;
        return false;
    }
    QFile maps(proc + QStringLiteral("maps"));
    if (!maps.open(QIODevice::ReadOnly)) {
        why = maps.errorString();
        return false;
    }
    const QByteArray mapped = maps.readAll();
    // A mapped library shows up in maps by its path, whether it was linked or loaded later. The
    // names carry no version suffix, so "libQt6Gui" also matches "libQt6Gui.so.6".
    for (const char *library : {"libQt6Gui", "libQt6Widgets", "libQt6Network"}) {
        if (mapped.contains(library)) {
            why = QStringLiteral("the mount process maps ") + QLatin1String(library);
            return false;
        }
    }
    return true;
}

QStringList mountArguments(const QString &name, qint64 port)
{
    return {QStringLiteral("--mount"), QStringLiteral("machine-") + name, name, QStringLiteral("127.0.0.1"),
            QString::number(port)};
}

// The two totals of a "@stats" line in bytes, upload first. They start at zero, so the first line
// of a report can't fail the comparison with its predecessor.
struct Stats
{
    quint64 uploaded = 0;
    quint64 downloaded = 0;
};

// The "@stats" lines must be the only lines after "@mounted", carry totals that never
// shrink, and end the output.
bool checkReport(const QStringList &lines, const QString &folder, Stats &last, QString &why)
{
    // Only the first position is accepted for "@mounted", so a report that begins with "@failed"
    // or with totals is refused here.
    if (lines.isEmpty() || lines.first() != QStringLiteral("@mounted ") + folder) {
        why = QStringLiteral("the first line is not \"@mounted %1\": %2").arg(folder, lines.join(u'|'));
        return false;
    }
    for (const QString &line : lines.mid(1)) {
        const QStringList parts = line.split(QLatin1Char(' '));
        bool upOk = false;
        bool downOk = false;
        // value() returns an empty string for a missing part, and its conversion clears the flag.
        // "@stats 12" therefore leaves downOk false and is refused below instead of being read
        // past its end.
        const Stats stats{parts.value(1).toULongLong(&upOk), parts.value(2).toULongLong(&downOk)};
        if (parts.size() != 3 || parts[0] != QLatin1String("@stats") || !upOk || !downOk) {
            why = QStringLiteral("not a stats line: ") + line;
            return false;
        }
        if (stats.uploaded < last.uploaded || stats.downloaded < last.downloaded) {
            why = QStringLiteral("the totals shrink: ") + line;
            return false;
        }
        // Becomes the lower bound for the next line and, after the loop, the final totals that the
        // caller checks.
        last = stats;
    }
    // With "@mounted" alone the loop above has nothing to check, so the missing totals must be
    // caught separately.
    if (lines.size() < 2) {
        why = QStringLiteral("no final @stats line");
        return false;
    }
    return true;
}

} // namespace

// Qt Test runs the private slots in the order of declaration, initTestCase() first and
// cleanupTestCase() last, and calls a test once for each row of its _data() function.
class TestMountMode : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void mountCommand_data();
    void mountCommand();
    void logName_data();
    void logName();
    void stopSignalsReachStopOnAnyThread_data();
    void stopSignalsReachStopOnAnyThread();

    void onlyFiveArgumentsMount_data();
    void onlyFiveArgumentsMount();
    void mountsReportsAndEndsOnSignal_data();
    void mountsReportsAndEndsOnSignal();
    void quietMountGivesBackBurstMemory();
    void unreachablePeerFails();
    void serverKilledMidCopy();
    void processesShareNoFolder();
    void staleMountIsCleared();
    void endsWhileAnotherNamespaceHoldsTheMount();
    void frozenServerIsReportedOnce();
    void pairedPeerIsMountedEncryptedOnly_data();
    void pairedPeerIsMountedEncryptedOnly();

private:
    TestHosts m_server;
    // Transfer port of the shared server's host 0, valid once initTestCase() has passed.
    quint16 m_port = 0;
};

void TestMountMode::initTestCase()
{
    TestSupport::isolateUserFolders();
    // QSKIP in initTestCase() skips the whole class, including the tests that need neither the
    // program nor a server. A server that can't start, in contrast, counts as a failure below.
    if (qEnvironmentVariableIsEmpty("KESTRELFEN_BIN"))
        QSKIP("KESTRELFEN_BIN is not set (run through ctest)");
    const QString unavailable = TestHosts::unavailableReason(TestHosts::Network::Loopback);
    if (!unavailable.isEmpty())
        QSKIP(qPrintable(unavailable));
    const QString failed = MountTesting::startServer(m_server);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    m_port = quint16(m_server.transferPort(0));
}

void TestMountMode::cleanupTestCase()
{
    // Mounts outlive a process that was killed, as happens when a test fails halfway, so the
    // leftovers are handled here.
    MountTesting::detachAllIn(MountFolder::baseFolder());
}

void TestMountMode::mountCommand_data()
{
    // Only the number of arguments and the exact first one decide. A port of "x" or empty fields
    // still select the mount mode, while "--Mount", "--mounted" or a sixth argument do not.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("mountMode");

    QTest::newRow("five") << QStringList{"--mount", "id", "name", "10.0.0.1", "5454"} << true;
    QTest::newRow("five, port not a number") << QStringList{"--mount", "id", "name", "10.0.0.1", "x"} << true;
    QTest::newRow("five, empty fields") << QStringList{"--mount", "", "", "", ""} << true;
    QTest::newRow("four") << QStringList{"--mount", "id", "name", "10.0.0.1"} << false;
    QTest::newRow("six") << QStringList{"--mount", "id", "name", "10.0.0.1", "5454", "--tray"} << false;
    QTest::newRow("not first") << QStringList{"id", "--mount", "name", "10.0.0.1", "5454"} << false;
    QTest::newRow("other case") << QStringList{"--Mount", "id", "name", "10.0.0.1", "5454"} << false;
    QTest::newRow("prefix only") << QStringList{"--mounted", "id", "name", "10.0.0.1", "5454"} << false;
    QTest::newRow("none") << QStringList{} << false;
}

void TestMountMode::mountCommand()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, mountMode);

    // Owns the bytes that argv points to, so it must live until the call is over. The program name
    // comes first, as in main(): five arguments make a count of 6.
    QList<QByteArray> storage{"kestrelfen"};
    for (const QString &argument : arguments)
        storage.append(argument.toUtf8());
    std::vector<char *> argv;
    for (QByteArray &argument : storage)
        argv.push_back(argument.data());
    // The terminating null that main() gets as well. It is not part of the count, which is taken
    // from storage.
    argv.push_back(nullptr);
    QCOMPARE(MountMode::isMountCommand(int(storage.size()), argv.data()), mountMode);
}

void TestMountMode::logName_data()
{
    // Each UTF-16 unit that is neither a letter nor a digit becomes one underscore, and runs are
    // not merged: "***" gives three. Letters and digits of any script stay, and an empty name
    // becomes "peer".
    QTest::addColumn<QString>("peerName");
    QTest::addColumn<QString>("logName");

    QTest::newRow("letters and digits") << "Office42"
                                        << "mount-Office42";
    QTest::newRow("letter, blank, slash") << QString::fromUtf8("Zoë a/b") << QString::fromUtf8("mount-Zoë_a_b");
    QTest::newRow("three asterisks") << "***"
                                     << "mount-___";
    QTest::newRow("empty") << ""
                           << "mount-peer";
    QTest::newRow("dots and dashes") << "my-pc.local"
                                     << "mount-my_pc_local";
    QTest::newRow("non-ASCII letters and digits") << QString::fromUtf8("Ωμέγα٣") << QString::fromUtf8("mount-Ωμέγα٣");
    QTest::newRow("non-ASCII symbols") << QString::fromUtf8("a€b·c") << "mount-a_b_c";
    // Each half of a surrogate pair is a unit of its own, and neither is a letter.
    QTest::newRow("emoji") << QString::fromUtf8("\xF0\x9F\x98\x80") << "mount-__";
    QTest::newRow("control characters") << QString("a\tb\x01") << "mount-a_b_";
}

void TestMountMode::logName()
{
    QFETCH(QString, peerName);
    QFETCH(QString, logName);
    QCOMPARE(MountMode::logName(peerName), logName);
}

// The threads of this process, by id.
std::set<pid_t> threadIds()
{
    std::set<pid_t> ids;
    // The kernel keeps one folder per thread here, named by the thread id that tgkill expects.
    const QStringList names = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &name : names)
        ids.insert(pid_t(name.toInt()));
    return ids;
}

void TestMountMode::stopSignalsReachStopOnAnyThread_data()
{
    QTest::addColumn<bool>("toWatcher");
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM, main thread") << false << int(SIGTERM);
    // The thread that turns signals into stop() is one the kernel may pick as well; the
    // signal then interrupts its own wait.
    QTest::newRow("SIGTERM, watching thread") << true << int(SIGTERM);
    QTest::newRow("SIGHUP, watching thread") << true << int(SIGHUP);
}

void TestMountMode::stopSignalsReachStopOnAnyThread()
{
    QFETCH(bool, toWatcher);
    QFETCH(int, signalNumber);
    std::atomic<int> stops{0};
    // Must be taken before StopSignals is created, because the watching thread is recognised as
    // the id that is missing from this set.
    const std::set<pid_t> before = threadIds();
    // Declared after stops, so it is destroyed first and its callback can't touch a counter that
    // is gone.
    const StopSignals watch([&stops] { ++stops; });
    // On Linux the id of the main thread equals the process id.
    pid_t target = ::getpid();
    if (toWatcher) {
        QTRY_VERIFY(threadIds().size() > before.size());
        for (const pid_t id : threadIds())
            if (!before.count(id))
                target = id;
    }
    // The second round shows that the watch still works after its first signal. Each signal is
    // sent only once the previous one was counted, because equal signals that are pending together
    // merge into one.
    for (int expected = 1; expected <= 2; ++expected) {
        // tgkill delivers to exactly this thread; a plain kill() would let the kernel choose one.
        QCOMPARE(::syscall(SYS_tgkill, ::getpid(), target, signalNumber), 0L);
        QTRY_COMPARE(stops.load(), expected);
    }
}

void TestMountMode::onlyFiveArgumentsMount_data()
{
    QTest::addColumn<int>("extra"); // arguments beyond the five of the mount mode
    QTest::newRow("four") << -1;
    QTest::newRow("five") << 0;
    QTest::newRow("six") << 1;
}

void TestMountMode::onlyFiveArgumentsMount()
{
    QFETCH(int, extra);
    // One row drops the port, another adds "--tray"; only the untouched list may mount.
    QStringList arguments = mountArguments(QStringLiteral("count"), m_port);
    if (extra < 0)
        arguments.removeLast();
    else if (extra > 0)
        arguments.append(QStringLiteral("--tray"));

    MountProcess mount(arguments);
    QVERIFY(mount.started());
    if (extra == 0) {
        QVERIFY(!mount.waitForLine(QStringLiteral("@mounted "), 15000).isEmpty());
        mount.signal(SIGTERM);
        QVERIFY(mount.finishes(15000));
    } else {
        // Whatever the normal program does, it is not a mount: no "@" line ever comes.
        if (!mount.finishes(3000)) {
            // A program that is not a mount may keep running, so one that is still there after
            // three seconds is ended by force and its output judged as it stands.
            mount.signal(SIGKILL);
            QVERIFY(mount.finishes(5000));
        }
        QVERIFY2(!mount.rawOutput().contains('@'), mount.rawOutput().constData());
    }
    // Holds for all rows: the folder was either removed at the end of the mount or never made.
    QVERIFY(!QFileInfo::exists(MountFolder::baseFolder() + QStringLiteral("/count")));
}

void TestMountMode::mountsReportsAndEndsOnSignal_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QString>("name");
    QTest::newRow("SIGTERM") << int(SIGTERM) << "Peer with blanks";
    QTest::newRow("SIGINT") << int(SIGINT) << QString::fromUtf8("Zoë’s PC");
    // The name is one option value: its commas and "uid=" change no other option.
    QTest::newRow("SIGHUP") << int(SIGHUP) << "a,b\\c,uid=4321,\"quoted\"";
}

void TestMountMode::mountsReportsAndEndsOnSignal()
{
    QFETCH(int, signalNumber);
    QFETCH(QString, name);
    const QString folder = MountFolder::baseFolder() + QLatin1Char('/') + name;

    MountProcess mount(mountArguments(name, m_port));
    QVERIFY(mount.started());
    const QString mounted = mount.waitForLine(QStringLiteral("@mounted "), 15000);
    QVERIFY2(!mounted.isEmpty(), mount.errors().constData());
    QCOMPARE(mounted, QStringLiteral("@mounted ") + folder);
    QVERIFY(isMounted(folder));
    // The path stands between single quotes, so no row may use a straight single quote in its
    // name; the one in "Zoë’s PC" is typographic. The owner also exposes a name that leaks into
    // the mount options: the SIGHUP row would then show 4321.
    const TestHosts::Result owner = shell(QStringLiteral("stat -c %u '%1'").arg(folder), 15000);
    QCOMPARE(owner.out.trimmed().toUInt(), ::getuid());
    // The process that was started serves the mount, as the mount-only program: it carries
    // none of the desktop program's GUI libraries.
    QString why;
    QVERIFY2(runsWithoutGui(mount.pid(), why), qPrintable(why));

    // Enough traffic, spread out enough, for progress lines while files move.
    const TestHosts::Result copied =
        shell(QStringLiteral("cd '%1' && for i in 1 2 3 4 5 6; do head -c 2000000 /dev/urandom > f$i; sleep 0.1; done "
                             "&& cat f1 f2 f3 f4 f5 f6 | wc -c")
                  .arg(folder));
    QVERIFY2(copied.ok(), copied.err.constData());
    QCOMPARE(copied.out.trimmed(), QByteArray("12000000"));
    // Must come before the signal: "@mounted" and two more lines while the process still runs mean
    // that both are progress reports and not the final totals.
    QTRY_VERIFY_WITH_TIMEOUT(mount.lines().size() >= 3, 5000);

    mount.signal(signalNumber);
    QVERIFY2(mount.finishes(15000), "the mount process did not end on the signal");
    QCOMPARE(mount.exitCode(), 0);
    QVERIFY(!isMounted(folder));
    QVERIFY(!QFileInfo::exists(folder));

    const QStringList lines = mount.lines();
    Stats last;
    QVERIFY2(checkReport(lines, folder, last, why), qPrintable(why));
    QVERIFY(lines.size() >= 3); // progress while files moved, and the final line
    // Six files of 2 MB went up; the reads may come from the kernel's cache.
    QVERIFY(last.uploaded > 12000000);
    QVERIFY(last.downloaded > 0);
    // lines() silently drops an unfinished last line, so only the raw bytes can show that the
    // final line was complete.
    QVERIFY(mount.rawOutput().endsWith('\n'));
}

// Large writes fill the workers' rooms and the queue of writes; a second after the last
// request, the mount holds at least a mebibyte less than right after them.
void TestMountMode::quietMountGivesBackBurstMemory()
{
    const QString name = QStringLiteral("quiet");
    const QString folder = MountFolder::baseFolder() + QLatin1Char('/') + name;
    MountProcess mount(mountArguments(name, m_port));
    QVERIFY(mount.started());
    QVERIFY2(!mount.waitForLine(QStringLiteral("@mounted "), 15000).isEmpty(), mount.errors().constData());

    // Writers at once, so that several workers' rooms fill.
    const TestHosts::Result written = shell(QStringLiteral("cd '%1' && for i in 1 2 3 4; do dd if=/dev/zero of=burst$i "
                                                           "bs=1M count=24 status=none & done; wait && echo done")
                                                .arg(folder));
    QVERIFY2(written.ok() && written.out.trimmed() == "done", written.err.constData());
    // Read directly after the writers end, before the mount has been quiet for long. RssAnon
    // leaves out pages backed by files, so mapped libraries don't blur the comparison.
    const qint64 afterBurst = TestSupport::statusKiB(mount.pid(), "RssAnon");
    QVERIFY(afterBurst > 0);
    // Both values are in KiB, so 1024 is the mebibyte: after a burst at 20000 the figure must fall
    // below 18976.
    QTRY_VERIFY_WITH_TIMEOUT(TestSupport::statusKiB(mount.pid(), "RssAnon") < afterBurst - 1024, 5000);
    // Still serving once its memory is back.
    const TestHosts::Result size = shell(QStringLiteral("stat -c %s '%1/burst4'").arg(folder), 15000);
    // The 24 blocks of 1 MiB that each writer wrote: 24 × 1048576.
    QCOMPARE(size.out.trimmed(), QByteArray("25165824"));
    mount.signal(SIGTERM);
    QVERIFY(mount.finishes(15000));
}

void TestMountMode::unreachablePeerFails()
{
    // A port where nothing listens: the port of a listener that has just closed.
    quint16 closedPort = 0;
    {
        LoopbackPeer probe;
        closedPort = probe.port();
    }

    MountProcess mount(mountArguments(QStringLiteral("nobody"), closedPort));
    QVERIFY(mount.started());
    QVERIFY(mount.finishes(15000));
    // A peer that can't be reached is told through "@failed", not through the exit code, which
    // stays 0.
    QCOMPARE(mount.exitCode(), 0);
    // Compares the whole output: no "@mounted" line comes first, and a mount that never came about
    // still ends with its totals, both zero.
    QCOMPARE(QString::fromUtf8(mount.rawOutput()),
             QStringLiteral("@failed Could not reach 127.0.0.1 on port %1. Connection refused\n@stats 0 0\n")
                 .arg(closedPort));
    QVERIFY(!QFileInfo::exists(MountFolder::baseFolder() + QStringLiteral("/nobody")));
}

void TestMountMode::serverKilledMidCopy()
{
    // A server of its own, since the shared one must survive for the tests that follow.
    TestHosts victim;
    const QString failed = MountTesting::startServer(victim);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    const QString name = QStringLiteral("victim");
    const QString folder = MountFolder::baseFolder() + QLatin1Char('/') + name;

    MountProcess mount(mountArguments(name, victim.transferPort(0)));
    QVERIFY(mount.started());
    QVERIFY(!mount.waitForLine(QStringLiteral("@mounted "), 15000).isEmpty());

    // A copy that would take far longer than the test: it is under way when the server dies.
    QProcess copy;
    copy.start(QStringLiteral("dd"),
               {QStringLiteral("if=/dev/zero"), QStringLiteral("of=") + folder + QStringLiteral("/big"),
                QStringLiteral("bs=1M"), QStringLiteral("count=100000")});
    QVERIFY(copy.waitForStarted(5000));
    // Looks at the file in the server's own folder, not through the mount, so the bytes have
    // really arrived. A missing file has size 0, and the macro builds a new QFileInfo on each try,
    // so no old size is reused.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(victim.sharedRoot(0) + QStringLiteral("/big")).size() > 10000000, 15000);
    victim.kill(0);

    QVERIFY2(mount.finishes(15000), "the mount process outlived its server");
    QCOMPARE(mount.exitCode(), 0);
    // The writer must get an error and end; a copy left hanging on the dead mount would fail here.
    QVERIFY(copy.waitForFinished(15000));
    QVERIFY(copy.exitCode() != 0);
    QVERIFY(!isMounted(folder));
    QVERIFY(!QFileInfo::exists(folder));

    // The loss is an orderly end: no "@failed", and the report ends with the totals.
    const QStringList lines = mount.lines();
    Stats last;
    QString why;
    QVERIFY2(checkReport(lines, folder, last, why), qPrintable(why));
    // At least this much had reached the server before it was killed, so the final totals must
    // include it.
    QVERIFY(last.uploaded > 10000000);
}

void TestMountMode::processesShareNoFolder()
{
    const QString base = MountFolder::baseFolder();
    MountProcess first(mountArguments(QStringLiteral("Twin"), m_port));
    MountProcess second(mountArguments(QStringLiteral("Twin"), m_port));
    QVERIFY(first.started() && second.started());
    QStringList folders{first.waitForLine(QStringLiteral("@mounted "), 15000),
                        second.waitForLine(QStringLiteral("@mounted "), 15000)};
    // Either process may claim the plain name first. Sorting makes the comparison independent of
    // that, with "/Twin" ahead of "/Twin (2)".
    folders.sort();
    QCOMPARE(folders,
             (QStringList{QStringLiteral("@mounted ") + base + QStringLiteral("/Twin"),
                          QStringLiteral("@mounted ") + base + QStringLiteral("/Twin (2)")}));

    // Both serve the same peer, each through its own folder.
    QVERIFY(shell(QStringLiteral("printf shared > '%1/Twin/twin.txt'").arg(base), 15000).ok());
    const TestHosts::Result seen = shell(QStringLiteral("cat '%1/Twin (2)/twin.txt'").arg(base), 15000);
    QVERIFY2(seen.ok(), seen.err.constData());
    QCOMPARE(seen.out, QByteArray("shared"));

    first.signal(SIGTERM);
    second.signal(SIGTERM);
    QVERIFY(first.finishes(10000) && second.finishes(10000));
    QVERIFY(!QFileInfo::exists(base + QStringLiteral("/Twin")));
    QVERIFY(!QFileInfo::exists(base + QStringLiteral("/Twin (2)")));
}

void TestMountMode::staleMountIsCleared()
{
    const QString folder = MountFolder::baseFolder() + QStringLiteral("/crashed");
    {
        MountProcess crashing(mountArguments(QStringLiteral("crashed"), m_port));
        QVERIFY(crashing.started());
        QVERIFY(!crashing.waitForLine(QStringLiteral("@mounted "), 15000).isEmpty());
        // SIGKILL can't be handled, so the process has no chance to unmount.
        crashing.signal(SIGKILL);
        QVERIFY(crashing.finishes(5000));
    }
    // What a crash leaves: a mount whose every access fails at once.
    QVERIFY(isMounted(folder));
    QVERIFY(MountFolder::isStaleMount(folder));
    const TestHosts::Result stale = shell(QStringLiteral("stat '%1'").arg(folder), 5000);
    QVERIFY(stale.err.contains("Transport endpoint is not connected"));

    MountProcess next(mountArguments(QStringLiteral("crashed"), m_port));
    QVERIFY(next.started());
    // The same folder is expected, not "crashed (2)": a dead mount is cleared away, while a live
    // one, as in processesShareNoFolder(), makes the newcomer choose another name.
    QCOMPARE(next.waitForLine(QStringLiteral("@mounted "), 15000), QStringLiteral("@mounted ") + folder);
    QVERIFY(!MountFolder::isStaleMount(folder));
    const TestHosts::Result listed = shell(QStringLiteral("ls '%1' >/dev/null && echo ok").arg(folder), 15000);
    QCOMPARE(listed.out, QByteArray("ok\n"));

    next.signal(SIGTERM);
    QVERIFY(next.finishes(10000));
    QVERIFY(!isMounted(folder)); // neither the new mount nor the stale one under it
    QVERIFY(!QFileInfo::exists(folder));
}

// A mount namespace made while the folder is mounted (a service's private namespace, a
// container, another test) holds a copy of the mount, so detaching ours does not end the file
// system: the loop must end on the request to stop alone.
void TestMountMode::endsWhileAnotherNamespaceHoldsTheMount()
{
    const QString folder = MountFolder::baseFolder() + QStringLiteral("/held");
    MountProcess mount(mountArguments(QStringLiteral("held"), m_port));
    QVERIFY(mount.started());
    QCOMPARE(mount.waitForLine(QStringLiteral("@mounted "), 15000), QStringLiteral("@mounted ") + folder);

    QProcess holder;
    holder.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    // unshare gives the child a copy of all mounts, and private propagation keeps our unmount from
    // reaching that copy. mountpoint proves that the copy exists, "holding" tells the test so, and
    // exec puts sleep in the shell's place, so that kill() below ends the process holding the
    // namespace.
    holder.start(QStringLiteral("unshare"),
                 {QStringLiteral("-m"), QStringLiteral("--propagation"), QStringLiteral("private"),
                  QStringLiteral("sh"), QStringLiteral("-c"),
                  QStringLiteral("mountpoint -q '%1' && echo holding && exec sleep 60").arg(folder)});
    QVERIFY(holder.waitForStarted(5000));
    QVERIFY(holder.waitForReadyRead(10000));
    QCOMPARE(holder.readAllStandardOutput(), QByteArray("holding\n"));

    mount.signal(SIGTERM);
    // Kept and checked only after the holder is gone, so that a failure doesn't leave the other
    // namespace holding the mount.
    const bool finished = mount.finishes(10000);
    holder.kill();
    holder.waitForFinished(5000);
    QVERIFY2(finished, "the mount process did not end while another namespace held its mount");
    QCOMPARE(mount.exitCode(), 0);
    QVERIFY(!isMounted(folder));
    QVERIFY(!QFileInfo::exists(folder));
    QVERIFY(mount.lines().last().startsWith(QStringLiteral("@stats ")));
}

// A server that stops answering (stopped as a sleeping machine is) is reported by one line;
// once it answers again the mount goes on as before.
void TestMountMode::frozenServerIsReportedOnce()
{
    TestHosts sleeper;
    const QString failed = MountTesting::startServer(sleeper);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    const QString folder = MountFolder::baseFolder() + QStringLiteral("/sleeper");
    MountProcess mount(mountArguments(QStringLiteral("sleeper"), sleeper.transferPort(0)));
    QVERIFY(mount.started());
    QCOMPARE(mount.waitForLine(QStringLiteral("@mounted "), 15000), QStringLiteral("@mounted ") + folder);

    const pid_t server = pid_t(sleeper.pid(0));
    // A stopped process keeps its connections open but answers nothing, so the mount sees silence
    // rather than a closed connection.
    QCOMPARE(::kill(server, SIGSTOP), 0);
    const QString reported = mount.waitForLine(QStringLiteral("@notresponding"), 25000);
    // The server is woken before the result is checked; otherwise a failed comparison would leave
    // the test with a stopped server.
    QCOMPARE(::kill(server, SIGCONT), 0);
    QCOMPARE(reported, QStringLiteral("@notresponding"));
    QVERIFY(isMounted(folder));
    const TestHosts::Result listed = shell(QStringLiteral("ls '%1' >/dev/null && echo ok").arg(folder), 15000);
    QCOMPARE(listed.out, QByteArray("ok\n"));

    mount.signal(SIGTERM);
    QVERIFY(mount.finishes(10000));
    QCOMPARE(mount.exitCode(), 0);
    const QStringList lines = mount.lines();
    QCOMPARE(lines.count(QStringLiteral("@notresponding")), 1);
    QStringList others = lines;
    // checkReport() accepts nothing but "@stats" after the first line, so the notice, already
    // counted above, is taken out first.
    others.removeAll(QStringLiteral("@notresponding"));
    Stats last;
    QString why;
    QVERIFY2(checkReport(others, folder, last, why), qPrintable(why));
    QVERIFY(!QFileInfo::exists(folder));
}

void TestMountMode::pairedPeerIsMountedEncryptedOnly_data()
{
    QTest::addColumn<bool>("peerPinsUs");
    QTest::addColumn<QString>("firstLine");
    // Our side pins the peer in both rows; only the peer's own record of us differs. Without it,
    // the process must refuse with "@failed" instead of mounting.
    QTest::newRow("paired on both sides") << true << "@mounted " + MountFolder::baseFolder() + "/paired-peer";
    QTest::newRow("the peer forgot this machine")
        << false << "@failed paired-peer no longer counts this device as paired. Pair again.";
}

void TestMountMode::pairedPeerIsMountedEncryptedOnly()
{
    QFETCH(bool, peerPinsUs);
    QFETCH(QString, firstLine);
    TestHosts peer;
    QVERIFY2(peer.create(1, TestHosts::Network::Loopback), qPrintable(peer.error()));
    const QString peerId = QString::fromLatin1(peer.machineId(0));
    // Each identity made ahead in the settings folder where its process finds it.
    const QString peerFolder = peer.home(0) + QStringLiteral("/.config/Kestrelfen");
    const QString ourFolder = TestSupport::isolatedHome() + QStringLiteral("/config/Kestrelfen");
    QString error;
    // Made before the peer starts, because its fingerprint has to be in our settings by the time
    // the mount process reads them.
    const std::optional<MachineIdentity> theirs = MachineIdentity::loadOrCreate(peerFolder, peerId, &error);
    QVERIFY2(theirs, qPrintable(error));
    const std::optional<MachineIdentity> ours = MachineIdentity::loadOrCreate(ourFolder, machineId(), &error);
    QVERIFY2(ours, qPrintable(error));
    // Replaces everything stored under "devices" with one paired entry, or with nothing when the
    // fingerprint is empty. QSettings writes the file when it is destroyed at the end of the call,
    // so a process started afterwards finds it complete.
    const auto pin = [](const QString &folder, const QString &id, const QByteArray &fingerprint) {
        QSettings settings(folder + QStringLiteral("/Kestrelfen.conf"), QSettings::IniFormat);
        settings.remove(QStringLiteral("devices"));
        if (fingerprint.isEmpty())
            return;
        settings.beginWriteArray(QStringLiteral("devices/paired"), 1);
        settings.setArrayIndex(0);
        settings.setValue(QStringLiteral("id"), id);
        settings.setValue(QStringLiteral("fingerprint"), QString::fromLatin1(fingerprint.toHex()));
        settings.endArray();
    };
    pin(ourFolder, peerId, theirs->fingerprint());
    if (peerPinsUs)
        pin(peerFolder, QStringLiteral("mounting-machine"), ours->fingerprint());
    QVERIFY(peer.start(0));
    QVERIFY2(MountTesting::waitForServer(quint16(peer.transferPort(0)), 20000), peer.log(0).constData());

    MountProcess mount({QStringLiteral("--mount"), peerId, QStringLiteral("paired-peer"), QStringLiteral("127.0.0.1"),
                        QString::number(peer.transferPort(0))});
    QVERIFY(mount.started());
    // Waits for any "@" line, so an unexpected "@failed" is returned at once and not lost in a
    // timeout.
    const QString first = mount.waitForLine(QStringLiteral("@"), 15000);
    // Our pairing is removed before the first check that could leave the test, so that neither the
    // next row nor a later run of the process finds it.
    pin(ourFolder, {}, {});
    const QByteArray log = mount.errors();
    QVERIFY2(first == firstLine, qPrintable(first + QLatin1Char('\n') + QString::fromUtf8(log)));
    if (peerPinsUs) {
        QVERIFY2(log.contains("is encrypted"), log.constData());
        const QString folder = MountFolder::baseFolder() + QStringLiteral("/paired-peer");
        const TestHosts::Result written = shell(QStringLiteral("echo sealed > '%1/note' && cat '%1/note'").arg(folder));
        QVERIFY2(written.ok(), written.err.constData());
        QCOMPARE(written.out, QByteArray("sealed\n"));
        // Reads the file in the peer's own folder, which shows that the text written through the
        // encrypted connection is stored there unchanged.
        QFile onPeer(peer.sharedRoot(0) + QStringLiteral("/note"));
        QVERIFY(onPeer.open(QIODevice::ReadOnly));
        QCOMPARE(onPeer.readAll(), QByteArray("sealed\n"));
        mount.signal(SIGTERM);
    }
    // The refused row gets no signal: that process must end by itself, and with exit code 0 as
    // well.
    QVERIFY(mount.finishes(15000));
    QCOMPARE(mount.exitCode(), 0);
}

// A core application is enough here, so the tests need no display.
QTEST_GUILESS_MAIN(TestMountMode)
#include "tst_mountmode.moc"
