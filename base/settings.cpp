/*
 * Keeps the program's settings in Qt's QSettings store, with a default worked out in code for what
 * is absent or out of range. Single values go through two helpers: storeUnlessDefault() removes a
 * key whose value is the default, and portSetting() checks a stored port's range on reading. The
 * two device lists are QSettings arrays: a change loads the whole list through its checking
 * reader, alters it in memory and writes it all back. Entries the reader skips therefore vanish
 * from the store at the next write. Nothing read is taken as well formed: texts, addresses, ports
 * and fingerprints are checked before they are handed on.
 */
#include "base/settings.h"

#include "base/addresstext.h"
#include "base/feedbackdefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QSysInfo>

#include <algorithm>
#include <optional>

namespace {

// The text of a key is the stored format: with a key renamed, the user's earlier value is no
// longer found and the default applies again. The part before the slash is the QSettings group.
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
const QString LastConnectAddressKey = QStringLiteral("connect/lastAddress");
const QString LastConnectPortKey = QStringLiteral("connect/lastPort");
const QString RememberedKey = QStringLiteral("devices/remembered");
const QString PairedKey = QStringLiteral("devices/paired");
const QString PairedOnlyKey = QStringLiteral("sharing/pairedOnly");
const QString AskBeforeMountKey = QStringLiteral("devices/askBeforeMount");
const QString TrustAskedKey = QStringLiteral("firstStart/trustAsked");
constexpr int FingerprintBytes = 32;

// Longer texts than any machine sends are not what the program wrote.
constexpr qsizetype LongestId = 256;
// These limits count QChars, UTF-16 units, not bytes: a character outside the basic plane uses two
// of them.
constexpr qsizetype LongestName = 256;
constexpr qsizetype LongestOs = 64;

constexpr int DefaultDiscoveryPort = 4545;
constexpr int DefaultTransferPort = 5454;
// Ports below 1024 usually need extra privileges on Linux, so a port this machine listens on
// starts here. A remembered device's own port is held only to 1-65535.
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

// Four decimal numbers of at most 255, or an IPv6 text: what the program stores, nothing the
// network layer would read some other way.
bool isAddressText(const QString &text)
{
    if (text.contains(u':')) {
        return text.size() <= 45 && text.count(u':') >= 2 && std::all_of(text.cbegin(), text.cend(), [](QChar c) {
                   return c.isDigit() || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F') || c == u':' || c == u'.';
               });
    }
    return dottedIPv4(text).has_value();
}

// A stored text of at most `longest` characters; nothing for any other kind of value.
std::optional<QString> storedText(const QSettings &settings, const QString &key, qsizetype longest)
{
    // The type is tested before any conversion, as toString() would quietly turn a number into
    // text. In an INI store, an unquoted value with commas comes back as a string list and is
    // refused here too.
    const QVariant value = settings.value(key);
    if (value.metaType().id() != QMetaType::QString)
        return std::nullopt;
    const QString text = value.toString();
    if (text.size() > longest || std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.isNull(); }))
        return std::nullopt;
    return text;
}

// Reads the entry at the array index the caller has set, and gives nothing unless every field
// passes. The name and the system may be empty texts but must be there; the id may not be empty,
// as the lists are matched by it.
std::optional<RememberedDevice> readRemembered(const QSettings &settings)
{
    const auto id = storedText(settings, QStringLiteral("id"), LongestId);
    const auto name = storedText(settings, QStringLiteral("name"), LongestName);
    const auto os = storedText(settings, QStringLiteral("os"), LongestOs);
    const auto address = storedText(settings, QStringLiteral("address"), 45);
    bool isNumber = false;
    // The port is converted, not held to one type: an INI store returns the number as text, and
    // isNumber stays false for an absent or unreadable value.
    const int port = settings.value(QStringLiteral("port")).toInt(&isNumber);
    if (!id || id->isEmpty() || !name || !os || !address || !isAddressText(*address) || !isNumber || port < 1
        || port > HighestPort)
        return std::nullopt;
    return RememberedDevice{*id, *name, *os, *address, port};
}

// Replaces the stored list with this one, in the list's order. That order matters: the first entry
// is the first to be dropped when the list is full.
void writeRemembered(const QList<RememberedDevice> &devices)
{
    QSettings settings;
    // Clears the old array first: going from five entries to three would otherwise leave the
    // fields of the last two in the store. For an empty list the removal is the whole job.
    settings.remove(RememberedKey);
    if (devices.isEmpty())
        return;
    settings.beginWriteArray(RememberedKey, int(devices.size()));
    for (int i = 0; i < devices.size(); ++i) {
        settings.setArrayIndex(i);
        settings.setValue(QStringLiteral("id"), devices[i].machineId);
        settings.setValue(QStringLiteral("name"), devices[i].name);
        settings.setValue(QStringLiteral("os"), devices[i].os);
        settings.setValue(QStringLiteral("address"), devices[i].address);
        settings.setValue(QStringLiteral("port"), devices[i].port);
    }
    settings.endArray();
}

// Replaces all stored pairings. QMap iterates by key, so entries are written in the order of their
// ids, not of pairing.
void writePaired(const QMap<QString, QByteArray> &devices)
{
    QSettings settings;
    settings.remove(PairedKey);
    if (devices.isEmpty())
        return;
    settings.beginWriteArray(PairedKey, int(devices.size()));
    int i = 0;
    for (auto it = devices.cbegin(); it != devices.cend(); ++it, ++i) {
        settings.setArrayIndex(i);
        settings.setValue(QStringLiteral("id"), it.key());
        // Stored as hexadecimal text, two digits a byte, because pairedDevices() accepts a string
        // of that form only: 32 bytes become 64 digits.
        settings.setValue(QStringLiteral("fingerprint"), QString::fromLatin1(it.value().toHex()));
    }
    settings.endArray();
}

} // namespace

QString sharedRoot()
{
    const QString stored = QSettings().value(RootKey).toString();
    return stored.isEmpty() ? defaultSharedRoot() : stored;
}

// An empty path goes back to the default folder. The default itself is not stored either, so the
// root follows the user's public folder if that moves later.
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

// Compares canonical paths, so a symbolic link to the home folder is recognised as the home
// folder. The tests run from the narrowest to the widest: "/" on a machine whose home is on the
// same volume gets the text about the home, not the one about the volume.
QString sharedRootExposure(const QString &root)
{
    const QString real = QFileInfo(root).canonicalFilePath();
    // canonicalFilePath() is empty for a path that does not exist, so a missing folder yields no
    // warning.
    if (real.isEmpty())
        return {};
    const QString home = QFileInfo(QDir::homePath()).canonicalFilePath();
    if (real == home)
        return QCoreApplication::translate(
            "Settings",
            "The shared folder is your home folder: every machine on the network can read "
            "and change your files. Only your keys and start-up files are kept from them.");
    // The slash keeps the match to whole folder names: "/home" holds "/home/user", but "/home/us"
    // does not. The root "/" already ends in one, and a second would match nothing.
    if (!home.isEmpty() && home.startsWith(real.endsWith(u'/') ? real : real + u'/'))
        return QCoreApplication::translate("Settings",
                                           "The shared folder holds your home folder: every machine on the network can "
                                           "read and change your files. Only your keys and start-up files are kept "
                                           "from them.");
    if (QStorageInfo(real).rootPath() == real)
        return QCoreApplication::translate(
            "Settings",
            "The shared folder is the root of a whole volume: every machine on the network "
            "can read and change everything on it that you can.");
    return {};
}

bool sharesReadOnly()
{
    // An absent key reads as false. An INI store returns text, which QVariant takes as false when
    // it is "false", "0" or empty, and as true otherwise.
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

// A stored name of blanks only counts as none, and the system's host name takes its place.
QString machineName()
{
    const QString stored = QSettings().value(MachineNameKey).toString().trimmed();
    return stored.isEmpty() ? QSysInfo::machineHostName() : stored;
}

void setMachineName(const QString &name)
{
    const QString trimmed = name.trimmed();
    // The host name itself is not stored, so a machine whose name was never changed here follows a
    // later renaming of the host.
    storeUnlessDefault(MachineNameKey, trimmed, trimmed.isEmpty() || trimmed == QSysInfo::machineHostName());
}

// Text that is no number converts to 0 and fails the range check, so damage and a port out of
// range both end in the fallback: a stored 80 under the transfer port's key gives 5454. The
// fallback itself is not checked.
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

// A port outside 1024-65535 is not refused with an error: it removes the key, which puts the
// default back.
void setTransferPort(int port)
{
    storeUnlessDefault(TransferPortKey, port, !isUsablePort(port) || port == DefaultTransferPort);
}

QString lastConnectAddress()
{
    const QString stored = QSettings().value(LastConnectAddressKey).toString();
    // Only a dotted IPv4 address is handed on; anything with a colon reads as none, matching what
    // setLastConnect() stores.
    return isAddressText(stored) && !stored.contains(u':') ? stored : QString();
}

int lastConnectPort()
{
    // Falls back in two steps: to this machine's transfer port, which itself falls back to 5454.
    return portSetting(LastConnectPortKey, transferPort());
}

// Address and port are judged apart: an address that is not IPv4 clears the stored one, while a
// usable port given with it is still kept. A port equal to the current transfer port is left out,
// so lastConnectPort() then follows later changes of that port.
void setLastConnect(const QString &address, int port)
{
    storeUnlessDefault(LastConnectAddressKey, address, !isAddressText(address) || address.contains(u':'));
    storeUnlessDefault(LastConnectPortKey, port, !isUsablePort(port) || port == transferPort());
}

QList<RememberedDevice> rememberedDevices()
{
    QSettings settings;
    // The size is the store's word only: a damaged one must not make this read for long.
    const int size = std::min(settings.beginReadArray(RememberedKey), MostRememberedDevices);
    // Of two entries with one machine id the first stays. Skipped entries still count towards the
    // limit, which bounds the indexes read, not the devices returned.
    QList<RememberedDevice> devices;
    for (int i = 0; i < size; ++i) {
        settings.setArrayIndex(i);
        const std::optional<RememberedDevice> device = readRemembered(settings);
        const bool known = device && std::any_of(devices.cbegin(), devices.cend(), [&](const RememberedDevice &d) {
                               return d.machineId == device->machineId;
                           });
        if (device && !known)
            devices.append(*device);
    }
    settings.endArray();
    return devices;
}

void rememberDevice(const RememberedDevice &device)
{
    QList<RememberedDevice> devices = rememberedDevices();
    const auto known = std::find_if(devices.begin(), devices.end(),
                                    [&](const RememberedDevice &d) { return d.machineId == device.machineId; });
    // A known device keeps its place, so connecting again does not protect it from being dropped.
    // With 64 stored, a new one makes 65 and the first goes.
    if (known != devices.end()) {
        *known = device;
    } else {
        devices.append(device);
        while (devices.size() > MostRememberedDevices)
            devices.removeFirst();
    }
    writeRemembered(devices);
}

void forgetDevice(const QString &machineId)
{
    QList<RememberedDevice> devices = rememberedDevices();
    devices.removeIf([&](const RememberedDevice &d) { return d.machineId == machineId; });
    writeRemembered(devices);
}

QMap<QString, QByteArray> pairedDevices()
{
    QSettings settings;
    // The stored size is capped as for remembered devices, so a damaged one cannot draw out the
    // loop.
    const int size = std::min(settings.beginReadArray(PairedKey), MostPairedDevices);
    QMap<QString, QByteArray> devices;
    for (int i = 0; i < size; ++i) {
        settings.setArrayIndex(i);
        const QVariant id = settings.value(QStringLiteral("id"));
        const QVariant hex = settings.value(QStringLiteral("fingerprint"));
        if (id.typeId() != QMetaType::QString || hex.typeId() != QMetaType::QString)
            continue;
        const QString machineId = id.toString();
        const QString digits = hex.toString();
        // Checked before decoding because QByteArray::fromHex() skips characters that are not
        // hexadecimal, and would return a shorter fingerprint instead of failing.
        const bool isHex = std::all_of(digits.cbegin(), digits.cend(), [](QChar c) { return isxdigit(c.unicode()); });
        if (machineId.isEmpty() || machineId.size() > LongestId || digits.size() != 2 * FingerprintBytes || !isHex)
            continue;
        // Inserting replaces, so of two entries with one id the later one counts, unlike in
        // rememberedDevices().
        devices.insert(machineId, QByteArray::fromHex(digits.toLatin1()));
    }
    settings.endArray();
    return devices;
}

bool pairDevice(const QString &machineId, const QByteArray &fingerprint)
{
    QMap<QString, QByteArray> devices = pairedDevices();
    // The limit stops new ids only: with 256 devices paired, one of them can still be given a new
    // fingerprint.
    const bool full = devices.size() >= MostPairedDevices && !devices.contains(machineId);
    if (machineId.isEmpty() || machineId.size() > LongestId || fingerprint.size() != FingerprintBytes || full)
        return false;
    devices.insert(machineId, fingerprint);
    writePaired(devices);
    return true;
}

void unpairDevice(const QString &machineId)
{
    QMap<QString, QByteArray> devices = pairedDevices();
    // An id that was not paired leaves the store untouched.
    if (devices.remove(machineId))
        writePaired(devices);
}

bool sharingPairedOnly()
{
    return QSettings().value(PairedOnlyKey, false).toBool();
}

void setSharingPairedOnly(bool on)
{
    storeUnlessDefault(PairedOnlyKey, on, !on);
}

bool askBeforeMounting()
{
    return QSettings().value(AskBeforeMountKey, false).toBool();
}

void setAskBeforeMounting(bool on)
{
    storeUnlessDefault(AskBeforeMountKey, on, !on);
}

bool trustQuestionAnswered()
{
    return QSettings().value(TrustAskedKey, false).toBool();
}

// False removes the key, so the question counts as unanswered again.
void setTrustQuestionAnswered(bool answered)
{
    storeUnlessDefault(TrustAskedKey, answered, !answered);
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

// The build's value serves only when the key is absent. Blanks around either are trimmed, as a
// hand-edited value or a build option may carry them.
QString feedbackHost()
{
    return QSettings().value(FeedbackHostKey, QString::fromUtf8(BuildFeedbackHost)).toString().trimmed();
}

QString feedbackToken()
{
    return QSettings().value(FeedbackTokenKey, QString::fromUtf8(BuildFeedbackToken)).toString().trimmed();
}
