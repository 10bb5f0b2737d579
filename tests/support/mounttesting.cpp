/*
 * Helps tests that make real mounts: it brings up one server and waits for its port, runs shell
 * commands with a time limit, and clears away mounts. The private mount namespace has to be
 * entered before anything is mounted, while detachAllIn cleans up within a process that goes on
 * running.
 */
#include "mounttesting.h"

#include "core/client/peersocket.h"
#include "core/mount/mountfolder.h"

#include <QDir>
#include <QElapsedTimer>
#include <QThread>

#include <cstdio>

#include <sched.h>
#include <sys/mount.h>

namespace MountTesting {

QString startServer(TestHosts &hosts)
{
    if (!hosts.create(1, TestHosts::Network::Loopback) || !hosts.start(0))
        return hosts.error();
    // A started process may not listen yet, so the port is polled. On a timeout the host's log
    // goes into the message.
    if (!waitForServer(quint16(hosts.transferPort(0)), 20000))
        return QStringLiteral("the server does not listen: ") + QString::fromLocal8Bit(hosts.log(0));
    return {};
}

bool waitForServer(quint16 port, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        // Each try uses a fresh socket. The limit is checked between tries, so the last one may
        // overrun it by its own 1000 ms.
        PeerSocket probe;
        if (probe.connectToHost(QStringLiteral("127.0.0.1"), port, 1000))
            return true;
        QThread::msleep(20);
    }
    return false;
}

TestHosts::Result shell(const QString &script, int timeoutMs)
{
    return TestHosts::runHere({QStringLiteral("sh"), QStringLiteral("-c"), script}, timeoutMs);
}

bool isMounted(const QString &path)
{
    return !MountFolder::mountedDevice(path).isEmpty();
}

void detachAllIn(const QString &folder)
{
    // Names only: nothing here looks into a mount, which may hang or answer errors.
    QStringList candidates{folder};
    // Only folder itself and its direct children are considered.
    const QStringList names =
        QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::NoSort);
    for (const QString &name : names)
        candidates.append(folder + QLatin1Char('/') + name);
    for (const QString &path : std::as_const(candidates)) {
        // Mounts can be stacked on one path, and each pass removes one. A failed detach has to
        // leave the loop, or it would never end.
        while (isMounted(path)) {
            if (!MountFolder::detach(path))
                break;
        }
    }
}

void enterPrivateMountNamespace()
{
    // A new namespace alone is not enough: mounts copied from a shared tree still propagate back
    // until they are made private, recursively from the root. A failure is only printed, and the
    // test carries on.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        std::perror("private mount namespace");
}

} // namespace MountTesting
