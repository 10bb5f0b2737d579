/*
 * Ties the node, the device model, the two pages and the tray together, mostly through signal
 * connections made in the constructor. Pairing codes come in from the node and open dialogs;
 * answers and row requests go back to it through the window's own signals. Closing the window and
 * ending the program are separate paths: closeEvent refuses to close until eventFilter has seen
 * the application's Quit event and set m_quitting. requestQuit starts that ending, after a
 * question if mounted folders are in use. The tray's icon, tooltip and device entries are derived
 * from the model's current rows.
 */
#include "ui/mainwindow.h"

#include "base/folderuse.h"
#include "base/logging.h"
#include "base/settings.h"
#include "core/node/localnode.h"
#include "ui/closechoicedialog.h"
#include "ui/compositor.h"
#include "ui/devicelist.h"
#include "ui/devicemodel.h"
#include "ui/feedbackdialog.h"
#include "ui/firststartdialog.h"
#include "ui/quitquestiondialog.h"
#include "ui/openfolder.h"
#include "ui/pairingdialog.h"
#include "ui/settingspage.h"
#include "ui/stylesheet.h"
#include "ui/titlebar.h"
#include "ui/trayicon.h"
#include "ui/trustquestiondialog.h"
#include "ui/windowshadow.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QtDebug>

namespace {

// The visible frame; the window is larger by its shadow margins where a compositor runs.
constexpr QSize FrameSize(425, 515);
// How often to look whether a compositor came or went: a desktop's own often starts after
// the program, and the question is one round trip to the X server.
constexpr int CompositorCheckMs = 2000;
constexpr int MessageMs = 5000;
constexpr int CloseNoticeMs = 6000;

// A free function, so it borrows MainWindow's tr for the translation context. Any tab other than
// the settings gets the device list's title, matching the page that selectTab falls back to.
QString windowTitleFor(int tab)
{
    return tab == TitleBar::SettingsTab ? MainWindow::tr("Kestrelfen Settings")
                                        : MainWindow::tr("Kestrelfen Device List");
}

} // namespace

MainWindow::MainWindow(LocalNode *node, DeviceModel *devices, QWidget *parent)
    : QMainWindow(parent)
    , m_node(node)
    , m_devices(devices)
{
    node->setParent(this);
    applyStyleSheet();

    if (objectName().isEmpty())
        setObjectName("MainWindow");
    auto *central = new QWidget(this);
    central->setObjectName("centralwidget");
    setCentralWidget(central);
    auto *menu = new QMenuBar(this);
    menu->setObjectName("menubar");
    setMenuBar(menu);
    auto *status = new QStatusBar(this);
    status->setObjectName("statusbar");
    setStatusBar(status);
    setWindowTitle(windowTitleFor(TitleBar::DeviceListTab));

    // The flags and the translucency are set before the window is first shown: changing the flags
    // hides a visible window, and an alpha channel has to be asked for before the native window is
    // made.
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    // Made before setComposited, which resizes the window and places the shadow, as resizeEvent
    // does too.
    m_windowShadow = makeWindowShadow(this);
    setComposited(compositorRunning());
    auto *compositorCheck = new QTimer(this);
    connect(compositorCheck, &QTimer::timeout, this, [this] {
        // Acts on a change only, so the window is not resized and restyled at every tick.
        if (const bool composited = compositorRunning(); composited != m_composited)
            setComposited(composited);
    });
    compositorCheck->start(CompositorCheckMs);

    m_titleBar = new TitleBar(false, central);
    m_titleBar->setTitle(windowTitle());

    m_trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
    qInfo() << "[MainWindow] system tray available:" << m_trayAvailable;
    // Closing the window hides it; the program ends through Quit alone.
    QApplication::setQuitOnLastWindowClosed(false);
    // Quitting asks every window to close first, and one that refuses cancels the quit.
    qApp->installEventFilter(this);

    m_deviceListAction = new QAction(QIcon(":/assets/device_list.svg"), tr("&Device List"), this);
    connect(m_deviceListAction, &QAction::triggered, this, [this] {
        restoreWindow();
        // Goes through the title bar rather than the stack: its tabSelected signal drives
        // selectTab, which switches the page and both titles together.
        m_titleBar->setCurrentTab(TitleBar::DeviceListTab);
    });
    m_quitAction = new QAction(QIcon(":/assets/quit.svg"), tr("&Quit"), this);
    // The lambda drops the bool that triggered carries; connected directly, it would arrive as
    // requestQuit's restart argument.
    connect(m_quitAction, &QAction::triggered, this, [this] { requestQuit(); });
    m_settingsAction = new QAction(QIcon(":/assets/settings.svg"), tr("&Settings"), this);
    connect(m_settingsAction, &QAction::triggered, this, [this] {
        restoreWindow();
        m_titleBar->setCurrentTab(TitleBar::SettingsTab);
    });
    m_feedbackAction = new QAction(QIcon(":/assets/bug.svg"), tr("Send &Feedback"), this);
    connect(m_feedbackAction, &QAction::triggered, this, &MainWindow::openFeedback);

    // Needs the four actions above for its menu, and m_devices for the first icon and tooltip.
    buildTray();

    status->setSizeGripEnabled(false);
    m_deviceList = new DeviceList(devices, central);
    m_settingsPage = new SettingsPage(central);
    connect(m_settingsPage, &SettingsPage::feedbackRequested, this, &MainWindow::openFeedback);
    connect(m_settingsPage, &SettingsPage::restartRequested, this, [this] { requestQuit(true); });
    connect(m_settingsPage, &SettingsPage::machineNameChanged, m_node, &LocalNode::setMachineName);
    connect(m_settingsPage, &SettingsPage::askBeforeMountingChanged, this, &MainWindow::askBeforeMountingChanged);

    m_contentStack = new QStackedWidget(central);
    m_contentStack->setObjectName("contentStack");
    // The order fixes the indexes that selectTab uses: 0 for the device list, 1 for the settings.
    m_contentStack->addWidget(m_deviceList);
    m_contentStack->addWidget(m_settingsPage);
    connect(m_titleBar, &TitleBar::tabSelected, this, &MainWindow::selectTab);

    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_titleBar);
    layout->addWidget(m_contentStack);
    // The window opens with the focus on the page itself, not on a control that would show its
    // ring to someone who is not using the keyboard; Tab goes on from there to the page buttons.
    m_contentStack->setFocus();

    m_deviceList->connectNode(node);
    m_settingsPage->setFingerprint(node->fingerprintText());
    // A pairing makes a round trip: the code opens a dialog, the dialog's answer leaves as
    // pairingAnswered, and the node's pairingFinished brings the outcome back to that dialog.
    connect(node, &LocalNode::pairingCode, this, &MainWindow::showPairing);
    connect(node, &LocalNode::pairingFinished, this, &MainWindow::pairingFinished);
    connect(this, &MainWindow::pairingAnswered, node, &LocalNode::answerPairing);
    connect(this, &MainWindow::pairRequested, node, &LocalNode::pairWith);
    connect(this, &MainWindow::unpairRequested, node, &LocalNode::unpair);
    connect(this, &MainWindow::mountApproved, node, &LocalNode::approveMount);
    connect(this, &MainWindow::askBeforeMountingChanged, node, &LocalNode::setAskBeforeMounting);
    // Signal joined to signal: a row's request is repeated by the window, and the connections
    // above carry it on to the node.
    connect(devices, &DeviceModel::pairRequested, this, &MainWindow::pairRequested);
    connect(devices, &DeviceModel::unpairRequested, this, &MainWindow::unpairRequested);
    connect(devices, &DeviceModel::mountApproved, this, &MainWindow::mountApproved);
    connect(devices, &DeviceModel::deviceMounted, this, [this](const QString &name, const QString &mountPoint) {
        showDeviceMessage(tr("%1 mounted").arg(name),
                          mountPoint.isEmpty() ? tr("Its files are ready to browse.")
                                               : tr("Its files are at %1").arg(mountPoint),
                          QSystemTrayIcon::Information);
    });
    connect(devices, &DeviceModel::deviceUnmounted, this, [this](const QString &name) {
        showDeviceMessage(tr("%1 unmounted").arg(name), tr("The device is no longer connected."),
                          QSystemTrayIcon::Information);
    });
    connect(devices, &DeviceModel::deviceMountFailed, this, [this](const QString &name, const QString &reason) {
        showDeviceMessage(tr("%1 could not be mounted").arg(name), reason, QSystemTrayIcon::Warning);
    });
    // The tray's dot and tooltip follow every change of the rows.
    for (const auto signal : {&DeviceModel::rowsInserted, &DeviceModel::rowsRemoved})
        connect(devices, signal, this, &MainWindow::refreshTrayState);
    // dataChanged has other parameters than the two row signals, so it cannot share their list.
    connect(devices, &DeviceModel::dataChanged, this, &MainWindow::refreshTrayState);

    // Comes after the device list is made, because the status bar takes in its summary widget.
    buildStatusBar();
    // Last among the children, so that the rows showing it go first.
    devices->setParent(this);
}

MainWindow::~MainWindow()
{
    // The node's mounts and connections go before any widget that shows them.
    delete m_node;
    // Deleting the node also took it off the window's list of children, so it is not deleted a
    // second time with them.
    m_node = nullptr;
    qDeleteAll(m_deviceActions);
}

void MainWindow::restoreWindow()
{
    // Only the minimised flag is dropped; show alone would leave a minimised window minimised.
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    raise();
    activateWindow();
}

void MainWindow::selectTab(int tab)
{
    m_contentStack->setCurrentIndex(tab == TitleBar::SettingsTab ? 1 : 0);
    setWindowTitle(windowTitleFor(tab));
    // The window is frameless, so the title set on it appears only where the desktop lists
    // windows; the program's own bar must be told separately.
    m_titleBar->setTitle(windowTitle());
}

void MainWindow::buildTray()
{
    m_trayMenu = new QMenu(this);
    m_trayMenu->addAction(m_deviceListAction);
    m_trayMenu->addAction(m_settingsAction);
    m_trayMenu->addAction(m_feedbackAction);
    m_trayMenu->addSeparator();
    m_trayMenu->addAction(m_quitAction);
    // The device entries are made afresh just before the menu opens, so they need not follow the
    // rows while it is closed.
    connect(m_trayMenu, &QMenu::aboutToShow, this, &MainWindow::rebuildTrayDevices);

    m_trayIcon = new QSystemTrayIcon(this);
    // Sets the icon before the tray icon is made visible below, since Qt warns about showing one
    // without an icon.
    refreshTrayState();
    m_trayIcon->setContextMenu(m_trayMenu);
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Only a plain click opens the device list; other reasons, such as the request for the
        // context menu, are ignored here.
        if (reason == QSystemTrayIcon::Trigger)
            m_deviceListAction->trigger();
    });
    m_trayIcon->setVisible(true);
}

void MainWindow::refreshTrayState()
{
    const QString state = m_devices->summaryState();
    // The null check covers the first call, when the state could equal the still empty m_trayState
    // and no icon would be set.
    if (state != m_trayState || m_trayIcon->icon().isNull()) {
        m_trayState = state;
        m_trayIcon->setIcon(trayIcon(state));
    }
    // Counters change the rows several times a second; the tooltip only now and then.
    const QString tip = QStringLiteral("Kestrelfen — %1").arg(m_devices->summaryText());
    if (tip != m_trayIcon->toolTip())
        m_trayIcon->setToolTip(tip);
}

void MainWindow::rebuildTrayDevices()
{
    // A deleted action takes itself out of the menu, so clearing the list is all that remains to
    // be done.
    qDeleteAll(m_deviceActions);
    m_deviceActions.clear();
    for (const DeviceSnapshot &device : m_devices->snapshot()) {
        // Doubled, an ampersand in a name is shown instead of underlining the next letter.
        auto *action = new QAction(dotIcon(stateColour(device.state)),
                                   QString(device.name).replace(u'&', QStringLiteral("&&")), m_trayMenu);
        // The folder is captured by value, as the snapshot is gone by the time the entry is
        // clicked. The entry therefore acts on the mount point as it was when the menu opened; a
        // device without one leads to the device list.
        connect(action, &QAction::triggered, this, [this, folder = device.mountPoint] {
            if (folder.isEmpty())
                m_deviceListAction->trigger();
            else
                openFolder(folder, this);
        });
        // Inserting each entry before the same fixed action keeps the snapshot's order and puts
        // the devices at the top of the menu.
        m_trayMenu->insertAction(m_deviceListAction, action);
        m_deviceActions << action;
    }
    // The separator is kept with the entries so that the next rebuild deletes it as well. Without
    // devices there is none, and the menu starts with its fixed actions.
    if (!m_deviceActions.isEmpty())
        m_deviceActions << m_trayMenu->insertSeparator(m_deviceListAction);
}

void MainWindow::buildStatusBar()
{
    auto *version = new QLabel(
        QStringLiteral("v%1 (%2)").arg(QStringLiteral(KESTRELFEN_VERSION), QStringLiteral("Beta")), statusBar());
    version->setObjectName("versionLbl");
    version->setContentsMargins(9, 0, 0, 0);
    statusBar()->addWidget(version);

    const QString endpoint = m_node->endpointText();
    // The address is read once, while the window is built; without one, neither the label nor its
    // separator is made.
    if (!endpoint.isEmpty()) {
        auto *holder = new QWidget(statusBar());
        holder->setObjectName("statusEndpoint");
        auto *row = new QHBoxLayout(holder);
        row->setContentsMargins(0, 5, 0, 5);
        row->setSpacing(9);
        auto *label = new QLabel(endpoint, holder);
        label->setObjectName("endpointLbl");
        auto *separator = new QWidget(holder);
        separator->setObjectName("statusSeparator");
        separator->setAttribute(Qt::WA_StyledBackground);
        separator->setFixedSize(1, 12);
        row->addWidget(label, 0, Qt::AlignVCenter);
        row->addWidget(separator, 0, Qt::AlignVCenter);
        statusBar()->addPermanentWidget(holder);
    }
    // Added after the address, so it stands to the right of it with the separator line between
    // them.
    statusBar()->addPermanentWidget(m_deviceList->summaryWidget());
}

bool MainWindow::canShowTrayMessages() const
{
    return m_trayAvailable && QSystemTrayIcon::supportsMessages();
}

void MainWindow::showDeviceMessage(const QString &title, const QString &text, QSystemTrayIcon::MessageIcon icon)
{
    if (canShowTrayMessages())
        showTrayMessage(title, text, icon, MessageMs);
}

void MainWindow::showTrayMessage(const QString &title, const QString &text, QSystemTrayIcon::MessageIcon icon, int ms)
{
    m_trayIcon->showMessage(title, text, icon, ms);
}

void MainWindow::openFeedback()
{
    FeedbackDialog dialog(this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // The thanks go to the tray where it can show them, and otherwise to a box, so a sent report
    // is acknowledged either way.
    if (canShowTrayMessages()) {
        showTrayMessage(tr("Thank you"), tr("Your report was sent."), QSystemTrayIcon::Information, MessageMs);
        return;
    }
    showMessageBox(QMessageBox::Information, tr("Thank you."), tr("Your report was sent."));
}

void MainWindow::showMessageBox(QMessageBox::Icon icon, const QString &text, const QString &informative)
{
    QMessageBox box(icon, QStringLiteral("Kestrelfen"), text, QMessageBox::Ok, this);
    box.setInformativeText(informative);
    // The platform's stock glyph on a text button is out of place in the program's own look.
    box.button(QMessageBox::Ok)->setIcon(QIcon());
    box.exec();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // Set once the application is ending; refusing the close now would cancel the quit.
    if (m_quitting) {
        event->accept();
        return;
    }
    // Refused before anything else: hiding is done by hideToTray, and quitting by requestQuit,
    // which leads to a new close event with m_quitting set.
    event->ignore();
    if (m_trayAvailable) {
        hideToTray();
        showCloseNotice();
        return;
    }
    // With no tray at start the person chooses between hiding and quitting. Any other outcome
    // leaves the window open.
    CloseChoiceDialog dialog(this);
    dialog.exec();
    if (dialog.choice() == CloseChoiceDialog::HideChoice)
        hideToTray();
    else if (dialog.choice() == CloseChoiceDialog::QuitChoice)
        requestQuit();
}

void MainWindow::requestQuit(bool restart)
{
    QStringList folders;
    QStringList names;
    for (const DeviceSnapshot &device : m_devices->snapshot()) {
        // Only mounted devices count. The two lists grow in step, so that a folder's index finds
        // its device's name.
        if (!device.mountPoint.isEmpty()) {
            folders << device.mountPoint;
            names << device.name;
        }
    }
    const QStringList inUse = FolderUse::foldersInUse(folders);
    if (!inUse.isEmpty()) {
        QStringList busy;
        // With folders /a and /b and names X and Y, /b in use gives Y. The paths must come back
        // from foldersInUse exactly as they were passed in, because at() needs an index that was
        // found.
        for (const QString &folder : inUse)
            busy << names.at(folders.indexOf(folder));
        // Asked over the window, which may have been in the tray until now.
        restoreWindow();
        QuitQuestionDialog question(busy, restart, this);
        // Returning here leaves m_restartRequested as it was and the program running.
        if (question.exec() != QDialog::Accepted)
            return;
        qInfo() << "[MainWindow] ending while in use:" << busy;
    }
    // Stored before quitting, since restartRequested is read only after the event loop has ended.
    m_restartRequested = restart;
    QCoreApplication::quit();
}

void MainWindow::showFirstStartNotice()
{
    bool settingsRequested = false;
    if (!firstStartNoticeShown()) {
        // Stored first: a notice the person saw is not shown again, however this run ends.
        setFirstStartNoticeShown(true);
        restoreWindow();
        FirstStartDialog notice(sharedRoot(), sharesReadOnly(), this);
        notice.exec();
        settingsRequested = notice.settingsRequested();
    }
    // Asked also of those who saw the notice before the question existed.
    if (!trustQuestionAnswered()) {
        restoreWindow();
        // Read before the dialog runs, so that comparing it with the stored setting afterwards
        // shows whether the answer changed it. The node is told only of a change.
        const bool askedBefore = askBeforeMounting();
        TrustQuestionDialog question(this);
        if (question.exec() == QDialog::Accepted) {
            m_settingsPage->refreshTrustChoices();
            if (askBeforeMounting() != askedBefore)
                emit askBeforeMountingChanged(askBeforeMounting());
            // Who may use the folder changes at the next start: the settings say so, with
            // the way to restart now.
            settingsRequested = settingsRequested || m_settingsPage->restartPending();
        }
    }
    // Left until both dialogs are done, so that the settings page opens once, whichever of them
    // asked for it.
    if (settingsRequested)
        m_settingsAction->trigger();
}

void MainWindow::showPairing(const QString &machineId, const QString &name, const QString &code)
{
    restoreWindow();
    // Gives null both for a device that has had no dialog and for one whose dialog is gone:
    // dialogs delete themselves on closing, and the QPointer left in the hash then turns null.
    PairingDialog *open = m_pairings.value(machineId);
    if (open && !open->isFinished()) {
        open->raise();
        open->activateWindow();
        return;
    }
    // One that shows an earlier outcome makes way for the new question.
    if (open)
        open->close();
    auto *dialog = new PairingDialog(name, code, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The machine id is captured by value so that the answer names its device long after this call
    // has returned.
    connect(dialog, &PairingDialog::answered, this,
            [this, machineId](bool confirmed) { emit pairingAnswered(machineId, confirmed); });
    // Replaces any older entry for the device, so the outcome reaches the newest dialog.
    m_pairings.insert(machineId, dialog);
    // Unlike exec, open returns at once, so the node's call ends here and the outcome can arrive
    // while the dialog is still up.
    dialog->open();
}

void MainWindow::pairingFinished(const QString &machineId, bool paired, const QString &reason)
{
    // If the person has already closed the dialog, the pointer is null and the outcome is not
    // shown.
    if (PairingDialog *dialog = m_pairings.value(machineId))
        dialog->finish(paired, reason);
}

void MainWindow::hideToTray()
{
    hide();
    // The window always opens again on the device list.
    m_titleBar->setCurrentTab(TitleBar::DeviceListTab);
}

void MainWindow::showCloseNotice()
{
    // Shown on the first hiding to the tray only; the flag stored below stops later ones.
    if (closeNoticeShown())
        return;
    showTrayMessage(tr("Kestrelfen is still running"),
                    tr("Your devices stay mounted. Open it again from the tray icon, or quit from the same menu."),
                    QSystemTrayIcon::Information, CloseNoticeMs);
    setCloseNoticeShown(true);
}

void MainWindow::setComposited(bool composited)
{
    // Read before applyCompositing changes the margins. The left one stands for all four sides:
    // going from 0 to 10, the window grows from 425 by 515 to 445 by 535 and moves 10 up and left,
    // so the frame stays put.
    const int before = contentsMargins().left();
    m_composited = composited;
    applyCompositing(this, m_windowShadow, composited);
    // The margins are the room the shadow is drawn in; the frame never changes size, nor place.
    const int margin = shadowMargin(composited);
    setFixedSize(FrameSize + QSize(2 * margin, 2 * margin));
    // A shown window keeps its frame where it was; one not yet shown goes where it is placed.
    if (isVisible())
        move(pos() + QPoint(before - margin, before - margin));
    // Set here as well as in resizeEvent, because a window not yet shown gets its resize event
    // only when it is shown.
    m_windowShadow->setGeometry(contentsRect());
}

void MainWindow::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    // The shadow is placed by hand to fill the area inside the margins, so it has to follow each
    // change of size.
    m_windowShadow->setGeometry(contentsRect());
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    // A filter on the application runs before the application handles the event itself, so
    // m_quitting is already set when the windows are asked to close. The event is then passed on
    // unchanged.
    if (watched == qApp && event->type() == QEvent::Quit)
        m_quitting = true;
    return QMainWindow::eventFilter(watched, event);
}
