#include "app/desktopmode.h"

#include "app/singleinstance.h"
#include "app/stopsignals.h"
#include "core/node/localnode.h"
#include "ui/devicemodel.h"
#include "ui/fonts.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QIcon>
#include <QLocale>
#include <QSystemTrayIcon>
#include <QTranslator>
#include <QtDebug>

#include <memory>

namespace DesktopMode {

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

    auto guard = std::make_unique<SingleInstance>();
    if (!guard->claim())
        return 0;

    // The first of the user's languages that has a translation wins; none leaves the
    // built-in English texts.
    auto translator = std::make_unique<QTranslator>();
    if (translator->load(QLocale::system(), QStringLiteral("Kestrelfen"), QStringLiteral("_"),
                         QStringLiteral(":/i18n/")))
        QCoreApplication::installTranslator(translator.get());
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
    const int status = QApplication::exec();

    window.reset();
    translator.reset();
    guard.reset();
    app.reset();
    return status;
}

} // namespace DesktopMode
