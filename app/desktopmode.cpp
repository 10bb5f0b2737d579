#include "app/desktopmode.h"

#include "app/processsetup.h"
#include "app/restart.h"
#include "app/singleinstance.h"
#include "app/stopsignals.h"
#include "base/settings.h"
#include "core/node/localnode.h"
#include "ui/devicemodel.h"
#include "ui/fonts.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QIcon>
#include <QLocale>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTranslator>
#include <QtDebug>

#include <cstdio>
#include <memory>

namespace DesktopMode {

namespace {

constexpr int FirstStartNoticeDelayMs = 500;

} // namespace

bool startsInTray(const QStringList &arguments)
{
    return arguments.mid(1).contains(QStringLiteral("--tray"));
}

int run(int argc, char *argv[])
{
    auto app = std::make_unique<QApplication>(argc, argv);
    QApplication::setAttribute(Qt::AA_DontShowIconsInMenus, false);
    QApplication::setWindowIcon(QIcon(":/assets/kestrelfen_app_icon.ico"));
    QGuiApplication::setDesktopFileName(QStringLiteral("kestrelfen"));

    // The first of the user's languages that has a translation wins; none leaves the
    // built-in English texts. Loaded first, so a later start speaks the user's language too.
    auto translator = std::make_unique<QTranslator>();
    if (translator->load(QLocale::system(), QStringLiteral("Kestrelfen"), QStringLiteral("_"),
                         QStringLiteral(":/i18n/")))
        QCoreApplication::installTranslator(translator.get());

    // Before the log: a later start that only hands over must leave the running copy's log
    // files where they are, and its terminal gets one line rather than a log header.
    auto guard = std::make_unique<SingleInstance>();
    if (!guard->claim()) {
        const QString line = QCoreApplication::translate(
            "DesktopMode", "Kestrelfen is already running; its window was brought forward.");
        std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
        return 0;
    }
    ProcessSetup::startLog();
    applyFonts();

    if (!watchTerminationSignals(*app, QStringLiteral("[Desktop]")))
        qWarning() << "[Desktop] cannot watch for termination signals; a signal ends the program without unmounting";
    // The window keeps the node and deletes it first, before anything that shows its peers.
    NodeConfig config = NodeConfig::fromSettings();
    config.remembersDevices = true;
    auto window = std::make_unique<MainWindow>(new LocalNode(config), new DeviceModel);
    QObject::connect(guard.get(), &SingleInstance::showRequested, window.get(), &MainWindow::restoreWindow);
    // Without a tray a hidden window could never be found again.
    if (!startsInTray(QCoreApplication::arguments()) || !QSystemTrayIcon::isSystemTrayAvailable())
        window->show();
    // Once the window manager has placed the window, so the notice is centred over it.
    if (!firstStartNoticeShown() || !trustQuestionAnswered())
        QTimer::singleShot(FirstStartNoticeDelayMs, window.get(), &MainWindow::showFirstStartNotice);
    const int status = QApplication::exec();

    const bool restart = window->restartRequested();
    const QString program = QCoreApplication::applicationFilePath();
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    window.reset();
    translator.reset();
    guard.reset();
    app.reset();
    // Everything is unmounted and the guard is closed: the new copy starts as the only one.
    if (restart) {
        qInfo() << "[Desktop] starting again:" << program << arguments;
        if (!Restart::startAgain(program, arguments))
            qWarning() << "[Desktop] could not start again:" << program;
    }
    return status;
}

} // namespace DesktopMode
