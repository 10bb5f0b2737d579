#include "core/node/peertable.h"

#include "core/client/fuseclient.h"
#include "core/mount/virtdisk.h"
#include "core/node/identity.h"

#include <QDateTime>
#include <QHostAddress>

#include <algorithm>

namespace {

// A failed peer not heard from for this long is dropped at the next tick.
constexpr qint64 QuietPeerMs = 15000;

qint64 now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

PeerTable::PeerTable(const QString &ownMachineId, QObject *parent)
    : QObject(parent)
    , ownMachineId(ownMachineId)
{
}

PeerTable::~PeerTable()
{
    // Signals already on their way from the mount threads must not reach a table that is
    // half gone; then every mount ends before the table does.
    for (VirtDisk *disk : std::as_const(disks)) {
        disconnect(disk, nullptr, this, nullptr);
        disconnect(disk->requestClient(), nullptr, this, nullptr);
        disk->stop();
    }
    qDeleteAll(disks);
    disks.clear();
}

bool PeerTable::add(const Connection &conn)
{
    if (conn.machineId == ownMachineId || peers.contains(conn.machineId))
        return false;
    peers.insert(conn.machineId, conn);
    mountPeer(conn);
    emit peerAdded(conn);
    return true;
}

bool PeerTable::contains(const QString &machineId) const
{
    return peers.contains(machineId);
}

std::optional<Connection> PeerTable::peerAt(const QHostAddress &address) const
{
    const auto match = std::find_if(peers.cbegin(), peers.cend(), [&](const Connection &peer) {
        return sameHost(QHostAddress(peer.address), address);
    });
    if (match == peers.cend())
        return std::nullopt;
    return *match;
}

void PeerTable::heard(const QString &machineId)
{
    const auto failed = failedPeers.find(machineId);
    if (failed != failedPeers.end())
        *failed = now();
}

void PeerTable::mountPeer(const Connection &conn)
{
    auto *disk = new VirtDisk(conn);
    disks.insert(conn.machineId, disk);
    // The disk reports from its mount thread, so every receiver here runs queued on this
    // table's thread, after the peerAdded that follows this call.
    const QString id = conn.machineId;
    connect(disk, &VirtDisk::stopped, this, &PeerTable::onVirtDiskStopped);
    connect(disk, &VirtDisk::mounted, this,
            [this, id](const QString &mountPoint) { emit peerMounted(id, mountPoint); });
    connect(disk->requestClient(), &FUSEClient::uploadedChanged, this,
            [this, id](u64 uploaded) { emit clientUploaded(id, uploaded); });
    connect(disk->requestClient(), &FUSEClient::downloadedChanged, this,
            [this, id](u64 downloaded) { emit clientDownloaded(id, downloaded); });
    disk->startMount();
}

void PeerTable::onVirtDiskStopped(const QString &reason)
{
    auto *disk = qobject_cast<VirtDisk *>(sender());
    if (!disk)
        return;
    const QString id = disks.key(disk);
    qInfo() << "[onVirtDiskStopped] virtdisk stopped for machine:" << id << "reason:"
            << (reason.isEmpty() ? QStringLiteral("teardown") : reason);
    disks.remove(id);
    if (!reason.isEmpty()) {
        // The peer stays, with its totals, until it is retried, goes quiet or closes on us.
        failedPeers.insert(id, now());
        emit peerMountFailed(id, reason);
    } else {
        forget(id);
    }
    // Deleted by the event loop: its destructor joins the mount thread, which has ended.
    disk->deleteLater();
}

void PeerTable::forget(const QString &machineId)
{
    peers.remove(machineId);
    failedPeers.remove(machineId);
    emit peerRemoved(machineId);
}

void PeerTable::retryMount(const QString &machineId)
{
    if (disks.contains(machineId))
        return;
    const auto peer = peers.constFind(machineId);
    if (peer == peers.cend())
        return;
    qInfo() << "[LocalNode::retryMount] mounting again:" << peer->name;
    failedPeers.remove(machineId);
    mountPeer(*peer);
}

void PeerTable::connectionLost(const QHostAddress &address)
{
    const std::optional<Connection> peer = peerAt(address);
    if (!peer)
        return;
    if (VirtDisk *disk = disks.value(peer->machineId)) {
        qInfo() << "[onSocketDisconnected] stopping virtdisk for:" << peer->name;
        disk->stop();
    } else {
        qInfo() << "[onSocketDisconnected] failed peer has gone:" << peer->name;
        forget(peer->machineId);
    }
}

void PeerTable::sweepFailed(const std::function<bool(const QHostAddress &)> &connected)
{
    const qint64 time = now();
    const QStringList ids = failedPeers.keys();
    for (const QString &id : ids) {
        const auto peer = peers.constFind(id);
        if (time - failedPeers.value(id) < QuietPeerMs
            || (peer != peers.cend() && connected(QHostAddress(peer->address))))
            continue;
        qInfo() << "[sweepFailedPeers] failed peer has gone quiet, dropping:" << id;
        forget(id);
    }
}
