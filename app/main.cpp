#include "app/desktopmode.h"
#include "app/launcherconsole.h"
#include "app/mounthandover.h"
#include "app/mountmode.h"
#include "app/processsetup.h"
#include "app/stopsignals.h"
#include "core/node/localnode.h"

#include <QCoreApplication>

#include <memory>

namespace {

// The node alone, without a window: serves the shared root until SIGINT or SIGTERM.
int runHeadless(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (!watchTerminationSignals(app, QStringLiteral("[Headless]"))) {
        qCritical() << "[Headless] cannot watch for termination signals";
        return 1;
    }
    auto node = std::make_unique<LocalNode>(NodeConfig::fromSettings());
    const int status = app.exec();
    node.reset();
    return status;
}

} // namespace

int main(int argc, char *argv[])
{
    if (MountMode::isMountCommand(argc, argv)) {
        MountHandover::replaceProcess(argv);
        LauncherConsole::attach();
    }
    ProcessSetup::prepare();
    if (MountMode::isMountCommand(argc, argv))
        return MountMode::run(argc, argv);
    if (argc == 2 && qstrcmp(argv[1], "--headless") == 0) {
        ProcessSetup::startLog();
        return runHeadless(argc, argv);
    }
    // Starts the log itself, once it knows it is the running copy.
    return DesktopMode::run(argc, argv);
}
