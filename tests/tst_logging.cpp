/*
 * Exercises the logging set-up, line format, rotation and recent-text output from outside, by
 * comparing what lands in files and on the two standard streams. The program plays two parts: main
 * either hands the arguments to Qt Test or, on seeing the child marker, performs the listed steps
 * and exits. A test creates a Place, lets it run one or more children in its folders, then reads
 * the log files back and compares them with a header computed in the parent. Children started from
 * one Place share its folders, which is how tests build up older log generations. Only the line
 * format tests call the formatter directly in the parent process.
 */
#include "base/logging.h"
#include "base/settings.h"
#include "testsupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <sys/resource.h>

#include <cstdio>

// A process can set its log up only once, so every test that needs a set-up runs this program
// again as a child with "--log-child" and a list of steps. Each step is "word" or "word=value":
//   detailed=on|off   setDetailedLogging, then applyDetailedLogging as its callers do
//   setup=NAME        setupLogging(NAME, detailedLogging()), printing "setup=true|false" on standard output
//   info=T, debug=T   one message of that level
//   worker=T          a warning from a second thread, printing "main=ID" and "worker=ID"
//   fill=N            N info lines of 1,000 characters each
//   recent=PATH       recentLogText() written to PATH
//   fatal=T           a fatal message, which ends the child
namespace {

const char ChildArgument[] = "--log-child";
// The child sets this as its application version, while the parent takes it from here to build the
// expected header, because the parent sets no version of its own.
const char ChildVersion[] = "9.8.7";

// Flushes after each line, because a child may end in a fatal message, and an abort does not write
// out what stdio still buffers. The text goes out as UTF-8, which is how Place::run decodes it.
void printOut(const QString &text)
{
    const QByteArray bytes = (text + u'\n').toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

// Gives the calling thread's id as bare lower-case hex digits, the form that stands in brackets in
// a log line, so the two can be compared as text.
QString threadIdText()
{
    return QString::number(quintptr(QThread::currentThreadId()), 16);
}

// Performs the steps strictly in the order given. The exit code tells the parent how it went: 0
// when every step was carried out, 2 when the file for "recent" could not be opened, 3 for an
// unknown word. Both failures stop the child at once. The organisation and application names must
// stay in step with Place::logs(), which spells out the folders that come from them.
int runChild(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Kestrelfen"));
    QCoreApplication::setApplicationName(QStringLiteral("Kestrelfen"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(ChildVersion));

    // Steps start at index 2, since index 0 is the program and index 1 the child marker.
    for (int i = 2; i < argc; ++i) {
        const QString step = QString::fromLocal8Bit(argv[i]);
        const QString word = step.section(u'=', 0, 0);
        // Takes everything after the first equals sign, so a value may contain more of them:
        // "info=a=b" gives the word "info" and the value "a=b".
        const QString value = step.section(u'=', 1);
        if (word == u"detailed") {
            setDetailedLogging(value == u"on");
            applyDetailedLogging(value == u"on");
        } else if (word == u"setup") {
            printOut(setupLogging(value, detailedLogging()) ? QStringLiteral("setup=true")
                                                            : QStringLiteral("setup=false"));
        } else if (word == u"info") {
            // Without noquote() the stream would put quotation marks around the string and escape
            // characters in it, and the logged text would no longer equal the value.
            qInfo().noquote() << value;
        } else if (word == u"debug") {
            qDebug().noquote() << value;
        } else if (word == u"worker") {
            // Printed before the thread starts, so "main=" comes ahead of "worker=" in the output;
            // workerWarningIsOneLine matches them in that order.
            printOut(QStringLiteral("main=") + threadIdText());
            QThread *worker = QThread::create([value] {
                printOut(QStringLiteral("worker=") + threadIdText());
                qWarning().noquote() << value;
            });
            worker->start();
            // Waiting here keeps the steps sequential: the warning has been logged before the next
            // step runs or the child exits, and the thread object may then be deleted.
            worker->wait();
            delete worker;
        } else if (word == u"fill") {
            const QString filler(1000, u'x');
            // A value that is not a number converts to 0 and logs nothing.
            for (int n = value.toInt(); n > 0; --n)
                qInfo().noquote() << filler;
        } else if (word == u"recent") {
            QFile out(value);
            if (!out.open(QIODevice::WriteOnly))
                return 2;
            out.write(recentLogText().toUtf8());
        } else if (word == u"fatal") {
            // The abort that follows is intended, so the core size limit is set to zero first to
            // keep it from leaving a core dump behind.
            const rlimit noCore{0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
            // The value is passed through "%s", so a percent sign in it is not taken as a format
            // directive.
            qFatal("%s", qPrintable(value));
        } else {
            return 3;
        }
    }
    return 0;
}

// The defaults describe a run that did not succeed. Tests look at finished first, because the
// other fields say little about a child that did not start or ran out of time.
struct ChildRun
{
    bool finished = false;
    QProcess::ExitStatus status = QProcess::NormalExit;
    int exitCode = -1;
    QString out;
    QString err;
};

// One child's private settings and data folders, so its logs start from nothing.
class Place
{
public:
    // The trailing X characters are replaced with a unique string, so places do not collide. The
    // folder is removed together with the object, so a test has to read its files while the Place
    // is still alive. Creation can fail, hence the isValid() check at the top of each test that
    // uses one.
    Place()
        : m_dir(TestSupport::isolatedHome() + QStringLiteral("/place-XXXXXX"))
    { }

    bool isValid() const { return m_dir.isValid(); }
    QString dataHome() const { return m_dir.path() + QStringLiteral("/data"); }
    QString configHome() const { return m_dir.path() + QStringLiteral("/config"); }
    // The two equal folder names are the organisation and the application name set in runChild,
    // below the data home that run() passes to the child.
    QString logs() const { return dataHome() + QStringLiteral("/Kestrelfen/Kestrelfen/logs"); }
    QString log(const QString &suffix = QString()) const { return logs() + QStringLiteral("/kestrelfen.log") + suffix; }
    QString scratch(const QString &name) const { return m_dir.path() + u'/' + name; }

    // Starts this same program as a child and blocks until it ends, for 20 seconds at most. A
    // non-empty dataHome replaces the place's own data folder, which lets a test point the child
    // at an unusable location. The parameter hides the method of the same name, so the method is
    // reached through this.
    ChildRun run(const QStringList &steps, const QString &dataHome = QString()) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), dataHome.isEmpty() ? this->dataHome() : dataHome);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome());
        QProcess child;
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), QStringList{QString::fromLatin1(ChildArgument)} + steps);
        ChildRun result;
        // On a timeout the child is killed and finished stays false, so the test fails on that
        // check instead of hanging.
        result.finished = child.waitForFinished(20000);
        if (!result.finished)
            child.kill();
        result.status = child.exitStatus();
        result.exitCode = child.exitCode();
        result.out = QString::fromUtf8(child.readAllStandardOutput());
        result.err = QString::fromUtf8(child.readAllStandardError());
        return result;
    }

private:
    QTemporaryDir m_dir;
};

// A file that cannot be opened reads as an empty string, just like an empty file. Where the
// difference matters, a test needs further evidence, such as QFile::exists() or the child's exit
// code.
QString readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The message texts of a log, in order; a line that does not have the log's shape is kept
// whole behind a marker so that the comparison shows it.
QStringList messages(const QString &text)
{
    // The text is captured lazily so that a trailing source position is left out of it:
    // "2024-01-02 03:04:05.678 I [7f] hello (main.cpp:7)" yields "hello". The position is optional
    // because Qt leaves file and line out of the message context in some build types. A level
    // shown as "?" does not match and would come out as malformed.
    static const QRegularExpression shape(
        QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [DWCFI] \[[0-9a-f]+\] (.*?)(?: \([^ ()]+:\d+\))?$)"));
    QStringList result;
    // Skipping empty parts drops the piece after the final newline, which would otherwise count as
    // a malformed line.
    const QStringList lines = text.split(u'\n', Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        const QRegularExpressionMatch match = shape.match(line);
        result << (match.hasMatch() ? match.captured(1) : QStringLiteral("<malformed> ") + line);
    }
    return result;
}

// Builds the eight header messages as messages() returns them, without stamp, level and thread.
// The system values are queried here in the parent, which works because the child runs on the same
// machine with the same Qt.
QStringList expectedHeader(const QString &logPath, bool detailed)
{
    // Pads the label to ten characters and adds one space: "os:" gets seven spaces of padding plus
    // one, so its value starts in column twelve. The "detailed:" line is written out separately,
    // since nine characters padded this way would be followed by two spaces instead of one.
    auto labelled = [](const char *label, const QString &value) {
        return QString::fromLatin1(label).leftJustified(10, u' ') + u' ' + value;
    };
    return {
        QStringLiteral("======== Kestrelfen %1 ========").arg(QString::fromLatin1(ChildVersion)),
        labelled("os:", QSysInfo::prettyProductName() + QStringLiteral(" / ") + QSysInfo::currentCpuArchitecture()),
        labelled("kernel:", QSysInfo::kernelType() + u' ' + QSysInfo::kernelVersion()),
        labelled("qt:", QString::fromLatin1(qVersion())),
        labelled("host:", QSysInfo::machineHostName()),
        labelled("log:", logPath),
        detailed ? QStringLiteral("detailed: on") : QStringLiteral("detailed: off"),
        QString(41, u'='),
    };
}

// Lists plain file names sorted by name, so the current log precedes ".1" and ".2". Hidden files
// are included so that a stray one would break the comparison; folders are not listed, and a
// missing folder gives an empty list.
QStringList logFiles(const Place &place)
{
    return QDir(place.logs()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

} // namespace

// Qt Test runs initTestCase first and then the other slots, feeding each one from its "_data"
// namesake where there is one. The tests that start children each use their own Place, so they do
// not depend on one another's logs.
class TestLogging : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void formatsLines_data();
    void formatsLines();
    void keepsMessageTextAsItIs();

    void firstRunStartsWithHeader();
    void debugFollowsDetailedSettingAtOnce_data();
    void debugFollowsDetailedSettingAtOnce();
    void workerWarningIsOneLine();
    void startsShiftGenerations();
    void largeRunContinuesInFreshFile();
    void appendsWhenGenerationsCannotMove();
    void recentTextBeforeAndAfterSetup();
    void recentTextHoldsPreviousRun();
    void unopenableFileLeavesStandardErrorOnly();
    void uncreatableFolderFailsSetup();
    void secondSetupChangesNothing();
    void fatalMessageIsWrittenBeforeTheEnd();
};

void TestLogging::initTestCase()
{
    TestSupport::isolateUserFolders();
    QCoreApplication::setOrganizationName(QStringLiteral("Kestrelfen"));
    QCoreApplication::setApplicationName(QStringLiteral("Kestrelfen"));
    // Pins the rotation size, because the rotation tests derive their amounts of text from it and
    // a changed limit should be noticed here first.
    QCOMPARE(LogRotationSize, qint64(950000));
}

// The "%1" in each expected tail is filled with the current thread id by formatsLines. A null file
// name stands for a context without a file and an empty one for a context with an empty string; in
// both cases no source position may appear, even if a line number is given.
void TestLogging::formatsLines_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("expectedTail");

    QTest::newRow("debug") << int(QtDebugMsg) << QByteArray() << 0 << QStringLiteral(" D [%1] text");
    QTest::newRow("warning") << int(QtWarningMsg) << QByteArray() << 0 << QStringLiteral(" W [%1] text");
    QTest::newRow("critical") << int(QtCriticalMsg) << QByteArray() << 0 << QStringLiteral(" C [%1] text");
    QTest::newRow("fatal") << int(QtFatalMsg) << QByteArray() << 0 << QStringLiteral(" F [%1] text");
    QTest::newRow("info") << int(QtInfoMsg) << QByteArray() << 0 << QStringLiteral(" I [%1] text");
    // 5 and -1 lie outside the values of QtMsgType, which run from 0 to 4, and must give a
    // question mark rather than a level letter.
    QTest::newRow("unknown type") << 5 << QByteArray() << 0 << QStringLiteral(" ? [%1] text");
    QTest::newRow("negative type") << -1 << QByteArray() << 0 << QStringLiteral(" ? [%1] text");
    QTest::newRow("source file") << int(QtWarningMsg) << QByteArray("/build/src/core/localnode.cpp") << 42
                                 << QStringLiteral(" W [%1] text (localnode.cpp:42)");
    QTest::newRow("bare file name") << int(QtInfoMsg) << QByteArray("main.cpp") << 7
                                    << QStringLiteral(" I [%1] text (main.cpp:7)");
    QTest::newRow("empty file name") << int(QtInfoMsg) << QByteArray("") << 7 << QStringLiteral(" I [%1] text");
}

void TestLogging::formatsLines()
{
    QFETCH(int, type);
    QFETCH(QByteArray, file);
    QFETCH(int, line);
    QFETCH(QString, expectedTail);

    // A null QByteArray has to be turned into a null pointer by hand, since constData() returns a
    // pointer to an empty string for it, and the two cases are tested separately.
    const QMessageLogContext context(file.isNull() ? nullptr : file.constData(), line, nullptr, nullptr);
    const QDateTime before = QDateTime::currentDateTime();
    const QString formatted = formatLogLine(QtMsgType(type), context, QStringLiteral("text"));
    const QDateTime after = QDateTime::currentDateTime();

    // The stamp is 23 characters long: ten for the date, one space and twelve for the time with
    // milliseconds. Everything after it is compared exactly.
    const QString stamp = formatted.left(23);
    const QDateTime when = QDateTime::fromString(stamp, QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
    QVERIFY2(when.isValid(), qPrintable(formatted));
    QVERIFY(when >= before.addMSecs(-1) && when <= after);
    QCOMPARE(formatted.mid(23), expectedTail.arg(QString::number(quintptr(QThread::currentThreadId()), 16)));
}

void TestLogging::keepsMessageTextAsItIs()
{
    // Placeholders in a message must not be filled with the line's own fields.
    const QString text = QStringLiteral("[Test] 100% of %1 and %2 ünïcode");
    // The file name carries placeholders as well, so a formatter that fills its fields one after
    // another with arg() is caught whether the text or the file name goes in first.
    const QMessageLogContext context("a%2%1.cpp", 3, nullptr, nullptr);
    const QString formatted = formatLogLine(QtInfoMsg, context, text);
    QVERIFY2(formatted.endsWith(QStringLiteral("] ") + text + QStringLiteral(" (a%2%1.cpp:3)")), qPrintable(formatted));
    QVERIFY(!formatted.contains(u'\n'));
}

void TestLogging::firstRunStartsWithHeader()
{
    Place place;
    QVERIFY(place.isValid());
    const ChildRun run = place.run({QStringLiteral("setup=kestrelfen"), QStringLiteral("info=[Test] hello")});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, QStringLiteral("setup=true\n"));

    // Nothing older existed, so the rotation at set-up leaves only the new file.
    QCOMPARE(logFiles(place), QStringList({QStringLiteral("kestrelfen.log")}));
    const QString text = readText(place.log());
    QCOMPARE(messages(text), expectedHeader(place.log(), false) + QStringList{QStringLiteral("[Test] hello")});
    // Every header line is an info line.
    QCOMPARE(
        text.split(u'\n', Qt::SkipEmptyParts).filter(QRegularExpression(QStringLiteral("^\\S+ \\S+ I \\["))).size(), 9);
    // Labels fill a field of ten, so every value starts in the twelfth column of the message.
    QVERIFY(text.contains(QStringLiteral("] host:      ") + QSysInfo::machineHostName() + u'\n'));
    QVERIFY(text.contains(QStringLiteral("] os:        ") + QSysInfo::prettyProductName() + u' '));
    // Standard error carries the same lines.
    QVERIFY2(run.err.endsWith(text), qPrintable(run.err));
}

void TestLogging::debugFollowsDetailedSettingAtOnce_data()
{
    QTest::addColumn<bool>("onAtStart");
    QTest::newRow("off at start") << false;
    QTest::newRow("on at start") << true;
}

// With the setting off at first, "one" is dropped, "two" is logged after switching on, and "three"
// is dropped again; starting with it on gives the reverse. The closing info line appears either
// way.
void TestLogging::debugFollowsDetailedSettingAtOnce()
{
    QFETCH(bool, onAtStart);
    const QString first = onAtStart ? QStringLiteral("on") : QStringLiteral("off");
    const QString second = onAtStart ? QStringLiteral("off") : QStringLiteral("on");

    Place place;
    QVERIFY(place.isValid());
    const ChildRun run = place.run({QStringLiteral("detailed=") + first, QStringLiteral("setup=kestrelfen"),
                                    QStringLiteral("debug=[Test] one"), QStringLiteral("detailed=") + second,
                                    QStringLiteral("debug=[Test] two"), QStringLiteral("detailed=") + first,
                                    QStringLiteral("debug=[Test] three"), QStringLiteral("info=[Test] end")});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);

    // The header shows the flag as it was at set-up and is not rewritten by the later changes.
    QStringList expected = expectedHeader(place.log(), onAtStart);
    if (onAtStart)
        expected << QStringLiteral("[Test] one") << QStringLiteral("[Test] three");
    else
        expected << QStringLiteral("[Test] two");
    expected << QStringLiteral("[Test] end");

    const QString text = readText(place.log());
    QCOMPARE(messages(text), expected);
    QCOMPARE(messages(run.err), expected);
    // Both "two" and "three" begin with "t", so one pattern finds a debug line in either data row
    // and confirms the level letter, which messages() strips.
    const QRegularExpression debugLine(QStringLiteral("^\\S+ \\S+ D \\[[0-9a-f]+\\] \\[Test\\] t"),
                                       QRegularExpression::MultilineOption);
    QVERIFY(text.contains(debugLine));
}

void TestLogging::workerWarningIsOneLine()
{
    Place place;
    QVERIFY(place.isValid());
    const QDateTime before = QDateTime::currentDateTime();
    const ChildRun run = place.run({QStringLiteral("setup=kestrelfen"), QStringLiteral("worker=[Test] from a worker")});
    const QDateTime after = QDateTime::currentDateTime();
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);

    const QRegularExpression ids(QStringLiteral("main=([0-9a-f]+)\nworker=([0-9a-f]+)\n"));
    const QRegularExpressionMatch idMatch = ids.match(run.out);
    QVERIFY2(idMatch.hasMatch(), qPrintable(run.out));
    QVERIFY(idMatch.captured(1) != idMatch.captured(2));

    const QRegularExpression line(
        QStringLiteral(
            R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) W \[([0-9a-f]+)\] \[Test\] from a worker(?: \([^ ()]+:\d+\))?$)"),
        QRegularExpression::MultilineOption);
    const QString text = readText(place.log());
    QCOMPARE(text.count(QStringLiteral("from a worker")), 1);
    const QRegularExpressionMatch match = line.match(text);
    QVERIFY2(match.hasMatch(), qPrintable(text));
    // The id in the line must be the worker's own, which shows that the line names the thread that
    // logged the message, not the main thread.
    QCOMPARE(match.captured(2), idMatch.captured(2));
    const QDateTime when = QDateTime::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
    QVERIFY(when >= before.addMSecs(-1) && when <= after);
    QVERIFY(line.match(run.err).hasMatch());
}

// After run three the current file holds run 3, ".1" run 2 and ".2" run 1. Run four moves each one
// step along, so ".2" then holds run 2 and run 1 is dropped.
void TestLogging::startsShiftGenerations()
{
    Place place;
    QVERIFY(place.isValid());
    auto runText = [](int n) { return QStringLiteral("[Test] run %1").arg(n); };
    auto holds = [&](const QString &path, int n) {
        const QStringList found = messages(readText(path));
        // Nine messages are the eight header lines plus the run's own. Testing the size first also
        // keeps first() and last() from being called on an empty list.
        return found.size() == 9 && found.first().startsWith(QStringLiteral("======== Kestrelfen"))
            && found.last() == runText(n);
    };

    for (int n = 1; n <= 4; ++n) {
        const ChildRun run = place.run({QStringLiteral("setup=kestrelfen"), QStringLiteral("info=") + runText(n)});
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 0);
        QVERIFY(holds(place.log(), n));
        if (n >= 2)
            QVERIFY(holds(place.log(QStringLiteral(".1")), n - 1));
        if (n >= 3)
            QVERIFY(holds(place.log(QStringLiteral(".2")), n - 2));
    }

    // The first run's file is gone; there is no fourth generation.
    QCOMPARE(logFiles(place),
             QStringList({QStringLiteral("kestrelfen.log"), QStringLiteral("kestrelfen.log.1"),
                          QStringLiteral("kestrelfen.log.2")}));
    for (const QString &name : logFiles(place))
        QVERIFY(!readText(place.logs() + u'/' + name).contains(runText(1)));
}

// With a limit of 950,000 the child writes 950 + 20 = 970 filler lines. Stamp, level and thread
// make each a little longer than 1,000 bytes, so the total passes the limit but stays well below
// twice that. The detailed flag is switched on after set-up so that the two headers differ.
void TestLogging::largeRunContinuesInFreshFile()
{
    Place place;
    QVERIFY(place.isValid());
    // Enough lines of about a kilobyte to pass the rotation size once, but not twice.
    const int lines = int(LogRotationSize / 1000) + 20;
    const QString recent = place.scratch(QStringLiteral("recent.txt"));
    const ChildRun run = place.run({QStringLiteral("setup=kestrelfen"), QStringLiteral("info=[Test] before"),
                                    QStringLiteral("detailed=on"), QStringLiteral("fill=%1").arg(lines),
                                    QStringLiteral("info=[Test] after"), QStringLiteral("recent=") + recent});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(logFiles(place), QStringList({QStringLiteral("kestrelfen.log"), QStringLiteral("kestrelfen.log.1")}));

    const QString older = readText(place.log(QStringLiteral(".1")));
    const QString current = readText(place.log());
    const QStringList olderMessages = messages(older);
    const QStringList currentMessages = messages(current);

    QCOMPARE(olderMessages.mid(0, 9),
             expectedHeader(place.log(), false) + QStringList{QStringLiteral("[Test] before")});
    // The fresh file opens with the header again, reporting the flag as it is now.
    QCOMPARE(currentMessages.mid(0, 8), expectedHeader(place.log(), true));
    QCOMPARE(currentMessages.last(), QStringLiteral("[Test] after"));
    QVERIFY(!current.contains(QStringLiteral("[Test] before")));

    // No line is lost or split, and the old part was rotated at the first line that found it full.
    const QString filler(1000, u'x');
    QCOMPARE(olderMessages.count(filler) + currentMessages.count(filler), lines);
    // The sum is the first header and "before" (9), the fillers (970), the second header (8) and
    // "after" (1), 988 in all. A malformed or extra line would upset it.
    QCOMPARE(olderMessages.size() + currentMessages.size(), 9 + lines + 8 + 1);
    const QByteArray olderBytes = older.toUtf8();
    QVERIFY(olderBytes.endsWith('\n'));
    // Searching from the second-to-last byte skips the final newline and finds the one before it,
    // so the result is where the last line begins. That line must begin below the limit and end at
    // or above it: a file is rotated by the next line that finds it full, so it can exceed the
    // limit by part of one line.
    const qsizetype lastLineStart = olderBytes.lastIndexOf('\n', olderBytes.size() - 2) + 1;
    QVERIFY(olderBytes.size() >= LogRotationSize);
    QVERIFY(lastLineStart < LogRotationSize);
    QCOMPARE(QFileInfo(place.log(QStringLiteral(".1"))).size(), qint64(olderBytes.size()));

    // The feedback text's "previous run" is then the first part of this same run.
    QCOMPARE(readText(recent),
             QStringLiteral("======== previous run: kestrelfen.log.1 ========\n") + older + u'\n'
                 + QStringLiteral("======== this run: kestrelfen.log ========\n") + current + u'\n');
}

void TestLogging::appendsWhenGenerationsCannotMove()
{
    Place place;
    QVERIFY(place.isValid());
    // A folder with something in it takes the place of the oldest generation, so it can be removed
    // neither as a file nor as an empty folder. The call also creates the log folder that the
    // files below need.
    QVERIFY(QDir().mkpath(place.log(QStringLiteral(".2/occupied"))));
    QFile previous(place.log(QStringLiteral(".1")));
    QVERIFY(previous.open(QIODevice::WriteOnly));
    previous.write("older run\n");
    previous.close();
    // A current file just short of the rotation size, so that the size it already has decides.
    const QByteArray oldLine = QByteArray(99, 'y') + '\n';
    // Grows in steps of 100 bytes to exactly 949,000, leaving 1,000 bytes. The header still fits
    // into that, and the first filler line then takes the file past the limit.
    QByteArray old;
    while (old.size() + oldLine.size() <= LogRotationSize - 1000)
        old += oldLine;
    QFile current(place.log());
    QVERIFY(current.open(QIODevice::WriteOnly));
    current.write(old);
    current.close();

    const ChildRun run =
        place.run({QStringLiteral("setup=kestrelfen"), QStringLiteral("fill=2"), QStringLiteral("info=[Test] end")});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, QStringLiteral("setup=true\n"));

    // ".2" cannot be deleted, so nothing moves: the run is appended to the file that was there,
    // and the size it had counts, so from the first full line on every line rotates and appends
    // again. Nothing is lost and nothing older is overwritten.
    const QString filler(1000, u'x');
    const QByteArray text = readText(place.log()).toUtf8();
    QVERIFY(text.startsWith(old));
    const QStringList header = expectedHeader(place.log(), false);
    // The first filler follows the set-up header directly. The second filler and the end line each
    // find the file full, so each is preceded by a fresh header.
    const QStringList expected = header + QStringList{filler} + header + QStringList{filler} + header
        + QStringList{QStringLiteral("[Test] end")};
    QCOMPARE(messages(QString::fromUtf8(text.mid(old.size()))), expected);
    QCOMPARE(readText(place.log(QStringLiteral(".1"))), QStringLiteral("older run\n"));
}

void TestLogging::recentTextBeforeAndAfterSetup()
{
    Place place;
    QVERIFY(place.isValid());
    const QString before = place.scratch(QStringLiteral("before.txt"));
    const QString after = place.scratch(QStringLiteral("after.txt"));
    const ChildRun run = place.run({QStringLiteral("recent=") + before, QStringLiteral("setup=kestrelfen"),
                                    QStringLiteral("info=[Test] only run"), QStringLiteral("recent=") + after});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);

    // Existence is checked separately because readText() gives the same result for a missing file;
    // together the two checks show that the text before set-up is empty.
    QVERIFY(QFile::exists(before));
    QCOMPARE(readText(before), QString());
    // No earlier generation: only this run's block.
    QCOMPARE(readText(after),
             QStringLiteral("======== this run: kestrelfen.log ========\n") + readText(place.log()) + u'\n');
}

void TestLogging::recentTextHoldsPreviousRun()
{
    Place place;
    QVERIFY(place.isValid());
    QCOMPARE(place.run({QStringLiteral("setup=kestrelfen"), QStringLiteral("info=[Test] first run")}).exitCode, 0);
    const QString recent = place.scratch(QStringLiteral("recent.txt"));
    const ChildRun run = place.run({QStringLiteral("setup=kestrelfen"), QStringLiteral("info=[Test] second run"),
                                    QStringLiteral("recent=") + recent});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);

    const QString previous = readText(place.log(QStringLiteral(".1")));
    QVERIFY(previous.contains(QStringLiteral("[Test] first run")));
    // Each block is the file's content plus one more newline. As the log already ends with a
    // newline, a blank line separates the two blocks.
    QCOMPARE(readText(recent),
             QStringLiteral("======== previous run: kestrelfen.log.1 ========\n") + previous + u'\n'
                 + QStringLiteral("======== this run: kestrelfen.log ========\n") + readText(place.log()) + u'\n');
}

// A failed set-up must still leave messages going to standard error, both the logging code's own
// complaint and what is logged later.
void TestLogging::unopenableFileLeavesStandardErrorOnly()
{
    Place place;
    QVERIFY(place.isValid());
    const QString recent = place.scratch(QStringLiteral("recent.txt"));
    // The log name points into a folder that does not exist, so the file cannot be opened.
    const ChildRun run = place.run({QStringLiteral("setup=missing/kestrelfen"), QStringLiteral("recent=") + recent,
                                    QStringLiteral("info=[Test] still heard")});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, QStringLiteral("setup=false\n"));
    QVERIFY2(
        run.err.contains(
            QStringLiteral("[Logging] could not open the log file: \"%1/missing/kestrelfen.log\"").arg(place.logs())),
        qPrintable(run.err));
    QVERIFY(run.err.contains(QStringLiteral("[Test] still heard")));
    // The exit code 0 above shows that the child did open this file for writing, so empty here
    // means that there was no recent text, not that the step failed.
    QCOMPARE(readText(recent), QString());
    QVERIFY(logFiles(place).isEmpty());
}

void TestLogging::uncreatableFolderFailsSetup()
{
    Place place;
    QVERIFY(place.isValid());
    // A plain file where the data folder should be: nothing can be created beneath it.
    const QString blocker = place.scratch(QStringLiteral("blocker"));
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    // This path lies beside the blocked data folder, not beneath it, so the child can still write
    // its answer.
    const QString recent = place.scratch(QStringLiteral("recent.txt"));
    const ChildRun run = place.run({QStringLiteral("setup=kestrelfen"), QStringLiteral("recent=") + recent,
                                    QStringLiteral("info=[Test] still heard")},
                                   blocker);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, QStringLiteral("setup=false\n"));
    QVERIFY2(
        run.err.contains(QStringLiteral("[Logging] could not create the log folder: \"%1/Kestrelfen/Kestrelfen/logs\"")
                             .arg(blocker)),
        qPrintable(run.err));
    QVERIFY(run.err.contains(QStringLiteral("[Test] still heard")));
    QCOMPARE(readText(recent), QString());
}

// The second call reports success like the first, but its different name has no effect: no "other"
// log appears, no generation is moved and no second header is written.
void TestLogging::secondSetupChangesNothing()
{
    Place place;
    QVERIFY(place.isValid());
    const ChildRun run = place.run(
        {QStringLiteral("setup=kestrelfen"), QStringLiteral("setup=other"), QStringLiteral("info=[Test] after both")});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, QStringLiteral("setup=true\nsetup=true\n"));
    QCOMPARE(logFiles(place), QStringList({QStringLiteral("kestrelfen.log")}));
    QCOMPARE(messages(readText(place.log())),
             expectedHeader(place.log(), false) + QStringList{QStringLiteral("[Test] after both")});
}

// The abort skips normal shutdown, so the complete line with its newline must have reached the
// file before the process ends. The crash status is compared instead of an exit code, which has no
// meaning after a crash, and the step after the fatal one must not run.
void TestLogging::fatalMessageIsWrittenBeforeTheEnd()
{
    Place place;
    QVERIFY(place.isValid());
    const ChildRun run = place.run({QStringLiteral("setup=kestrelfen"), QStringLiteral("fatal=[Test] cannot go on"),
                                    QStringLiteral("info=[Test] never")});
    QVERIFY(run.finished);
    QCOMPARE(run.status, QProcess::CrashExit);

    const QRegularExpression fatalLine(
        QStringLiteral(R"(^\S+ \S+ F \[[0-9a-f]+\] \[Test\] cannot go on(?: \([^ ()]+:\d+\))?$)"),
        QRegularExpression::MultilineOption);
    const QString text = readText(place.log());
    QVERIFY2(text.contains(fatalLine), qPrintable(text));
    QVERIFY(text.endsWith(u'\n'));
    QVERIFY(run.err.contains(fatalLine));
    QVERIFY(!text.contains(QStringLiteral("[Test] never")));
}

int main(int argc, char *argv[])
{
    // The marker is checked before anything else, because runChild creates its own
    // QCoreApplication and a process may have only one, and because Qt Test would try to read the
    // steps as its own arguments.
    if (argc >= 2 && qstrcmp(argv[1], ChildArgument) == 0)
        return runChild(argc, argv);
    QCoreApplication app(argc, argv);
    TestLogging test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_logging.moc"
