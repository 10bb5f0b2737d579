#include "app/processsetup.h"

#include "base/heapmemory.h"
#include "base/logging.h"
#include "base/settings.h"

#include <QCoreApplication>

namespace ProcessSetup {

void prepare()
{
    HeapMemory::keepLargeBuffers();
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

void startLog()
{
    setupLogging(QStringLiteral("kestrelfen"), detailedLogging(),
                 sharedRoot() + (sharesReadOnly() ? QStringLiteral(" (read-only)") : QString()));
}

} // namespace ProcessSetup
