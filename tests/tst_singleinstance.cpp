// One desktop copy per user: the guard in this process against real later starts of the
// program, the socket's name and who may reach it, and what a crashed copy leaves behind.

#include "app/singleinstance.h"
#include "base/logging.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QMap>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <vector>

#include <sys/stat.h>

namespace {

// The program started as a later copy would be, with the user's name as given.
std::unique_ptr<QProcess> startProgram(const QString &user, const QStringList &arguments = {})
{
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("USER"), user);
    env.remove(QStringLiteral("USERNAME"));
    process->setProcessEnvironment(env);
    process->start(qEnvironmentVariable("KESTRELFEN_BIN"), arguments);
    return process;
}

// All a later start prints.
const QByteArray HandOverLine = "Kestrelfen is already running; its window was brought forward.\n";

// Each file of the log folder with its inode and content.
QMap<QString, QPair<ino_t, QByteArray>> logFiles()
{
    QMap<QString, QPair<ino_t, QByteArray>> files;
    const QDir folder(logFolder());
    for (const QString &name : folder.entryList(QDir::Files)) {
        struct stat info
        { };
        QFile file(folder.filePath(name));
        if (::stat(QFile::encodeName(file.fileName()).constData(), &info) == 0 && file.open(QIODevice::ReadOnly))
            files.insert(name, {info.st_ino, file.readAll()});
    }
    return files;
}

// Sets USER (and clears USERNAME) for this process's guard, as a login would.
void setUser(const QString &user)
{
    qputenv("USER", user.toUtf8());
    qunsetenv("USERNAME");
}

} // namespace

class TestSingleInstance : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void serverName_data();
    void serverName();
    void laterStartsAskTheRunningCopy();
    void laterStartsLeaveTheLogAlone();
    void nameWithBlanksAndDots();
    void otherUsersDoNotMeet();
    void socketIsTheUsersAlone();
    void leftoverOfACrashIsCleared();
};

void TestSingleInstance::initTestCase()
{
    TestSupport::isolateUserFolders();
    QCoreApplication::setOrganizationName(QStringLiteral("Kestrelfen"));
    QCoreApplication::setApplicationName(QStringLiteral("Kestrelfen"));
    QVERIFY2(QFileInfo::exists(qEnvironmentVariable("KESTRELFEN_BIN")), "KESTRELFEN_BIN names no program");
}

void TestSingleInstance::serverName_data()
{
    QTest::addColumn<QByteArray>("username");
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QString>("expected");
    QTest::newRow("USERNAME first") << QByteArray("win") << QByteArray("posix") << "kestrelfen-win";
    QTest::newRow("USER when USERNAME is empty") << QByteArray() << QByteArray("alice") << "kestrelfen-alice";
    QTest::newRow("neither") << QByteArray() << QByteArray() << "kestrelfen-default";
    QTest::newRow("blanks and dots") << QByteArray() << QByteArray("ann marie.o") << "kestrelfen-ann_marie_o";
    QTest::newRow("kept as they are") << QByteArray() << QByteArray("A-z_09") << "kestrelfen-A-z_09";
    QTest::newRow("non-ASCII and separators")
        << QByteArray() << QByteArray("J\xc3\xb6rg/..\\x") << "kestrelfen-J_rg____x";
}

void TestSingleInstance::serverName()
{
    QFETCH(QByteArray, username);
    QFETCH(QByteArray, user);
    QFETCH(QString, expected);
    qputenv("USERNAME", username);
    qputenv("USER", user);
    QCOMPARE(SingleInstance::serverName(), expected);
    QCOMPARE(SingleInstance::serverPath(), qEnvironmentVariable("XDG_RUNTIME_DIR") + '/' + expected);
}

void TestSingleInstance::laterStartsAskTheRunningCopy()
{
    setUser(QStringLiteral("tester"));
    SingleInstance guard;
    QSignalSpy shows(&guard, &SingleInstance::showRequested);
    QVERIFY(guard.claim());

    // Two quick starts, one right after the other: two requests.
    std::vector<std::unique_ptr<QProcess>> later;
    later.push_back(startProgram(QStringLiteral("tester")));
    later.push_back(startProgram(QStringLiteral("tester"), {QStringLiteral("--tray")}));
    for (auto &process : later) {
        QTRY_COMPARE_WITH_TIMEOUT(process->state(), QProcess::NotRunning, 15000);
        QCOMPARE(process->exitStatus(), QProcess::NormalExit);
        QCOMPARE(process->exitCode(), 0);
        const QByteArray err = process->readAllStandardError();
        // One line, and no log header, window or node in the later copy.
        QCOMPARE(err, HandOverLine);
    }
    QTRY_COMPARE(shows.count(), 2);
    QTest::qWait(200);
    QCOMPARE(shows.count(), 2);
}

void TestSingleInstance::laterStartsLeaveTheLogAlone()
{
    // The running copy is the real program here, with its log.
    auto running = startProgram(QStringLiteral("logged"));
    QByteArray err;
    QVERIFY(QTest::qWaitFor(
        [&] {
            err += running->readAllStandardError();
            return err.contains("[MainWindow] system tray available:") || running->state() == QProcess::NotRunning;
        },
        20000));
    QVERIFY2(running->state() == QProcess::Running, err.constData());
    const QString logPath = logFolder() + "/kestrelfen.log";
    const auto before = logFiles();
    QVERIFY(before.contains("kestrelfen.log"));

    // Three later starts: once as many as the log keeps generations.
    for (int i = 0; i < 3; ++i) {
        auto later = startProgram(QStringLiteral("logged"));
        QTRY_COMPARE_WITH_TIMEOUT(later->state(), QProcess::NotRunning, 15000);
        QCOMPARE(later->exitCode(), 0);
        QCOMPARE(later->readAllStandardError(), HandOverLine);
    }
    const auto after = logFiles();
    QCOMPARE(after.keys(), before.keys());
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        QCOMPARE(after[it.key()].first, it.value().first);
        // The running copy's log only grows; the older generations stay as they were.
        if (it.key() == "kestrelfen.log")
            QVERIFY(after[it.key()].second.startsWith(it.value().second));
        else
            QCOMPARE(after[it.key()].second, it.value().second);
    }
    // It still writes to the file everyone finds under that name.
    bool open = false;
    for (const QString &entry : QDir(QStringLiteral("/proc/%1/fd").arg(running->processId()))
                                    .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
        open =
            open || QFile::symLinkTarget(QStringLiteral("/proc/%1/fd/").arg(running->processId()) + entry) == logPath;
    QVERIFY(open);

    running->terminate();
    QVERIFY(running->waitForFinished(15000));
}

void TestSingleInstance::nameWithBlanksAndDots()
{
    setUser(QStringLiteral("ann marie.o"));
    SingleInstance guard;
    QSignalSpy shows(&guard, &SingleInstance::showRequested);
    QVERIFY(guard.claim());
    QVERIFY(QFileInfo::exists(qEnvironmentVariable("XDG_RUNTIME_DIR") + "/kestrelfen-ann_marie_o"));

    auto later = startProgram(QStringLiteral("ann marie.o"));
    QTRY_COMPARE_WITH_TIMEOUT(later->state(), QProcess::NotRunning, 15000);
    QCOMPARE(later->exitCode(), 0);
    QTRY_COMPARE(shows.count(), 1);
}

void TestSingleInstance::otherUsersDoNotMeet()
{
    setUser(QStringLiteral("first"));
    SingleInstance guard;
    QSignalSpy shows(&guard, &SingleInstance::showRequested);
    QVERIFY(guard.claim());

    // Another user's start does not find this copy: it becomes a running copy itself.
    auto other = startProgram(QStringLiteral("second"));
    QByteArray err;
    QVERIFY(QTest::qWaitFor(
        [&] {
            err += other->readAllStandardError();
            return err.contains("[MainWindow] system tray available:") || other->state() == QProcess::NotRunning;
        },
        20000));
    QCOMPARE(other->state(), QProcess::Running);
    QVERIFY(QFileInfo::exists(qEnvironmentVariable("XDG_RUNTIME_DIR") + "/kestrelfen-second"));
    other->terminate();
    QVERIFY(other->waitForFinished(15000));
    QCOMPARE(shows.count(), 0);
}

void TestSingleInstance::socketIsTheUsersAlone()
{
    setUser(QStringLiteral("private"));
    SingleInstance guard;
    QVERIFY(guard.claim());
    const QFileInfo socket(SingleInstance::serverPath());
    QVERIFY(socket.exists());
    const QFile::Permissions others =
        QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    QCOMPARE(socket.permissions() & others, QFile::Permissions());
}

void TestSingleInstance::leftoverOfACrashIsCleared()
{
    setUser(QStringLiteral("crashed"));
    // What a copy that died leaves: a socket file nobody listens on.
    {
        QFile leftover(SingleInstance::serverPath());
        QVERIFY(leftover.open(QIODevice::WriteOnly));
    }
    SingleInstance guard;
    QSignalSpy shows(&guard, &SingleInstance::showRequested);
    QVERIFY(guard.claim());
    QLocalSocket asker;
    asker.connectToServer(SingleInstance::serverPath());
    QVERIFY(asker.waitForConnected(2000));
    QTRY_COMPARE(shows.count(), 1);
}

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
