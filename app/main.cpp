#include "app/desktopmode.h"
#include "app/mountmode.h"
#include "app/terminationsignals.h"
#include "base/logging.h"
#include "base/settings.h"
#include "core/node/localnode.h"

#include <QCoreApplication>

#include <memory>

#include <malloc.h>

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
#ifdef __GLIBC__
    // Frames of up to 64 MiB and the mount's 1 MiB reads and writes are built on one thread
    // and freed on another. With glibc's adaptive thresholds each such buffer is a fresh
    // mapping, or heap that is trimmed as soon as it is freed, and the page faults cost more
    // than the data's trip across the network (large reads ran several times slower, on the
    // serving and on the mounting side). Fixed thresholds keep the memory for reuse.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
    // Qt's own event dispatcher wakes for a socket or a posted reply noticeably faster than
    // the GLib one, and every request crosses the event loop twice.
    if (qEnvironmentVariableIsEmpty("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");

    QCoreApplication::setOrganizationName(QStringLiteral("Kestrelfen"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("kestrelfen.app"));
    QCoreApplication::setApplicationName(QStringLiteral("Kestrelfen"));
    QCoreApplication::setApplicationVersion(
        QStringLiteral("%1 (%2)").arg(QStringLiteral(KESTRELFEN_VERSION), QStringLiteral("Beta")));

    if (MountMode::isMountCommand(argc, argv))
        return MountMode::run(argc, argv);
    // The log starts, and its generations shift, before a second desktop copy finds the first.
    setupLogging(QStringLiteral("kestrelfen"), detailedLogging(),
                 sharedRoot() + (sharesReadOnly() ? QStringLiteral(" (read-only)") : QString()));
    if (argc == 2 && qstrcmp(argv[1], "--headless") == 0)
        return runHeadless(argc, argv);
    return DesktopMode::run(argc, argv);
}
