#include "core/node/discovery.h"

#include "core/node/identity.h"
#include "core/node/peertable.h"

#include <QNetworkDatagram>
#include <QTimer>
#include <QUdpSocket>

namespace {

constexpr int BroadcastIntervalMs = 5000;

} // namespace

Discovery::Discovery(quint16 port, const QString &ownMachineId, std::function<QByteArray()> hello,
                     PeerTable &peers, QObject *parent)
    : QObject(parent)
    , port(port)
    , ownMachineId(ownMachineId)
    , hello(std::move(hello))
    , peers(peers)
    , udpSocket(new QUdpSocket(this))
    , broadcastTimer(new QTimer(this))
{
    // Other programs, and other copies on this machine, may listen on the discovery port too.
    connect(udpSocket, &QUdpSocket::readyRead, this, &Discovery::onBroadcasting);
    udpSocket->bind(QHostAddress::Any, port, QAbstractSocket::ShareAddress);
    connect(broadcastTimer, &QTimer::timeout, this, &Discovery::broadcastHello);
}

void Discovery::start()
{
    broadcastTimer->start(BroadcastIntervalMs);
    broadcastHello();
}

void Discovery::broadcastHello()
{
    emit aboutToBroadcast();
    const QByteArray document = hello();
    QUdpSocket sender;
    const QList<QHostAddress> addresses = ipv4BroadcastAddresses();
    for (const QHostAddress &address : addresses)
        sender.writeDatagram(document, address, port);
}

void Discovery::sendHelloTo(const QHostAddress &address)
{
    QUdpSocket sender;
    sender.writeDatagram(hello(), address, port);
}

void Discovery::onBroadcasting()
{
    while (udpSocket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = udpSocket->receiveDatagram();
        if (!datagram.isValid())
            break;
        const Connection record = peerFromHello(datagram.data(), datagram.senderAddress());
        // This node's own broadcasts come back to it.
        if (record.machineId == ownMachineId)
            continue;
        peers.heard(record.machineId);
        // A full table admits nobody: a newcomer is admitted at a later broadcast, once
        // there is room, and a flood of made-up machines writes no lines of its own.
        if (peers.contains(record.machineId) || !peers.hasRoom())
            continue;
        logPeer("LocalNode::onBroadcasting", "sender address: ", record);
        qInfo() << "[LocalNode::onBroadcasting] sender port: " << datagram.senderPort();
        // The newcomer learns of this node now rather than at this node's next tick.
        if (!record.machineId.isEmpty() && peers.add(record))
            sendHelloTo(datagram.senderAddress());
    }
}
