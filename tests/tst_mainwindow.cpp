// The main window with its real node and tray, on a private X server with a tray host: its
// frame and status bar, the pages and titles, the close rules and the one-time notice, the
// tray menu, and a failed connect by address shown over the restored window.

#include "base/settings.h"
#include "core/node/localnode.h"
#include "testsupport.h"
#include "ui/mainwindow.h"
#include "ui/titlebar.h"
#include "xserver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QStackedWidget>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

#include <memory>

#include <sched.h>
#include <sys/mount.h>

namespace {

QString noDisplayReason; // set in main() when no X server with a tray could be had

// Qt's own balloons (the XEmbed tray's messages), newest last, with the texts they show.
QList<QWidget *> balloons()
{
    QList<QWidget *> found;
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (top->inherits("QBalloonTip") && top->isVisible())
            found << top;
    }
    return found;
}

QStringList balloonTexts(QWidget *balloon)
{
    QStringList texts;
    for (QLabel *label : balloon->findChildren<QLabel *>()) {
        if (!label->text().isEmpty())
            texts << label->text();
    }
    return texts;
}

QStringList menuTexts(QMenu *menu)
{
    QStringList texts;
    for (QAction *action : menu->actions())
        texts << (action->isSeparator() ? QStringLiteral("--") : action->text());
    return texts;
}

// Opens the tray menu as a click on the icon would, and closes it again.
void openTrayMenu(QMenu *menu)
{
    menu->popup(QPoint(100, 100));
    QTRY_VERIFY(menu->isVisible());
    menu->hide();
}

} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void frameAndStatusBar();
    void tabsSwitchPageAndTitle();
    void closingHidesAndTellsOnce();
    void restoreBringsBackAMinimisedWindow();
    void trayMenuWithoutDevices();
    void failedConnectByAddressIsShownOverTheWindow();

private:
    std::unique_ptr<MainWindow> window;
};

void TestMainWindow::initTestCase()
{
    if (!noDisplayReason.isEmpty())
        QSKIP(qPrintable(noDisplayReason));
    qRegisterMetaType<Connection>("Connection");
}

void TestMainWindow::init()
{
    window = std::make_unique<MainWindow>();
}

void TestMainWindow::cleanup()
{
    window.reset();
    setCloseNoticeShown(false);
}

void TestMainWindow::frameAndStatusBar()
{
    QCOMPARE(window->objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(window->size(), QSize(461, 551));
    QCOMPARE(window->minimumSize(), window->maximumSize());
    QVERIFY(window->windowFlags() & Qt::FramelessWindowHint);
    QVERIFY(window->testAttribute(Qt::WA_TranslucentBackground));
    QCOMPARE(window->contentsMargins(), QMargins(18, 18, 18, 18));
    QWidget *shadow = window->findChild<QWidget *>("windowShadow");
    QVERIFY(shadow);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QCOMPARE(shadow->geometry(), window->contentsRect());
    QVERIFY(!window->findChild<QWidget *>("maximiseBtn")->isEnabled());

    QCOMPARE(window->findChild<QLabel *>("versionLbl")->text(), QStringLiteral("v0.5.0 (Beta)"));
    QVERIFY(!window->statusBar()->isSizeGripEnabled());
    // This namespace has only loopback: no address of this machine, and no address part.
    QCOMPARE(window->findChild<QWidget *>("statusEndpoint"), nullptr);
    QVERIFY(!QApplication::quitOnLastWindowClosed());
}

void TestMainWindow::tabsSwitchPageAndTitle()
{
    auto *bar = window->findChild<TitleBar *>();
    auto *stack = window->findChild<QStackedWidget *>("contentStack");
    auto *title = window->findChild<QLabel *>("titleBarTitle");
    QCOMPARE(window->windowTitle(), QStringLiteral("Kestrelfen Device List"));
    QCOMPARE(title->text(), window->windowTitle());

    bar->setCurrentTab(TitleBar::SettingsTab);
    QCOMPARE(stack->currentIndex(), 1);
    QCOMPARE(window->windowTitle(), QStringLiteral("Kestrelfen Settings"));
    QCOMPARE(title->text(), QStringLiteral("Kestrelfen Settings"));

    bar->setCurrentTab(TitleBar::DeviceListTab);
    QCOMPARE(stack->currentIndex(), 0);
    QCOMPARE(title->text(), QStringLiteral("Kestrelfen Device List"));
}

void TestMainWindow::closingHidesAndTellsOnce()
{
    QVERIFY(QSystemTrayIcon::isSystemTrayAvailable());
    auto *bar = window->findChild<TitleBar *>();
    window->show();
    bar->setCurrentTab(TitleBar::SettingsTab);
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    QVERIFY(!window->close());
    QVERIFY(!window->isVisible());
    QCOMPARE(window->findChild<QStackedWidget *>("contentStack")->currentIndex(), 0);
    QTRY_COMPARE(balloons().size(), 1);
    QPointer<QWidget> notice = balloons().first();
    QCOMPARE(balloonTexts(notice), (QStringList{QStringLiteral("Kestrelfen is still running"),
                                                QStringLiteral("Your devices stay mounted. Open it again from the tray "
                                                               "icon, or quit from the same menu.")}));
    QVERIFY(closeNoticeShown());

    // Closed again: hidden again, and no second notice, in this run or the next.
    window->restoreWindow();
    QVERIFY(window->isVisible());
    QVERIFY(!window->close());
    QVERIFY(!window->isVisible());
    QTest::qWait(300);
    for (QWidget *balloon : balloons())
        QCOMPARE(balloon, notice.data());
    window.reset();
    window = std::make_unique<MainWindow>();
    window->show();
    window->close();
    QTest::qWait(300);
    for (QWidget *balloon : balloons())
        QCOMPARE(balloon, notice.data());
}

void TestMainWindow::restoreBringsBackAMinimisedWindow()
{
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->showMinimized();
    QTRY_VERIFY(window->isMinimized());
    window->restoreWindow();
    QVERIFY(!window->isMinimized());
    QVERIFY(window->isVisible());
}

void TestMainWindow::trayMenuWithoutDevices()
{
    auto *tray = window->findChild<QSystemTrayIcon *>();
    QVERIFY(tray && tray->isVisible());
    QCOMPARE(tray->toolTip(), QStringLiteral("Kestrelfen"));
    QMenu *menu = tray->contextMenu();
    const QStringList fixed{QStringLiteral("&Device List"), QStringLiteral("&Settings"), QStringLiteral("Send &Feedback"),
                            QStringLiteral("--"), QStringLiteral("&Quit")};
    QCOMPARE(menuTexts(menu), fixed);
    openTrayMenu(menu);
    openTrayMenu(menu);
    QCOMPARE(menuTexts(menu), fixed);

    // A plain click on the icon, and the menu's first entry, open the window on the list.
    window->findChild<TitleBar *>()->setCurrentTab(TitleBar::SettingsTab);
    emit tray->activated(QSystemTrayIcon::Trigger);
    QVERIFY(window->isVisible());
    QCOMPARE(window->windowTitle(), QStringLiteral("Kestrelfen Device List"));
    window->hide();
    emit tray->activated(QSystemTrayIcon::Context);
    QVERIFY(!window->isVisible());
    menu->actions().at(1)->trigger();
    QVERIFY(window->isVisible());
    QCOMPARE(window->windowTitle(), QStringLiteral("Kestrelfen Settings"));
}

void TestMainWindow::failedConnectByAddressIsShownOverTheWindow()
{
    // A port that nothing listens on any more.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();

    QString text;
    QString informative;
    QTimer watcher;
    connect(&watcher, &QTimer::timeout, this, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            text = box->text();
            informative = box->informativeText();
            box->accept();
        }
    });
    watcher.start(50);
    window->findChild<TitleBar *>()->setCurrentTab(TitleBar::SettingsTab);
    window->findChild<LocalNode *>()->connectManually(QStringLiteral("127.0.0.1"), port);
    QTRY_VERIFY_WITH_TIMEOUT(!text.isEmpty(), 15000);
    QCOMPARE(text, QStringLiteral("Could not connect to 127.0.0.1."));
    QVERIFY(!informative.isEmpty());
    QVERIFY(window->isVisible());
    QCOMPARE(window->windowTitle(), QStringLiteral("Kestrelfen Device List"));
}

// The node's mounts stay in a mount namespace of this test's own; the window needs the X
// server before the application exists.
int main(int argc, char *argv[])
{
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        std::perror("private mount namespace");
    TestSupport::isolateUserFolders();
    XServer x;
    noDisplayReason = XServer::unavailableReason();
    if (noDisplayReason.isEmpty() && (!x.start() || !x.startWindowManager() || !x.startTray()))
        noDisplayReason = x.error();
    qputenv("QT_QPA_PLATFORM", noDisplayReason.isEmpty() ? "xcb" : "offscreen");
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Kestrelfen"));
    QCoreApplication::setApplicationName(QStringLiteral("Kestrelfen"));
    TestMainWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mainwindow.moc"
