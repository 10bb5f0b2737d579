#pragma once

// Finding peers by UDP broadcast: this node's hello document goes to every interface every
// 5 seconds, and every hello heard is reported; the node decides whom to admit, and answers a
// newcomer at once. Runs on the thread that owns the node.

#include "core/wire/connection.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>

#include <functional>

class QTimer;
class QUdpSocket;

class Discovery : public QObject
{
    Q_OBJECT

public:
    // `hello` gives this node's hello document at the moment it is sent.
    Discovery(quint16 port, std::function<QByteArray()> hello, QObject *parent = nullptr);

    // Broadcasts now, then every 5 seconds.
    void start();
    // Sends the hello document to one address, on the discovery port.
    void sendHelloTo(const QHostAddress &address);

signals:
    // Before every broadcast: the node's tick.
    void aboutToBroadcast();
    // A hello document came, this node's own broadcasts included.
    void helloHeard(Connection sender, QHostAddress address, int port);

private slots:
    void onBroadcasting();

private:
    void broadcastHello();

    const quint16 m_port;
    const std::function<QByteArray()> m_hello;
    QUdpSocket *m_udpSocket = nullptr;
    QTimer *m_broadcastTimer = nullptr;
};
