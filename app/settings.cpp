/*
 * Reads and writes the user's choices through short-lived QSettings objects, which find their
 * store by the organisation and application names, so those must be set before the first call.
 * Readers replace an empty or out-of-range value with a default, and the setters for stored keys
 * go through storeUnlessDefault(), so both sides have to agree on what the default is. Starting at
 * sign-in lives outside that store: in a registry value on Windows, in an autostart desktop entry
 * elsewhere.
 */
#include "settings.h"

#include "logging.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QStorageInfo>
#include <QSysInfo>

#include <QFileInfo>
#include <QStandardPaths>

#ifndef Q_OS_WIN
#include <QFile>
#include <QSaveFile>
#endif

namespace {

const QString RootKey = QStringLiteral("sharing/root");
const QString ReadOnlyKey = QStringLiteral("sharing/readOnly");
const QString MachineNameKey = QStringLiteral("network/machineName");
const QString DiscoveryPortKey = QStringLiteral("network/discoveryPort");
const QString TransferPortKey = QStringLiteral("network/transferPort");
const QString DetailedKey = QStringLiteral("logging/detailed");

constexpr int DefaultDiscoveryPort = 4545;
constexpr int DefaultTransferPort = 5454;
// Unix-like systems keep ports below 1024 for privileged processes, which this program need not
// be.
constexpr int LowestPort = 1024;
constexpr int HighestPort = 65535;

// Must stay spelled as DesktopMode::startsInTray() looks for it, or a start at sign-in would open
// the window.
const QString TrayArgument = QStringLiteral("--tray");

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

#ifdef Q_OS_WIN

const QString RunKey = QStringLiteral(R"(HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run)");
const QString RunValueName = QStringLiteral("Kestrelfen");

#else

QString autostartEntryPath()
{
    // GenericConfigLocation follows XDG_CONFIG_HOME and falls back to ~/.config.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/autostart/kestrelfen.desktop");
}

// One Exec argument: quoted so that blanks and reserved characters survive, with the
// characters that stay special inside quotes escaped, "%" doubled so no launcher reads a
// field code, and finally the escapes every string value in a desktop entry goes through.
QString execArgument(const QString &argument)
{
    QString quoted;
    for (const QChar c : argument) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        quoted += c;
    }
    quoted = u'"' + quoted + u'"';
    quoted.replace(u'%', QStringLiteral("%%"));

    // Second pass, over the finished quoted text, so the backslashes added above are doubled as
    // well: `/opt/a$b` became `"/opt/a\$b"` and ends as `"/opt/a\\$b"`. A reader of the entry
    // undoes the two layers in the opposite order.
    QString value;
    for (const QChar c : std::as_const(quoted)) {
        switch (c.unicode()) {
        case '\\': value += QStringLiteral("\\\\"); break;
        case '\n': value += QStringLiteral("\\n"); break;
        case '\t': value += QStringLiteral("\\t"); break;
        case '\r': value += QStringLiteral("\\r"); break;
        default: value += c;
        }
    }
    return value;
}

#endif

} // namespace

QString sharedRoot()
{
    const QString stored = QSettings().value(RootKey).toString();
    return stored.isEmpty() ? defaultSharedRoot() : stored;
}

void setSharedRoot(const QString &path)
{
    // Choosing the default folder by hand counts as no choice: the key goes, and the share follows
    // the default should that ever move.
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

// Returns a translated warning for the widest exposure found, or an empty string when none of the
// three cases applies. The order decides the wording: with home at `/home/user`, a root of `/`
// gets the second text although it is a volume's root too.
QString sharedRootExposure(const QString &root)
{
    // Canonical paths have links and ".." resolved, so a link to the home folder is recognised as
    // home. The result is empty for a folder that does not exist, which then gets no warning.
    const QString real = QFileInfo(root).canonicalFilePath();
    if (real.isEmpty())
        return {};
    const QString home = QFileInfo(QDir::homePath()).canonicalFilePath();
    if (real == home)
        return QCoreApplication::translate(
            "Settings", "The shared folder is your home folder: every machine on the network can read "
                        "and change all of your files, including keys and start-up files.");
    // The closing slash makes this a match on whole folder names: `/home/us` does not hold
    // `/home/user`, while `/home` does. A root of `/` already ends in one, and a second would
    // match nothing.
    if (!home.isEmpty() && home.startsWith(real.endsWith(u'/') ? real : real + u'/'))
        return QCoreApplication::translate(
            "Settings", "The shared folder holds your home folder: every machine on the network can "
                        "read and change all of your files, including keys and start-up files.");
    if (QStorageInfo(real).rootPath() == real)
        return QCoreApplication::translate(
            "Settings", "The shared folder is the root of a whole volume: every machine on the network "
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

// A name of blanks only is trimmed to nothing and so counts as unset, which gives the host name.
QString machineName()
{
    const QString stored = QSettings().value(MachineNameKey).toString().trimmed();
    return stored.isEmpty() ? QSysInfo::machineHostName() : stored;
}

void setMachineName(const QString &name)
{
    // Trimmed before the comparison, so the host name typed with stray blanks still removes the
    // key and the name keeps following the host's.
    const QString trimmed = name.trimmed();
    storeUnlessDefault(MachineNameKey, trimmed,
                       trimmed.isEmpty() || trimmed == QSysInfo::machineHostName());
}

// Text that is no number converts to 0, which is below the range and so ends in the fallback like
// any other unusable port: a stored 80 gives 4545 for discovery. The fallback itself is not
// checked.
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

// An unusable port resets the setting instead of being stored: after setTransferPort(80) the key
// is gone and transferPort() gives 5454.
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
    applyDetailedLogging(on);
}

#ifdef Q_OS_WIN

// Only the value's presence counts; the command in it is not compared with this executable.
bool startsAtSignIn()
{
    return QSettings(RunKey, QSettings::NativeFormat).contains(RunValueName);
}

void setStartAtSignIn(bool on)
{
    QSettings run(RunKey, QSettings::NativeFormat);
    if (!on) {
        run.remove(RunValueName);
        return;
    }
    // The path is written as it is now, so a program that has moved needs this switched on again.
    // The quotes below keep a path with blanks, as under `C:\Program Files`, one argument.
    const QString program = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
    run.setValue(RunValueName, QStringLiteral("\"%1\" %2").arg(program, TrayArgument));
}

QString startAtSignInEntry()
{
    return {};
}

#else

bool startsAtSignIn()
{
    return QFile::exists(autostartEntryPath());
}

void setStartAtSignIn(bool on)
{
    const QString path = autostartEntryPath();
    if (!on) {
        QFile::remove(path);
        return;
    }
    // The autostart folder may not exist yet, and QSaveFile does not create folders.
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return;

    // Both values go in through a single arg() call, which does not search inserted text again: a
    // "%2" within the program's path is not taken for the second placeholder.
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=Kestrelfen\n"
                                         "Exec=%1 %2\n"
                                         "Terminal=false\n")
                              .arg(execArgument(QCoreApplication::applicationFilePath()), TrayArgument);
    // Written whole or not at all, so a half-written entry never starts a broken command.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(entry.toUtf8());
    file.commit();
}

QString startAtSignInEntry()
{
    return autostartEntryPath();
}

#endif
