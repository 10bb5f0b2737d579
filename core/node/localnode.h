#pragma once

// The node, the one class the user interface talks to: serves this machine's shared root to
// peers over TCP (RequestServer), finds peers by UDP broadcast (Discovery) or by a typed
// address, mounts every peer it admits (PeerTable) and keeps the traffic totals that the rest
// of the program shows. Its parts know nothing of each other: each reports what it heard by
// its signals, and the node alone decides what that means for the peers. Everything here runs
// on the thread that owns the node; its parts are its children and live on that thread too.

#include "core/mount/virtdisk.h"
#include "core/node/nodeconfig.h"
#include "core/wire/connection.h"
#include "core/wire/pairdocument.h"
#include "core/wire/wiretypes.h"

#include <QHash>
#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QSet>

#include <chrono>
#include <memory>

class Discovery;
class MachineIdentity;
class PairingClient;
class PeerTable;
class QTimer;
class RememberedPeers;
class RequestServer;

// Byte counts of one peer: what this machine's mount of it moved (running totals reported
// by the mount) and what this node's server moved for it.
struct TrafficTotals
{
    u64 clientUploaded = 0;
    u64 clientDownloaded = 0;
    u64 servedSent = 0;
    u64 servedReceived = 0;
};

class LocalNode : public QObject
{
    Q_OBJECT

public:
    // A peer's traffic signals come at most this often, with the totals of that moment: a
    // window that redraws on each would otherwise redraw for every socket read.
    static constexpr int TrafficIntervalMs = 250;

    explicit LocalNode(const NodeConfig &config, QObject *parent = nullptr);
    ~LocalNode() override;

    // The port the server listens on; 0 when it could not start.
    quint16 serverPort() const;
    // This node's hello document.
    QByteArray helloDocument() const;
    // "address:port" for the status bar; empty when this machine has no local address.
    QString endpointText() const;

    // Probes a typed address: a new peer is announced by peerAdded, a failure by
    // manualConnectFailed, a peer known already by manualConnectKnown. Returns at once.
    void connectManually(const QString &address, int port);
    // Mounts a failed peer again; ignored while its mount is under way or up.
    void retryMount(const QString &machineId);
    // The name this node gives in its hellos from now on; peers that know it keep the old one.
    void setMachineName(const QString &name);
    // Ends this machine's mount of a peer, which stays listed as offline and is not admitted
    // again, by any way it makes itself heard, until reconnectPeer or the next run.
    void disconnectPeer(const QString &machineId);
    // An offline device, disconnected or remembered and away, is probed at its address now;
    // one that is neither remembered nor answers leaves the list.
    void reconnectPeer(const QString &machineId);
    // A remembered device leaves the settings and is no longer probed; it leaves the list
    // unless it is here now, when it stays as any other peer.
    void forgetPeer(const QString &machineId);
    // This machine's certificate fingerprint as people compare it; empty without an identity.
    QString fingerprintText() const;
    // Starts pairing with a listed device: pairingCode follows, or pairingFinished with why not.
    void pairWith(const QString &machineId);
    // The person compared the code shown for the device: confirmed or cancelled.
    void answerPairing(const QString &machineId, bool confirmed);
    // The device's pin goes; a mount of it continues unencrypted (or not at all, where only
    // paired devices are mounted).
    void unpair(const QString &machineId);
    // The person allows a device that waits for their word to be mounted; where only paired
    // devices are mounted, that begins its pairing.
    void approveMount(const QString &machineId);
    // Whether newly found devices wait for the person's word from now on; turned off, those
    // waiting are mounted (unless only paired devices are).
    void setAskBeforeMounting(bool ask);

signals:
    void manualConnectFailed(QString address, QString reason);
    // The machine at the typed address is a peer this node has already: nothing new to admit.
    void manualConnectKnown(QString address, QString machineId);
    void peerUploaded(QString machineId, u64 uploaded);
    void peerDownloaded(QString machineId, u64 downloaded);
    void peerAdded(Connection conn);
    void peerMounted(QString machineId, QString mountPoint);
    void peerRemoved(QString machineId);
    void peerMountFailed(QString machineId, QString reason);
    // A mounted peer has not answered for a while; it answers again.
    void peerNotResponding(QString machineId);
    void peerResponding(QString machineId);
    // A remembered device is not here (at start, or after it went): listed, not mounted.
    void peerOffline(Connection conn);
    // Whether a listed device is kept in the settings (reported after its peerAdded or
    // peerOffline).
    void peerRemembered(QString machineId, bool remembered);
    // What a mount's connection is: encrypted, plain, or refused for the peer's identity.
    void peerProtection(QString machineId, VirtDisk::Protection protection);
    // A device found that is not mounted until the person allows it (or pairs with it).
    void peerAwaitingConsent(Connection conn);
    // The code to compare for a pairing, asked for here or by the other device.
    void pairingCode(QString machineId, QString name, QString code);
    void pairingFinished(QString machineId, bool paired, QString reason);

private:
    friend struct LocalNodeProbe; // tests reach the peer table, the server and the totals

    // One connection to this node's server: where it comes from, when, and the peer it is
    // once known; until then what it moves is held here.
    struct ServedConnection
    {
        QHostAddress from;
        std::chrono::steady_clock::time_point openedAt;
        QString machineId;
        u64 pendingSent = 0;
        u64 pendingReceived = 0;
        // The paired device its client proved to be over TLS; empty while it did not.
        QString protectedFor;
    };

    void onConnectionOpened(quint64 connection, const QHostAddress &from);
    // Bytes the server moved on a connection since it last reported them.
    void onServed(quint64 connection, u64 sent, u64 received);
    void onCallerHello(const Connection &caller);
    // A peer's own mount of this node closing unannounced means that peer has gone.
    void onConnectionClosed(quint64 connection, bool announced);
    void onBroadcastHeard(const Connection &sender, const QHostAddress &address, int port);
    // Admits a peer unless the user disconnected it, or it waits for the user's word:
    // `asked` when the user connected to it themselves.
    bool admit(const Connection &conn, bool asked = false);
    void awaitConsent(const Connection &conn);
    // This machine as a pair offer shows it.
    PairOffer ownOffer() const;
    // A device is paired now, from either side: pinned, and mounted anew (encrypted).
    bool finishPairing(const QString &machineId, const QByteArray &fingerprint, QString &reason);
    void onPairOffered(quint64 connection, const PairOffer &offer);
    // The server answered the caller's confirm (both people confirmed), or the pairing ended
    // otherwise: refused, timed out or its connection closed.
    void onPairingEnded(quint64 connection, bool paired);
    void onPeerAdded(const Connection &conn);
    // Probes an address for a hello answer: for the user (`expected` empty), who is told of
    // a failure, or quietly to bring back the device `expected`, and no other.
    void probe(const QString &address, int port, const QString &expected);
    void onReconnectFailed(const QString &machineId);
    // Running totals reported by this machine's mount of a peer.
    void setClientUploaded(const QString &machineId, u64 uploaded);
    void setClientDownloaded(const QString &machineId, u64 downloaded);
    // A peer that left the peer table leaves the totals, and its connections are resolved
    // afresh should it come back.
    void onPeerRemoved(const QString &machineId);
    // Marks a peer's totals for the next announcement.
    void emitTraffic(const QString &machineId);
    void announceTraffic();

    const NodeConfig m_config;
    QString m_machineName;
    QMap<QString, TrafficTotals> m_traffic;
    QTimer *m_trafficTimer = nullptr;
    QSet<QString> m_trafficChanged; // peers whose totals changed since they were last announced
    QHash<quint64, ServedConnection> m_servedConnections;
    // Owned; deleted in this order, each before what it reports to.
    RequestServer *m_server = nullptr;
    Discovery *m_discovery = nullptr;
    PeerTable *m_peerTable = nullptr;
    RememberedPeers *m_remembered = nullptr;
    // Peers the user disconnected, listed as offline and not admitted again this run.
    QMap<QString, Connection> m_heldBack;
    std::shared_ptr<const MachineIdentity> m_identity; // null when it could not be made
    // Found, not mounted: waiting for the user's word (bounded like the peer table).
    QMap<QString, Connection> m_awaiting;
    QSet<QString> m_approved; // allowed by the user this run
    bool m_askBeforeMounting = false;
    // Pairings asked for here, by device.
    QMap<QString, PairingClient *> m_pairings;
    // Pairings another device asked for, by the server connection they came on; the server
    // holds the caller's confirm until the person here has answered.
    struct IncomingPairing
    {
        PairOffer offer;
        bool answered = false; // the person here gave their word
        bool reported = false; // pairingFinished has gone out
    };
    QHash<quint64, IncomingPairing> m_incoming;
};
