/*
 * Keeps the list of devices with their connection, state, folder, counters and protection, and
 * turns it into texts and roles for the views. Reports about peers arrive in the onPeer slots,
 * which find the row by machine id, change it and announce the change. What the person asks for
 * goes through methods such as retry() and forget(), which check that the row allows it before
 * they emit a request signal. Several of them change the state first, so the row reacts at once.
 * Mounts, failed mounts and lost mounts also have signals of their own, carrying the device's
 * name.
 */
#include "ui/devicemodel.h"

#include <QDir>
#include <QLocale>

#include <algorithm>
#include <limits>

namespace {

// These names leave the model through StateRole, snapshot() and summaryState(), and DeviceMenu
// compares against "failed" and "awaitingConsent". Changing a spelling here means changing it
// there too.
const char *stateName(DeviceModel::State state)
{
    switch (state) {
    case DeviceModel::State::Mounting: return "mounting";
    case DeviceModel::State::Mounted: return "mounted";
    case DeviceModel::State::NotResponding: return "notResponding";
    case DeviceModel::State::Offline: return "offline";
    case DeviceModel::State::Failed: return "failed";
    case DeviceModel::State::AwaitingConsent: return "awaitingConsent";
    }
    return "";
}

const char *protectionName(DeviceModel::Protection protection)
{
    switch (protection) {
    // Nothing has been reported yet. The text and the tooltip are empty for this value as well.
    case DeviceModel::Protection::Unknown: return "";
    case DeviceModel::Protection::Protected: return "protected";
    case DeviceModel::Protection::NotProtected: return "notProtected";
    case DeviceModel::Protection::IdentityChanged: return "identityChanged";
    }
    return "";
}

QString protectionText(DeviceModel::Protection protection)
{
    switch (protection) {
    case DeviceModel::Protection::Unknown: break;
    // These functions are outside the class, so they call DeviceModel::tr to have their texts
    // translated in the class's context.
    case DeviceModel::Protection::Protected: return DeviceModel::tr("Encrypted · paired");
    case DeviceModel::Protection::NotProtected: return DeviceModel::tr("Not protected");
    case DeviceModel::Protection::IdentityChanged: return DeviceModel::tr("Identity changed");
    }
    return QString();
}

QString protectionToolTip(DeviceModel::Protection protection)
{
    switch (protection) {
    case DeviceModel::Protection::Unknown: break;
    case DeviceModel::Protection::Protected:
        return DeviceModel::tr("Paired with this PC: what you exchange is encrypted, and nobody else can pose as it.");
    case DeviceModel::Protection::NotProtected:
        return DeviceModel::tr("Not paired: others on this network can see what you exchange. Pair with it to "
                               "encrypt it.");
    case DeviceModel::Protection::IdentityChanged:
        return DeviceModel::tr("This is not the device you paired with, though it uses its name: another machine "
                               "may be posing as it. Pair with it again only if you can check the code on it.");
    }
    return QString();
}

// A bare drive letter ("E:") names the drive's current folder, not its root: opened as a
// URL it would land wherever the shell last was on that drive.
QString storedMountPoint(const QString &reported)
{
    // "E:" becomes "E:\", while "E:\" with its three characters and a path such as "/mnt/disk"
    // stay as they are.
    const bool bareDrive = reported.size() == 2 && reported[1] == u':' && reported[0].isLetter();
    return bareDrive ? reported + u'\\' : reported;
}

QString homeAbbreviated(const QString &path)
{
    const QString home = QDir::homePath();
    if (path == home)
        return QStringLiteral("~");
    // The slash keeps a sibling folder from matching: with the home /home/user, "/home/user/disk"
    // becomes "~/disk" but "/home/user2/disk" stays whole.
    if (path.startsWith(home + u'/'))
        return u'~' + path.mid(home.size());
    return path;
}

// IPv6 in brackets, so the port stays apart.
QString addressText(const Connection &conn)
{
    const QString host = conn.address.contains(u':') ? u'[' + conn.address + u']' : conn.address;
    return QStringLiteral("%1:%2").arg(host).arg(conn.port);
}

} // namespace

DeviceModel::DeviceModel(QObject *parent)
    : QAbstractListModel(parent)
{ }

int DeviceModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: a device has no rows beneath it.
    return parent.isValid() ? 0 : int(m_devices.size());
}

QVariant DeviceModel::data(const QModelIndex &index, int role) const
{
    // Turns away indexes that are invalid, belong to another model or lie past the end, so at()
    // below gets a row that exists.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Device &device = m_devices.at(index.row());
    // Folder and counters are given out only in the Mounted state. A device that stops responding
    // keeps its values in the list, and they show again once it answers.
    const bool mounted = device.state == State::Mounted;
    switch (role) {
    case Qt::DisplayRole: return device.conn.name;
    case Qt::ToolTipRole: return toolTip(device);
    case MachineIdRole: return device.conn.machineId;
    case StateRole: return QString::fromLatin1(stateName(device.state));
    case MountPointRole: return mounted ? device.mountPoint : QString();
    case MountLabelRole: return mounted ? homeAbbreviated(device.mountPoint) : QString();
    case DetailRole: return detail(device);
    case UploadedRole: return mounted ? sizeText(device.uploaded) : QString();
    case DownloadedRole: return mounted ? sizeText(device.downloaded) : QString();
    case OsRole: return osName(device.conn.os);
    case BadgeIconRole: return badgeIcon(device.conn.os);
    case BadgeTextRole: return badgeText(device.conn.os);
    case AddressRole: return addressText(device.conn);
    case RememberedRole: return device.remembered;
    case CanReconnectRole: return device.state == State::Offline;
    case ProtectionRole: return QString::fromLatin1(protectionName(device.protection));
    case ProtectionTextRole: return protectionText(device.protection);
    case ProtectionToolTipRole: return protectionToolTip(device.protection);
    case CanPairRole: return canPair(device);
    case CanUnpairRole: return canUnpair(device);
    }
    return {};
}

QHash<int, QByteArray> DeviceModel::roleNames() const
{
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert({{MachineIdRole, "machineId"},
                  {StateRole, "state"},
                  {MountPointRole, "mountPoint"},
                  {MountLabelRole, "mountLabel"},
                  {DetailRole, "detail"},
                  {UploadedRole, "uploaded"},
                  {DownloadedRole, "downloaded"},
                  {OsRole, "os"},
                  {BadgeIconRole, "badgeIcon"},
                  {BadgeTextRole, "badgeText"},
                  {AddressRole, "address"},
                  {RememberedRole, "remembered"},
                  {CanReconnectRole, "canReconnect"},
                  {ProtectionRole, "protection"},
                  {ProtectionTextRole, "protectionText"},
                  {ProtectionToolTipRole, "protectionToolTip"},
                  {CanPairRole, "canPair"},
                  {CanUnpairRole, "canUnpair"}});
    return names;
}

QModelIndex DeviceModel::indexOf(const QString &machineId) const
{
    const int row = rowOf(machineId);
    // An unknown id gives an invalid index, which callers have to check for.
    return row < 0 ? QModelIndex() : index(row);
}

QList<DeviceSnapshot> DeviceModel::snapshot() const
{
    QList<DeviceSnapshot> rows;
    rows.reserve(m_devices.size());
    for (const Device &device : m_devices)
        rows.append({device.conn.name, device.state == State::Mounted ? device.mountPoint : QString(),
                     QString::fromLatin1(stateName(device.state))});
    return rows;
}

QString DeviceModel::summaryState() const
{
    // The order is the priority: the first state that at least one device is in stands for the
    // whole list. Two mounted devices and a failed one give "failed"; "offline" comes out only
    // when all of them are offline. An empty list gives an empty string.
    for (const State state : {State::Failed, State::NotResponding, State::Mounting, State::Mounted,
                              State::AwaitingConsent, State::Offline}) {
        for (const Device &device : m_devices) {
            if (device.state == state)
                return QString::fromLatin1(stateName(state));
        }
    }
    return QString();
}

QString DeviceModel::countText() const
{
    if (m_devices.isEmpty())
        return tr("No devices yet");
    if (m_devices.size() == 1)
        return tr("1 device");
    return tr("%1 devices").arg(m_devices.size());
}

QString DeviceModel::summaryText() const
{
    if (m_devices.isEmpty())
        return countText();
    QStringList parts;
    // This is the order of reading, not the priority order of summaryState(). States without a
    // device are left out: two mounted and one offline give "3 devices: 2 mounted, 1 offline".
    for (const State state : {State::Mounted, State::Mounting, State::AwaitingConsent, State::NotResponding,
                              State::Offline, State::Failed}) {
        const auto count = std::count_if(m_devices.cbegin(), m_devices.cend(),
                                         [state](const Device &device) { return device.state == state; });
        if (count == 0)
            continue;
        switch (state) {
        case State::Mounted: parts << tr("%1 mounted").arg(count); break;
        case State::Mounting: parts << tr("%1 mounting").arg(count); break;
        case State::NotResponding: parts << tr("%1 not responding").arg(count); break;
        case State::Offline: parts << tr("%1 offline").arg(count); break;
        case State::Failed: parts << tr("%1 failed").arg(count); break;
        case State::AwaitingConsent: parts << tr("%1 waiting for you").arg(count); break;
        }
    }
    return tr("%1: %2").arg(countText(), parts.join(QStringLiteral(", ")));
}

QString DeviceModel::sizeText(u64 bytes)
{
    // Counters read the same for everyone, whatever the desktop's language: a decimal point
    // and binary units.
    static const QLocale english(QLocale::English, QLocale::UnitedStates);
    // The formatter takes a signed number, so a counter beyond its range is held at the largest
    // value instead of turning negative.
    const u64 largest = u64(std::numeric_limits<qint64>::max());
    // Two decimals from KiB upwards: 1536 bytes read "1.50 KiB".
    return english.formattedDataSize(qint64(qMin(bytes, largest)), 2, QLocale::DataSizeIecFormat);
}

QString DeviceModel::osName(const QString &tag)
{
    if (tag == u"windows")
        return QStringLiteral("Windows");
    if (tag == u"macos")
        return QStringLiteral("macOS");
    if (tag == u"android")
        return QStringLiteral("Android");
    if (tag == u"ios")
        return QStringLiteral("iOS");
    if (tag.isEmpty() || tag == u"unknown")
        return QString();
    // A tag not listed above is shown with its first letter raised: "linux" becomes "Linux".
    return tag.left(1).toUpper() + tag.mid(1);
}

QString DeviceModel::badgeIcon(const QString &tag)
{
    if (tag == u"windows")
        return QStringLiteral(":/assets/windows.svg");
    if (tag == u"macos")
        return QStringLiteral(":/assets/macos.svg");
    // These tags have no icon, and the badge text is there for them. Any other tag falls through
    // to the Linux icon, whatever system it names.
    if (tag.isEmpty() || tag == u"unknown" || tag == u"android" || tag == u"ios")
        return QString();
    return QStringLiteral(":/assets/linux.svg");
}

QString DeviceModel::badgeText(const QString &tag)
{
    // "android" gives "and" and "linux" gives "lin"; only an empty tag gives "?".
    const QString text = tag.left(3).toLower();
    return text.isEmpty() ? QStringLiteral("?") : text;
}

void DeviceModel::onPeerAdded(const Connection &conn)
{
    if (const int known = rowOf(conn.machineId); known >= 0) {
        Device &device = m_devices[known];
        // A device has one row, however often it is announced. A repeat matters only if the row
        // was offline or waiting for consent; then it takes the new connection data and starts
        // mounting. In the other states the row is left as it is, so a failed mount keeps its
        // reason until a retry.
        if (device.state != State::Offline && device.state != State::AwaitingConsent)
            return;
        device.conn = conn;
        device.state = State::Mounting;
        changed(known);
        return;
    }
    // New devices go at the end, so the rows already there keep their numbers. The list may change
    // only between the begin and end calls, or attached views lose step with it.
    const int row = int(m_devices.size());
    beginInsertRows(QModelIndex(), row, row);
    Device device;
    device.conn = conn;
    m_devices.append(device);
    endInsertRows();
}

void DeviceModel::onPeerMounted(const QString &machineId, const QString &mountPoint)
{
    // Like the other slots that get only an id, this one ignores a device without a row: there is
    // no connection data to make one from.
    const int row = rowOf(machineId);
    if (row < 0)
        return;
    Device &device = m_devices[row];
    device.state = State::Mounted;
    device.mountPoint = storedMountPoint(mountPoint);
    // A reason left from an earlier failed mount no longer applies.
    device.reason.clear();
    changed(row);
    // Emitted after the row has changed, so a listener that asks the model finds the device
    // mounted already.
    emit deviceMounted(device.conn.name, device.mountPoint);
}

void DeviceModel::onPeerMountFailed(const QString &machineId, const QString &reason)
{
    const int row = rowOf(machineId);
    if (row < 0)
        return;
    Device &device = m_devices[row];
    device.state = State::Failed;
    // The reason is the row's detail text while the device is in the failed state, and part of its
    // tooltip.
    device.reason = reason;
    changed(row);
    emit deviceMountFailed(device.conn.name, reason);
}

void DeviceModel::onPeerUploaded(const QString &machineId, u64 uploaded)
{
    const int row = rowOf(machineId);
    if (row < 0)
        return;
    // The reported number replaces the stored one; it is not added to it.
    m_devices[row].uploaded = uploaded;
    // Names the one role that changed, so that a view can skip the rest.
    changed(row, {UploadedRole});
}

void DeviceModel::onPeerDownloaded(const QString &machineId, u64 downloaded)
{
    const int row = rowOf(machineId);
    if (row < 0)
        return;
    m_devices[row].downloaded = downloaded;
    changed(row, {DownloadedRole});
}

void DeviceModel::onPeerRemoved(const QString &machineId)
{
    const int row = rowOf(machineId);
    if (row < 0)
        return;
    beginRemoveRows(QModelIndex(), row, row);
    // Taken out as a copy, because its state and name are still needed once the row is gone.
    const Device gone = m_devices.takeAt(row);
    endRemoveRows();
    if (gone.state == State::Mounted)
        emit deviceUnmounted(gone.conn.name);
}

void DeviceModel::onPeerNotResponding(const QString &machineId)
{
    // The folder and the counters stay in the row, so onPeerResponding() only has to turn the
    // state back.
    moveState(machineId, State::Mounted, State::NotResponding);
}

void DeviceModel::onPeerResponding(const QString &machineId)
{
    moveState(machineId, State::NotResponding, State::Mounted);
}

void DeviceModel::onPeerOffline(const Connection &conn)
{
    moveToUnmounted(conn, State::Offline);
}

void DeviceModel::onPeerAwaitingConsent(const Connection &conn)
{
    moveToUnmounted(conn, State::AwaitingConsent);
}

// Shared by the two reports that put a device in a state without a mount. Both bring the whole
// connection, so a device not listed yet can get its row here, directly in that state and without
// passing through mounting.
void DeviceModel::moveToUnmounted(const Connection &conn, State state)
{
    int row = rowOf(conn.machineId);
    if (row < 0) {
        row = int(m_devices.size());
        beginInsertRows(QModelIndex(), row, row);
        Device device;
        device.conn = conn;
        device.state = state;
        m_devices.append(device);
        endInsertRows();
        return;
    }
    Device &device = m_devices[row];
    // Read before the state is overwritten. A device that was not responding still had its folder
    // mounted, so it counts too.
    const bool wasMounted = device.state == State::Mounted || device.state == State::NotResponding;
    // Replaces all the connection data, since the device may have come with another address or
    // name than last time.
    device.conn = conn;
    device.state = state;
    device.reason.clear();
    device.mountPoint.clear();
    changed(row);
    // Only when a mount was really lost. After disconnectDevice() the row is offline already, so
    // an offline report that follows emits nothing.
    if (wasMounted)
        emit deviceUnmounted(device.conn.name);
}

void DeviceModel::onPeerProtection(const QString &machineId, DeviceModel::Protection protection)
{
    const int row = rowOf(machineId);
    // A repeated report changes nothing, and the views are spared a refresh.
    if (row < 0 || m_devices[row].protection == protection)
        return;
    m_devices[row].protection = protection;
    // No roles are named, because the protection also feeds the texts, the tooltip, and whether
    // the device can be paired or unpaired.
    changed(row);
}

void DeviceModel::retry(const QString &machineId)
{
    const int row = rowOf(machineId);
    // Also stops a double click: the first call moves the row to mounting, so the second finds it
    // no longer failed and sends no second request.
    if (row < 0 || m_devices[row].state != State::Failed)
        return;
    m_devices[row].state = State::Mounting;
    m_devices[row].reason.clear();
    // The row shows the new attempt before the signal goes out, so an answer that comes back
    // during the emit is applied on top of it and not overwritten.
    changed(row);
    emit retryRequested(machineId);
}

void DeviceModel::onPeerRemembered(const QString &machineId, bool remembered)
{
    const int row = rowOf(machineId);
    if (row < 0 || m_devices[row].remembered == remembered)
        return;
    m_devices[row].remembered = remembered;
    changed(row, {RememberedRole});
}

void DeviceModel::reconnect(const QString &machineId)
{
    const int row = rowOf(machineId);
    if (row < 0 || m_devices[row].state != State::Offline)
        return;
    // Set before the request for the same reason as in retry(); it also makes a second click do
    // nothing.
    m_devices[row].state = State::Mounting;
    changed(row);
    emit reconnectRequested(machineId);
}

void DeviceModel::disconnectDevice(const QString &machineId)
{
    const int row = rowOf(machineId);
    // Every state but offline can be left this way, including a mount still under way, a failed
    // one and one waiting for consent.
    if (row < 0 || m_devices[row].state == State::Offline)
        return;
    Device &device = m_devices[row];
    // The row goes offline without waiting for the node. This path emits no deviceUnmounted, as
    // the person asked for it.
    device.state = State::Offline;
    device.mountPoint.clear();
    device.reason.clear();
    changed(row);
    emit disconnectRequested(machineId);
}

void DeviceModel::forget(const QString &machineId)
{
    const int row = rowOf(machineId);
    if (row < 0 || !m_devices[row].remembered)
        return;
    // An offline device is listed only because it is remembered or was known before, so its row
    // goes at once. A connected one keeps its row and its mount and only loses the remembered
    // mark.
    if (m_devices[row].state == State::Offline) {
        beginRemoveRows(QModelIndex(), row, row);
        m_devices.removeAt(row);
        endRemoveRows();
    } else {
        m_devices[row].remembered = false;
        changed(row, {RememberedRole});
    }
    emit forgetRequested(machineId);
}

void DeviceModel::approveMount(const QString &machineId)
{
    const int row = rowOf(machineId);
    // Consent counts only while it is being waited for; a click that comes after the state has
    // moved on is dropped.
    if (row < 0 || m_devices[row].state != State::AwaitingConsent)
        return;
    m_devices[row].state = State::Mounting;
    changed(row);
    emit mountApproved(machineId);
}

void DeviceModel::pair(const QString &machineId)
{
    const int row = rowOf(machineId);
    // The row is not changed here: it shows the outcome once onPeerProtection() reports it. The
    // check is made again because the menu that offered the action may be older than the device's
    // present state.
    if (row >= 0 && canPair(m_devices[row]))
        emit pairRequested(machineId);
}

void DeviceModel::unpair(const QString &machineId)
{
    const int row = rowOf(machineId);
    if (row >= 0 && canUnpair(m_devices[row]))
        emit unpairRequested(machineId);
}

bool DeviceModel::canPair(const Device &device)
{
    // An offline device cannot answer. One whose identity changed is paired again once the
    // person has checked the code with it: its new identity then takes the old one's place.
    return device.state != State::Offline && device.protection != Protection::Protected;
}

bool DeviceModel::canUnpair(const Device &device)
{
    // Unlike pairing, this does not depend on the state, so an offline device can be unpaired as
    // well. For a changed identity there is still an old pairing to drop.
    return device.protection == Protection::Protected || device.protection == Protection::IdentityChanged;
}

void DeviceModel::moveState(const QString &machineId, State from, State to)
{
    const int row = rowOf(machineId);
    // Moves only a row that is in the expected state. A late "not responding" for a device that
    // has gone offline meanwhile is ignored and does not bring it back.
    if (row < 0 || m_devices[row].state != from)
        return;
    m_devices[row].state = to;
    changed(row);
}

int DeviceModel::rowOf(const QString &machineId) const
{
    // Searched by machine id, because names and addresses can change or repeat. Searching each
    // time means there is no table of row numbers to correct after a removal.
    for (int row = 0; row < m_devices.size(); ++row) {
        if (m_devices[row].conn.machineId == machineId)
            return row;
    }
    return -1;
}

void DeviceModel::changed(int row, const QList<int> &roles)
{
    const QModelIndex at = index(row);
    // An empty list of roles tells the views that any of them may have changed.
    emit dataChanged(at, at, roles);
}

QString DeviceModel::detail(const Device &device) const
{
    switch (device.state) {
    case State::Mounting: return tr("mounting · %1").arg(device.conn.address);
    case State::Failed: return device.reason;
    case State::NotResponding: return tr("Not responding");
    case State::Offline: return tr("Offline");
    case State::AwaitingConsent: return tr("Waiting for you to allow it");
    // A mounted device needs no detail: its folder label and counters are filled instead.
    case State::Mounted: break;
    }
    return QString();
}

QString DeviceModel::toolTip(const Device &device) const
{
    QString tip = device.conn.name;
    const QString os = osName(device.conn.os);
    // An unknown system is left out together with its separator, so the first line is then the
    // name alone.
    if (!os.isEmpty())
        tip += QStringLiteral(" · ") + os;
    tip += QStringLiteral("\n\n%1 : %2").arg(device.conn.address).arg(device.conn.port);
    if (device.state == State::Failed)
        tip += QStringLiteral("\n\n") + device.reason;
    // Comes last, after the reason of a failed mount if there is one, and is left out until the
    // protection is known.
    if (device.protection != Protection::Unknown)
        tip += QStringLiteral("\n\n") + protectionText(device.protection);
    return tip;
}
