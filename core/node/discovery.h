#pragma once

// Finding peers by UDP broadcast: this node's hello document goes to every interface every
// 5 seconds, and every hello heard from another machine admits it to the peer table, which a
// newcomer learns of at once by a hello sent back. Runs on the thread that owns the node.

#include <QByteArray>
#include <QObject>

#include <functional>

class PeerTable;
class QHostAddress;
class QTimer;
class QUdpSocket;

class Discovery : public QObject
{
    Q_OBJECT

public:
    // `hello` gives this node's hello document at the moment it is sent.
    Discovery(quint16 port, const QString &ownMachineId, std::function<QByteArray()> hello,
              PeerTable &peers, QObject *parent = nullptr);

    // Broadcasts now, then every 5 seconds.
    void start();

signals:
    // Before every broadcast: the node's tick.
    void aboutToBroadcast();

private slots:
    void onBroadcasting();

private:
    void broadcastHello();
    void sendHelloTo(const QHostAddress &address);

    const quint16 port;
    const QString ownMachineId;
    const std::function<QByteArray()> hello;
    PeerTable &peers;
    QUdpSocket *udpSocket = nullptr;
    QTimer *broadcastTimer = nullptr;
};
