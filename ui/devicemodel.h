#pragma once

// The peers the node has reported, one row each in order of arrival, with everything a person
// is shown about them: state, detail line, counters, mount folder, badge, tooltip. The device
// list draws its rows from here and the tray menu reads the same rows, so the two never
// disagree. It is fed by the node's peer signals and turns them into the three events a person
// is told about; it never calls the node, it asks for what the person chose through its
// ...Requested signals.

#include "core/wire/connection.h"
#include "core/wire/wiretypes.h"

#include <QAbstractListModel>
#include <QList>

// One row as the tray menu lists it.
struct DeviceSnapshot
{
    QString name;
    QString mountPoint; // empty unless mounted: a failed mount leaves no folder to open
    QString state; // as StateRole
};

class DeviceModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum class State {
        Mounting,
        Mounted,
        // Mounted, but the peer has not answered for a while; back to Mounted when it does.
        NotResponding,
        // A remembered device that is not here now: the node reconnects by itself.
        Offline,
        Failed,
        // Found, not mounted: the node waits for the person to allow it.
        AwaitingConsent
    };

    // How the traffic with a device is guarded, as the node last reported it. It outlives the
    // row's states: a paired device stays paired while it is offline.
    enum class Protection {
        Unknown,
        // Paired, and the connection is encrypted.
        Protected,
        // A plain connection.
        NotProtected,
        // Paired, but it showed another identity than the one pinned when pairing.
        IdentityChanged
    };
    Q_ENUM(Protection)

    enum Role {
        MachineIdRole = Qt::UserRole + 1,
        StateRole, // "mounting", "mounted", "notResponding", "offline", "failed" or "awaitingConsent": what the stylesheet selects on
        MountPointRole, // the folder to open; empty unless mounted
        MountLabelRole, // the mount point as shown, the home folder written as "~"
        DetailRole, // "mounting · address" or the failure reason; empty while mounted
        UploadedRole, // the counters as shown
        DownloadedRole,
        OsRole, // the platform's display name; may be empty
        BadgeIconRole, // the platform glyph's resource, or empty for a text badge
        BadgeTextRole, // the badge's text when there is no glyph
        AddressRole, // "a.b.c.d:port", where the peer is reached
        RememberedRole, // bool: kept in the settings, so it can be forgotten
        CanReconnectRole, // bool: offline, so Reconnect applies
        ProtectionRole, // "protected", "notProtected", "identityChanged", or empty when not known
        ProtectionTextRole, // what the row says of it: "Encrypted · paired", "Not protected", ...
        ProtectionToolTipRole, // what that means, in a sentence
        CanPairRole, // bool: not paired and not offline, so Pair… applies
        CanUnpairRole, // bool: paired (protected, or its identity changed), so Unpair applies
        // Qt::DisplayRole is the peer's name, Qt::ToolTipRole the row's tooltip.
    };

    explicit DeviceModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Invalid for a peer that has no row.
    QModelIndex indexOf(const QString &machineId) const;
    // Every row in display order.
    QList<DeviceSnapshot> snapshot() const;
    // The worst state among the rows, what the status bar's and the tray's dots show: "failed"
    // when any row is, else "notResponding", else "mounting", else "mounted", else
    // "awaitingConsent"; "offline" when every row is, empty when there are none. A trouble
    // anywhere must show, even beside devices that are fine; a device waiting for the person is
    // no trouble.
    QString summaryState() const;
    // "No devices yet", "1 device", "%1 devices".
    QString countText() const;
    // The count and how many rows are in each state, for the tray's tooltip:
    // "2 devices: 1 mounted, 1 not responding", or "No devices yet".
    QString summaryText() const;

    // A byte count in IEC units ("1.50 KiB"), the same in every locale.
    static QString sizeText(u64 bytes);
    static QString osName(const QString &tag);
    static QString badgeIcon(const QString &tag);
    static QString badgeText(const QString &tag);

public slots:
    // The node's peer signals, connected one to one. Events for a peer without a row are
    // ignored, and so is a second peerAdded for a peer that has one.
    void onPeerAdded(const Connection &conn);
    void onPeerMounted(const QString &machineId, const QString &mountPoint);
    void onPeerMountFailed(const QString &machineId, const QString &reason);
    void onPeerUploaded(const QString &machineId, u64 uploaded);
    void onPeerDownloaded(const QString &machineId, u64 downloaded);
    void onPeerRemoved(const QString &machineId);
    // A mounted row's peer stopped answering, or answers again.
    void onPeerNotResponding(const QString &machineId);
    void onPeerResponding(const QString &machineId);
    // A remembered device that is not here: its row stays (or appears) as offline. A later
    // peerAdded for it puts the row back to mounting.
    void onPeerOffline(const Connection &conn);
    // A found device that the node mounts only once the person allows it: its row appears, or
    // a known row moves there. A later peerAdded or peerMounted moves it on.
    void onPeerAwaitingConsent(const Connection &conn);
    // How the traffic with a listed device is guarded now.
    void onPeerProtection(const QString &machineId, DeviceModel::Protection protection);
    // The person pressed Retry: a failed row shows mounting again at once, before the node
    // answers, and the node is asked through retryRequested. Ignored unless the row failed.
    void retry(const QString &machineId);
    // Whether a listed device is kept in the settings.
    void onPeerRemembered(const QString &machineId, bool remembered);
    // The person's row actions, each shown at once where it can be and then asked of the
    // node. Reconnect: an offline row shows mounting (ignored for others). Disconnect: a row
    // that is not offline shows offline, with no unmounted event, as the person asked for
    // it. Forget (remembered rows only): an offline row goes, another stays unremembered.
    void reconnect(const QString &machineId);
    void disconnectDevice(const QString &machineId);
    void forget(const QString &machineId);
    // Mount (rows awaiting consent only): the row shows mounting at once. Pair (rows where
    // CanPairRole holds) and Unpair (CanUnpairRole) only ask: the node shows the pairing and
    // reports the protection that follows.
    void approveMount(const QString &machineId);
    void pair(const QString &machineId);
    void unpair(const QString &machineId);

signals:
    void deviceMounted(QString name, QString mountPoint);
    // Only for a row that was mounted when it went.
    void deviceUnmounted(QString name);
    void deviceMountFailed(QString name, QString reason);
    void retryRequested(QString machineId);
    void reconnectRequested(QString machineId);
    void disconnectRequested(QString machineId);
    void forgetRequested(QString machineId);
    void mountApproved(QString machineId);
    void pairRequested(QString machineId);
    void unpairRequested(QString machineId);

private:
    struct Device
    {
        Connection conn;
        State state = State::Mounting;
        QString mountPoint;
        QString reason;
        u64 uploaded = 0;
        u64 downloaded = 0;
        bool remembered = false;
        Protection protection = Protection::Unknown;
    };

    static bool canPair(const Device &device);
    static bool canUnpair(const Device &device);
    // The row goes to `state` with `conn`, its mount and failure gone; deviceUnmounted when it
    // was mounted. A device without a row gets one.
    void moveToUnmounted(const Connection &conn, State state);

    int rowOf(const QString &machineId) const;
    // A row in state `from` goes to `to`; any other is left as it is.
    void moveState(const QString &machineId, State from, State to);
    void changed(int row, const QList<int> &roles = {});
    QString detail(const Device &device) const;
    QString toolTip(const Device &device) const;

    QList<Device> m_devices;
};
