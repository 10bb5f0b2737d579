#include "app/mountmode.h"
#include "base/logging.h"
#include "base/settings.h"
#include "core/node/localnode.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int signo)
{
    const unsigned char byte = static_cast<unsigned char>(signo);
    // Nothing else is safe in a signal handler; the event loop reads the byte.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

// Turns SIGINT and SIGTERM into a quit of the event loop, so that the node is shut down
// in its own order on the main thread rather than inside a signal handler.
bool watchTerminationSignals(QCoreApplication &app)
{
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
        unsigned char signo = 0;
        while (::read(signalPipe[0], &signo, 1) == 1)
            qInfo() << "[Headless] stopping on signal" << signo;
        app.quit();
    });
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &action, nullptr) == 0
        && ::sigaction(SIGTERM, &action, nullptr) == 0;
}

// The node alone, without a window: serves the shared root until SIGINT or SIGTERM.
int runHeadless(int argc, char *argv[])
{
    setupLogging(QStringLiteral("kestrelfen"), detailedLogging(),
                 sharedRoot() + (sharesReadOnly() ? QStringLiteral(" (read-only)") : QString()));
    QCoreApplication app(argc, argv);
    if (!watchTerminationSignals(app)) {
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
    if (argc == 2 && qstrcmp(argv[1], "--headless") == 0)
        return runHeadless(argc, argv);

    std::fprintf(stderr, "usage: %s --headless\n", argv[0]);
    return 2;
}
