#include "base/settings.h"

#include "base/feedbackdefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QSysInfo>

namespace {

const QString RootKey = QStringLiteral("sharing/root");
const QString ReadOnlyKey = QStringLiteral("sharing/readOnly");
const QString MachineNameKey = QStringLiteral("network/machineName");
const QString DiscoveryPortKey = QStringLiteral("network/discoveryPort");
const QString TransferPortKey = QStringLiteral("network/transferPort");
const QString DetailedKey = QStringLiteral("logging/detailed");
const QString CloseNoticeKey = QStringLiteral("tray/closeNoticeShown");
const QString FirstStartNoticeKey = QStringLiteral("notice/firstStartShown");
const QString FeedbackHostKey = QStringLiteral("feedback/host");
const QString FeedbackTokenKey = QStringLiteral("feedback/token");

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
    if (isDefault)
        settings.remove(key);
    else
        settings.setValue(key, value);
}

} // namespace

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
    const QString publicShare = QStandardPaths::writableLocation(QStandardPaths::PublicShareLocation);
    // Qt names no such folder only without a home: a fixed name inside it then.
    if (!publicShare.isEmpty())
        return publicShare;
    return QDir::homePath() + QStringLiteral("/Public");
}

QString sharedRootExposure(const QString &root)
{
    const QString real = QFileInfo(root).canonicalFilePath();
    if (real.isEmpty())
        return {};
    const QString home = QFileInfo(QDir::homePath()).canonicalFilePath();
    if (real == home)
        return QCoreApplication::translate(
            "Settings",
            "The shared folder is your home folder: every machine on the network can read "
            "and change all of your files, including keys and start-up files.");
    if (!home.isEmpty() && home.startsWith(real.endsWith(u'/') ? real : real + u'/'))
        return QCoreApplication::translate("Settings",
                                           "The shared folder holds your home folder: every machine on the network can "
                                           "read and change all of your files, including keys and start-up files.");
    if (QStorageInfo(real).rootPath() == real)
        return QCoreApplication::translate(
            "Settings",
            "The shared folder is the root of a whole volume: every machine on the network "
            "can read and change everything on it that you can.");
    return {};
}

bool sharesReadOnly()
{
    return QSettings().value(ReadOnlyKey, false).toBool();
}

void setShareReadOnly(bool on)
{
    storeUnlessDefault(ReadOnlyKey, on, !on);
}

QString settingsFilePath()
{
    return QSettings().fileName();
}

QString machineName()
{
    const QString stored = QSettings().value(MachineNameKey).toString().trimmed();
    return stored.isEmpty() ? QSysInfo::machineHostName() : stored;
}

void setMachineName(const QString &name)
{
    const QString trimmed = name.trimmed();
    storeUnlessDefault(MachineNameKey, trimmed, trimmed.isEmpty() || trimmed == QSysInfo::machineHostName());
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

bool closeNoticeShown()
{
    return QSettings().value(CloseNoticeKey, false).toBool();
}

void setCloseNoticeShown(bool shown)
{
    storeUnlessDefault(CloseNoticeKey, shown, !shown);
}

bool firstStartNoticeShown()
{
    return QSettings().value(FirstStartNoticeKey, false).toBool();
}

void setFirstStartNoticeShown(bool shown)
{
    storeUnlessDefault(FirstStartNoticeKey, shown, !shown);
}

QString feedbackHost()
{
    return QSettings().value(FeedbackHostKey, QString::fromUtf8(BuildFeedbackHost)).toString().trimmed();
}

QString feedbackToken()
{
    return QSettings().value(FeedbackTokenKey, QString::fromUtf8(BuildFeedbackToken)).toString().trimmed();
}
