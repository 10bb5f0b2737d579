/*
 * Ties the server, discovery, peer table and remembered devices together and decides which
 * machines get mounted. A machine heard by broadcast, through a hello at the server or through a
 * probe goes to admit, which hands it to the peer table, parks it in awaitConsent or turns it
 * away. What the table then reports comes back through onPeerAdded and onPeerRemoved, which choose
 * between listing, offline and gone. Pairings begun on either side meet in finishPairing, which
 * pins the certificate before any mount is made anew. Construction and destruction both depend on
 * order, since the parts call back into the node and the node reads its other parts there.
 */
#include "core/node/localnode.h"

#include "base/addresstext.h"
#include "base/settings.h"
#include "core/node/discovery.h"
#include "core/node/pairingclient.h"
#include "core/node/identity.h"
#include "core/node/peertable.h"
#include "core/node/rememberedpeers.h"
#include "core/node/requestserver.h"
#include "core/trust/certificatecheck.h"
#include "core/trust/fingerprints.h"
#include "core/trust/machineidentity.h"
#include "core/trust/pairingcode.h"
#include "core/trust/tlssettings.h"
#include "core/wire/hellodocument.h"

#include <QHostAddress>
#include <QSysInfo>
#include <QTcpSocket>
#include <QTimer>

#include <optional>
#include <utility>

namespace {

// Covers a whole probe, from connecting to the last byte of the answer: the timer is started once
// and partial data does not restart it.
constexpr int ProbeTimeoutMs = 5000;

// A typed address as people write it: dotted IPv4, or IPv6.
QHostAddress numericAddress(const QString &text)
{
    if (text.contains(QLatin1Char(':')))
        return QHostAddress(text);
    const std::optional<quint32> ipv4 = dottedIPv4(text);
    return ipv4 ? QHostAddress(*ipv4) : QHostAddress();
}

} // namespace

LocalNode::LocalNode(const NodeConfig &config, QObject *parent)
    : QObject(parent)
    , m_config(config)
    , m_machineName(config.machineName)
    , m_askBeforeMounting(config.askBeforeMounting)
{
    qRegisterMetaType<Connection>("Connection");

    qInfo() << "[LocalNode] sharing:" << QString::fromUtf8(config.share.root());

    if (config.share.isReadOnly())
        qInfo() << "[LocalNode] peers may read but not change the shared folder";
    const QString exposure = sharedRootExposure(QString::fromUtf8(config.share.root()));
    if (!exposure.isEmpty())
        qWarning() << "[LocalNode] warning:" << exposure;

    // Without a folder, or when loading fails, m_identity stays null and the node still runs: it
    // shares and mounts, but fingerprintText is empty and pairings are refused.
    if (!config.identityFolder.isEmpty()) {
        QString error;
        if (std::optional<MachineIdentity> identity =
                MachineIdentity::loadOrCreate(config.identityFolder, config.machineId, &error))
            m_identity = std::make_shared<const MachineIdentity>(std::move(*identity));
        else
            qWarning() << "[LocalNode] this machine has no identity, so it cannot pair or encrypt:" << error;
    }
    // Named by every node of the process once one can encrypt; one that cannot refuses both.
    const bool canEncrypt = m_identity && TlsSettings::available();
    if (canEncrypt)
        CapabilityNames::setTlsAvailable(true);

    m_trafficTimer = new QTimer(this);
    m_trafficTimer->setSingleShot(true);
    m_trafficTimer->setInterval(TrafficIntervalMs);
    connect(m_trafficTimer, &QTimer::timeout, this, &LocalNode::announceTraffic);

    // Built afresh at each call rather than once here: the document reads the port from m_server,
    // which is still null at this point, and a name that setMachineName may change later.
    const auto hello = [this] { return helloDocument(); };
    m_remembered = new RememberedPeers(config.remembersDevices, this);
    m_peerTable = new PeerTable(config.machineId, config.mounts, this);
    m_peerTable->setTrust(m_identity, config.paired);
    connect(m_peerTable, &PeerTable::peerProtection, this, &LocalNode::peerProtection);
    connect(m_peerTable, &PeerTable::peerAdded, this, &LocalNode::onPeerAdded);
    connect(m_peerTable, &PeerTable::peerMounted, this, &LocalNode::peerMounted);
    connect(m_peerTable, &PeerTable::peerMountFailed, this, &LocalNode::peerMountFailed);
    // A second connection to the same signal. Qt runs direct connections in the order they were
    // made, so listeners hear of the mount before m_remembered does.
    connect(m_peerTable, &PeerTable::peerMounted, this, [this](const QString &id) { m_remembered->mounted(id); });
    connect(m_peerTable, &PeerTable::peerMountFailed, this,
            [this](const QString &id) { m_remembered->mountFailed(id); });
    connect(m_peerTable, &PeerTable::peerNotResponding, this, &LocalNode::peerNotResponding);
    connect(m_peerTable, &PeerTable::peerResponding, this, &LocalNode::peerResponding);
    connect(m_peerTable, &PeerTable::peerRemoved, this, &LocalNode::onPeerRemoved);
    connect(m_peerTable, &PeerTable::clientUploaded, this, &LocalNode::setClientUploaded);
    connect(m_peerTable, &PeerTable::clientDownloaded, this, &LocalNode::setClientDownloaded);

    // Has to exist before discovery starts, because the hello that discovery sends out carries
    // this server's port.
    m_server = new RequestServer(config, hello, this);
    connect(m_server, &RequestServer::connectionOpened, this, &LocalNode::onConnectionOpened);
    connect(m_server, &RequestServer::served, this, &LocalNode::onServed);
    connect(m_server, &RequestServer::helloHeard, this, &LocalNode::onCallerHello);
    connect(m_server, &RequestServer::connectionClosed, this, &LocalNode::onConnectionClosed);
    // Notes on the connection's record which device it was proved to belong to; onServed then goes
    // by that rather than by the address. A connection number with no record is ignored.
    connect(m_server, &RequestServer::connectionProtected, this, [this](quint64 connection, const QString &machineId) {
        const auto it = m_servedConnections.find(connection);
        if (it != m_servedConnections.end())
            it->protectedFor = machineId;
    });
    connect(m_server, &RequestServer::pairOffered, this, &LocalNode::onPairOffered);
    connect(m_server, &RequestServer::pairingEnded, this, &LocalNode::onPairingEnded);
    if (canEncrypt)
        m_server->setTls(TlsSettings::server(*m_identity));
    // Depends on the identity alone, not on canEncrypt: the offer needs a certificate to show,
    // while TLS may still be unavailable.
    if (m_identity)
        m_server->setPairOffer(ownOffer());

    m_discovery = new Discovery(config.discoveryPort, hello, this);
    connect(m_discovery, &Discovery::helloHeard, this, &LocalNode::onBroadcastHeard);
    // The table does not know the server, so it is handed a question it can ask: whether a given
    // address still has a connection open to this node.
    connect(m_discovery, &Discovery::aboutToBroadcast, this, [this] {
        m_peerTable->sweepFailed([this](const QHostAddress &address) { return m_server->hasConnectionFrom(address); });
    });
    m_discovery->start();

    // Passing the machine id makes this a quiet probe, whose failure goes to onReconnectFailed
    // instead of to the user.
    connect(m_remembered, &RememberedPeers::probeDue, this,
            [this](const Connection &device) { probe(device.address, int(device.port), device.machineId); });
    const QList<Connection> remembered = m_remembered->devices();
    for (const Connection &device : remembered)
        m_remembered->probeNow(device.machineId);
    // Queued, so that whoever listens has wired its signals once the node exists.
    QMetaObject::invokeMethod(
        this,
        [this, remembered] {
            // The list was copied at construction. By the time this runs a device may have been
            // admitted or forgotten, and calling it offline would then be wrong.
            for (const Connection &device : remembered) {
                if (m_peerTable->contains(device.machineId) || !m_remembered->contains(device.machineId))
                    continue;
                emit peerOffline(device);
                emit peerRemembered(device.machineId, true);
            }
        },
        Qt::QueuedConnection);
}

// The disconnect drops only the signals this node sends out. Those its parts send into it stay
// connected, so slots such as onConnectionClosed can still run during the deletes below, and
// whatever they touch must still be alive.
LocalNode::~LocalNode()
{
    // Whoever listens is going away with this node (the window deletes it first): nothing
    // that happens from here on is reported.
    disconnect(this, nullptr, nullptr, nullptr);

    // The server's requests end first, then discovery; every mount ends before the node
    // does. A connection that closes while the server goes still reaches the peer table.
    delete m_server;
    m_server = nullptr;
    delete m_discovery;
    m_discovery = nullptr;
    delete m_peerTable;
    m_peerTable = nullptr;
    // Goes last because onPeerRemoved and the mount handlers read m_remembered, so it has to
    // outlive the peer table that triggers them.
    delete m_remembered;
    m_remembered = nullptr;
}

quint16 LocalNode::serverPort() const
{
    return m_server->serverPort();
}

QByteArray LocalNode::helloDocument() const
{
    // No address is filled in; a receiver takes it from where the document came from, as probe
    // does with the socket's peer address.
    Connection self;
    self.machineId = m_config.machineId;
    self.name = m_machineName;
    self.os = QSysInfo::productType();
    self.port = serverPort();
    self.capabilities = CapabilityNames::understood();
    return HelloDocument::encode(self);
}

QString LocalNode::endpointText() const
{
    const QString address = localIPv4Address();
    if (address.isEmpty())
        return {};
    return QStringLiteral("%1:%2").arg(address).arg(serverPort());
}

void LocalNode::onConnectionOpened(quint64 connection, const QHostAddress &from)
{
    // Positional, so it must follow the field order of ServedConnection. The peer and its proof
    // start empty, and the steady clock keeps openedAt comparable when the wall clock is set.
    m_servedConnections.insert(connection, {from, std::chrono::steady_clock::now(), {}, 0, 0, {}});
}

void LocalNode::onServed(quint64 connection, u64 sent, u64 received)
{
    const auto it = m_servedConnections.find(connection);
    if (it == m_servedConnections.end())
        return;
    if (it->machineId.isEmpty()) {
        // Counted for the connection until the peer it comes from is known.
        it->pendingSent += sent;
        it->pendingReceived += received;
        // A protected connection is its paired device's, wherever it comes from.
        const std::optional<Connection> peer =
            it->protectedFor.isEmpty() ? m_peerTable->peerAt(it->from) : m_peerTable->peer(it->protectedFor);
        if (!peer)
            return;
        it->machineId = peer->machineId;
        // Moves the held bytes, this report's included, into the amount to add. With 300 sent
        // earlier and 200 now, pendingSent is 500; all 500 go to the totals and 0 stays behind, so
        // nothing is counted twice.
        sent = std::exchange(it->pendingSent, 0);
        received = std::exchange(it->pendingReceived, 0);
    }
    TrafficTotals &totals = m_traffic[it->machineId];
    totals.servedSent += sent;
    totals.servedReceived += received;
    emitTraffic(it->machineId);
}

void LocalNode::onCallerHello(const Connection &caller)
{
    if (!caller.machineId.isEmpty())
        admit(caller);
}

void LocalNode::onConnectionClosed(quint64 connection, bool announced)
{
    // The record goes for an announced close too, and with it any bytes still held for a peer that
    // was never identified.
    const ServedConnection closed = m_servedConnections.take(connection);
    if (!announced)
        m_peerTable->connectionLost(closed.from, closed.openedAt);
}

void LocalNode::onBroadcastHeard(const Connection &sender, const QHostAddress &address, int port)
{
    // This node's own broadcasts come back to it.
    if (sender.machineId == m_config.machineId)
        return;
    // Comes before the checks below, which return early for a peer already in the table; its
    // broadcasts would otherwise not count as being heard.
    m_peerTable->heard(sender.machineId);
    // A full table admits nobody: a newcomer is admitted at a later broadcast, once there is
    // room, and a flood of made-up machines writes no lines of its own.
    if (m_peerTable->contains(sender.machineId) || m_heldBack.contains(sender.machineId) || !m_peerTable->hasRoom())
        return;
    logPeer("LocalNode::onBroadcasting", "sender address: ", sender);
    qInfo() << "[LocalNode::onBroadcasting] sender port: " << port;
    // The newcomer learns of this node now rather than at this node's next tick.
    if (!sender.machineId.isEmpty() && admit(sender))
        m_discovery->sendHelloTo(address);
}

void LocalNode::onPeerRemoved(const QString &machineId)
{
    m_traffic.remove(machineId);
    m_trafficChanged.remove(machineId);
    // The connections themselves may still be open. Clearing the machine id sends the next report
    // through the lookup in onServed again, while protectedFor is kept, as the proof belongs to
    // the connection and not to the peer's stay in the table.
    for (ServedConnection &served : m_servedConnections) {
        if (served.machineId == machineId) {
            served.machineId.clear();
            served.pendingSent = 0;
            served.pendingReceived = 0;
        }
    }
    // Held back is tested before remembered, so a remembered device that the user disconnected is
    // shown as offline without being probed back in.
    if (m_heldBack.contains(machineId)) {
        emit peerOffline(m_heldBack.value(machineId));
    } else if (m_remembered->contains(machineId)) {
        emit peerOffline(m_remembered->device(machineId));
        m_remembered->probeSoon(machineId);
    } else {
        emit peerRemoved(machineId);
    }
}

// Returns true only when the peer table took the device. Held back, this machine itself and
// waiting for consent all give false, and onBroadcastHeard then sends no hello in return.
bool LocalNode::admit(const Connection &conn, bool asked)
{
    if (m_heldBack.contains(conn.machineId) || conn.machineId == m_config.machineId)
        return false;
    // Recorded before the test below, so that it counts for this call and for later hellos of the
    // same device in this run.
    if (asked)
        m_approved.insert(conn.machineId);
    const bool paired = m_config.paired->isPaired(conn.machineId);
    // Approval lifts only the asking: with pairedOnly set, an unpaired device waits even if
    // approved. With just m_askBeforeMounting set, an approved device passes, and a paired one
    // passes in either case.
    if (!paired && (m_config.pairedOnly || (m_askBeforeMounting && !m_approved.contains(conn.machineId)))) {
        awaitConsent(conn);
        return false;
    }
    m_awaiting.remove(conn.machineId);
    return m_peerTable->add(conn);
}

void LocalNode::awaitConsent(const Connection &conn)
{
    if (m_peerTable->contains(conn.machineId))
        return;
    // Only newcomers are subject to the limit. With mostPeers at 2 and two devices waiting, a
    // third is dropped, while a new hello from either of the two still gets through.
    const bool known = m_awaiting.contains(conn.machineId);
    // A stranger's flood of made-up machines lists no more than the table would.
    if (!known && m_awaiting.size() >= m_config.mounts.mostPeers)
        return;
    // Replaces an existing entry, so a waiting device that changed its address is later mounted at
    // the new one; it is announced only the first time.
    m_awaiting.insert(conn.machineId, conn);
    if (!known) {
        logPeer("LocalNode::awaitConsent", "waits for the user's word: ", conn);
        emit peerAwaitingConsent(conn);
    }
}

void LocalNode::approveMount(const QString &machineId)
{
    const auto waiting = m_awaiting.constFind(machineId);
    if (waiting == m_awaiting.cend())
        return;
    // Approval alone would only put the device back in the waiting list here. It stays there while
    // the pairing runs, and finishPairing admits it from there.
    if (m_config.pairedOnly && !m_config.paired->isPaired(machineId)) {
        pairWith(machineId);
        return;
    }
    admit(*waiting, true);
}

void LocalNode::setAskBeforeMounting(bool ask)
{
    m_askBeforeMounting = ask;
    if (ask || m_config.pairedOnly)
        return;
    // A copy, because admit takes entries out of m_awaiting while this loop runs.
    const QList<Connection> waiting = m_awaiting.values();
    for (const Connection &conn : waiting)
        admit(conn);
}

QString LocalNode::fingerprintText() const
{
    return m_identity ? Fingerprints::text(m_identity->fingerprint()) : QString();
}

// Without an identity the certificate is empty; each caller here checks m_identity first, so such
// an offer is not handed on.
PairOffer LocalNode::ownOffer() const
{
    return PairOffer{m_config.machineId, m_machineName, m_identity ? m_identity->certificateDer() : QByteArray()};
}

void LocalNode::pairWith(const QString &machineId)
{
    // One pairing per device at a time: asking again while one runs changes nothing and emits
    // nothing.
    if (m_pairings.contains(machineId))
        return;
    // The table is asked first, then the waiting devices, then those held back, so a device can be
    // paired without being mounted. One found in none of them is ignored without a signal.
    std::optional<Connection> peer = m_peerTable->peer(machineId);
    if (!peer && m_awaiting.contains(machineId))
        peer = m_awaiting.value(machineId);
    if (!peer && m_heldBack.contains(machineId))
        peer = m_heldBack.value(machineId);
    if (!peer)
        return;
    if (!m_identity) {
        emit pairingFinished(machineId, false, tr("this device has no key of its own to pair with"));
        return;
    }
    qInfo() << "[LocalNode::pairWith] pairing with" << peer->name;
    auto *pairing = new PairingClient(*peer, ownOffer(), this);
    m_pairings.insert(machineId, pairing);
    const QString name = peer->name;
    connect(pairing, &PairingClient::codeReady, this,
            [this, machineId, name](const QString &code) { emit pairingCode(machineId, name, code); });
    connect(pairing, &PairingClient::finished, this,
            [this, machineId, pairing](bool paired, const QByteArray &fingerprint, QString reason) {
                // Removed before any signal goes out, so a listener that calls pairWith again from
                // pairingFinished is not stopped by the old entry.
                m_pairings.remove(machineId);
                // Deferred, since this runs inside a signal of that very object.
                pairing->deleteLater();
                // A pairing both sides agreed to can still end as not paired when the pin cannot
                // be stored; finishPairing then fills in the reason, which is why the lambda takes
                // it by value.
                if (paired)
                    paired = finishPairing(machineId, fingerprint, reason);
                qInfo() << "[LocalNode::pairWith]" << (paired ? "paired with" : "not paired with") << machineId
                        << reason;
                emit pairingFinished(machineId, paired, reason);
            });
    pairing->start();
}

bool LocalNode::finishPairing(const QString &machineId, const QByteArray &fingerprint, QString &reason)
{
    // The pin comes first because admit asks isPaired: under pairedOnly the device would otherwise
    // go straight back to waiting.
    if (!m_config.paired->pin(machineId, fingerprint)) {
        reason = tr("this device keeps no more paired devices; unpair one first");
        return false;
    }
    // A device in neither list, such as one held back, is only pinned; the pin counts when it is
    // next admitted.
    if (m_peerTable->contains(machineId))
        m_peerTable->remount(machineId);
    else if (m_awaiting.contains(machineId))
        admit(m_awaiting.value(machineId), true);
    return true;
}

void LocalNode::answerPairing(const QString &machineId, bool confirmed)
{
    // A pairing asked for here takes the answer before one that the same device asked for.
    if (PairingClient *pairing = m_pairings.value(machineId)) {
        pairing->answer(confirmed);
        return;
    }
    // Searched one by one because the entries are keyed by connection, while the answer names a
    // device. Entries already answered are passed over, so a repeated answer is not sent twice for
    // one connection.
    for (auto it = m_incoming.begin(); it != m_incoming.end(); ++it) {
        if (it->offer.machineId != machineId || it->answered)
            continue;
        it->answered = true;
        if (!confirmed) {
            // Keeps onPairingEnded from emitting pairingFinished a second time for a pairing the
            // user has already seen cancelled.
            it->reported = true;
            emit pairingFinished(machineId, false, tr("cancelled"));
        }
        // Answered at once, or when the caller's person confirms: pairingEnded follows.
        m_server->answerPairing(it.key(), confirmed);
        return;
    }
}

void LocalNode::unpair(const QString &machineId)
{
    if (!m_config.paired->isPaired(machineId))
        return;
    qInfo() << "[LocalNode::unpair]" << machineId;
    m_config.paired->unpin(machineId);
    const std::optional<Connection> peer = m_peerTable->peer(machineId);
    if (!peer)
        return;
    if (m_config.pairedOnly) {
        // Has to come before awaitConsent, which does nothing for a device still in the table. The
        // peer was copied out above, so its details survive the removal.
        m_peerTable->remove(machineId);
        awaitConsent(*peer);
    } else {
        m_peerTable->remount(machineId);
    }
}

void LocalNode::onPairOffered(quint64 connection, const PairOffer &offer)
{
    // Only a certificate that names the machine the offer claims to be is shown to the person.
    if (!m_identity || offer.machineId == m_config.machineId
        || CertificateCheck::machineIdOf(offer.certificateDer) != offer.machineId) {
        qWarning() << "[LocalNode::pairOffered] an offer with a certificate that does not hold:" << offer.machineId;
        // No entry is made in m_incoming, so when the server reports the end of this pairing
        // onPairingEnded finds nothing and the user hears nothing of it.
        m_server->answerPairing(connection, false);
        return;
    }
    qInfo() << "[LocalNode::pairOffered]" << offer.name << "asks to pair";
    // Stored before the code is shown, so that an answer given straight from the pairingCode
    // signal finds its entry.
    m_incoming.insert(connection, IncomingPairing{offer});
    emit pairingCode(
        offer.machineId, offer.name,
        PairingCode::compute(m_config.machineId, m_identity->certificateDer(), offer.machineId, offer.certificateDer));
}

void LocalNode::onPairingEnded(quint64 connection, bool paired)
{
    const auto it = m_incoming.find(connection);
    if (it == m_incoming.end())
        return;
    // Copied and erased first, so that the signals below cannot meet a finished pairing still in
    // the list.
    const IncomingPairing pairing = *it;
    m_incoming.erase(it);
    QString reason;
    // Pins the fingerprint of the certificate in the offer, the same one the displayed code was
    // computed from.
    if (paired)
        paired = finishPairing(pairing.offer.machineId, Fingerprints::of(pairing.offer.certificateDer), reason);
    else
        reason = tr("%1 ended the pairing").arg(pairing.offer.name);
    qInfo() << "[LocalNode::pairOffered]" << (paired ? "paired with" : "not paired with") << pairing.offer.name
            << reason;
    if (!pairing.reported)
        emit pairingFinished(pairing.offer.machineId, paired, reason);
}

void LocalNode::onPeerAdded(const Connection &conn)
{
    if (m_remembered->contains(conn.machineId)) {
        m_remembered->stopProbing(conn.machineId);
        // Where it is found now is where it is looked for next time.
        m_remembered->remember(conn);
    }
    emit peerAdded(conn);
}

void LocalNode::disconnectPeer(const QString &machineId)
{
    const std::optional<Connection> peer = m_peerTable->peer(machineId);
    if (!peer)
        return;
    // Must precede the removal: onPeerRemoved looks in m_heldBack to report the peer as offline,
    // and would otherwise report it gone or start probing for it.
    m_heldBack.insert(machineId, *peer);
    m_peerTable->remove(machineId);
}

void LocalNode::reconnectPeer(const QString &machineId)
{
    // Lifts the hold in either case, since admit would refuse the device when its probe is
    // answered. A device that was not held gives an empty record, which the branch below tests
    // for.
    const Connection held = m_heldBack.take(machineId);
    if (m_remembered->contains(machineId)) {
        if (!m_peerTable->contains(machineId))
            m_remembered->probeNow(machineId);
    } else if (!held.machineId.isEmpty()) {
        probe(held.address, int(held.port), machineId);
    }
}

void LocalNode::forgetPeer(const QString &machineId)
{
    if (!m_remembered->contains(machineId))
        return;
    qInfo() << "[LocalNode::forgetPeer] forgetting:" << m_remembered->device(machineId).name;
    m_remembered->forget(machineId);
    // A forgotten device is no longer held either, so it can be admitted like a stranger if it is
    // heard again.
    m_heldBack.remove(machineId);
    emit peerRemembered(machineId, false);
    if (!m_peerTable->contains(machineId))
        emit peerRemoved(machineId);
}

void LocalNode::onReconnectFailed(const QString &machineId)
{
    // Found meanwhile some other way, or disconnected again: nothing to say.
    if (m_peerTable->contains(machineId) || m_heldBack.contains(machineId))
        return;
    if (m_remembered->contains(machineId)) {
        // A remembered device stays in the list as offline; one that was merely held back has
        // nothing to keep it there and is removed.
        m_remembered->probeEnded(machineId);
        emit peerOffline(m_remembered->device(machineId));
    } else {
        emit peerRemoved(machineId);
    }
}

void LocalNode::emitTraffic(const QString &machineId)
{
    m_trafficChanged.insert(machineId);
    // The running timer is not restarted, or steady traffic would put the announcement off for
    // ever. Changes at 0, 100 and 240 ms lead to one announcement at about 250 ms.
    if (!m_trafficTimer->isActive())
        m_trafficTimer->start();
}

void LocalNode::announceTraffic()
{
    // Emptied before the signals go out, so a change made while they are handled is kept for the
    // next round.
    const QSet<QString> changed = std::exchange(m_trafficChanged, {});
    for (const QString &machineId : changed) {
        const TrafficTotals totals = m_traffic.value(machineId);
        // Adds both directions of contact: 1000 bytes uploaded by this machine's mount and 500
        // sent by its server are announced as 1500. The value is a running total, not the increase
        // since last time.
        emit peerUploaded(machineId, totals.clientUploaded + totals.servedSent);
        emit peerDownloaded(machineId, totals.clientDownloaded + totals.servedReceived);
    }
}

void LocalNode::setClientUploaded(const QString &machineId, u64 uploaded)
{
    // Assigned, not added, because the mount reports running totals; onServed adds, because the
    // server reports increments.
    m_traffic[machineId].clientUploaded = uploaded;
    emitTraffic(machineId);
}

void LocalNode::setClientDownloaded(const QString &machineId, u64 downloaded)
{
    m_traffic[machineId].clientDownloaded = downloaded;
    emitTraffic(machineId);
}

void LocalNode::setMachineName(const QString &name)
{
    // Hellos read this at each call and need nothing more, while the server holds an offer made
    // earlier and has to be given a new one.
    m_machineName = name;
    // A pairing from now on shows the other device the new name too.
    if (m_identity)
        m_server->setPairOffer(ownOffer());
}

void LocalNode::retryMount(const QString &machineId)
{
    m_peerTable->retryMount(machineId);
}

void LocalNode::connectManually(const QString &address, int port)
{
    // The empty expected id marks the probe as the user's own: failures are reported to them, and
    // whichever machine answers is accepted.
    probe(address, port, QString());
}

// Returns at once; the outcome arrives by signals. Connects, sends a hello request, waits for one
// complete frame and judges the sender by its document. Each call has its own socket and timer, so
// probes can overlap.
void LocalNode::probe(const QString &address, int port, const QString &expected)
{
    // The user hears why their probe failed; a quiet one only counts as failed.
    const auto fail = [this, address, expected](const QString &reason) {
        if (expected.isEmpty())
            emit manualConnectFailed(address, reason);
        else
            onReconnectFailed(expected);
    };
    const QHostAddress host = numericAddress(address);
    if (host.isNull()) {
        fail(tr("%1 is not an address.").arg(address));
        return;
    }
    auto *socket = new QTcpSocket(this);
    // A child of the socket, so deleting the socket in finish takes the timer along.
    auto *timer = new QTimer(socket);
    timer->setSingleShot(true);

    // Whichever comes first of time-out, error and answer ends the probe and cuts the
    // others off; a reason makes it a failure.
    const auto finish = [this, socket, timer, fail](const std::optional<QString> &reason) {
        timer->stop();
        // Cut before the socket is closed, so that nothing the closing sets off can enter finish a
        // second time.
        disconnect(socket, nullptr, this, nullptr);
        disconnect(timer, nullptr, this, nullptr);
        socket->close();
        // Deferred, because finish runs inside a signal of the socket or of its timer.
        socket->deleteLater();
        if (reason)
            fail(*reason);
    };
    const QString foreign = tr("The machine at %1 is not answering as Kestrelfen.").arg(address);

    connect(timer, &QTimer::timeout, this,
            [finish] { finish(tr("Nothing answered. Check the address, and that Kestrelfen is running there.")); });
    connect(socket, &QAbstractSocket::connected, this,
            [this, socket] { socket->write(buildFrame(0, MessageType::Request, OpHello, helloDocument())); });
    connect(socket, &QAbstractSocket::errorOccurred, this, [finish, socket] { finish(socket->errorString()); });
    connect(socket, &QIODevice::readyRead, this, [this, finish, fail, socket, address, port, expected, foreign] {
        // TCP may deliver the answer in pieces, and this handler runs again for each. The header
        // is only peeked at, so it stays buffered: of a 300-byte frame with 200 bytes in, nothing
        // is consumed until the rest has come.
        if (socket->bytesAvailable() < Protocol::HeaderSize)
            return;
        // Only the size is looked at: whatever else the answer says, its document decides.
        const u64 size = DatagramHeader::decode(socket->peek(Protocol::HeaderSize).constData()).datagramSize;
        // Checked before waiting for the rest: a size below the header's own cannot be a frame,
        // and a huge one would keep the probe buffering until the time-out.
        if (size < u64(Protocol::HeaderSize) || size > Protocol::MaxHelloFrameSize) {
            finish(foreign);
            return;
        }
        if (u64(socket->bytesAvailable()) < size)
            return;
        const QByteArray frame = socket->read(qint64(size));
        const Connection record = peerFromHello(frame.mid(Protocol::HeaderSize), socket->peerAddress());
        // The frame and the peer's address are read before this, as closing the socket discards
        // them. No reason is passed, so the branches below report any failure themselves.
        finish(std::nullopt);
        if (record.machineId == m_config.machineId) {
            fail(tr("%1 is this PC.").arg(address));
        } else if (!expected.isEmpty() && record.machineId != expected) {
            // Its address went to another machine (a new lease, say): that one was not asked
            // for, and the device is looked for there on, as it may come back to it.
            qInfo() << "[LocalNode::reconnect]" << address << "port" << port << "answers as" << record.machineId
                    << "instead of" << expected;
            fail(foreign);
        } else if (!record.machineId.isEmpty() && !m_peerTable->contains(record.machineId) && !m_peerTable->hasRoom()) {
            fail(tr("This PC already lists as many devices as it takes. "
                    "Try again once one has gone."));
        } else if (!record.machineId.isEmpty()) {
            // Taken before admit, which may put the device in the table and make every newcomer
            // look known.
            const bool known = m_peerTable->contains(record.machineId);
            logPeer(expected.isEmpty() ? "LocalNode::connectManually" : "LocalNode::reconnect", "address: ", record);
            if (expected.isEmpty()) {
                // Asked for by address, so looked for at that address from now on.
                m_heldBack.remove(record.machineId);
                m_remembered->remember(record);
            }
            // Counts as asked for on a quiet probe too, so a device being brought back does not
            // wait for consent again; pairedOnly still applies.
            admit(record, true);
            // Comes after admit so that peerAdded goes out first, and asks m_remembered again
            // rather than assuming that the device was kept.
            if (expected.isEmpty() && m_remembered->contains(record.machineId))
                emit peerRemembered(record.machineId, true);
            if (expected.isEmpty() && known)
                emit manualConnectKnown(address, record.machineId);
        } else {
            fail(foreign);
        }
    });

    timer->start(ProbeTimeoutMs);
    socket->connectToHost(host, quint16(port), QIODevice::ReadWrite);
}
