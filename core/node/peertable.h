#pragma once

// The peers this node has admitted: each is mounted at once (or as soon as the pace of new
// mounts allows), a failed mount keeps its peer until it is retried, goes quiet or closes on
// this node, and a mount that ends drops its peer. Everything here runs on the thread that
// owns the node; the mounts report from their own threads, queued to it.

#include "core/node/nodeconfig.h"
#include "core/wire/connection.h"
#include "core/wire/wiretypes.h"

#include <QMap>
#include <QObject>
#include <QSet>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>

#include "core/mount/virtdisk.h"
#include "core/node/pairedpeers.h"

#include <memory>

class MachineIdentity;
class QHostAddress;
class QTimer;

class PeerTable : public QObject
{
    Q_OBJECT

public:
    using Clock = std::chrono::steady_clock;

    PeerTable(const QString &ownMachineId, const MountLimits &limits, QObject *parent = nullptr);
    // Every mount ends before the table does; nothing is reported from here on.
    ~PeerTable() override;

    // Mounts of paired peers are encrypted, with `own` shown (null: this machine has no
    // identity, so paired peers cannot be mounted). Before the first add.
    void setTrust(std::shared_ptr<const MachineIdentity> own, std::shared_ptr<PairedPeers> paired);

    // Admits and mounts a peer; false for this machine, for a peer known already and while
    // the table is full.
    bool add(const Connection &conn);
    bool contains(const QString &machineId) const;
    std::optional<Connection> peer(const QString &machineId) const;
    // Whether another peer may be admitted. The first time there is no room, the log says so.
    bool hasRoom();
    // The first peer at that address, if any.
    std::optional<Connection> peerAt(const QHostAddress &address) const;
    // A failed peer that is heard from again is not yet quiet.
    void heard(const QString &machineId);
    // Mounts a failed peer again; ignored while its mount is waiting, under way or up.
    void retryMount(const QString &machineId);
    // Ends this machine's mount of a peer and drops it, whatever the mount reports on its way
    // out: peerRemoved follows once the mount has ended (at once when there is none).
    void remove(const QString &machineId);
    // Ends the peer's mount and starts it anew, keeping the peer listed: after a pairing, so
    // that the new mount is encrypted. A failed peer is mounted again at once.
    void remount(const QString &machineId);
    // Drops failed peers not heard from for a while, unless `connected` to this node still.
    void sweepFailed(const std::function<bool(const QHostAddress &)> &connected);
    // A peer's own mount of this node, opened at `opened`, closed unannounced, which means
    // that peer has gone. A connection opened before the peer was last admitted belongs to
    // an earlier visit of it and says nothing about this one (nor does one the peer opened a
    // moment before this node admitted it: this node's mount of it ends with its own
    // connection when the peer goes).
    void connectionLost(const QHostAddress &address, Clock::time_point opened);

signals:
    void peerAdded(Connection conn);
    void peerMounted(QString machineId, QString mountPoint);
    // The peer has left every table here.
    void peerRemoved(QString machineId);
    void peerMountFailed(QString machineId, QString reason);
    // A mounted peer has stopped answering; it answers again.
    void peerNotResponding(QString machineId);
    void peerResponding(QString machineId);
    // Running totals reported by this machine's mount of a peer.
    void clientUploaded(QString machineId, u64 uploaded);
    void clientDownloaded(QString machineId, u64 downloaded);
    // What a mount's connection turned out to be (VirtDisk::protectionKnown).
    void peerProtection(QString machineId, VirtDisk::Protection protection);

private slots:
    void onVirtDiskStopped(const QString &reason);

private:
    friend struct LocalNodeProbe; // tests admit peers without mounting them

    // Puts the peer's mount in line; it starts as soon as the pace allows.
    void mountPeer(const QString &machineId);
    // Starts the mounts waiting in line that the pace allows now, and wakes up for the rest.
    void startWaitingMounts();
    bool isWaiting(const QString &machineId) const;
    void startDisk(const Connection &conn);
    void forget(const QString &machineId);

    const QString m_ownMachineId;
    const MountLimits m_limits;
    QMap<QString, Connection> m_peers;
    QMap<QString, Clock::time_point> m_admitted; // when each peer in `peers` was admitted
    QMap<QString, VirtDisk *> m_disks; // owned; a disk leaves only through its `stopped`
    QMap<QString, qint64> m_failedPeers; // when each was last heard, ms since the epoch
    QSet<QString> m_removing; // peers whose mount is ending on this node's word
    QSet<QString> m_remounting; // peers whose mount is ending to start again
    std::shared_ptr<const MachineIdentity> m_identity;
    std::shared_ptr<PairedPeers> m_paired = std::make_shared<PairedPeers>();
    // Admitted peers whose mount waits for its turn, first come first; never in `disks`.
    std::deque<QString> m_waiting;
    // Mounts that may start now: refilled at limits.perSecond up to limits.burst.
    double m_starts = 0;
    Clock::time_point m_startsCounted;
    QTimer *m_paceTimer = nullptr;
    // Each limit is logged once when it is met, and again only after the table has been
    // half empty or the pace has had a whole burst to spare again.
    bool m_fullLogged = false;
    bool m_paceLogged = false;
};
