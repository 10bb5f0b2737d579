// The main window with its real node and tray, on a private X server with a tray host: its
// frame and status bar, the pages and titles, the close rules and the one-time notice, the
// tray menu, the tray telling the devices' state, the keyboard through the window and names
// on icon-only buttons, the frame with and without a compositor, and the node's peers
// reaching the device list, the tray menu and tray messages: a second machine's node through
// its whole life, and a machine that announces itself but cannot be mounted, retried.

#include "base/settings.h"
#include "core/node/localnode.h"
#include "mounttesting.h"
#include "testhosts.h"
#include "testsupport.h"
#include "ui/devicelist.h"
#include "ui/closechoicedialog.h"
#include "ui/devicemodel.h"
#include "ui/devicerow.h"
#include "ui/feedbackdialog.h"
#include "ui/firststartdialog.h"
#include "ui/mainwindow.h"
#include "ui/manualconnectdialog.h"
#include "ui/pairingdialog.h"
#include "ui/quitquestiondialog.h"
#include "ui/titlebar.h"
#include "ui/trustquestiondialog.h"
#include "xserver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>
#include <memory>

#include <sched.h>
#include <sys/mount.h>

namespace {

QString noDisplayReason; // set in main() when no X server with a tray could be had
constexpr quint16 DiscoveryPort = 4545; // the default; this test's network is its own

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

// A device entry of the tray menu: its text, the colour of its dot, and the entry itself.
struct TrayEntry
{
    QString text;
    QColor dot;
    QAction *action = nullptr;
};

// The tray menu's entries before its fixed part, as the menu shows them once opened; "--" for
// a separator.
QList<TrayEntry> trayDevices(QMenu *menu)
{
    openTrayMenu(menu);
    QList<TrayEntry> entries;
    for (QAction *action : menu->actions()) {
        if (action->text() == QStringLiteral("&Device List"))
            break;
        const QImage image = action->icon().pixmap(16, 16).toImage();
        entries.append({action->isSeparator() ? QStringLiteral("--") : action->text(),
                        image.isNull() ? QColor() : image.pixelColor(image.width() / 2, image.height() / 2), action});
    }
    return entries;
}

// Stands in for the desktop's file browser: records what it was asked to open.
class FolderOpener : public QObject
{
    Q_OBJECT

public slots:
    void open(const QUrl &url) { opened << url; }

public:
    QList<QUrl> opened;
};

// A UDP socket on a loopback address of its own, on the discovery port, standing for a
// machine that announces itself.
std::unique_ptr<QUdpSocket> announcer(const QString &address)
{
    auto socket = std::make_unique<QUdpSocket>();
    if (!socket->bind(QHostAddress(address), DiscoveryPort, QAbstractSocket::ShareAddress))
        return nullptr;
    return socket;
}

// The window as the program makes it: with a node read from the settings and its devices.
std::unique_ptr<MainWindow> newWindow()
{
    return std::make_unique<MainWindow>(new LocalNode(NodeConfig::fromSettings()), new DeviceModel);
}

QByteArray helloOf(const QString &id, const QString &name, qint64 port)
{
    const QJsonObject machine{{QStringLiteral("id"), id},
                              {QStringLiteral("name"), name},
                              {QStringLiteral("os"), QStringLiteral("linux")},
                              {QStringLiteral("port"), port}};
    return QJsonDocument(QJsonObject{{QStringLiteral("machine"), machine}}).toJson(QJsonDocument::Compact);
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
    void trayTellsTheWorstState_data();
    void trayTellsTheWorstState();
    void trayGlyphReadsOnDarkAndLightPanels();
    void keyboardReachesEveryControl();
    void iconButtonsHaveNames();
    void peerThroughItsWholeLife();
    void failedPeerIsRetried();
    void feedbackOpensFromSettingsAndTray();
    void quitAsksWhileFoldersAreInUse();
    void firstStartNoticeOnce_data();
    void firstStartNoticeOnce();
    void pairingDialogs();
    void rowActionsReachTheWindowsSignals();

private:
    std::unique_ptr<MainWindow> m_window;
};

void TestMainWindow::initTestCase()
{
    if (!noDisplayReason.isEmpty())
        QSKIP(qPrintable(noDisplayReason));
    TestSupport::captureLog();
    qRegisterMetaType<Connection>("Connection");
}

void TestMainWindow::init()
{
    m_window = newWindow();
}

void TestMainWindow::cleanup()
{
    m_window.reset();
    setCloseNoticeShown(false);
    setFirstStartNoticeShown(false);
    setTrustQuestionAnswered(false);
    setSharingPairedOnly(false);
}

void TestMainWindow::frameAndStatusBar()
{
    QCOMPARE(m_window->objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(m_window->minimumSize(), m_window->maximumSize());
    QVERIFY(m_window->windowFlags() & Qt::FramelessWindowHint);
    QVERIFY(m_window->testAttribute(Qt::WA_TranslucentBackground));
    QWidget *shadow = m_window->findChild<QWidget *>("windowShadow");
    QVERIFY(shadow);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    QVERIFY(!m_window->findChild<QWidget *>("maximiseBtn")->isEnabled());

    // This X server runs no compositor: the frame alone, without the room for a shadow that
    // would show as a black band, and with square corners.
    QCOMPARE(m_window->size(), QSize(425, 515));
    QCOMPARE(m_window->contentsMargins(), QMargins(0, 0, 0, 0));
    QVERIFY(!shadow->isVisible());
    auto *titleBar = m_window->findChild<QWidget *>("titleBar");
    const QImage square = m_window->grab().toImage();
    QCOMPARE(square.pixelColor(0, 0), QColor("#34363B"));

    // A compositor that comes: the shadow's room is back, around a frame that stays in place.
    const QPoint frame = titleBar->mapToGlobal(QPoint(0, 0));
    QProcess compositor;
    compositor.start(QStringLiteral("xcompmgr"), {});
    if (!compositor.waitForStarted())
        QSKIP("xcompmgr is not installed");
    QTRY_COMPARE_WITH_TIMEOUT(m_window->size(), QSize(461, 551), 10000);
    QCOMPARE(m_window->contentsMargins(), QMargins(18, 18, 18, 18));
    QVERIFY(shadow->isVisible());
    QCOMPARE(shadow->geometry(), m_window->contentsRect());
    QTRY_COMPARE(titleBar->mapToGlobal(QPoint(0, 0)), frame);
    // And goes again.
    compositor.terminate();
    QVERIFY(compositor.waitForFinished());
    QTRY_COMPARE_WITH_TIMEOUT(m_window->size(), QSize(425, 515), 10000);
    QVERIFY(!shadow->isVisible());

    QCOMPARE(m_window->findChild<QLabel *>("versionLbl")->text(), QStringLiteral("v0.5.0 (Beta)"));
    QVERIFY(!m_window->statusBar()->isSizeGripEnabled());
    // This namespace has only loopback: no address of this machine, and no address part.
    QCOMPARE(m_window->findChild<QWidget *>("statusEndpoint"), nullptr);
    QVERIFY(!QApplication::quitOnLastWindowClosed());
}

void TestMainWindow::tabsSwitchPageAndTitle()
{
    auto *bar = m_window->findChild<TitleBar *>();
    auto *stack = m_window->findChild<QStackedWidget *>("contentStack");
    auto *title = m_window->findChild<QLabel *>("titleBarTitle");
    QCOMPARE(m_window->windowTitle(), QStringLiteral("Kestrelfen Device List"));
    QCOMPARE(title->text(), m_window->windowTitle());

    bar->setCurrentTab(TitleBar::SettingsTab);
    QCOMPARE(stack->currentIndex(), 1);
    QCOMPARE(m_window->windowTitle(), QStringLiteral("Kestrelfen Settings"));
    QCOMPARE(title->text(), QStringLiteral("Kestrelfen Settings"));

    bar->setCurrentTab(TitleBar::DeviceListTab);
    QCOMPARE(stack->currentIndex(), 0);
    QCOMPARE(title->text(), QStringLiteral("Kestrelfen Device List"));
}

void TestMainWindow::closingHidesAndTellsOnce()
{
    QVERIFY(QSystemTrayIcon::isSystemTrayAvailable());
    auto *bar = m_window->findChild<TitleBar *>();
    m_window->show();
    bar->setCurrentTab(TitleBar::SettingsTab);
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));

    QVERIFY(!m_window->close());
    QVERIFY(!m_window->isVisible());
    QCOMPARE(m_window->findChild<QStackedWidget *>("contentStack")->currentIndex(), 0);
    QTRY_COMPARE(balloons().size(), 1);
    QPointer<QWidget> notice = balloons().first();
    QCOMPARE(balloonTexts(notice),
             (QStringList{QStringLiteral("Kestrelfen is still running"),
                          QStringLiteral("Your devices stay mounted. Open it again from the tray "
                                         "icon, or quit from the same menu.")}));
    QVERIFY(closeNoticeShown());

    // Closed again: hidden again, and no second notice, in this run or the next.
    m_window->restoreWindow();
    QVERIFY(m_window->isVisible());
    QVERIFY(!m_window->close());
    QVERIFY(!m_window->isVisible());
    QTest::qWait(300);
    for (QWidget *balloon : balloons())
        QCOMPARE(balloon, notice.data());
    m_window.reset();
    m_window = newWindow();
    m_window->show();
    m_window->close();
    QTest::qWait(300);
    for (QWidget *balloon : balloons())
        QCOMPARE(balloon, notice.data());
}

void TestMainWindow::restoreBringsBackAMinimisedWindow()
{
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    m_window->showMinimized();
    QTRY_VERIFY(m_window->isMinimized());
    m_window->restoreWindow();
    QVERIFY(!m_window->isMinimized());
    QVERIFY(m_window->isVisible());
}

void TestMainWindow::trayMenuWithoutDevices()
{
    auto *tray = m_window->findChild<QSystemTrayIcon *>();
    QVERIFY(tray && tray->isVisible());
    QCOMPARE(tray->toolTip(), QStringLiteral("Kestrelfen — No devices yet"));
    QMenu *menu = tray->contextMenu();
    const QStringList fixed{QStringLiteral("&Device List"), QStringLiteral("&Settings"),
                            QStringLiteral("Send &Feedback"), QStringLiteral("--"), QStringLiteral("&Quit")};
    QCOMPARE(menuTexts(menu), fixed);
    openTrayMenu(menu);
    openTrayMenu(menu);
    QCOMPARE(menuTexts(menu), fixed);

    // A plain click on the icon, and the menu's first entry, open the window on the list.
    m_window->findChild<TitleBar *>()->setCurrentTab(TitleBar::SettingsTab);
    emit tray->activated(QSystemTrayIcon::Trigger);
    QVERIFY(m_window->isVisible());
    QCOMPARE(m_window->windowTitle(), QStringLiteral("Kestrelfen Device List"));
    m_window->hide();
    emit tray->activated(QSystemTrayIcon::Context);
    QVERIFY(!m_window->isVisible());
    menu->actions().at(1)->trigger();
    QVERIFY(m_window->isVisible());
    QCOMPARE(m_window->windowTitle(), QStringLiteral("Kestrelfen Settings"));
}

void TestMainWindow::trayTellsTheWorstState_data()
{
    // Rows by their states; the tray's dot, its tooltip, and the last row's dot in the menu.
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QColor>("dot");
    QTest::addColumn<QString>("tip");
    QTest::addColumn<QColor>("lastEntry");
    const QColor green(0x4E, 0xC9, 0x7A);
    const QColor amber(0xE0, 0xA3, 0x3C);
    const QColor red(0xE0, 0x57, 0x4C);
    const QColor grey(0x8D, 0x92, 0x9A);
    QTest::newRow("none") << QStringList{} << grey << "Kestrelfen — No devices yet" << QColor();
    QTest::newRow("mounted") << QStringList{"mounted"} << green << "Kestrelfen — 1 device: 1 mounted" << green;
    QTest::newRow("mounting") << QStringList{"mounted", "mounting"} << amber
                              << "Kestrelfen — 2 devices: 1 mounted, 1 mounting" << amber;
    QTest::newRow("not responding") << QStringList{"mounted", "notResponding"} << amber
                                    << "Kestrelfen — 2 devices: 1 mounted, 1 not responding" << amber;
    QTest::newRow("failed") << QStringList{"mounted", "notResponding", "failed"} << red
                            << "Kestrelfen — 3 devices: 1 mounted, 1 not responding, 1 failed" << red;
    QTest::newRow("only offline") << QStringList{"offline"} << grey << "Kestrelfen — 1 device: 1 offline" << grey;
    QTest::newRow("mounted and offline") << QStringList{"mounted", "offline"} << green
                                         << "Kestrelfen — 2 devices: 1 mounted, 1 offline" << grey;
}

void TestMainWindow::trayTellsTheWorstState()
{
    QFETCH(QStringList, rows);
    QFETCH(QColor, dot);
    QFETCH(QString, tip);
    QFETCH(QColor, lastEntry);
    auto *devices = m_window->findChild<DeviceModel *>();
    for (int i = 0; i < rows.size(); ++i) {
        const QString id = QString::number(i + 1);
        const Connection peer{id, "box" + id, "10.0.0." + id, 5454, "linux"};
        if (rows[i] == u"offline") {
            devices->onPeerOffline(peer);
            continue;
        }
        devices->onPeerAdded(peer);
        if (rows[i] != u"mounting" && rows[i] != u"failed")
            devices->onPeerMounted(id, "/mnt/" + id);
        if (rows[i] == u"notResponding")
            devices->onPeerNotResponding(id);
        if (rows[i] == u"failed")
            devices->onPeerMountFailed(id, QStringLiteral("gone"));
    }
    auto *tray = m_window->findChild<QSystemTrayIcon *>();
    QCOMPARE(tray->toolTip(), tip);
    // The dot sits on the folder's top right corner of the 32-pixel drawing.
    const QImage icon = tray->icon().pixmap(32, 32).toImage();
    QCOMPARE(icon.size(), QSize(32, 32));
    QCOMPARE(icon.pixelColor(25, 8), dot);
    const QList<TrayEntry> entries = trayDevices(tray->contextMenu());
    QCOMPARE(entries.size(), rows.isEmpty() ? 0 : rows.size() + 1);
    if (!rows.isEmpty())
        QCOMPARE(entries.at(rows.size() - 1).dot, lastEntry);
}

void TestMainWindow::trayGlyphReadsOnDarkAndLightPanels()
{
    // Drawn on a near-black and on a near-white panel, the glyph keeps a good share of pixels
    // that stand out from each: its light outline on the dark one, its dark fill on the light.
    const QPixmap glyph = m_window->findChild<QSystemTrayIcon *>()->icon().pixmap(22, 22);
    for (const QColor &panel : {QColor("#202020"), QColor("#F0F0F0")}) {
        QImage shown(22, 22, QImage::Format_RGB32);
        shown.fill(panel);
        QPainter painter(&shown);
        painter.drawPixmap(0, 0, glyph);
        painter.end();
        int standingOut = 0;
        for (int y = 0; y < 22; ++y) {
            for (int x = 0; x < 22; ++x)
                standingOut += qAbs(shown.pixelColor(x, y).lightness() - panel.lightness()) > 100;
        }
        QVERIFY2(standingOut > 60, qPrintable(QStringLiteral("%1 on %2").arg(standingOut).arg(panel.name())));
    }
}

// The widgets Tab visits from `start`, in order, until it comes back to it.
static QList<QWidget *> tabWalk(QWidget *start)
{
    QList<QWidget *> visited;
    start->setFocus(Qt::TabFocusReason);
    for (int i = 0; i < 40; ++i) {
        QWidget *at = QApplication::focusWidget();
        if (!at || (i > 0 && at == start))
            break;
        visited << at;
        QTest::keyClick(at, Qt::Key_Tab);
    }
    return visited;
}

static QStringList namesOf(const QList<QWidget *> &widgets)
{
    QStringList names;
    for (const QWidget *widget : widgets)
        names << widget->objectName();
    return names;
}

void TestMainWindow::keyboardReachesEveryControl()
{
    auto *devices = m_window->findChild<DeviceModel *>();
    devices->onPeerAdded(Connection{"a", "alpha", "10.0.0.1", 5454, "linux"});
    devices->onPeerAdded(Connection{"b", "beta", "10.0.0.2", 5454, "linux"});
    m_window->restoreWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    auto *first = m_window->findChild<QWidget *>("deviceListTab");
    QTRY_VERIFY(m_window->findChild<DeviceRow *>()->isVisible());
    // It opens with no control focused (no ring for a mouse user); the first Tab goes to the
    // page buttons.
    QCOMPARE(QApplication::focusWidget(), m_window->findChild<QWidget *>("contentStack"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), first);

    // The device list: the title bar left to right, the rows in order, then "Connect by IP…".
    // The page buttons are one stop, at the current page, like a tab bar's.
    QList<QWidget *> walk = tabWalk(first);
    QCOMPARE(namesOf(walk),
             (QStringList{"deviceListTab", "minimiseBtn", "closeBtn", "deviceRow", "deviceRow", "manualConnectBtn"}));
    QCOMPARE(walk[3]->accessibleName(), QStringLiteral("alpha"));
    QCOMPARE(walk[4]->accessibleName(), QStringLiteral("beta"));

    // An arrow key goes to the other page; there Tab goes through every field and button.
    first->setFocus(Qt::TabFocusReason);
    QTest::keyClick(first, Qt::Key_Right);
    QCOMPARE(m_window->windowTitle(), QStringLiteral("Kestrelfen Settings"));
    auto *settingsTab = m_window->findChild<QWidget *>("settingsTab");
    QCOMPARE(QApplication::focusWidget(), settingsTab);
    walk = tabWalk(settingsTab);
    QCOMPARE(namesOf(walk.mid(0, 3)), (QStringList{"settingsTab", "minimiseBtn", "closeBtn"}));
    QStringList expected;
    for (QWidget *widget : m_window->findChild<QWidget *>("settingsPage")->findChildren<QWidget *>()) {
        if (widget->isVisible() && widget->isEnabled() && (widget->focusPolicy() & Qt::TabFocus))
            expected << widget->objectName();
    }
    QStringList reached = namesOf(walk.mid(3));
    QVERIFY(!reached.contains(QStringLiteral("settingsScroll")));
    QVERIFY2(reached.size() >= 6, qPrintable(reached.join(u' ')));
    std::sort(expected.begin(), expected.end());
    std::sort(reached.begin(), reached.end());
    QCOMPARE(reached, expected);
}

// Every button that shows no text of its own says what it is, to a screen reader and on hover.
static void checkIconButtonsNamed(QWidget *top)
{
    for (QAbstractButton *button : top->findChildren<QAbstractButton *>()) {
        // Qt's own parts (the empty menu bar's extension button) are never shown.
        if (!button->text().isEmpty() || button->objectName().startsWith(u"qt_"))
            continue;
        QVERIFY2(!button->accessibleName().isEmpty(), qPrintable(button->objectName()));
        QVERIFY2(!button->toolTip().isEmpty(), qPrintable(button->objectName()));
    }
}

void TestMainWindow::iconButtonsHaveNames()
{
    checkIconButtonsNamed(m_window.get());
    ManualConnectDialog connect(m_window.get());
    checkIconButtonsNamed(&connect);
    CloseChoiceDialog closeChoice(m_window.get());
    checkIconButtonsNamed(&closeChoice);
    FeedbackDialog feedback(m_window.get());
    checkIconButtonsNamed(&feedback);
}

void TestMainWindow::peerThroughItsWholeLife()
{
    if (const QString why = TestHosts::unavailableReason(TestHosts::Network::Loopback); !why.isEmpty())
        QSKIP(qPrintable(why));
    TestHosts hosts;
    QVERIFY2(hosts.create(1, TestHosts::Network::Loopback), qPrintable(hosts.error()));
    QVERIFY2(hosts.start(0), qPrintable(hosts.error()));
    QVERIFY(hosts.waitForLog(0, "[Server] Started on port:", 10000));
    TestSupport::writeFile(hosts.sharedRoot(0) + QStringLiteral("/seen.txt"), QByteArray(5000, 'x'));
    FolderOpener opener;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opener, "open");
    const auto unhandle = qScopeGuard([] { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); });

    // Reached by address, as the device list's "Connect by IP…" asks.
    auto *list = m_window->findChild<DeviceList *>();
    const DeviceModel *model = list->model();
    emit list->manualConnectRequested(QStringLiteral("127.0.0.1"), hosts.transferPort(0));
    QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(), 1, 10000);
    const QPersistentModelIndex row = model->index(0);
    QCOMPARE(row.data().toString(), hosts.name(0));
    const QString mountPoint = QDir::homePath() + QStringLiteral("/Kestrelfen/") + hosts.name(0);
    QTRY_COMPARE_WITH_TIMEOUT(row.data(DeviceModel::StateRole).toString(), QStringLiteral("mounted"), 20000);
    QCOMPARE(row.data(DeviceModel::MountPointRole).toString(), mountPoint);
    QTRY_VERIFY(!balloons().isEmpty());
    QCOMPARE(
        balloonTexts(balloons().last()),
        (QStringList{hosts.name(0) + QStringLiteral(" mounted"), QStringLiteral("Its files are at ") + mountPoint}));
    // The list's summary sits in the status bar.
    QWidget *summary = m_window->statusBar()->findChild<QWidget *>("deviceSummary");
    QVERIFY(summary);
    QCOMPARE(summary->findChild<QLabel *>("deviceCountLbl")->text(), QStringLiteral("1 device"));

    // Traffic reaches the row.
    const QString before = row.data(DeviceModel::DownloadedRole).toString();
    const TestHosts::Result read = MountTesting::shell(QStringLiteral("cat '%1/seen.txt' >/dev/null").arg(mountPoint));
    QVERIFY2(read.ok(), read.err.constData());
    QTRY_VERIFY_WITH_TIMEOUT(row.data(DeviceModel::DownloadedRole).toString() != before, 5000);

    // The tray menu lists it first with a green dot, and its entry opens the folder.
    QMenu *menu = m_window->findChild<QSystemTrayIcon *>()->contextMenu();
    QList<TrayEntry> entries = trayDevices(menu);
    QCOMPARE(entries.size(), 2);
    QCOMPARE(entries[0].text, hosts.name(0));
    QCOMPARE(entries[0].dot, QColor(0x4E, 0xC9, 0x7A));
    QCOMPARE(entries[1].text, QStringLiteral("--"));
    entries[0].action->trigger();
    QCOMPARE(opener.opened, QList<QUrl>{QUrl::fromLocalFile(mountPoint)});

    // The machine goes away: its row goes, the tray says so, and the menu forgets it.
    hosts.kill(0);
    QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(), 0, 15000);
    QTRY_VERIFY(!balloons().isEmpty()
                && balloonTexts(balloons().last())
                    == (QStringList{hosts.name(0) + QStringLiteral(" unmounted"),
                                    QStringLiteral("The device is no longer connected.")}));
    QCOMPARE(trayDevices(menu).size(), 0);
    QCOMPARE(summary->findChild<QLabel *>("deviceCountLbl")->text(), QStringLiteral("No devices yet"));
}

void TestMainWindow::failedPeerIsRetried()
{
    // A machine that announces a port where nothing listens: its mount fails at once.
    auto peer = announcer(QStringLiteral("127.0.0.5"));
    QVERIFY(peer);
    peer->writeDatagram(helloOf(QStringLiteral("ab-id"), QStringLiteral("A&B"), 1), QHostAddress::LocalHost,
                        DiscoveryPort);
    const DeviceModel *model = m_window->findChild<DeviceList *>()->model();
    QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(), 1, 10000);
    const QPersistentModelIndex row = model->index(0);
    QTRY_COMPARE_WITH_TIMEOUT(row.data(DeviceModel::StateRole).toString(), QStringLiteral("failed"), 10000);
    const QString reason = row.data(DeviceModel::DetailRole).toString();
    QVERIFY(!reason.isEmpty());
    QTRY_VERIFY(!balloons().isEmpty());
    QCOMPARE(balloonTexts(balloons().last()), (QStringList{QStringLiteral("A&B could not be mounted"), reason}));

    // In the tray menu: the ampersand shown as it is, a red dot, and the window on the list.
    QMenu *menu = m_window->findChild<QSystemTrayIcon *>()->contextMenu();
    m_window->findChild<TitleBar *>()->setCurrentTab(TitleBar::SettingsTab);
    const QList<TrayEntry> entries = trayDevices(menu);
    QCOMPARE(entries.size(), 2);
    QCOMPARE(entries[0].text, QStringLiteral("A&&B"));
    QCOMPARE(entries[0].dot, QColor(0xE0, 0x57, 0x4C));
    QVERIFY(!m_window->isVisible());
    entries[0].action->trigger();
    QVERIFY(m_window->isVisible());
    QCOMPARE(m_window->windowTitle(), QStringLiteral("Kestrelfen Device List"));

    // Retry on the row: it shows mounting at once, amber in the menu, and the node tries again.
    auto *retry = m_window->findChild<QPushButton *>("deviceRetryBtn");
    QVERIFY(retry);
    QTRY_VERIFY(retry->isVisible());
    const int attempts = TestSupport::loggedCount(QStringLiteral("[LocalNode::retryMount] mounting again: \"A&B\""));
    QTest::mouseClick(retry, Qt::LeftButton);
    QCOMPARE(row.data(DeviceModel::StateRole).toString(), QStringLiteral("mounting"));
    // Before the node can answer: the menu is rebuilt as it opens, without the event loop.
    emit menu->aboutToShow();
    QCOMPARE(menu->actions().at(0)->icon().pixmap(16, 16).toImage().pixelColor(8, 8), QColor(0xE0, 0xA3, 0x3C));
    QTRY_COMPARE(TestSupport::loggedCount(QStringLiteral("[LocalNode::retryMount] mounting again: \"A&B\"")),
                 attempts + 1);
    QTRY_COMPARE_WITH_TIMEOUT(row.data(DeviceModel::StateRole).toString(), QStringLiteral("failed"), 10000);
}

void TestMainWindow::feedbackOpensFromSettingsAndTray()
{
    // Both ways lead to the same dialog over the window; cancelled, nothing thanks anyone.
    QStringList opened;
    QTimer watcher;
    connect(&watcher, &QTimer::timeout, this, [&] {
        if (auto *dialog = qobject_cast<FeedbackDialog *>(QApplication::activeModalWidget())) {
            opened << dialog->parentWidget()->objectName();
            dialog->reject();
        }
    });
    watcher.start(50);
    m_window->show();
    m_window->findChild<TitleBar *>()->setCurrentTab(TitleBar::SettingsTab);
    QTest::mouseClick(m_window->findChild<QPushButton *>("settingsFeedbackBtn"), Qt::LeftButton);
    QCOMPARE(opened, QStringList{QStringLiteral("MainWindow")});

    m_window->hide();
    QMenu *menu = m_window->findChild<QSystemTrayIcon *>()->contextMenu();
    menu->actions().at(2)->trigger();
    QCOMPARE(opened, (QStringList{QStringLiteral("MainWindow"), QStringLiteral("MainWindow")}));
    QVERIFY(!m_window->isVisible());
    QTest::qWait(200);
    QVERIFY(balloons().isEmpty());
}

void TestMainWindow::quitAsksWhileFoldersAreInUse()
{
    // Two devices "mounted" on plain folders, a shell working in one of them.
    auto *devices = m_window->findChild<DeviceModel *>();
    const QString base = TestSupport::isolatedHome() + "/standin";
    for (const QString &name : {QStringLiteral("studio"), QStringLiteral("attic")}) {
        QVERIFY(QDir().mkpath(base + '/' + name));
        Connection conn;
        conn.machineId = "quit-" + name;
        conn.name = name;
        conn.address = QStringLiteral("127.0.0.9");
        conn.port = 9;
        devices->onPeerAdded(conn);
        devices->onPeerMounted(conn.machineId, base + '/' + name);
    }
    QProcess shell;
    shell.setWorkingDirectory(base + "/attic");
    shell.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    QVERIFY(shell.waitForStarted());
    auto stopShell = qScopeGuard([&] {
        shell.kill();
        shell.waitForFinished();
    });

    // Each question is answered as the next entry says: Return (Cancel, the default), or
    // the button that goes on.
    QStringList asked;
    QList<bool> answers;
    QTimer watcher;
    connect(&watcher, &QTimer::timeout, this, [&] {
        auto *dialog = qobject_cast<QuitQuestionDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        QStringList texts{dialog->windowTitle()};
        for (const QLabel *label : dialog->findChildren<QLabel *>())
            texts << label->text();
        asked << texts.join(u'|');
        if (answers.value(asked.size() - 1))
            dialog->findChild<QPushButton *>("dialogQuitBtn")->click();
        else
            QTest::keyClick(dialog, Qt::Key_Return);
    });
    watcher.start(50);

    answers = {false, true};
    m_window->requestQuit(true);
    QCOMPARE(asked.size(), 1);
    QVERIFY2(asked[0].startsWith("Restart Kestrelfen|") && asked[0].contains("|A device is still in use|"),
             qPrintable(asked[0]));
    QVERIFY2(asked[0].contains("in the folder of attic.") && !asked[0].contains("studio"), qPrintable(asked[0]));
    QVERIFY(!m_window->restartRequested());
    m_window->requestQuit(true);
    QCOMPARE(asked.size(), 2);
    QVERIFY(m_window->restartRequested());

    // Quit from the tray asks the same, in its own words.
    QMenu *menu = m_window->findChild<QSystemTrayIcon *>()->contextMenu();
    menu->actions().constLast()->trigger();
    QCOMPARE(asked.size(), 3);
    QVERIFY2(asked[2].startsWith("Quit Kestrelfen|") && asked[2].contains("|A device is still in use|"),
             qPrintable(asked[2]));

    // Nobody in the folders: nothing is asked.
    stopShell.dismiss();
    shell.kill();
    shell.waitForFinished();
    menu->actions().constLast()->trigger();
    QCOMPARE(asked.size(), 3);
}

void TestMainWindow::firstStartNoticeOnce()
{
    QFETCH(bool, noticeSeenBefore);
    setFirstStartNoticeShown(noticeSeenBefore);
    QStringList seen;
    QTimer watcher;
    connect(&watcher, &QTimer::timeout, this, [&] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        QStringList texts;
        for (const QLabel *label : modal->findChildren<QLabel *>())
            texts << label->text();
        if (auto *notice = qobject_cast<FirstStartDialog *>(modal)) {
            seen << texts.join(u'|');
            notice->findChild<QPushButton *>("dialogSettingsBtn")->click();
        } else if (auto *question = qobject_cast<TrustQuestionDialog *>(modal)) {
            seen << "question|" + texts.join(u'|');
            for (QRadioButton *choice : question->findChildren<QRadioButton *>())
                if (choice->text() == u"Paired devices only")
                    choice->click();
            question->findChild<QPushButton *>("dialogConnectBtn")->click();
        }
    });
    watcher.start(50);

    QVERIFY(!m_window->isVisible());
    m_window->showFirstStartNotice();
    QCOMPARE(seen.size(), noticeSeenBefore ? 1 : 2);
    if (!noticeSeenBefore) {
        QVERIFY2(seen[0].contains(QDir::toNativeSeparators(sharedRoot())), qPrintable(seen[0]));
        QVERIFY2(seen[0].contains("Every device on this network that runs Kestrelfen"), qPrintable(seen[0]));
        QVERIFY2(seen[0].contains("no password"), qPrintable(seen[0]));
    }
    // Then, also for those who saw the notice before it was asked: who may use the folder.
    QVERIFY2(seen.last().startsWith("question|") && seen.last().contains("Who may use my shared folder"),
             qPrintable(seen.last()));
    QVERIFY(firstStartNoticeShown());
    QVERIFY(trustQuestionAnswered());
    QVERIFY(sharingPairedOnly());
    // The choice waits for a restart: the window opens on the settings, which say so.
    QVERIFY(m_window->isVisible());
    QCOMPARE(m_window->windowTitle(), QStringLiteral("Kestrelfen Settings"));
    QTRY_VERIFY(m_window->findChild<QWidget *>("settingsRestartNote")->isVisible());

    // Shown once, ever: not by this window again, nor by the next one.
    m_window->showFirstStartNotice();
    m_window.reset();
    m_window = newWindow();
    m_window->showFirstStartNotice();
    QTest::qWait(200);
    QCOMPARE(seen.size(), noticeSeenBefore ? 1 : 2);
}

void TestMainWindow::firstStartNoticeOnce_data()
{
    QTest::addColumn<bool>("noticeSeenBefore");
    QTest::newRow("first start") << false;
    QTest::newRow("notice seen before the question was asked") << true;
}

void TestMainWindow::pairingDialogs()
{
    QStringList answers;
    connect(m_window.get(), &MainWindow::pairingAnswered, this,
            [&](const QString &id, bool yes) { answers << id + (yes ? "+" : "-"); });
    const auto open = [this] {
        QList<PairingDialog *> shown;
        for (PairingDialog *dialog : m_window->findChildren<PairingDialog *>())
            if (dialog->isVisible())
                shown << dialog;
        return shown;
    };
    m_window->showPairing("a", "studio", "123 456");
    QTRY_COMPARE(open().size(), 1);
    PairingDialog *dialog = open().first();
    QVERIFY(m_window->isVisible());
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Pair with studio"));
    // Asked again while it waits for the person: the same dialog, in front.
    m_window->showPairing("a", "studio", "123 456");
    QCOMPARE(open(), QList<PairingDialog *>{dialog});

    dialog->findChild<QPushButton *>("dialogConnectBtn")->click();
    QCOMPARE(answers, QStringList{"a+"});
    // An outcome for another device changes nothing here.
    m_window->pairingFinished("b", true, {});
    QVERIFY(!dialog->isFinished());
    m_window->pairingFinished("a", true, {});
    QVERIFY(dialog->isFinished());
    // A new offer after an outcome asks anew.
    m_window->showPairing("a", "studio", "654 321");
    QTRY_COMPARE(open().size(), 1);
    QCOMPARE(open().first()->code(), QStringLiteral("654 321"));
    QTest::keyClick(open().first(), Qt::Key_Escape);
    QCOMPARE(answers, (QStringList{"a+", "a-"}));
    QTRY_COMPARE(open().size(), 0);
}

void TestMainWindow::rowActionsReachTheWindowsSignals()
{
    QSignalSpy pairs(m_window.get(), &MainWindow::pairRequested);
    QSignalSpy unpairs(m_window.get(), &MainWindow::unpairRequested);
    QSignalSpy mounts(m_window.get(), &MainWindow::mountApproved);
    auto *model = m_window->findChild<DeviceModel *>();
    QVERIFY(model);
    model->onPeerAwaitingConsent(Connection{"a", "studio", "10.0.0.2", 5454, "linux"});
    model->pair("a");
    model->approveMount("a");
    model->onPeerProtection("a", DeviceModel::Protection::Protected);
    model->unpair("a");
    QCOMPARE(pairs.size(), 1);
    QCOMPARE(mounts.size(), 1);
    QCOMPARE(unpairs.size(), 1);
    QCOMPARE(unpairs.first().first().toString(), QStringLiteral("a"));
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
