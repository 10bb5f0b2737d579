#pragma once

// The user's settings, read and written one key at a time through these accessors. Each call
// opens its own QSettings (organisation and application "Kestrelfen"), so nothing is cached and
// any thread may call them. Writers remove a key rather than store its default, so the store
// only ever holds what the user changed.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

// Start at sign-in lives apart (autostart.h); detailed logging is applied by whoever changes it,
// as logging does not read settings.

QString sharedRoot();
void setSharedRoot(const QString &path);
// The user's public-share folder (~/Public, or what the desktop's user folders name), never
// the home folder itself: peers on the network get no account-wide access by default.
QString defaultSharedRoot();
// Empty when `root` is an ordinary folder to share; otherwise a short text saying what
// sharing it exposes (the home folder, a folder that holds it, or a whole volume) and, for
// the home, that its keys and start-up files are still withheld (accountplaces.h).
QString sharedRootExposure(const QString &root);

// Peers may read but not change anything in the shared root. Read at start, like the root.
bool sharesReadOnly();
void setShareReadOnly(bool on);

// Where the settings are stored, for what must never be served.
QString settingsFilePath();

QString machineName();
void setMachineName(const QString &name);

int portSetting(const QString &key, int fallback);
int discoveryPort();
int transferPort();
int defaultTransferPort();
void setTransferPort(int port);

// The address and port the connect-by-address dialog was last confirmed with, which it opens
// with next time: empty, and this machine's own transfer port, until then.
QString lastConnectAddress();
int lastConnectPort();
void setLastConnect(const QString &address, int port);

// A device connected to by its address, kept so that it is listed and reconnected across
// restarts. Only these accessors read and write them; an entry that is damaged or of the
// wrong kind is skipped, so the store never hands on what the program would not have written.
struct RememberedDevice
{
    QString machineId;
    QString name;
    QString os;
    QString address; // dotted IPv4, or IPv6
    int port = 0; // its transfer port, 1-65535
};
// At most this many are kept; remembering another lets the one remembered first go.
constexpr int MostRememberedDevices = 64;
QList<RememberedDevice> rememberedDevices();
// Adds the device, or updates the one with its machine id in place.
void rememberDevice(const RememberedDevice &device);
void forgetDevice(const QString &machineId);

// Devices this one has paired with: machine id → the SHA-256 fingerprint (32 bytes) of the
// certificate it showed then, which every encrypted connection with it must show again. An
// entry that is damaged (no id, or not 64 hexadecimal digits) is skipped.
constexpr int MostPairedDevices = 256;
QMap<QString, QByteArray> pairedDevices();
// Pins the fingerprint for the device, in place of any it had. False, and nothing stored, for
// an id or fingerprint the store would skip, or a new device once MostPairedDevices are: no
// pairing is ever dropped to make room.
bool pairDevice(const QString &machineId, const QByteArray &fingerprint);
void unpairDevice(const QString &machineId);

// Who may use the shared folder: false, every device on the network (the default); true,
// paired devices only, over an encrypted connection. Read at start, like the root.
bool sharingPairedOnly();
void setSharingPairedOnly(bool on);
// Whether a newly found device waits for the user's word before it is mounted.
bool askBeforeMounting();
void setAskBeforeMounting(bool on);
// Whether the user has answered, once, who may use the folder and how new devices are met.
bool trustQuestionAnswered();
void setTrustQuestionAnswered(bool answered);

bool detailedLogging();
void setDetailedLogging(bool on);

// Whether the user has been told, once, that closing the window leaves the program running in
// the tray.
bool closeNoticeShown();
void setCloseNoticeShown(bool shown);
// Whether the one-time notice of what is shared, and with whom, has been shown at a start.
bool firstStartNoticeShown();
void setFirstStartNoticeShown(bool shown);
// Where feedback reports go: the host of the HTTPS service (a port may follow after a colon)
// and the token it expects. A stored value wins; otherwise the value the build was configured
// with (KESTRELFEN_FEEDBACK_HOST, KESTRELFEN_FEEDBACK_TOKEN), empty by default. Both are
// secrets of the deployment: never log or show them.
QString feedbackHost();
QString feedbackToken();
