// The desktop program as a person meets it, under a private X server: started in the tray with
// and without a tray host, a second start bringing the window back, closing with a tray (hides,
// tells once) and without one (asks), and quitting. Every program runs in this test's network
// namespace with the test's private home.

#include "testsupport.h"
#include "xserver.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>

#include <memory>

#include <csignal>

namespace {

const QString WindowTitle = QStringLiteral("^Kestrelfen Device List$");
const QString CloseChoiceTitle = QStringLiteral("^Close Kestrelfen$");

// One start of the program, its standard error gathered as it comes.
class Program
{
public:
    explicit Program(const QStringList &arguments)
    {
        m_process.start(qEnvironmentVariable("KESTRELFEN_BIN"), arguments);
    }
    ~Program()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    bool waitForLog(const QByteArray &text, int timeoutMs = 20000)
    {
        return QTest::qWaitFor([&] { return log().contains(text); }, timeoutMs);
    }
    const QByteArray &log()
    {
        m_err += m_process.readAllStandardError();
        return m_err;
    }
    bool waitForExit(int timeoutMs = 15000)
    {
        return QTest::qWaitFor([&] { return m_process.state() == QProcess::NotRunning; }, timeoutMs);
    }
    bool running() const { return m_process.state() == QProcess::Running; }
    int exitCode() const { return m_process.exitCode(); }
    qint64 processId() const { return m_process.processId(); }
    void signal(int signo) { ::kill(pid_t(m_process.processId()), signo); }

private:
    QProcess m_process;
    QByteArray m_err;
};

bool closeNoticeStored()
{
    QSettings settings;
    settings.sync();
    return settings.value(QStringLiteral("tray/closeNoticeShown"), false).toBool();
}

} // namespace

class TestDesktop : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void trayStartWaitsForASecondStart();
    void trayStartWithoutTrayShowsTheWindow_data();
    void trayStartWithoutTrayShowsTheWindow();
    void closingWithTrayHidesAndTellsOnce();
    void closingWithoutTrayAsks();
    void restartNowStartsAgain();

private:
    // The window's close button, in screen coordinates: the top-right caption button inside
    // the shadow margin (none here: this X server runs no compositor).
    void clickClose(const QString &windowId);
    std::unique_ptr<XServer> m_x;
};

void TestDesktop::initTestCase()
{
    if (const QString why = XServer::unavailableReason(); !why.isEmpty())
        QSKIP(qPrintable(why));
    TestSupport::isolateUserFolders();
    QCoreApplication::setOrganizationName(QStringLiteral("Kestrelfen"));
    QCoreApplication::setApplicationName(QStringLiteral("Kestrelfen"));
    // The programs must find the X server, not the offscreen stand-in the other tests use.
    qunsetenv("QT_QPA_PLATFORM");
    qputenv("USER", "desktop tester");
}

void TestDesktop::init()
{
    m_x = std::make_unique<XServer>();
    QVERIFY2(m_x->start(), qPrintable(m_x->error()));
    QVERIFY2(m_x->startWindowManager(), qPrintable(m_x->error()));
    // Seen and answered once already: the notice and the question would stand over the window
    // these tests drive.
    QSettings().setValue(QStringLiteral("notice/firstStartShown"), true);
    QSettings().setValue(QStringLiteral("firstStart/trustAsked"), true);
}

void TestDesktop::cleanup()
{
    m_x.reset();
    QSettings().remove(QStringLiteral("tray/closeNoticeShown"));
    QSettings().remove(QStringLiteral("network/transferPort"));
}

void TestDesktop::clickClose(const QString &windowId)
{
    const QList<int> frame = m_x->geometry(windowId);
    QVERIFY2(!frame.isEmpty(), "the window has no geometry");
    // The frame is 425 pixels wide; the rest is the margin on both sides.
    const int margin = (frame[2] - 425) / 2;
    m_x->click(frame[0] + frame[2] - margin - 23, frame[1] + margin + 18);
}

void TestDesktop::trayStartWaitsForASecondStart()
{
    QVERIFY2(m_x->startTray(), qPrintable(m_x->error()));
    Program first({QStringLiteral("--tray")});
    QVERIFY2(first.waitForLog("[MainWindow] system tray available: true"), first.log().constData());
    QTest::qWait(1000);
    QVERIFY(first.running());
    QCOMPARE(m_x->visibleWindows(WindowTitle), QStringList());

    Program second({});
    QVERIFY(second.waitForExit());
    QCOMPARE(second.exitCode(), 0);
    QVERIFY2(second.log().contains("Kestrelfen is already running; its window was brought forward.\n"),
             second.log().constData());
    QTRY_COMPARE_WITH_TIMEOUT(m_x->visibleWindows(WindowTitle).size(), 1, 10000);

    // Told to stop by the session, it unmounts and ends in order.
    first.signal(SIGTERM);
    QVERIFY(first.waitForExit());
    QCOMPARE(first.exitCode(), 0);
    QVERIFY2(first.log().contains("[Desktop] stopping on signal 15"), first.log().constData());
}

void TestDesktop::trayStartWithoutTrayShowsTheWindow_data()
{
    QTest::addColumn<bool>("trayHost");
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("no tray host") << false << QStringList{QStringLiteral("--tray")};
    QTest::newRow("no tray host, among other words")
        << false << QStringList{QStringLiteral("x"), QStringLiteral("--tray")};
    QTest::newRow("other letter case") << true << QStringList{QStringLiteral("--Tray")};
    QTest::newRow("no argument") << true << QStringList{};
}

void TestDesktop::trayStartWithoutTrayShowsTheWindow()
{
    QFETCH(bool, trayHost);
    QFETCH(QStringList, arguments);
    if (trayHost)
        QVERIFY2(m_x->startTray(), qPrintable(m_x->error()));
    Program program(arguments);
    QVERIFY2(program.waitForLog(trayHost ? "system tray available: true" : "system tray available: false"),
             program.log().constData());
    QTRY_COMPARE_WITH_TIMEOUT(m_x->visibleWindows(WindowTitle).size(), 1, 10000);
}

void TestDesktop::closingWithTrayHidesAndTellsOnce()
{
    QVERIFY2(m_x->startTray(), qPrintable(m_x->error()));
    Program program({});
    QTRY_COMPARE_WITH_TIMEOUT(m_x->visibleWindows(WindowTitle).size(), 1, 20000);
    QVERIFY(!closeNoticeStored());

    clickClose(m_x->visibleWindows(WindowTitle).value(0));
    QTRY_COMPARE_WITH_TIMEOUT(m_x->visibleWindows(WindowTitle), QStringList(), 10000);
    QVERIFY(program.running());
    QTRY_VERIFY(closeNoticeStored());
    // No choice is asked where a tray holds the program.
    QCOMPARE(m_x->visibleWindows(CloseChoiceTitle), QStringList());

    Program again({});
    QVERIFY(again.waitForExit());
    QTRY_COMPARE_WITH_TIMEOUT(m_x->visibleWindows(WindowTitle).size(), 1, 10000);
    QVERIFY(program.running());

    // Quit, the last entry of the tray icon's menu, ends it, window shown or not.
    const QString panel = QString::fromLatin1(m_x->xdotool({"search", "--classname", "panel"}).split('\n').value(0));
    const QList<int> tray = m_x->geometry(panel);
    QVERIFY(!tray.isEmpty());
    m_x->xdotool({"mousemove", QString::number(tray[0] + tray[2] - tray[3] / 2), QString::number(tray[1] + tray[3] / 2),
                  "click", "3"});
    QTest::qWait(500);
    m_x->xdotool({"key", "Up", "Return"});
    QVERIFY2(program.waitForExit(), program.log().constData());
    QCOMPARE(program.exitCode(), 0);
}

void TestDesktop::closingWithoutTrayAsks()
{
    Program program({});
    QTRY_COMPARE_WITH_TIMEOUT(m_x->visibleWindows(WindowTitle).size(), 1, 20000);
    const QString window = m_x->visibleWindows(WindowTitle).value(0);

    // Escape cancels: the window stays.
    clickClose(window);
    QTRY_COMPARE_WITH_TIMEOUT(m_x->visibleWindows(CloseChoiceTitle).size(), 1, 10000);
    m_x->xdotool({"key", "Escape"});
    QTRY_COMPARE_WITH_TIMEOUT(m_x->visibleWindows(CloseChoiceTitle), QStringList(), 10000);
    QCOMPARE(m_x->visibleWindows(WindowTitle).size(), 1);

    // Return hides: the program runs on without a window, and a second start brings it back.
    clickClose(window);
    QTRY_COMPARE_WITH_TIMEOUT(m_x->visibleWindows(CloseChoiceTitle).size(), 1, 10000);
    m_x->xdotool({"key", "Return"});
    QTRY_COMPARE_WITH_TIMEOUT(m_x->visibleWindows(WindowTitle), QStringList(), 10000);
    QVERIFY(program.running());
    QVERIFY(!closeNoticeStored());
    Program again({});
    QVERIFY(again.waitForExit());
    QTRY_COMPARE_WITH_TIMEOUT(m_x->visibleWindows(WindowTitle).size(), 1, 10000);

    // Quit ends the program, in order.
    clickClose(window);
    QTRY_COMPARE_WITH_TIMEOUT(m_x->visibleWindows(CloseChoiceTitle).size(), 1, 10000);
    // Quit is the left one of the three buttons at the dialog's foot.
    const QList<int> dialog = m_x->geometry(m_x->visibleWindows(CloseChoiceTitle).value(0));
    QVERIFY(!dialog.isEmpty());
    // Its frame is 420 pixels wide; the rest is the shadow margin on both sides.
    const int margin = (dialog[2] - 420) / 2;
    m_x->click(dialog[0] + dialog[2] - margin - 250, dialog[1] + dialog[3] - margin - 25);
    QVERIFY(program.waitForExit());
    QCOMPARE(program.exitCode(), 0);
}

void TestDesktop::restartNowStartsAgain()
{
    Program program({QStringLiteral("again")});
    QTRY_COMPARE_WITH_TIMEOUT(m_x->visibleWindows(WindowTitle).size(), 1, 20000);
    QVERIFY2(program.waitForLog("[Server] Started on port:  5454"), program.log().constData());
    const QList<int> frame = m_x->geometry(m_x->visibleWindows(WindowTitle).value(0));
    QVERIFY(!frame.isEmpty());
    // Points inside the 425-pixel frame; the rest is the shadow margin on both sides.
    const int margin = (frame[2] - 425) / 2;
    const int left = frame[0] + margin;
    const int top = frame[1] + margin;

    // Settings tab, a new port, committed with Return: the page offers the restart.
    m_x->click(left + 253, top + 20);
    QTRY_COMPARE_WITH_TIMEOUT(m_x->visibleWindows(QStringLiteral("^Kestrelfen Settings$")).size(), 1, 10000);
    m_x->xdotool({"mousemove", QString::number(left + 148), QString::number(top + 246), "click", "--repeat", "3", "1"});
    m_x->xdotool({"type", "6020"});
    m_x->xdotool({"key", "Return"});
    QTest::qWait(500);
    // "Restart now", at the right of the note above the footer.
    m_x->click(left + 355, top + 404);

    // The same process runs the program again from its start, with the same arguments, and
    // takes up the new port; the old run's log is now the previous one.
    QVERIFY2(program.waitForLog("[Desktop] starting again:"), program.log().constData());
    QVERIFY2(program.waitForLog("[Server] Started on port:  6020"), program.log().constData());
    QVERIFY(program.running());
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(program.processId()));
    QVERIFY(cmdline.open(QIODevice::ReadOnly));
    QCOMPARE(cmdline.readAll().split('\0').mid(1), (QList<QByteArray>{"again", ""}));
    QTRY_COMPARE_WITH_TIMEOUT(m_x->visibleWindows(WindowTitle).size(), 1, 20000);
    QFile previous(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/logs/kestrelfen.log.1");
    QVERIFY(previous.open(QIODevice::ReadOnly));
    QVERIFY(previous.readAll().contains("[Desktop] starting again:"));

    program.signal(SIGTERM);
    QVERIFY(program.waitForExit());
    QCOMPARE(program.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestDesktop)
#include "tst_desktop.moc"
