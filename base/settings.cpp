#include "base/settings.h"

#include <QDir>
#include <QSettings>
#include <QStorageInfo>
#include <QSysInfo>


namespace {

const QString RootKey = QStringLiteral("sharing/root");
const QString MachineNameKey = QStringLiteral("network/machineName");
const QString DiscoveryPortKey = QStringLiteral("network/discoveryPort");
const QString TransferPortKey = QStringLiteral("network/transferPort");
const QString DetailedKey = QStringLiteral("logging/detailed");

constexpr int DefaultDiscoveryPort = 4545;
constexpr int DefaultTransferPort = 5454;
constexpr int LowestPort = 1024;
constexpr int HighestPort = 65535;

bool isUsablePort(int port)
{
    return port >= LowestPort && port <= HighestPort;
}

// Stores value under key, or removes the key when the value is the default.
void storeUnlessDefault(const QString &key, const QVariant &value, bool isDefault)
{
    QSettings settings;
    const bool had = settings.contains(key);
    const QString before = settings.value(key).toString();
    if (isDefault)
        settings.remove(key);
    else
        settings.setValue(key, value);
    // Compared as text: a value read back from the file is a string, a stored one is typed.
    if (settings.contains(key) != had || settings.value(key).toString() != before)
        emit Settings::notifier().changed(key);
}

} // namespace

Settings &Settings::notifier()
{
    static Settings instance;
    return instance;
}

QString sharedRoot()
{
    const QString stored = QSettings().value(RootKey).toString();
    return stored.isEmpty() ? defaultSharedRoot() : stored;
}

void setSharedRoot(const QString &path)
{
    storeUnlessDefault(RootKey, path, path.isEmpty() || path == defaultSharedRoot());
}

QString defaultSharedRoot()
{
    const QString home = qEnvironmentVariable("HOME");
    if (!home.isEmpty())
        return home;

    // Without a home folder, prefer a volume other than the system's own, as a second drive
    // is where a Windows user keeps the files worth sharing.
    const QList<QStorageInfo> volumes = QStorageInfo::mountedVolumes();
    const QStorageInfo systemRoot = QStorageInfo::root();
    for (const QStorageInfo &volume : volumes) {
        if (!volume.isValid() || !volume.isReady())
            continue;
        if (volumes.size() < 2 || !(volume == systemRoot))
            return volume.rootPath();
    }
    return QDir::homePath();
}

QString machineName()
{
    const QString stored = QSettings().value(MachineNameKey).toString().trimmed();
    return stored.isEmpty() ? QSysInfo::machineHostName() : stored;
}

void setMachineName(const QString &name)
{
    const QString trimmed = name.trimmed();
    storeUnlessDefault(MachineNameKey, trimmed,
                       trimmed.isEmpty() || trimmed == QSysInfo::machineHostName());
}

int portSetting(const QString &key, int fallback)
{
    const int port = QSettings().value(key, fallback).toInt();
    return isUsablePort(port) ? port : fallback;
}

int discoveryPort()
{
    return portSetting(DiscoveryPortKey, DefaultDiscoveryPort);
}

int transferPort()
{
    return portSetting(TransferPortKey, DefaultTransferPort);
}

int defaultTransferPort()
{
    return DefaultTransferPort;
}

void setTransferPort(int port)
{
    storeUnlessDefault(TransferPortKey, port, !isUsablePort(port) || port == DefaultTransferPort);
}

bool detailedLogging()
{
    return QSettings().value(DetailedKey, false).toBool();
}

void setDetailedLogging(bool on)
{
    storeUnlessDefault(DetailedKey, on, !on);
}
