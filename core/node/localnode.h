#pragma once

// The node, the one class the user interface talks to: serves this machine's shared root to
// peers over TCP (RequestServer), finds peers by UDP broadcast (Discovery) or by a typed
// address, mounts every peer it admits (PeerTable) and keeps the traffic totals that the rest
// of the program shows. Everything here runs on the thread that owns the node; its parts are
// its children and live on that thread too.

#include "core/node/nodeconfig.h"
#include "core/wire/connection.h"
#include "core/wire/wiretypes.h"

#include <QMap>
#include <QObject>
#include <QSet>

class Discovery;
class PeerTable;
class QTimer;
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

private:
    friend struct LocalNodeProbe; // tests reach the peer table, the server and the totals

    // Served bytes of a peer since the server last reported them.
    void addServed(const QString &machineId, u64 sent, u64 received);
    // A peer that left the peer table leaves the totals and the server's connections too.
    void onPeerRemoved(const QString &machineId);
    // Marks a peer's totals for the next announcement.
    void emitTraffic(const QString &machineId);
    void announceTraffic();

    const NodeConfig config;
    QMap<QString, TrafficTotals> traffic;
    QTimer *trafficTimer = nullptr;
    QSet<QString> trafficChanged; // peers whose totals changed since they were last announced
    // Owned; deleted in this order, each before what it reports to.
    RequestServer *server = nullptr;
    Discovery *discovery = nullptr;
    PeerTable *peerTable = nullptr;
};
