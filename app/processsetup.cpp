#include "app/processsetup.h"

#include <QCoreApplication>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace ProcessSetup {

void prepare()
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
}

} // namespace ProcessSetup
