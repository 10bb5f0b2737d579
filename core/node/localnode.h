#pragma once

// The node: serves this machine's shared root to peers over TCP, finds peers by UDP broadcast
// or by a typed address, mounts every peer it admits and keeps the per-peer tables and
// traffic totals that the rest of the program shows. Everything here runs on the thread that
// owns the node.

#include "core/node/listingbudget.h"
#include "core/node/nodeconfig.h"
#include "core/wire/connection.h"
#include "core/wire/protocol.h"

#include <QHash>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QThreadPool>

#include <deque>
#include <functional>
#include <memory>

class ListingFrame;
class QAbstractSocket;
class QHostAddress;
class QTcpServer;
class QTcpSocket;
class QTimer;
class QUdpSocket;
class VirtDisk;

// Byte counts of one peer: what this machine's mount of it moved (running totals reported
// by the mount) and what this node's server moved for it.
struct TrafficTotals
{
    u64 clientUploaded = 0;
    u64 clientDownloaded = 0;
    u64 servedSent = 0;
    u64 servedReceived = 0;
};

// An answer on its way out: a whole frame, or a listing that goes out piece by piece.
struct OutgoingAnswer
{
    QByteArray frame;
    std::shared_ptr<ListingFrame> listing;
};

// One accepted connection, from its first bytes until it closes.
struct ConnectionState
{
    QByteArray buffer;  // received, not yet consumed as whole frames
    QString machineId;  // empty until resolvePeerId finds the peer
    u64 pendingSent = 0;
    u64 pendingReceived = 0;
    int requestsInFlight = 0; // handed to the pool, not yet answered
    // Answers waiting behind a listing that is still going out, in the order they came.
    std::deque<OutgoingAnswer> outgoing;
    u64 queuedBytes = 0; // of `outgoing`, not yet handed to the socket
    bool pumping = false;
    bool held = false;        // reading stopped until answers go out
    bool helloSeen = false;
    bool byeSeen = false;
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
    // manualConnectFailed, a peer known already by nothing. Returns at once.
    void connectManually(const QString &address, int port);
    // Mounts a failed peer again; ignored while its mount is under way or up.
    void retryMount(const QString &machineId);

    // Running totals reported by this machine's mount of a peer.
    void setClientUploaded(const QString &machineId, u64 uploaded);
    void setClientDownloaded(const QString &machineId, u64 downloaded);

signals:
    void manualConnectFailed(QString address, QString reason);
    void peerUploaded(QString machineId, u64 uploaded);
    void peerDownloaded(QString machineId, u64 downloaded);
    void peerAdded(Connection conn);
    void peerMounted(QString machineId, QString mountPoint);
    void peerRemoved(QString machineId);
    void peerMountFailed(QString machineId, QString reason);

private slots:
    void onBroadcasting();
    void onConnection();
    void onSocketReadyRead();
    void onSocketDisconnected();
    void onVirtDiskStopped(const QString &reason);

private:
    // Takes a request's id and payload and returns the whole response frame. Runs on the
    // pool, so it may read only what never changes after construction.
    using Handler = std::function<QByteArray(u64 requestId, const QByteArray &payload)>;

    friend struct LocalNodeProbe; // tests reach the peer table and the pool through it

    void broadcastHello();
    void sendHelloTo(const QHostAddress &address);
    bool addPeer(const Connection &conn);
    void mountPeer(const Connection &conn);
    // Drops a peer from every table and tells the user interface.
    void forgetPeer(const QString &machineId);
    void sweepFailedPeers();
    bool isPeerConnected(const QString &machineId) const;

    void handleHello(QTcpSocket *socket, const DatagramHeader &header, const QByteArray &payload);
    void handleBye(QTcpSocket *socket);
    void serveConnection(QTcpSocket *socket);
    void resumeIfHeld(QTcpSocket *socket);
    void dispatch(QTcpSocket *socket, const DatagramHeader &header, const QByteArray &payload);
    void sendReply(const QPointer<QTcpSocket> &socket, const OutgoingAnswer &answer);
    // Hands queued answers to the socket while it has little left to send.
    void pump(QTcpSocket *socket);

    void addTraffic(QTcpSocket *socket, u64 sent, u64 received);
    QString resolvePeerId(QTcpSocket *socket);
    // Marks a peer's totals for the next announcement.
    void emitTraffic(const QString &machineId);
    void announceTraffic();

    std::shared_ptr<ListingFrame> readdirHandler(u64 requestId, const QByteArray &payload) const;
    QByteArray readHandler(u64 requestId, const QByteArray &payload) const;
    QByteArray writeHandler(u64 requestId, const QByteArray &payload) const;
    QByteArray readlinkHandler(u64 requestId, const QByteArray &payload) const;
    QByteArray statfsHandler(u64 requestId, const QByteArray &payload) const;
    QByteArray getattrHandler(u64 requestId, const QByteArray &payload) const;
    QByteArray createHandler(u64 requestId, const QByteArray &payload) const;
    QByteArray unlinkHandler(u64 requestId, const QByteArray &payload) const;
    QByteArray renameHandler(u64 requestId, const QByteArray &payload) const;
    QByteArray mkdirHandler(u64 requestId, const QByteArray &payload) const;
    QByteArray rmdirHandler(u64 requestId, const QByteArray &payload) const;
    QByteArray truncateHandler(u64 requestId, const QByteArray &payload) const;

    QTcpServer *server = nullptr;
    QUdpSocket *udpSocket = nullptr;
    QTimer *broadcastTimer = nullptr;
    // Listings being answered may together take one largest listing and 32 MiB more: the
    // largest is answered whole while small ones still pass beside it, and four to eight
    // folders of 100,000 members at once no longer take the better part of a gigabyte.
    // Declared before the pool, whose threads take from it until they end.
    mutable ListingBudget listingBudget{Protocol::MaxListingFrameSize + (32ull << 20),
                                        Protocol::MaxListingFrameSize};
    QThreadPool pool;
    const NodeConfig config;
    QMap<quint32, Handler> handlers;
    // Keyed by the socket's identity; a socket in its destructor still finds its entry.
    QHash<const QAbstractSocket *, ConnectionState> connections;
    QMap<QString, TrafficTotals> traffic;
    QTimer *trafficTimer = nullptr;
    QSet<QString> trafficChanged; // peers whose totals changed since they were last announced
    QMap<QString, Connection> peers;
    QMap<QString, VirtDisk *> disks; // owned; a disk leaves only through its `stopped`
    QMap<QString, qint64> failedPeers; // when each was last heard, ms since the epoch
};
