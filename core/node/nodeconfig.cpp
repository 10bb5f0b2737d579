#include "core/node/nodeconfig.h"

#include "base/accountplaces.h"
#include "base/autostart.h"
#include "base/logging.h"
#include "base/privatefile.h"
#include "base/settings.h"
#include "core/mount/mountfolder.h"
#include "core/node/identity.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace {

// The node's own settings, logs, start-at-sign-in entry and mounts, and the account's keys and
// start-up places, are never served, whatever the user shares: a peer that could write them
// would choose what this node shares next, or run code as the user.
Share shareFromSettings()
{
    const QString root = sharedRoot();
    // The default folder is made for the user; a folder they chose is used as it is.
    if (root == defaultSharedRoot() && !QDir().mkpath(root))
        qWarning() << "[LocalNode] could not create the shared folder:" << root;
    const QString settingsFile = settingsFilePath();
    QStringList withheld = {
        settingsFile,         QFileInfo(settingsFile).absolutePath(),
        privateFolder(),      logFolder(),
        startAtSignInEntry(), MountFolder::baseFolder(),
    };
    withheld << accountPlaces();
    QList<QByteArray> places;
    for (const QString &place : withheld) {
        if (!place.isEmpty())
            places.append(place.toUtf8());
    }
    return Share(root.toUtf8(), sharesReadOnly(), places);
}

} // namespace

NodeConfig NodeConfig::fromSettings()
{
    NodeConfig config;
    config.machineId = ::machineId();
    config.machineName = ::machineName();
    config.share = shareFromSettings();
    // The settings only ever answer ports in 1024-65535.
    config.transferPort = quint16(::transferPort());
    config.discoveryPort = quint16(::discoveryPort());
    config.identityFolder = privateFolder();
    config.paired = std::make_shared<PairedPeers>(PairedPeers::Store::Settings);
    config.pairedOnly = sharingPairedOnly();
    config.askBeforeMounting = ::askBeforeMounting();
    return config;
}
