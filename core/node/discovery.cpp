/*
 * Sends this node's hello document over UDP on a timer and reports each valid datagram received as
 * a decoded peer record. Listening begins at construction, before start(). The bound member socket
 * only receives; each round of sending opens a short-lived socket of its own.
 */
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
    , m_port(port)
    , m_hello(std::move(hello))
    , m_udpSocket(new QUdpSocket(this))
    , m_broadcastTimer(new QTimer(this))
{
    // Other programs, and other copies on this machine, may listen on the discovery port too.
    connect(m_udpSocket, &QUdpSocket::readyRead, this, &Discovery::onBroadcasting);
    m_udpSocket->bind(QHostAddress::Any, port, QAbstractSocket::ShareAddress);
    connect(m_broadcastTimer, &QTimer::timeout, this, &Discovery::broadcastHello);
}

void Discovery::start()
{
    m_broadcastTimer->start(BroadcastIntervalMs);
    // The timer first fires after a full interval, so the first hello goes out here.
    broadcastHello();
}

void Discovery::broadcastHello()
{
    // Emitted before the document is built, so directly connected slots can still change what it
    // says.
    emit aboutToBroadcast();
    const QByteArray document = m_hello();
    QUdpSocket sender;
    const QList<QHostAddress> addresses = ipv4BroadcastAddresses();
    for (const QHostAddress &address : addresses)
        sender.writeDatagram(document, address, m_port);
}

void Discovery::sendHelloTo(const QHostAddress &address)
{
    QUdpSocket sender;
    sender.writeDatagram(m_hello(), address, m_port);
}

void Discovery::onBroadcasting()
{
    // One readyRead can stand for several datagrams, so the queue is drained.
    while (m_udpSocket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_udpSocket->receiveDatagram();
        if (!datagram.isValid())
            break;
        emit helloHeard(peerFromHello(datagram.data(), datagram.senderAddress()), datagram.senderAddress(),
                        datagram.senderPort());
    }
}
