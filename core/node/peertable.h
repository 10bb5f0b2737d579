#pragma once

// The peers this node has admitted: each is mounted at once, a failed mount keeps its peer
// until it is retried, goes quiet or closes on this node, and a mount that ends drops its
// peer. Everything here runs on the thread that owns the node; the mounts report from their
// own threads, queued to it.

#include "core/wire/connection.h"
#include "core/wire/protocol.h"

#include <QMap>
#include <QObject>

#include <functional>
#include <optional>

class QHostAddress;
class VirtDisk;

class PeerTable : public QObject
{
    Q_OBJECT

public:
    explicit PeerTable(const QString &ownMachineId, QObject *parent = nullptr);
    // Every mount ends before the table does; nothing is reported from here on.
    ~PeerTable() override;

    // Admits and mounts a peer; false for this machine and for a peer known already.
    bool add(const Connection &conn);
    bool contains(const QString &machineId) const;
    // The first peer at that address, if any.
    std::optional<Connection> peerAt(const QHostAddress &address) const;
    // A failed peer that is heard from again is not yet quiet.
    void heard(const QString &machineId);
    // Mounts a failed peer again; ignored while its mount is under way or up.
    void retryMount(const QString &machineId);
    // Drops failed peers not heard from for a while, unless `connected` to this node still.
    void sweepFailed(const std::function<bool(const QHostAddress &)> &connected);
    // A peer's own mount of this node closed unannounced, which means that peer has gone.
    void connectionLost(const QHostAddress &address);

signals:
    void peerAdded(Connection conn);
    void peerMounted(QString machineId, QString mountPoint);
    // The peer has left every table here.
    void peerRemoved(QString machineId);
    void peerMountFailed(QString machineId, QString reason);
    // Running totals reported by this machine's mount of a peer.
    void clientUploaded(QString machineId, u64 uploaded);
    void clientDownloaded(QString machineId, u64 downloaded);

private slots:
    void onVirtDiskStopped(const QString &reason);

private:
    friend struct LocalNodeProbe; // tests admit peers without mounting them

    void mountPeer(const Connection &conn);
    void forget(const QString &machineId);

    const QString ownMachineId;
    QMap<QString, Connection> peers;
    QMap<QString, VirtDisk *> disks; // owned; a disk leaves only through its `stopped`
    QMap<QString, qint64> failedPeers; // when each was last heard, ms since the epoch
};
