#include "app/mountmode.h"

#include "base/logging.h"
#include "base/settings.h"
#include "core/mount/virtdisk.h"
#include "core/wire/connection.h"

#include <QCoreApplication>

#include <cstring>

namespace MountMode {

bool isMountCommand(int argc, char *argv[])
{
    return argc == 6 && std::strcmp(argv[1], "--mount") == 0;
}

QString logName(const QString &peerName)
{
    QString name;
    name.reserve(peerName.size());
    for (const QChar c : peerName) {
        const char16_t unit = c.unicode();
        const bool asciiKept = (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z')
            || (unit >= u'0' && unit <= u'9');
        const bool kept = unit <= 127 ? asciiKept : c.isLetterOrNumber();
        name.append(kept ? c : QChar(u'_'));
    }
    return QStringLiteral("mount-") + (name.isEmpty() ? QStringLiteral("peer") : name);
}

int run(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Connection peer;
    peer.machineId = QString::fromUtf8(argv[2]);
    peer.name = QString::fromUtf8(argv[3]);
    peer.address = QString::fromUtf8(argv[4]);
    bool ok = false;
    const qint64 port = QString::fromUtf8(argv[5]).toLongLong(&ok, 10);
    peer.port = ok ? port : 0;
    setupLogging(logName(peer.name), detailedLogging());
    VirtDisk disk(peer);
    return disk.runInForeground();
}

} // namespace MountMode
