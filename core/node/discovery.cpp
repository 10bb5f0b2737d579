#include "core/node/discovery.h"

#include "core/node/identity.h"

#include <QNetworkDatagram>
#include <QTimer>
#include <QUdpSocket>

namespace {

constexpr int BroadcastIntervalMs = 5000;

} // namespace

Discovery::Discovery(quint16 port, std::function<QByteArray()> hello, QObject *parent)
    : QObject(parent)
    , port(port)
    , hello(std::move(hello))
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
        emit helloHeard(peerFromHello(datagram.data(), datagram.senderAddress()),
                        datagram.senderAddress(), datagram.senderPort());
    }
}
