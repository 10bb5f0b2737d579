// The device list as a person sees it, offscreen in the program's real look: each row's
// transitions, the summary and the empty state, the pressed look and the click that opens a
// mount (or shows its path where no file manager answers), each row's menu, the keyboard on
// rows, "Connect by IP…" with its dialog waiting for real nodes' answers and what it keeps for
// next time, and a real node on this machine with a real peer whose mount fails, is retried
// from the row, mounts, moves bytes and goes away.

#include "tests/support/protectionnames.h"
#include "base/settings.h"
#include "core/node/localnode.h"
#include "mounttesting.h"
#include "testhosts.h"
#include "testsupport.h"
#include "ui/devicelist.h"
#include "ui/devicemodel.h"
#include "ui/devicemenu.h"
#include "ui/devicerow.h"
#include "ui/fonts.h"
#include "ui/ipv4edit.h"
#include "ui/manualconnectdialog.h"
#include "ui/stylesheet.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QScopeGuard>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

// Stands in for the desktop's file browser.
class Opener : public QObject
{
    Q_OBJECT

public slots:
    void open(const QUrl &url) { opened << url; }

public:
    QList<QUrl> opened;
};

QString home(QString text)
{
    return text.replace(u'~', QDir::homePath());
}

QColor centreColour(QWidget *widget)
{
    return widget->grab().toImage().pixelColor(widget->width() / 2, widget->height() / 2);
}

// The rows in display order.
QList<DeviceRow *> rowsOf(const DeviceList &list)
{
    QList<DeviceRow *> rows;
    QLayout *layout = list.findChild<QWidget *>("deviceRows")->layout();
    for (int i = 0; i < layout->count(); ++i) {
        if (auto *row = qobject_cast<DeviceRow *>(layout->itemAt(i)->widget()))
            rows << row;
    }
    return rows;
}

// The label's text when it is shown, "-" when it is hidden.
QString shown(const QWidget *row, const char *name)
{
    const auto *label = row->findChild<QLabel *>(name);
    return label->isVisibleTo(row) ? label->text() : QStringLiteral("-");
}

// Opens the row's menu the way `how` says: "mouse" (a right click), "menu key" (what the
// platform makes of the Menu key) or "shift+F10" (on the focused row).
DeviceMenu *openMenu(DeviceRow *row, const QString &how)
{
    if (how == u"shift+F10") {
        QWidget *window = row->window();
        window->activateWindow();
        // The window hands its focus out as it becomes active: the row takes it after that.
        const bool focused = QTest::qWaitFor(
            [row] {
                row->setFocus();
                QCoreApplication::processEvents();
                return row->hasFocus();
            },
            5000);
        if (!focused)
            return nullptr;
        QTest::keyClick(row, Qt::Key_F10, Qt::ShiftModifier);
    } else {
        const bool mouse = how == u"mouse";
        const QPoint at(20, row->height() / 2);
        QContextMenuEvent event(mouse ? QContextMenuEvent::Mouse : QContextMenuEvent::Keyboard, at,
                                row->mapToGlobal(at));
        QApplication::sendEvent(row, &event);
    }
    return qobject_cast<DeviceMenu *>(QApplication::activePopupWidget());
}

// The menu's actions as "name" or "name (off)", separators left out.
QStringList actionsOf(const QMenu *menu)
{
    QStringList names;
    for (const QAction *action : menu->actions()) {
        if (!action->isSeparator())
            names << action->objectName() + (action->isEnabled() ? "" : " (off)");
    }
    return names;
}

using TestSupport::protectionNamed;

QAction *actionNamed(const QMenu *menu, const QString &name)
{
    for (QAction *action : menu->actions()) {
        if (action->objectName() == name)
            return action;
    }
    return nullptr;
}

// Chooses an action in the row's menu, which closes, and lets what it asked for happen.
void choose(DeviceRow *row, const QString &action)
{
    DeviceMenu *menu = openMenu(row, QStringLiteral("mouse"));
    QVERIFY(menu);
    QAction *chosen = actionNamed(menu, action);
    QVERIFY2(chosen, qPrintable(actionsOf(menu).join(u' ')));
    chosen->trigger();
    menu->close();
    QCoreApplication::processEvents();
}

} // namespace

class TestDeviceList : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void transitions_data();
    void transitions();
    void pressThenReleaseOutsideOpensNothing();
    void keysOnRows_data();
    void keysOnRows();
    void focusedRowShowsItsRing();
    void rowsFollowTheKeyboardOrder();
    void connectDialogWaitsForTheAnswer();
    void connectDialogAgainstRealNodes();
    void realPeerFailsRetriesMountsAndGoes();
    void rowMenuOffersWhatApplies_data();
    void rowMenuOffersWhatApplies();
    void rowMenuActionsDoTheirJob();
    void folderWithoutFileManagerShowsItsPath();
    void rowMenuReachesTheNode();
    void protectionOnTheRow_data();
    void protectionOnTheRow();
    void awaitingConsentRow();
    void trustActionsFromTheMenu();
    void connectDialogOpensWithWhatWasConfirmed();

private:
    // Opens the connect dialog from "Connect by IP…", as a person would.
    ManualConnectDialog *openConnectDialog();

    std::unique_ptr<DeviceModel> m_devices; // outlives the list that shows it
    std::unique_ptr<DeviceList> m_list;
    QStringList m_events;
};

void TestDeviceList::initTestCase()
{
    TestSupport::isolateUserFolders();
    qRegisterMetaType<Connection>("Connection");
    applyFonts();
    applyStyleSheet();
}

void TestDeviceList::init()
{
    m_devices = std::make_unique<DeviceModel>();
    m_list = std::make_unique<DeviceList>(m_devices.get());
    m_list->resize(425, 420);
    m_list->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_list.get()));
    // Keyboard focus goes only to the active window.
    m_list->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_list.get()));
    m_events.clear();
    DeviceModel *model = m_list->model();
    connect(model, &DeviceModel::deviceMounted, m_list.get(),
            [this](const QString &name, const QString &at) { m_events << "mounted|" + name + '|' + at; });
    connect(model, &DeviceModel::deviceUnmounted, m_list.get(),
            [this](const QString &name) { m_events << "unmounted|" + name; });
    connect(model, &DeviceModel::deviceMountFailed, m_list.get(),
            [this](const QString &name, const QString &why) { m_events << "failed|" + name + '|' + why; });
    connect(model, &DeviceModel::retryRequested, m_list.get(),
            [this](const QString &id) { m_events << "retry|" + id; });
}

void TestDeviceList::cleanup()
{
    m_list.reset();
    m_devices.reset();
}

void TestDeviceList::transitions_data()
{
    QTest::addColumn<QStringList>("signals_");
    QTest::addColumn<QString>("state"); // the dot's, or "gone"
    QTest::addColumn<QString>("detail"); // "-" when hidden
    QTest::addColumn<QString>("counters"); // "up|down", "-" when hidden
    QTest::addColumn<QString>("mount"); // the label, "-" when hidden
    QTest::addColumn<bool>("retry");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QString>("count");
    QTest::addColumn<QStringList>("events");

    const QString mounting = QStringLiteral("mounting · 10.0.0.7");
    const QString refused = QStringLiteral("Could not reach 10.0.0.7 on port 5454. Connection refused");
    const QStringList added{"add a"};
    const QStringList mounted = added + QStringList{"mounted a ~/Kestrelfen/box"};
    const QStringList failed = added + QStringList{"failed a " + refused};
    const QString mountedEvent = home("mounted|box|~/Kestrelfen/box");
    const QString failedEvent = "failed|box|" + refused;

    QTest::newRow("added") << added << "mounting" << mounting << "-"
                           << "-" << false << "mounting"
                           << "1 device" << QStringList();
    QTest::newRow("mounted") << mounted << "mounted"
                             << "-"
                             << "0 bytes|0 bytes"
                             << "~/Kestrelfen/box" << false << "mounted"
                             << "1 device" << QStringList{mountedEvent};
    QTest::newRow("traffic") << mounted + QStringList{"up a 1536", "down a 1048576"} << "mounted"
                             << "-"
                             << "1.50 KiB|1.00 MiB"
                             << "~/Kestrelfen/box" << false << "mounted"
                             << "1 device" << QStringList{mountedEvent};
    QTest::newRow("traffic before the mount is kept")
        << added + QStringList{"down a 2048", "mounted a ~/Kestrelfen/box"} << "mounted"
        << "-"
        << "0 bytes|2.00 KiB"
        << "~/Kestrelfen/box" << false << "mounted"
        << "1 device" << QStringList{mountedEvent};
    QTest::newRow("failed") << failed << "failed" << refused << "-"
                            << "-" << true << "failed"
                            << "1 device" << QStringList{failedEvent};
    QTest::newRow("failed once mounted") << mounted + QStringList{"up a 10", "failed a lost"} << "failed"
                                         << "lost"
                                         << "-"
                                         << "-" << true << "failed"
                                         << "1 device" << QStringList{mountedEvent, "failed|box|lost"};
    QTest::newRow("retry") << failed + QStringList{"retry a"} << "mounting" << mounting << "-"
                           << "-" << false << "mounting"
                           << "1 device" << QStringList{failedEvent, "retry|a"};
    QTest::newRow("mounted after a retry") << failed + QStringList{"retry a", "mounted a ~/Kestrelfen/box"} << "mounted"
                                           << "-"
                                           << "0 bytes|0 bytes"
                                           << "~/Kestrelfen/box" << false << "mounted"
                                           << "1 device" << QStringList{failedEvent, "retry|a", mountedEvent};
    QTest::newRow("failed again after a retry")
        << failed + QStringList{"retry a", "failed a " + refused} << "failed" << refused << "-"
        << "-" << true << "failed"
        << "1 device" << QStringList{failedEvent, "retry|a", failedEvent};
    QTest::newRow("removed while mounted") << mounted + QStringList{"removed a"} << "gone"
                                           << ""
                                           << ""
                                           << "" << false << ""
                                           << "No devices yet" << QStringList{mountedEvent, "unmounted|box"};
    QTest::newRow("removed while failed") << failed + QStringList{"removed a"} << "gone"
                                          << ""
                                          << ""
                                          << "" << false << ""
                                          << "No devices yet" << QStringList{failedEvent};
    QTest::newRow("removed while mounting") << added + QStringList{"removed a"} << "gone"
                                            << ""
                                            << ""
                                            << "" << false << ""
                                            << "No devices yet" << QStringList();
    QTest::newRow("others' events") << added + QStringList{"mounted b /mnt/b", "failed b no", "up b 5", "removed b"}
                                    << "mounting" << mounting << "-"
                                    << "-" << false << "mounting"
                                    << "1 device" << QStringList();
}

void TestDeviceList::transitions()
{
    QFETCH(QStringList, signals_);
    QFETCH(QString, state);
    QFETCH(QString, detail);
    QFETCH(QString, counters);
    QFETCH(QString, mount);
    QFETCH(bool, retry);
    QFETCH(QString, summary);
    QFETCH(QString, count);
    QFETCH(QStringList, events);

    // The node's signals, as the main window connects them.
    DeviceModel *model = m_list->model();
    for (const QString &signal : signals_) {
        const QString verb = signal.section(u' ', 0, 0);
        const QString id = signal.section(u' ', 1, 1);
        const QString rest = signal.section(u' ', 2);
        if (verb == u"add")
            model->onPeerAdded(
                Connection{id, QStringLiteral("box"), QStringLiteral("10.0.0.7"), 5454, QStringLiteral("linux")});
        else if (verb == u"mounted")
            model->onPeerMounted(id, home(rest));
        else if (verb == u"failed")
            model->onPeerMountFailed(id, rest);
        else if (verb == u"up")
            model->onPeerUploaded(id, rest.toULongLong());
        else if (verb == u"down")
            model->onPeerDownloaded(id, rest.toULongLong());
        else if (verb == u"removed")
            model->onPeerRemoved(id);
        else if (verb == u"retry") {
            auto *button = rowsOf(*m_list).first()->findChild<QPushButton *>("deviceRetryBtn");
            QTRY_VERIFY(button->isVisible());
            QTest::mouseClick(button, Qt::LeftButton);
        }
    }

    const QList<DeviceRow *> rows = rowsOf(*m_list);
    auto *empty = m_list->findChild<QLabel *>("deviceEmptyTitle");
    if (state == u"gone") {
        QVERIFY(rows.isEmpty());
        QVERIFY(empty->isVisible());
    } else {
        QCOMPARE(rows.size(), 1);
        QVERIFY(!empty->isVisible());
        DeviceRow *row = rows.first();
        QCOMPARE(row->findChild<QLabel *>("deviceDot")->property("state").toString(), state);
        QCOMPARE(shown(row, "deviceDetail"), detail);
        const QVariant detailState = row->findChild<QLabel *>("deviceDetail")->property("state");
        QCOMPARE(detailState.isValid(), state == u"failed");
        const QString up = shown(row, "deviceUploaded");
        QCOMPARE(up == u"-" ? up : up + '|' + shown(row, "deviceDownloaded"), counters);
        QCOMPARE(shown(row, "deviceMount"), mount);
        QCOMPARE(row->findChild<QPushButton *>("deviceRetryBtn")->isVisibleTo(row), retry);
        QCOMPARE(row->cursor().shape(), state == u"mounted" ? Qt::PointingHandCursor : Qt::ArrowCursor);
        // The rule for the new state is in force at once.
        const QColor dot = centreColour(row->findChild<QLabel *>("deviceDot"));
        const QColor expected(state == u"mounted" ? "#4EC97A" : state == u"failed" ? "#E0574C" : "#E0A33C");
        QCOMPARE(dot, expected);
    }
    QLabel *summaryDot = m_list->summaryWidget()->findChild<QLabel *>("deviceDot");
    QCOMPARE(summaryDot->property("state").toString(), summary);
    const QColor summaryColour(summary == u"mounted"      ? "#4EC97A"
                                   : summary == u"failed" ? "#E0574C"
                                   : summary.isEmpty()    ? "#5F646C"
                                                          : "#E0A33C");
    QCOMPARE(centreColour(summaryDot), summaryColour);
    QCOMPARE(m_list->summaryWidget()->findChild<QLabel *>("deviceCountLbl")->text(), count);
    QCOMPARE(this->m_events, events);
}

void TestDeviceList::pressThenReleaseOutsideOpensNothing()
{
    Opener opener;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opener, "open");
    const auto unset = qScopeGuard([] { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); });

    DeviceModel *model = m_list->model();
    model->onPeerAdded(Connection{"a", "box", "10.0.0.7", 5454, "linux"});
    DeviceRow *row = rowsOf(*m_list).first();
    // Not mounted: no pressed look, nothing to open.
    const QPoint inside(row->width() - 20, row->height() / 2);
    QTest::mouseClick(row, Qt::LeftButton, {}, inside);
    QVERIFY(!row->property("pressed").toBool());

    model->onPeerMounted("a", home("~/Kestrelfen/box"));
    const QColor idle = row->grab().toImage().pixelColor(inside);
    QTest::mousePress(row, Qt::LeftButton, {}, inside);
    QVERIFY(row->property("pressed").toBool());
    QCOMPARE(row->grab().toImage().pixelColor(inside), QColor("#191A1D"));
    QTest::mouseRelease(row, Qt::LeftButton, {}, QPoint(row->width() + 5, inside.y()));
    QVERIFY(!row->property("pressed").toBool());
    QCOMPARE(row->grab().toImage().pixelColor(inside), idle);
    QVERIFY(opener.opened.isEmpty());

    // Another button opens nothing either.
    QTest::mouseClick(row, Qt::RightButton, {}, inside);
    QVERIFY(opener.opened.isEmpty());

    QTest::mouseClick(row, Qt::LeftButton, {}, inside);
    QCOMPARE(opener.opened, QList<QUrl>{QUrl::fromLocalFile(home("~/Kestrelfen/box"))});

    // A mount that ends while the button is held leaves no pressed look behind.
    QTest::mousePress(row, Qt::LeftButton, {}, inside);
    model->onPeerMountFailed("a", "lost");
    QVERIFY(!row->property("pressed").toBool());
    QTest::mouseRelease(row, Qt::LeftButton, {}, inside);
    QCOMPARE(opener.opened.size(), 1);
}

void TestDeviceList::keysOnRows_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("outcome"); // "open", "retry" or nothing
    for (const auto &[name, key] : {std::pair{"Return", int(Qt::Key_Return)}, std::pair{"Enter", int(Qt::Key_Enter)},
                                    std::pair{"Space", int(Qt::Key_Space)}}) {
        QTest::addRow("mounted, %s", name) << "mounted" << key << "open";
        QTest::addRow("failed, %s", name) << "failed" << key << "retry";
        QTest::addRow("mounting, %s", name) << "mounting" << key << QString();
    }
    QTest::newRow("mounted, another key") << "mounted" << int(Qt::Key_A) << QString();
}

void TestDeviceList::keysOnRows()
{
    QFETCH(QString, state);
    QFETCH(int, key);
    QFETCH(QString, outcome);
    Opener opener;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opener, "open");
    const auto unset = qScopeGuard([] { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); });

    DeviceModel *model = m_list->model();
    model->onPeerAdded(Connection{"a", "box", "10.0.0.7", 5454, "linux"});
    if (state == u"mounted")
        model->onPeerMounted("a", home("~/Kestrelfen/box"));
    if (state == u"failed")
        model->onPeerMountFailed("a", "lost");
    m_events.clear();
    DeviceRow *row = rowsOf(*m_list).first();
    // A row placed in a shown list is shown from the event loop.
    QTRY_VERIFY(row->isVisible());
    QCOMPARE(row->focusPolicy(), Qt::TabFocus);
    row->setFocus(Qt::TabFocusReason);
    QVERIFY(row->hasFocus());
    QTest::keyClick(row, Qt::Key(key));
    QCOMPARE(opener.opened,
             outcome == u"open" ? QList<QUrl>{QUrl::fromLocalFile(home("~/Kestrelfen/box"))} : QList<QUrl>{});
    QCOMPARE(m_events, outcome == u"retry" ? QStringList{"retry|a"} : QStringList{});
}

void TestDeviceList::focusedRowShowsItsRing()
{
    DeviceModel *model = m_list->model();
    model->onPeerAdded(Connection{"a", "box", "10.0.0.7", 5454, "linux"});
    DeviceRow *row = rowsOf(*m_list).first();
    const QPoint edge(row->width() / 2, 0);
    const QColor ring("#C7CBD1");
    QVERIFY(row->grab().toImage().pixelColor(edge) != ring);
    row->setFocus(Qt::TabFocusReason);
    QTRY_COMPARE(row->grab().toImage().pixelColor(edge), ring);
    row->clearFocus();
    QTRY_VERIFY(row->grab().toImage().pixelColor(edge) != ring);
}

void TestDeviceList::rowsFollowTheKeyboardOrder()
{
    // Rows come between the page's start and "Connect by IP…", in list order, however many
    // arrive and wherever the focus chain stood.
    DeviceModel *model = m_list->model();
    for (const char *id : {"a", "b", "c"})
        model->onPeerAdded(Connection{id, id, "10.0.0.7", 5454, "linux"});
    QWidget *connect = m_list->findChild<QWidget *>("manualConnectBtn");
    QList<QWidget *> order;
    QWidget *at = rowsOf(*m_list).first();
    QTRY_VERIFY(at->isVisible());
    at->setFocus(Qt::TabFocusReason);
    for (int i = 0; i < 4; ++i) {
        order << QApplication::focusWidget();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    const QList<DeviceRow *> rows = rowsOf(*m_list);
    QCOMPARE(order, (QList<QWidget *>{rows[0], rows[1], rows[2], connect}));
}

ManualConnectDialog *TestDeviceList::openConnectDialog()
{
    QTest::mouseClick(m_list->findChild<QPushButton *>("manualConnectBtn"), Qt::LeftButton);
    auto *dialog = m_list->findChild<ManualConnectDialog *>();
    if (dialog && !QTest::qWaitForWindowExposed(dialog))
        return nullptr;
    return dialog;
}

// Types the address into the dialog's four fields and the port into its port field.
static void fillConnectDialog(ManualConnectDialog *dialog, const QString &address, int port)
{
    const QList<QLineEdit *> octets = dialog->findChildren<QLineEdit *>("ipOctet");
    const QStringList parts = address.split(u'.');
    for (int i = 0; i < 4; ++i) {
        octets[i]->clear();
        QTest::keyClicks(octets[i], parts[i]);
    }
    dialog->portEdit()->setText(QString::number(port));
}

void TestDeviceList::connectDialogWaitsForTheAnswer()
{
    QSignalSpy requested(m_list.get(), &DeviceList::manualConnectRequested);
    ManualConnectDialog *dialog = openConnectDialog();
    QVERIFY(dialog);
    fillConnectDialog(dialog, QStringLiteral("10.1.2.3"), int(transferPort()));
    auto *connect = dialog->findChild<QPushButton *>("dialogConnectBtn");
    QTest::mouseClick(connect, Qt::LeftButton);
    QCOMPARE(requested.size(), 1);
    QCOMPARE(requested.first(), (QVariantList{QStringLiteral("10.1.2.3"), int(transferPort())}));

    // Open and busy until the node answers: nothing can be sent twice, nor changed meanwhile.
    QVERIFY(dialog->isVisible());
    auto *status = dialog->findChild<QLabel *>("dialogStatus");
    QVERIFY(status->isVisible());
    QCOMPARE(status->text(), QStringLiteral("Connecting to 10.1.2.3:%1…").arg(transferPort()));
    QVERIFY(!connect->isEnabled());
    QVERIFY(!dialog->addressEdit()->isEnabled());
    QVERIFY(!dialog->portEdit()->isEnabled());

    // An answer about another address is not this dialog's.
    m_list->onManualConnectFailed(QStringLiteral("10.1.2.4"), QStringLiteral("no"));
    QVERIFY(!connect->isEnabled());

    // Cancelled while waiting: closed, and a late answer finds nobody.
    QPointer<ManualConnectDialog> gone(dialog);
    QTest::mouseClick(dialog->findChild<QPushButton *>("dialogCancelBtn"), Qt::LeftButton);
    QTRY_VERIFY(!gone);
    m_list->onManualConnectFailed(QStringLiteral("10.1.2.3"), QStringLiteral("late"));
    QCOMPARE(requested.size(), 1);
}

void TestDeviceList::connectDialogAgainstRealNodes()
{
    if (const QString why = TestHosts::unavailableReason(TestHosts::Network::Loopback); !why.isEmpty())
        QSKIP(qPrintable(why));
    TestHosts hosts;
    const QString notStarted = MountTesting::startServer(hosts);
    QVERIFY2(notStarted.isEmpty(), qPrintable(notStarted));
    QTemporaryDir share;
    setSharedRoot(share.path());
    // What matters here is that the peer is added, not its mount: a file where the mounts
    // folder would go makes the mount fail at once.
    const QString mounts = QDir::homePath() + QStringLiteral("/Kestrelfen");
    TestSupport::writeFile(mounts, "in the way");
    const auto removeMounts = qScopeGuard([mounts] { QFile::remove(mounts); });
    LocalNode node(NodeConfig::fromSettings());
    m_list->connectNode(&node);

    // A port where nothing listens: the failure shows inside, with address and port, and the
    // dialog is ready for another try.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
    const int nothing = closed.serverPort();
    closed.close();
    ManualConnectDialog *dialog = openConnectDialog();
    QVERIFY(dialog);
    fillConnectDialog(dialog, QStringLiteral("127.0.0.1"), nothing);
    auto *connect = dialog->findChild<QPushButton *>("dialogConnectBtn");
    auto *status = dialog->findChild<QLabel *>("dialogStatus");
    QTest::mouseClick(connect, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(status->property("error").toBool(), 10000);
    QVERIFY2(status->text().startsWith(QStringLiteral("Could not connect to 127.0.0.1:%1.\n").arg(nothing)),
             qPrintable(status->text()));
    QVERIFY(status->text().size() > QStringLiteral("Could not connect to 127.0.0.1:%1.\n").arg(nothing).size());
    QVERIFY(dialog->isVisible());
    QVERIFY(connect->isEnabled());
    QVERIFY(dialog->addressEdit()->isEnabled());
    // Grown by the failure's lines, not squeezing the text above them, and still centred.
    auto *intro = dialog->findChild<QLabel *>("dialogIntro");
    QVERIFY(intro->height() >= intro->heightForWidth(intro->width()));
    QCOMPARE(dialog->frameGeometry().center(), m_list->frameGeometry().center());
    QCOMPARE(dialog->focusWidget()->parentWidget(), dialog->addressEdit());

    // Corrected to the second node's port: the peer is added and the dialog closes itself.
    QPointer<ManualConnectDialog> open(dialog);
    dialog->portEdit()->setText(QString::number(hosts.transferPort(0)));
    QTest::mouseClick(connect, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!open, 10000);
    QCOMPARE(rowsOf(*m_list).size(), 1);
    DeviceRow *row = rowsOf(*m_list).first();
    QCOMPARE(row->machineId(), QString::fromLatin1(hosts.machineId(0)));
    QVERIFY(!row->property("highlight").toBool());

    // The same machine again: already listed, so the dialog closes and points at its row.
    QSignalSpy known(&node, &LocalNode::manualConnectKnown);
    dialog = openConnectDialog();
    QVERIFY(dialog);
    open = dialog;
    fillConnectDialog(dialog, QStringLiteral("127.0.0.1"), hosts.transferPort(0));
    QTest::mouseClick(dialog->findChild<QPushButton *>("dialogConnectBtn"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!open, 10000);
    QCOMPARE(known.size(), 1);
    QCOMPARE(known.first(), (QVariantList{QStringLiteral("127.0.0.1"), QString::fromLatin1(hosts.machineId(0))}));
    QCOMPARE(rowsOf(*m_list).size(), 1);
    QTRY_COMPARE(QApplication::focusWidget(), row);
    QVERIFY(row->property("highlight").toBool());
    // Only for a moment.
    QTRY_VERIFY_WITH_TIMEOUT(!row->property("highlight").toBool(), 5000);
}

void TestDeviceList::realPeerFailsRetriesMountsAndGoes()
{
    if (const QString why = TestHosts::unavailableReason(TestHosts::Network::Loopback); !why.isEmpty())
        QSKIP(qPrintable(why));
    TestHosts hosts;
    const QString notStarted = MountTesting::startServer(hosts);
    QVERIFY2(notStarted.isEmpty(), qPrintable(notStarted));

    QTemporaryDir share;
    setSharedRoot(share.path());
    LocalNode node(NodeConfig::fromSettings());
    m_list->connectNode(&node);

    // The mounts folder cannot be made while a file stands in its place: the mount fails.
    const QString mounts = QDir::homePath() + QStringLiteral("/Kestrelfen");
    TestSupport::writeFile(mounts, "in the way");
    node.connectManually(QStringLiteral("127.0.0.1"), hosts.transferPort(0));
    QTRY_COMPARE_WITH_TIMEOUT(m_events.size(), 1, 20000);
    QVERIFY2(m_events.first().startsWith(QStringLiteral("failed|host1|")), qPrintable(m_events.first()));
    DeviceRow *row = rowsOf(*m_list).first();
    auto *retry = row->findChild<QPushButton *>("deviceRetryBtn");
    QTRY_VERIFY(retry->isVisible());
    QCOMPARE(shown(row, "deviceDetail"), m_events.first().section(u'|', 2));

    // Retry: the row is busy at once, and the node mounts for real this time.
    QVERIFY(QFile::remove(mounts));
    QTest::mouseClick(retry, Qt::LeftButton);
    QCOMPARE(row->findChild<QLabel *>("deviceDot")->property("state").toString(), QStringLiteral("mounting"));
    QCOMPARE(shown(row, "deviceDetail"), QStringLiteral("mounting · 127.0.0.1"));
    QVERIFY(!retry->isVisible());
    QTRY_COMPARE_WITH_TIMEOUT(m_events.size(), 3, 20000);
    QCOMPARE(m_events.at(1), "retry|" + QString::fromLatin1(hosts.machineId(0)));
    QCOMPARE(m_events.at(2), "mounted|host1|" + mounts + "/host1");
    QCOMPARE(shown(row, "deviceMount"), QStringLiteral("~/Kestrelfen/host1"));

    // Bytes read through the mount reach the row's counter.
    TestSupport::writeFile(hosts.sharedRoot(0) + QStringLiteral("/note.txt"), QByteArray(3000, 'k'));
    const TestHosts::Result read = TestHosts::runHere({QStringLiteral("cat"), mounts + "/host1/note.txt"});
    QVERIFY2(read.ok(), read.err.constData());
    QCOMPARE(read.out.size(), 3000);
    QTRY_VERIFY_WITH_TIMEOUT(shown(row, "deviceDownloaded").endsWith(QStringLiteral("KiB")), 5000);

    // The peer's program ends: its row goes, with exactly one word of it.
    hosts.kill(0);
    QTRY_COMPARE_WITH_TIMEOUT(rowsOf(*m_list).size(), 0, 15000);
    QTest::qWait(300);
    QCOMPARE(m_events.size(), 4);
    QCOMPARE(m_events.at(3), QStringLiteral("unmounted|host1"));
    QVERIFY(m_list->findChild<QLabel *>("deviceEmptyTitle")->isVisible());
}

void TestDeviceList::rowMenuOffersWhatApplies_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("remembered");
    QTest::addColumn<QString>("protection");
    QTest::addColumn<QString>("how");
    QTest::addColumn<QStringList>("actions");

    const QString open = QStringLiteral("deviceMenuOpen"), path = QStringLiteral("deviceMenuCopyPath");
    const QString noOpen = open + " (off)", noPath = path + " (off)";
    const QString address = QStringLiteral("deviceMenuCopyAddress"), retry = QStringLiteral("deviceMenuRetry");
    const QString reconnect = QStringLiteral("deviceMenuReconnect"), forget = QStringLiteral("deviceMenuForget");
    const QString disconnect = QStringLiteral("deviceMenuDisconnect"), mount = QStringLiteral("deviceMenuMount");
    const QString pair = QStringLiteral("deviceMenuPair"), unpair = QStringLiteral("deviceMenuUnpair");
    QTest::newRow("mounted") << "mounted" << false << ""
                             << "mouse" << QStringList{open, path, address, disconnect, pair};
    QTest::newRow("mounted, remembered") << "mounted" << true << "notProtected"
                                         << "menu key" << QStringList{open, path, address, disconnect, pair, forget};
    QTest::newRow("mounted, paired") << "mounted" << false << "protected"
                                     << "mouse" << QStringList{open, path, address, disconnect, unpair};
    QTest::newRow("mounting") << "mounting" << false << ""
                              << "shift+F10" << QStringList{noOpen, noPath, address, disconnect, pair};
    QTest::newRow("not responding") << "notResponding" << false << ""
                                    << "mouse" << QStringList{noOpen, noPath, address, disconnect, pair};
    QTest::newRow("failed") << "failed" << false << ""
                            << "menu key" << QStringList{noOpen, noPath, address, retry, disconnect, pair};
    QTest::newRow("failed, identity changed, remembered")
        << "failed" << true << "identityChanged"
        << "shift+F10" << QStringList{noOpen, noPath, address, retry, disconnect, pair, unpair, forget};
    QTest::newRow("offline, disconnected") << "offline" << false << "notProtected"
                                           << "mouse" << QStringList{noOpen, noPath, address, reconnect};
    QTest::newRow("offline, remembered, paired")
        << "offline" << true << "protected"
        << "shift+F10" << QStringList{noOpen, noPath, address, reconnect, unpair, forget};
    QTest::newRow("waiting for the person")
        << "awaitingConsent" << false << ""
        << "menu key" << QStringList{noOpen, noPath, address, mount, disconnect, pair};
}

void TestDeviceList::rowMenuOffersWhatApplies()
{
    QFETCH(QString, state);
    QFETCH(bool, remembered);
    QFETCH(QString, protection);
    QFETCH(QString, how);
    QFETCH(QStringList, actions);

    DeviceModel *model = m_list->model();
    const Connection box{"a", "box", "10.0.0.7", 5454, "linux"};
    if (state == u"offline") {
        model->onPeerOffline(box);
    } else {
        model->onPeerAdded(box);
        if (state == u"mounted" || state == u"notResponding")
            model->onPeerMounted("a", home("~/Kestrelfen/box"));
        if (state == u"notResponding")
            model->onPeerNotResponding("a");
        if (state == u"failed")
            model->onPeerMountFailed("a", "no");
        if (state == u"awaitingConsent")
            model->onPeerAwaitingConsent(box);
    }
    model->onPeerRemembered("a", remembered);
    model->onPeerProtection("a", protectionNamed(protection));

    DeviceMenu *menu = openMenu(rowsOf(*m_list).first(), how);
    QVERIFY(menu);
    const auto close = qScopeGuard([menu] { menu->close(); });
    QVERIFY(menu->isVisible());
    QCOMPARE(actionsOf(menu), actions);
    // Each item is named for assistive tools by its text, without the mnemonic's mark.
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(menu);
    QVERIFY(accessible);
    QStringList names;
    for (int i = 0; i < accessible->childCount(); ++i) {
        const QString name = accessible->child(i)->text(QAccessible::Name);
        if (!name.isEmpty())
            names << name;
    }
    QStringList texts;
    for (const QAction *action : menu->actions()) {
        if (!action->isSeparator())
            texts << QString(action->text()).remove(u'&');
    }
    QCOMPARE(names, texts);
    QVERIFY(!menu->accessibleName().isEmpty());
}

void TestDeviceList::rowMenuActionsDoTheirJob()
{
    QSignalSpy disconnects(m_devices.get(), &DeviceModel::disconnectRequested);
    QSignalSpy reconnects(m_devices.get(), &DeviceModel::reconnectRequested);
    QSignalSpy forgets(m_devices.get(), &DeviceModel::forgetRequested);
    Opener opener;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opener, "open");
    const auto unset = qScopeGuard([] { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); });

    DeviceModel *model = m_list->model();
    model->onPeerAdded(Connection{"a", "box", "10.0.0.7", 6000, "linux"});
    model->onPeerMounted("a", home("~/Kestrelfen/box"));
    model->onPeerRemembered("a", true);
    DeviceRow *row = rowsOf(*m_list).first();

    choose(row, "deviceMenuCopyPath");
    QCOMPARE(QApplication::clipboard()->text(), home("~/Kestrelfen/box"));
    choose(row, "deviceMenuCopyAddress");
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("10.0.0.7:6000"));
    choose(row, "deviceMenuOpen");
    QTRY_COMPARE(opener.opened, QList<QUrl>{QUrl::fromLocalFile(home("~/Kestrelfen/box"))});

    // Disconnected: offline at once, without the word a device that went away gets.
    choose(row, "deviceMenuDisconnect");
    QTRY_COMPARE(disconnects.size(), 1);
    QCOMPARE(disconnects.first().first().toString(), QStringLiteral("a"));
    QCOMPARE(row->findChild<QLabel *>("deviceDot")->property("state").toString(), QStringLiteral("offline"));
    QCOMPARE(shown(row, "deviceDetail"), QStringLiteral("Offline"));
    QCOMPARE(m_events.filter("unmounted"), QStringList());

    choose(row, "deviceMenuReconnect");
    QTRY_COMPARE(reconnects.size(), 1);
    QCOMPARE(shown(row, "deviceDetail"), QStringLiteral("mounting · 10.0.0.7"));

    model->onPeerMountFailed("a", "no");
    choose(row, "deviceMenuRetry");
    QTRY_COMPARE(m_events.last(), QStringLiteral("retry|a"));

    // Forgotten while offline: the row goes, from under its own menu.
    model->onPeerOffline(Connection{"a", "box", "10.0.0.7", 6000, "linux"});
    choose(row, "deviceMenuForget");
    QTRY_COMPARE(forgets.size(), 1);
    QCOMPARE(rowsOf(*m_list).size(), 0);
    QVERIFY(m_list->findChild<QLabel *>("deviceEmptyTitle")->isVisible());
}

void TestDeviceList::folderWithoutFileManagerShowsItsPath()
{
    // Nothing answers file URLs here, as on a desktop without a file manager.
    QVERIFY(!QDesktopServices::openUrl(QUrl::fromLocalFile(QDir::homePath())));
    DeviceModel *model = m_list->model();
    model->onPeerAdded(Connection{"a", "box", "10.0.0.7", 5454, "linux"});
    model->onPeerMounted("a", home("~/Kestrelfen/box"));
    DeviceRow *row = rowsOf(*m_list).first();
    QApplication::clipboard()->clear();

    // Closed: nothing copied.
    QString shownPath;
    QTimer::singleShot(0, this, [&] {
        QWidget *dialog = QApplication::activeModalWidget();
        QVERIFY(dialog);
        QCOMPARE(dialog->objectName(), QStringLiteral("folderPathDialog"));
        shownPath = dialog->findChild<QLineEdit *>("dialogPath")->text();
        QTest::mouseClick(dialog->findChild<QPushButton *>("dialogCancelBtn"), Qt::LeftButton);
    });
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(row->width() - 20, row->height() / 2));
    QCOMPARE(shownPath, home("~/Kestrelfen/box"));
    QCOMPARE(QApplication::clipboard()->text(), QString());

    // From the row's menu, and Copy: the path is on the clipboard and the dialog gone. The
    // menu asks for the folder from the event loop, so the dialog is looked for until it is up.
    bool copied = false;
    QTimer poll;
    poll.setInterval(10);
    connect(&poll, &QTimer::timeout, this, [&] {
        QWidget *dialog = QApplication::activeModalWidget();
        if (!dialog)
            return;
        poll.stop();
        auto *copy = dialog->findChild<QPushButton *>("dialogCopyBtn");
        QVERIFY(copy->isDefault());
        QTest::mouseClick(copy, Qt::LeftButton);
        copied = !dialog->isVisible();
    });
    poll.start();
    choose(row, "deviceMenuOpen");
    QTRY_VERIFY(copied);
    QCOMPARE(QApplication::clipboard()->text(), home("~/Kestrelfen/box"));
}

void TestDeviceList::rowMenuReachesTheNode()
{
    const auto clean = qScopeGuard([] { QSettings().remove(QStringLiteral("devices")); });
    // Remembered at an address where nothing listens: it stays offline.
    rememberDevice(RememberedDevice{"far", "Far PC", "windows", "127.0.0.1", 1});
    QTemporaryDir share;
    setSharedRoot(share.path());
    NodeConfig config = NodeConfig::fromSettings();
    config.remembersDevices = true;
    LocalNode node(config);
    m_list->connectNode(&node);
    QTRY_COMPARE(rowsOf(*m_list).size(), 1);
    DeviceRow *row = rowsOf(*m_list).first();
    QTRY_COMPARE(row->findChild<QLabel *>("deviceDot")->property("state").toString(), QStringLiteral("offline"));
    QTRY_VERIFY(m_devices->index(0).data(DeviceModel::RememberedRole).toBool());

    // Reconnect: busy at once, and offline again once the node's probe finds nobody.
    choose(row, "deviceMenuReconnect");
    QCOMPARE(shown(row, "deviceDetail"), QStringLiteral("mounting · 127.0.0.1"));
    QTRY_COMPARE(shown(row, "deviceDetail"), QStringLiteral("Offline"));

    choose(row, "deviceMenuForget");
    QCOMPARE(rowsOf(*m_list).size(), 0);
    QTRY_VERIFY(rememberedDevices().isEmpty());
}

void TestDeviceList::protectionOnTheRow_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("protection");
    QTest::addColumn<QString>("shown"); // "lock", the words, or "-" when nothing shows
    QTest::addColumn<QString>("name"); // for assistive tools
    QTest::addColumn<QString>("colour"); // of the words, empty for none
    QTest::newRow("unknown") << "mounted"
                             << ""
                             << "-"
                             << ""
                             << "";
    QTest::newRow("protected") << "mounted"
                               << "protected"
                               << "lock"
                               << "Encrypted · paired"
                               << "";
    QTest::newRow("not protected") << "mounted"
                                   << "notProtected"
                                   << "Not protected"
                                   << "Not protected"
                                   << "#8D929A";
    QTest::newRow("identity changed") << "failed"
                                      << "identityChanged"
                                      << "Identity changed"
                                      << "Identity changed"
                                      << "#E0574C";
    // Away, nothing is exchanged to be guarded.
    QTest::newRow("offline, paired") << "offline"
                                     << "protected"
                                     << "-"
                                     << ""
                                     << "";
}

void TestDeviceList::protectionOnTheRow()
{
    QFETCH(QString, state);
    QFETCH(QString, protection);
    QFETCH(QString, shown);
    QFETCH(QString, name);
    QFETCH(QString, colour);
    DeviceModel *model = m_list->model();
    const Connection box{"a", "box", "10.0.0.7", 5454, "linux"};
    model->onPeerAdded(box);
    model->onPeerProtection("a", protectionNamed(protection));
    if (state == u"mounted")
        model->onPeerMounted("a", home("~/Kestrelfen/box"));
    if (state == u"failed")
        model->onPeerMountFailed("a", "The device showed another identity.");
    if (state == u"offline")
        model->onPeerOffline(box);
    DeviceRow *row = rowsOf(*m_list).first();
    auto *label = row->findChild<QLabel *>("deviceProtection");
    QTRY_COMPARE(label->isVisible(), shown != u"-");
    if (shown == u"-")
        return;
    if (shown == u"lock") {
        QVERIFY(!label->pixmap().isNull());
        QCOMPARE(label->text(), QString());
    } else {
        QVERIFY(label->pixmap().isNull());
        QCOMPARE(label->text(), shown);
        // The words in their colour, at once: the stylesheet's rule for the new value is in force.
        QCOMPARE(label->palette().color(QPalette::WindowText), QColor(colour));
    }
    QCOMPARE(label->accessibleName(), name);
    QVERIFY(!label->toolTip().isEmpty());
    // The first line: the protection sits at its end, right of the name.
    QVERIFY(label->x() > row->findChild<QWidget *>("deviceName")->x());
}

void TestDeviceList::awaitingConsentRow()
{
    QSignalSpy approved(m_devices.get(), &DeviceModel::mountApproved);
    DeviceModel *model = m_list->model();
    model->onPeerAwaitingConsent(Connection{"a", "box", "10.0.0.7", 5454, "linux"});
    DeviceRow *row = rowsOf(*m_list).first();
    auto *mount = row->findChild<QPushButton *>("deviceMountBtn");
    QTRY_VERIFY(mount->isVisible());
    QCOMPARE(mount->text(), QStringLiteral("Mount"));
    QCOMPARE(mount->accessibleName(), QStringLiteral("Mount box"));
    QVERIFY(!row->findChild<QPushButton *>("deviceRetryBtn")->isVisible());
    QCOMPARE(shown(row, "deviceDetail"), QStringLiteral("Waiting for you to allow it"));
    auto *dot = row->findChild<QLabel *>("deviceDot");
    QCOMPARE(dot->property("state").toString(), QStringLiteral("awaitingConsent"));
    QCOMPARE(centreColour(dot), QColor("#C7CBD1"));
    // Neither trouble nor under way: the detail keeps its muted look.
    QVERIFY(!row->findChild<QLabel *>("deviceDetail")->property("state").isValid());

    QTest::mouseClick(mount, Qt::LeftButton);
    QCOMPARE(approved.size(), 1);
    QCOMPARE(approved.first().first().toString(), QStringLiteral("a"));
    QVERIFY(!mount->isVisible());
    QCOMPARE(shown(row, "deviceDetail"), QStringLiteral("mounting · 10.0.0.7"));

    // From the keyboard: Enter on the row mounts it.
    model->onPeerAwaitingConsent(Connection{"a", "box", "10.0.0.7", 5454, "linux"});
    row->setFocus(Qt::TabFocusReason);
    QTest::keyClick(row, Qt::Key_Return);
    QCOMPARE(approved.size(), 2);
    model->onPeerMounted("a", home("~/Kestrelfen/box"));
    QCOMPARE(shown(row, "deviceMount"), QStringLiteral("~/Kestrelfen/box"));
}

void TestDeviceList::trustActionsFromTheMenu()
{
    QSignalSpy pairs(m_devices.get(), &DeviceModel::pairRequested);
    QSignalSpy unpairs(m_devices.get(), &DeviceModel::unpairRequested);
    QSignalSpy mounts(m_devices.get(), &DeviceModel::mountApproved);
    DeviceModel *model = m_list->model();
    model->onPeerAwaitingConsent(Connection{"a", "box", "10.0.0.7", 5454, "linux"});
    DeviceRow *row = rowsOf(*m_list).first();
    choose(row, "deviceMenuPair");
    QTRY_COMPARE(pairs.size(), 1);
    choose(row, "deviceMenuMount");
    QTRY_COMPARE(mounts.size(), 1);
    model->onPeerProtection("a", DeviceModel::Protection::Protected);
    choose(row, "deviceMenuUnpair");
    QTRY_COMPARE(unpairs.size(), 1);
    QCOMPARE(unpairs.first().first().toString(), QStringLiteral("a"));
}

void TestDeviceList::connectDialogOpensWithWhatWasConfirmed()
{
    QSettings().remove(QStringLiteral("connect"));
    // The dialog waits open for the node's answer; here nothing answers, so it is closed.
    const auto answer = [this](const std::function<void(QWidget *)> &inDialog) {
        QTest::mouseClick(m_list->findChild<QPushButton *>("manualConnectBtn"), Qt::LeftButton);
        QPointer<QDialog> dialog = m_list->findChild<QDialog *>();
        QVERIFY(dialog);
        inDialog(dialog);
        if (dialog)
            dialog->reject();
        QTRY_VERIFY(!dialog);
    };
    const auto octets = [](QWidget *dialog) {
        QStringList texts;
        for (const QLineEdit *octet : dialog->findChildren<QLineEdit *>("ipOctet"))
            texts << octet->text();
        return texts;
    };

    QStringList before;
    answer([&](QWidget *dialog) {
        before = octets(dialog);
        const QList<QLineEdit *> fields = dialog->findChildren<QLineEdit *>("ipOctet");
        for (int i = 0; i < 4; ++i)
            QTest::keyClicks(fields[i], QString::number(i == 0 ? 10 : i));
        auto *port = dialog->findChild<QLineEdit *>("dialogInput");
        port->selectAll();
        QTest::keyClicks(port, "6000");
        QTest::mouseClick(dialog->findChild<QPushButton *>("dialogConnectBtn"), Qt::LeftButton);
    });
    QCOMPARE(before, (QStringList{"", "", "", ""}));

    // Next time: the whole address and the port, ready to connect again; cancelling keeps them.
    for (int time = 0; time < 2; ++time) {
        answer([&](QWidget *dialog) {
            QCOMPARE(octets(dialog), (QStringList{"10", "1", "2", "3"}));
            QCOMPARE(dialog->findChild<QLineEdit *>("dialogInput")->text(), QStringLiteral("6000"));
            QVERIFY(dialog->findChild<QPushButton *>("dialogConnectBtn")->isEnabled());
            for (QWidget *revert : dialog->findChildren<QWidget *>("revertBtn"))
                QVERIFY(revert->isHidden());
            QTest::mouseClick(dialog->findChild<QPushButton *>("dialogCancelBtn"), Qt::LeftButton);
        });
    }
    QCOMPARE(lastConnectAddress(), QStringLiteral("10.1.2.3"));
    QCOMPARE(lastConnectPort(), 6000);
}

int main(int argc, char *argv[])
{
    MountTesting::enterPrivateMountNamespace();
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Kestrelfen"));
    QCoreApplication::setApplicationName(QStringLiteral("Kestrelfen"));
    TestDeviceList test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_devicelist.moc"
