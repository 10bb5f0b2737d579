// Shows one part of the desktop program in its real look, for screenshots (scripts/screens):
//   kf_gallery window        a stand-in main window: frame, shadow, title bar in its window form
//   kf_gallery closechoice   the close choice over it
//   kf_gallery connect       the connect-by-address dialog over it
//   kf_gallery folderpath    the path of a device's folder over it, as where no file manager answers
//   kf_gallery connect-busy  the same waiting for an answer about 192.168.1.20:5454
//   kf_gallery connect-failed    the same after nothing answered there
//   kf_gallery rows          the window with rows in every state, the first with the keyboard focus,
//                            paired (the lock), not protected, with a changed identity, and one
//                            waiting for the person's Mount
//   kf_gallery pairing       the pairing dialog over the window, asking whether the codes match
//   kf_gallery pairing-waiting  the same once confirmed, waiting for the other device
//   kf_gallery pairing-paired   the same once both confirmed
//   kf_gallery pairing-failed   the same once the other device refused
//   kf_gallery settings-security  the settings page scrolled to its security part
//   kf_gallery trustquestion  the first start's question of who may use the folder
//   kf_gallery tray          the tray icon in every state, on a dark and on a light panel
//   kf_gallery settings      the window on its settings page, every value at its default
//   kf_gallery settings-changed  the same with every field changed, sharing the home folder
//   kf_gallery feedback      the feedback dialog over the window, idle
//   kf_gallery feedback-sending  the same while a report waits for a service that never answers
//   kf_gallery feedback-error    the same after a service refused the connection
//   kf_gallery feedback-unconfigured  the same in a build that names no feedback service
//   kf_gallery artwork       every drawing and icon, on the dark surface and on a light one
//   kf_gallery devices       the window with a node of its own behind its device list, wired as
//                            the main window wires it: peers appear as the network brings them,
//                            and those connected by address are remembered and go offline
// It runs until it is closed or killed. Once shown, it prints each window's title ("window name
// title") and the rectangle of every named widget in it, hidden ones too, relative to its window
// ("window/name x y width height"), so a script can point at them wherever the window manager
// put the window. The devices part prints them again whenever its rows have changed. Its settings
// live apart from the program's (application name "Kestrelfen Gallery") and are cleared at start,
// so it never changes what the user set.

#include "base/settings.h"
#include "core/node/localnode.h"
#include "ui/closechoicedialog.h"
#include "ui/compositor.h"
#include "ui/devicelist.h"
#include "ui/devicemodel.h"
#include "ui/feedbackdialog.h"
#include "ui/firststartdialog.h"
#include "ui/folderpathdialog.h"
#include "ui/fonts.h"
#include "ui/manualconnectdialog.h"
#include "ui/pairingdialog.h"
#include "ui/quitquestiondialog.h"
#include "ui/settingspage.h"
#include "ui/stylesheet.h"
#include "ui/titlebar.h"
#include "ui/trayicon.h"
#include "ui/trustquestiondialog.h"
#include "ui/windowshadow.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTcpServer>
#include <QGridLayout>
#include <QLabel>
#include <QLocale>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStatusBar>
#include <QSvgRenderer>
#include <QTimer>
#include <QTranslator>
#include <QVBoxLayout>

#include <cstdio>
#include <memory>

namespace {

// The frame the main window will have: the dialogs centre on it.
class Frame : public QWidget
{
public:
    Frame()
    {
        setObjectName("MainWindow");
        setWindowTitle("Kestrelfen Device List");
        setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
        setAttribute(Qt::WA_TranslucentBackground);
        m_shadow = makeWindowShadow(this);
        const bool composited = compositorRunning();
        applyCompositing(this, m_shadow, composited);
        const int margin = shadowMargin(composited);
        setFixedSize(425 + 2 * margin, 515 + 2 * margin);

        auto *bar = new TitleBar(false, this);
        bar->setTitle(windowTitle());
        auto *stack = new QStackedWidget(this);
        stack->setObjectName("contentStack");
        devices = new DeviceList(new DeviceModel(this), stack);
        stack->addWidget(devices);
        settings = new SettingsPage(stack);
        stack->addWidget(settings);
        QObject::connect(bar, &TitleBar::tabSelected, stack, [=](TitleBar::Tab tab) {
            stack->setCurrentIndex(tab);
            bar->setTitle(tab == TitleBar::SettingsTab ? "Kestrelfen Settings" : "Kestrelfen Device List");
        });
        auto *status = new QStatusBar(this);
        status->setSizeGripEnabled(false);
        auto *version = new QLabel("v0.5.0 (Beta)", status);
        version->setObjectName("versionLbl");
        version->setContentsMargins(9, 0, 0, 0);
        status->addWidget(version);
        status->addPermanentWidget(devices->summaryWidget());

        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        layout->addWidget(bar);
        layout->addWidget(stack);
        layout->addWidget(status);
        // As the main window: no control has the focus (and its ring) until Tab is pressed.
        stack->setFocus();
    }

    DeviceList *devices;
    SettingsPage *settings;

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QWidget::resizeEvent(event);
        m_shadow->setGeometry(contentsRect());
    }

private:
    QWidget *m_shadow;
};

QLabel *picture(const QPixmap &pixmap, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setPixmap(pixmap);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

QWidget *artworkSheet(const QString &background)
{
    auto *sheet = new QWidget;
    sheet->setAttribute(Qt::WA_StyledBackground);
    sheet->setStyleSheet("background: " + background + ";");
    auto *grid = new QGridLayout(sheet);
    grid->setSpacing(10);
    const QDir assets(":/assets");
    int i = 0;
    for (const QString &name : assets.entryList({"*.svg"})) {
        if (name.startsWith("kestrelfen_"))
            continue;
        QSvgRenderer svg(assets.filePath(name));
        const QSize size = svg.defaultSize() * 3;
        const QIcon icon(assets.filePath(name));
        grid->addWidget(picture(icon.pixmap(size), sheet), (i / 8) * 2, i % 8);
        auto *caption = new QLabel(QString(name).remove(".svg"), sheet);
        caption->setStyleSheet("font-size: 10px; color: #8D929A;");
        grid->addWidget(caption, (i / 8) * 2 + 1, i % 8, Qt::AlignHCenter);
        ++i;
    }
    const int row = (i / 8 + 1) * 2;
    int column = 0;
    for (const char *icon : {"kestrelfen_app_icon.ico"}) {
        const QIcon ico(assets.filePath(icon));
        for (const int size : {16, 32, 64})
            grid->addWidget(picture(ico.pixmap(size, size), sheet), row, column++);
    }
    return sheet;
}

// The tray icon in each state at the sizes panels use, on a dark panel and on a light one.
QWidget *trayStates()
{
    auto *window = new QWidget(nullptr, Qt::FramelessWindowHint);
    window->setObjectName("trayStates");
    window->setWindowTitle("Kestrelfen tray states");
    auto *grid = new QGridLayout(window);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    const QStringList states = {"", "offline", "mounting", "notResponding", "mounted", "failed"};
    int row = 0;
    for (const QString panel : {"#202124", "#3C3F44", "#D6D8DC", "#F4F4F4"}) {
        for (int column = 0; column < states.size(); ++column) {
            auto *cell = new QWidget(window);
            cell->setAttribute(Qt::WA_StyledBackground);
            cell->setStyleSheet("background: " + panel + ";");
            auto *layout = new QHBoxLayout(cell);
            layout->setContentsMargins(10, 6, 10, 6);
            const QIcon icon = trayIcon(states[column]);
            for (const int size : {16, 22, 32})
                layout->addWidget(picture(icon.pixmap(size, size), cell), 0, Qt::AlignVCenter);
            grid->addWidget(cell, row, column);
            if (row == 0) {
                auto *caption = new QLabel(states[column].isEmpty() ? "none" : states[column], window);
                caption->setStyleSheet("font-size: 12px; color: #E8E9EC; background: #1E1F22; padding: 4px;");
                caption->setAttribute(Qt::WA_StyledBackground);
                grid->addWidget(caption, 4, column);
            }
        }
        ++row;
    }
    return window;
}

// Rows in every state, fed to the list's model as the node would.
void fillRows(DeviceList *list)
{
    DeviceModel *model = list->model();
    model->onPeerAdded({"m", "workshop", "192.168.1.8", 5454, "linux"});
    model->onPeerMounted("m", QDir::homePath() + "/Kestrelfen/workshop with a long folder name/and deeper");
    model->onPeerUploaded("m", 1536);
    model->onPeerDownloaded("m", 3 * 1024 * 1024);
    model->onPeerAdded({"b", "studio-pc", "192.168.1.20", 5454, "windows"});
    model->onPeerAdded({"n", "attic", "192.168.1.21", 5454, "macos"});
    model->onPeerMounted("n", "/mnt/attic");
    model->onPeerNotResponding("n");
    model->onPeerOffline({"o", "garage", "192.168.1.22", 5454, "linux"});
    model->onPeerAdded({"f", "kitchen", "192.168.1.23", 5454, "linux"});
    model->onPeerMountFailed("f",
                             "Could not reach 192.168.1.23 on port 5454: the connection was refused by "
                             "the machine at the other end.");
    model->onPeerAwaitingConsent({"w", "hall-laptop", "192.168.1.24", 5454, "windows"});
    model->onPeerProtection("m", DeviceModel::Protection::Protected);
    model->onPeerProtection("n", DeviceModel::Protection::NotProtected);
    model->onPeerProtection("f", DeviceModel::Protection::IdentityChanged);
}

QWidget *artwork()
{
    auto *window = new QWidget(nullptr, Qt::FramelessWindowHint);
    window->setWindowTitle("Kestrelfen artwork");
    auto *layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(artworkSheet("#1E1F22"));
    layout->addWidget(artworkSheet("#E8E9EC"));
    auto *type = new QLabel(window);
    type->setText("<span style='font-size:15px'>Inconsolata 15 px: 0123456789 Il1| O0 {}[]</span> "
                  "<span style='font-size:15px; font-weight:600'>SemiBold 600</span> "
                  "<span style='font-size:12px'>12 px: 192.168.1.20:5454</span>");
    type->setStyleSheet("background: #1E1F22; padding: 10px;");
    type->setAttribute(Qt::WA_StyledBackground);
    layout->addWidget(type);
    return window;
}

void printGeometry()
{
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (!top->isVisible() || top->objectName().isEmpty())
            continue;
        std::printf("window %s %s\n", qPrintable(top->objectName()), qPrintable(top->windowTitle()));
        for (QWidget *w : top->findChildren<QWidget *>()) {
            if (w->objectName().isEmpty() || w->window() != top)
                continue;
            const QPoint at = w->mapTo(top, QPoint(0, 0));
            std::printf("%s/%s %d %d %d %d\n", qPrintable(top->objectName()), qPrintable(w->objectName()), at.x(),
                        at.y(), w->width(), w->height());
        }
    }
    std::printf("end\n");
    std::fflush(stdout);
}

void setFeedbackService(const QString &host)
{
    QSettings().setValue("feedback/host", host);
}

// The feedback dialog over `frame`, filled in, and in the state `part` names.
void showFeedback(const QString &part, QWidget *frame, QTcpServer *silent)
{
    if (part == "feedback-sending") {
        // Takes the connection and never answers, so the report stays on its way.
        silent->listen(QHostAddress::LocalHost);
        setFeedbackService("127.0.0.1:" + QString::number(silent->serverPort()));
    } else if (part == "feedback-error") {
        // A port that was just free: the connection is refused at once.
        silent->listen(QHostAddress::LocalHost);
        const quint16 port = silent->serverPort();
        silent->close();
        setFeedbackService("127.0.0.1:" + QString::number(port));
    } else if (part == "feedback") {
        setFeedbackService("feedback.invalid");
    }
    auto *dialog = new FeedbackDialog(frame);
    dialog->open();
    if (part == "feedback-unconfigured")
        return;
    dialog->findChild<QLineEdit *>("dialogInput")->setText("someone@example.org");
    dialog->findChild<QPlainTextEdit *>("dialogTextArea")
        ->setPlainText("The second laptop shows up, but its folder stays empty until I press Retry.");
    if (part != "feedback")
        dialog->findChild<QPushButton *>("dialogConnectBtn")->click();
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName("Kestrelfen");
    QCoreApplication::setApplicationName("Kestrelfen Gallery");
    QSettings().clear();
    const QString part = app.arguments().value(1);
    QTranslator translator;
    if (translator.load(QLocale("en_US"), "Kestrelfen", "_", ":/i18n/"))
        QApplication::installTranslator(&translator);
    applyFonts();
    applyStyleSheet();

    QTimer::singleShot(800, &printGeometry);
    // A plain desktop under everything, for the translucent frames' shadows to fall on.
    QWidget desktop(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnBottomHint | Qt::WindowDoesNotAcceptFocus);
    desktop.setAttribute(Qt::WA_StyledBackground);
    desktop.setStyleSheet("background: #5C6773;");
    desktop.setGeometry(QGuiApplication::primaryScreen()->geometry());
    desktop.show();
    if (part == "artwork" || part == "tray") {
        QWidget *sheet = part == "artwork" ? artwork() : trayStates();
        sheet->move(0, 0);
        sheet->show();
        return app.exec();
    }
    const QStringList parts = {
        "window",         "closechoice",    "connect",           "folderpath",     "connect-busy",
        "connect-failed", "rows",           "devices",           "settings",       "settings-changed",
        "settings-notes", "feedback",       "feedback-sending",  "feedback-error", "feedback-unconfigured",
        "feedback-saved", "firststart",     "quitquestion",      "pairing",        "pairing-waiting",
        "pairing-paired", "pairing-failed", "settings-security", "trustquestion"};
    if (!parts.contains(part)) {
        std::fprintf(stderr, "usage: kf_gallery %s|artwork|tray\n", qPrintable(parts.join(u'|')));
        return 2;
    }
    QDir().mkpath(defaultSharedRoot());
    if (part == "settings-changed") {
        setMachineName("Studio laptop");
        setTransferPort(6010);
        setSharedRoot(QDir::homePath());
        setShareReadOnly(true);
        setDetailedLogging(true);
    }
    // A root that has gone since it was chosen.
    if (part == "settings-notes")
        setSharedRoot(QDir::homePath() + "/Shared files");
    Frame frame;
    frame.move(60, 40);
    frame.show();
    std::unique_ptr<LocalNode> node;
    if (part == "devices") {
        NodeConfig config = NodeConfig::fromSettings();
        config.remembersDevices = true;
        node = std::make_unique<LocalNode>(config);
        frame.devices->connectNode(node.get());
        // Rows come and change as peers do: their places are printed again once things settle.
        auto *reprint = new QTimer(&frame);
        reprint->setSingleShot(true);
        reprint->setInterval(300);
        QObject::connect(reprint, &QTimer::timeout, &printGeometry);
        const auto schedule = [reprint] {
            if (!reprint->isActive())
                reprint->start();
        };
        DeviceModel *model = frame.devices->model();
        QObject::connect(model, &DeviceModel::rowsInserted, reprint, schedule);
        QObject::connect(model, &DeviceModel::rowsRemoved, reprint, schedule);
        QObject::connect(model, &DeviceModel::dataChanged, reprint, schedule);
    }
    if (part == "closechoice")
        (new CloseChoiceDialog(&frame))->open();
    else if (part == "firststart")
        (new FirstStartDialog(sharedRoot(), false, &frame))->open();
    else if (part == "trustquestion")
        (new TrustQuestionDialog(&frame))->open();
    else if (part.startsWith("pairing")) {
        auto *dialog = new PairingDialog("studio-pc", "482 913", &frame);
        dialog->open();
        if (part != "pairing")
            dialog->findChild<QPushButton *>("dialogConnectBtn")->click();
        if (part == "pairing-paired")
            dialog->finish(true, {});
        else if (part == "pairing-failed")
            dialog->finish(false, "studio-pc did not confirm the code");
    } else if (part == "quitquestion")
        (new QuitQuestionDialog({"studio-pc", "workshop"}, false, &frame))->open();
    else if (part == "connect")
        (new ManualConnectDialog(&frame))->open();
    else if (part == "folderpath")
        (new FolderPathDialog(QDir::homePath() + "/Kestrelfen/studio", &frame))->open();
    else if (part.startsWith("connect-")) {
        auto *dialog = new ManualConnectDialog(&frame);
        dialog->open();
        dialog->findChildren<QLineEdit *>("ipOctet").last()->setText("20");
        dialog->refreshControls();
        dialog->setConnecting(dialog->address(), dialog->port());
        if (part == "connect-failed")
            dialog->setFailed("Nothing answered. Check the address, and that Kestrelfen is running there.");
    } else if (part == "rows") {
        fillRows(frame.devices);
        // Tab from the page buttons lands on the first row, as the keyboard would get there.
        QTimer::singleShot(500, &frame, [&frame] {
            frame.activateWindow();
            frame.findChildren<QWidget *>("deviceRow").first()->setFocus(Qt::TabFocusReason);
        });
    } else if (part.startsWith("settings"))
        frame.findChild<QAbstractButton *>("settingsTab")->click();
    if (part == "settings-security") {
        frame.settings->setFingerprint(
            "3F9A 0C71 B2E4 58D6 91AF 7C03 E5B8 2D46 A017 6E9C F3B5 48D2 0B7E C691 5A3F 82D0");
        QTimer::singleShot(300, &frame, [&frame] {
            auto *scroll = frame.findChild<QScrollArea *>("settingsScroll");
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        });
    }
    if (part == "settings-notes") {
        // A new name, committed, and read-only sharing switched on wait for a restart; a
        // port being typed is refused.
        const QList<QLineEdit *> fields = frame.findChildren<QLineEdit *>("settingsInput");
        fields[0]->setText("Studio laptop");
        emit fields[0]->editingFinished();
        for (QCheckBox *box : frame.findChildren<QCheckBox *>("settingsSwitch"))
            if (box->text() == "Share read-only")
                box->click();
        fields[1]->setFocus();
        fields[1]->setText("80");
    }
    QTcpServer silent;
    if (part.startsWith("feedback"))
        showFeedback(part, &frame, &silent);
    return app.exec();
}
