/*
 * Takes each peer from admission through waiting, mounting and failure to removal. m_peers lists
 * them all, while m_disks, m_waiting and m_failedPeers tell which state one is in. add() queues a
 * peer, startWaitingMounts starts queued mounts at a limited rate, and onVirtDiskStopped decides
 * whether a stopped one is mounted again, kept as failed or forgotten. m_removing and m_remounting
 * carry the reason for a stop until then. setTrust belongs before the first add(), since startDisk
 * looks up the pin as it makes a disk.
 */
#include "core/node/peertable.h"

#include "base/heapmemory.h"
#include "core/client/fuseclient.h"
#include "core/mount/virtdisk.h"
#include "core/node/identity.h"

#include <QDateTime>
#include <QHostAddress>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// A failed peer not heard from for this long is dropped at the next tick.
constexpr qint64 QuietPeerMs = 15000;

// Wall-clock milliseconds, used for the quiet time of failed peers; admission and pacing go by
// Clock.
qint64 now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

PeerTable::PeerTable(const QString &ownMachineId, const MountLimits &limits, QObject *parent)
    : QObject(parent)
    , m_ownMachineId(ownMachineId)
    , m_limits(limits)
    , m_starts(limits.burst)
    , m_startsCounted(Clock::now())
    , m_paceTimer(new QTimer(this))
{
    m_paceTimer->setSingleShot(true);
    connect(m_paceTimer, &QTimer::timeout, this, &PeerTable::startWaitingMounts);
}

PeerTable::~PeerTable()
{
    // Signals already on their way from the mount threads must not reach a table that is
    // half gone; then every mount ends before the table does.
    for (VirtDisk *disk : std::as_const(m_disks)) {
        disconnect(disk, nullptr, this, nullptr);
        // The request client is a sender of its own, so disconnecting the disk does not silence
        // it.
        disconnect(disk->requestClient(), nullptr, this, nullptr);
        disk->stop();
    }
    // Deleting a disk joins its mount thread, so all of them are told to stop first rather than
    // stopped and joined one by one.
    qDeleteAll(m_disks);
    m_disks.clear();
}

void PeerTable::setTrust(std::shared_ptr<const MachineIdentity> own, std::shared_ptr<PairedPeers> paired)
{
    m_identity = std::move(own);
    m_paired = std::move(paired);
}

bool PeerTable::add(const Connection &conn)
{
    // hasRoom() is asked last because it may log that the table is full, which a known peer or
    // this machine itself should not cause.
    if (conn.machineId == m_ownMachineId || m_peers.contains(conn.machineId) || !hasRoom())
        return false;
    // Listed before it is queued: the mount may start within mountPeer, and startWaitingMounts
    // reads the connection from m_peers.
    m_peers.insert(conn.machineId, conn);
    // Set here only, not on a retry or remount; connectionLost compares a connection's opening
    // time with it.
    m_admitted.insert(conn.machineId, Clock::now());
    mountPeer(conn.machineId);
    emit peerAdded(conn);
    return true;
}

bool PeerTable::contains(const QString &machineId) const
{
    return m_peers.contains(machineId);
}

std::optional<Connection> PeerTable::peer(const QString &machineId) const
{
    const auto found = m_peers.constFind(machineId);
    if (found == m_peers.cend())
        return std::nullopt;
    return *found;
}

bool PeerTable::hasRoom()
{
    if (m_peers.size() < m_limits.mostPeers)
        return true;
    // Warns once each time the table fills; forget() arms it again when the list is down to half,
    // 256 of the default 512.
    if (!std::exchange(m_fullLogged, true))
        qWarning() << "[LocalNode::addPeer]" << m_peers.size()
                   << "devices are listed, the most this node takes: no other is admitted until one has gone";
    return false;
}

std::optional<Connection> PeerTable::peerAt(const QHostAddress &address) const
{
    const auto match = std::find_if(m_peers.cbegin(), m_peers.cend(), [&](const Connection &peer) {
        return sameHost(QHostAddress(peer.address), address);
    });
    if (match == m_peers.cend())
        return std::nullopt;
    return *match;
}

void PeerTable::heard(const QString &machineId)
{
    // Only failed peers have a quiet time to renew; for others this does nothing.
    const auto failed = m_failedPeers.find(machineId);
    if (failed != m_failedPeers.end())
        *failed = now();
}

void PeerTable::mountPeer(const QString &machineId)
{
    // Even a mount that could start at once goes through the queue, so none overtakes those
    // already waiting.
    m_waiting.push_back(machineId);
    startWaitingMounts();
}

void PeerTable::startWaitingMounts()
{
    const Clock::time_point time = Clock::now();
    const double seconds = std::chrono::duration<double>(time - m_startsCounted).count();
    // m_starts is an allowance that refills with time, up to the burst. At the default 32 a
    // second, half a second adds 16. It is a double, so fractions carry over between calls.
    m_starts = std::min(double(m_limits.burst), m_starts + seconds * m_limits.perSecond);
    m_startsCounted = time;
    while (!m_waiting.empty() && m_starts >= 1) {
        m_starts -= 1;
        // Copied, because pop_front destroys the element it came from.
        const QString id = m_waiting.front();
        m_waiting.pop_front();
        startDisk(m_peers.value(id));
    }
    if (m_waiting.empty()) {
        // The next shortage is logged only after the allowance has been full again, which from
        // empty takes 512 / 32 = 16 seconds by default.
        if (m_starts >= m_limits.burst)
            m_paceLogged = false;
        return;
    }
    if (!std::exchange(m_paceLogged, true))
        qWarning() << "[LocalNode::mountPeer]" << m_limits.burst << "mounts began at once and" << m_limits.perSecond
                   << "a second since, the most this node starts:" << m_waiting.size() << "wait their turn";
    // The time until one whole start is there: with 0.5 left and 32 a second it is 0.5 / 32 s,
    // 15.625 ms, rounded up to 16 so that the timer does not fire just short of it. perSecond must
    // be above 0.
    const double wait = (1 - m_starts) / m_limits.perSecond;
    m_paceTimer->start(int(std::ceil(wait * 1000)));
}

bool PeerTable::isWaiting(const QString &machineId) const
{
    return std::find(m_waiting.cbegin(), m_waiting.cend(), machineId) != m_waiting.cend();
}

void PeerTable::startDisk(const Connection &conn)
{
    auto *disk = new VirtDisk(conn, m_limits.giveUpAfterMs);
    // Looked up at every start, so a pairing made while a peer is mounted takes effect with its
    // next mount. A peer without a pin gets no such demand.
    if (const QByteArray pin = m_paired->fingerprintOf(conn.machineId); !pin.isEmpty())
        disk->requireEncryption(m_identity, pin);
    m_disks.insert(conn.machineId, disk);
    // The disk reports from its mount thread, so every receiver here runs queued on this
    // table's thread, after the peerAdded that follows this call.
    const QString id = conn.machineId;
    connect(disk, &VirtDisk::stopped, this, &PeerTable::onVirtDiskStopped);
    connect(disk, &VirtDisk::mounted, this,
            [this, id](const QString &mountPoint) { emit peerMounted(id, mountPoint); });
    connect(disk, &VirtDisk::notResponding, this, [this, id] { emit peerNotResponding(id); });
    connect(disk, &VirtDisk::responding, this, [this, id] { emit peerResponding(id); });
    connect(disk, &VirtDisk::protectionKnown, this,
            [this, id](VirtDisk::Protection protection) { emit peerProtection(id, protection); });
    connect(disk->requestClient(), &FUSEClient::uploadedChanged, this,
            [this, id](u64 uploaded) { emit clientUploaded(id, uploaded); });
    connect(disk->requestClient(), &FUSEClient::downloadedChanged, this,
            [this, id](u64 downloaded) { emit clientDownloaded(id, downloaded); });
    // What a mount held (its caches, its threads' heaps) stays with the process otherwise,
    // and a flood of mounts that came and went would leave the node large for good.
    connect(disk, &QObject::destroyed, this, [] { HeapMemory::giveBackAboveSoon(HeapMemory::KeptFree); });
    // Last, once the disk is in m_disks and connected, so that no report is lost and
    // onVirtDiskStopped can find its id.
    disk->startMount();
}

void PeerTable::onVirtDiskStopped(const QString &reason)
{
    auto *disk = qobject_cast<VirtDisk *>(sender());
    if (!disk)
        return;
    // The id is found by the disk's pointer, so this must come before the entry is removed; and
    // the entry must go before mountPeer, which may insert a new disk under the same id.
    const QString id = m_disks.key(disk);
    qInfo() << "[onVirtDiskStopped] virtdisk stopped for machine:" << id
            << "reason:" << (reason.isEmpty() ? QStringLiteral("teardown") : reason);
    m_disks.remove(id);
    // The remount mark is cleared whichever branch follows, and a removal asked for meanwhile wins
    // over it. An empty reason means a plain teardown, after which the peer is forgotten.
    if (m_remounting.remove(id) && !m_removing.contains(id) && m_peers.contains(id)) {
        mountPeer(id);
    } else if (!reason.isEmpty() && !m_removing.contains(id)) {
        // The peer stays, with its totals, until it is retried, goes quiet or closes on us.
        m_failedPeers.insert(id, now());
        emit peerMountFailed(id, reason);
    } else {
        forget(id);
    }
    // Deleted by the event loop: its destructor joins the mount thread, which has ended.
    disk->deleteLater();
}

// Called only when the peer has no disk in m_disks. It clears every other trace, the queue entry
// included, so startWaitingMounts never meets an id that is no longer listed.
void PeerTable::forget(const QString &machineId)
{
    m_removing.remove(machineId);
    m_remounting.remove(machineId);
    m_peers.remove(machineId);
    m_admitted.remove(machineId);
    m_failedPeers.remove(machineId);
    m_waiting.erase(std::remove(m_waiting.begin(), m_waiting.end(), machineId), m_waiting.end());
    if (m_peers.size() <= m_limits.mostPeers / 2)
        m_fullLogged = false;
    emit peerRemoved(machineId);
}

void PeerTable::retryMount(const QString &machineId)
{
    // Keeps a peer to one disk and one place in the queue.
    if (m_disks.contains(machineId) || isWaiting(machineId))
        return;
    const auto peer = m_peers.constFind(machineId);
    if (peer == m_peers.cend())
        return;
    qInfo() << "[LocalNode::retryMount] mounting again:" << peer->name;
    m_failedPeers.remove(machineId);
    mountPeer(machineId);
}

void PeerTable::remount(const QString &machineId)
{
    if (!m_peers.contains(machineId) || isWaiting(machineId))
        return;
    if (VirtDisk *disk = m_disks.value(machineId)) {
        qInfo() << "[LocalNode::remount] mounting anew:" << m_peers.value(machineId).name;
        // Marked before stop(), because onVirtDiskStopped reads the mark to start the new mount. A
        // peer without a disk has nothing to stop and goes through retryMount.
        m_remounting.insert(machineId);
        disk->stop(true);
        return;
    }
    retryMount(machineId);
}

void PeerTable::remove(const QString &machineId)
{
    const auto peer = m_peers.constFind(machineId);
    if (peer == m_peers.cend())
        return;
    if (VirtDisk *disk = m_disks.value(machineId)) {
        qInfo() << "[LocalNode::disconnectPeer] stopping virtdisk for:" << peer->name;
        // With this mark the peer is forgotten even if its disk stops with a reason. Until then it
        // stays listed, and peerRemoved comes only after the stop.
        m_removing.insert(machineId);
        disk->stop();
        return;
    }
    qInfo() << "[LocalNode::disconnectPeer] dropping:" << peer->name;
    forget(machineId);
}

void PeerTable::connectionLost(const QHostAddress &address, Clock::time_point opened)
{
    const std::optional<Connection> peer = peerAt(address);
    if (!peer)
        return;
    // After a link outage the peer's old connection may close only once the link is back
    // (its last answer retried until the peer's system refuses it), when the peer has long
    // been found and mounted again.
    if (opened < m_admitted.value(peer->machineId)) {
        qInfo() << "[onSocketDisconnected] a connection from before" << peer->name
                << "was last found has closed, the peer is kept";
        return;
    }
    if (VirtDisk *disk = m_disks.value(peer->machineId)) {
        qInfo() << "[onSocketDisconnected] stopping virtdisk for:" << peer->name;
        // No removal mark is set here: a disk that ends with a reason of its own leaves the peer
        // listed as failed.
        disk->stop();
    } else if (isWaiting(peer->machineId)) {
        qInfo() << "[onSocketDisconnected] peer has gone before its mount began:" << peer->name;
        forget(peer->machineId);
    } else {
        qInfo() << "[onSocketDisconnected] failed peer has gone:" << peer->name;
        forget(peer->machineId);
    }
}

void PeerTable::sweepFailed(const std::function<bool(const QHostAddress &)> &connected)
{
    const qint64 time = now();
    // A copy of the keys, since forget() takes entries out of m_failedPeers during the loop.
    const QStringList ids = m_failedPeers.keys();
    for (const QString &id : ids) {
        const auto peer = m_peers.constFind(id);
        // Both must hold for a drop: 15 seconds without heard(), and no open connection from its
        // address. A peer heard 14 seconds ago stays, and so does one silent for a minute but
        // still connected.
        if (time - m_failedPeers.value(id) < QuietPeerMs
            || (peer != m_peers.cend() && connected(QHostAddress(peer->address))))
            continue;
        qInfo() << "[sweepFailedPeers] failed peer has gone quiet, dropping:" << id;
        forget(id);
    }
}
