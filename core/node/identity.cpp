#include "core/node/identity.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkInterface>
#include <QSysInfo>
#include <QUdpSocket>

#include <algorithm>
#include <iterator>

namespace {

// Qt on Linux derives a broadcast address from the net mask for every IPv4 entry, loopback
// included, so the interface's own flag decides whether there is one.
bool hasBroadcast(const QNetworkInterface &interface, const QNetworkAddressEntry &entry)
{
    return interface.flags().testFlag(QNetworkInterface::CanBroadcast)
        && entry.ip().protocol() == QAbstractSocket::IPv4Protocol && !entry.broadcast().isNull();
}

// Dotted IPv4 for IPv4 senders and for IPv4 senders seen through an IPv6 socket.
QString addressText(const QHostAddress &address)
{
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        static constexpr quint8 mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::equal(std::begin(mappedPrefix), std::end(mappedPrefix), bytes.c))
            return QHostAddress(address.toIPv4Address()).toString();
    }
    return address.toString();
}

} // namespace

QString machineId()
{
    return QString::fromUtf8(QSysInfo::machineUniqueId());
}

QString localIPv4Address()
{
    // Connecting a UDP socket only asks the system for a route and the local address it
    // would use; no datagram leaves.
    QUdpSocket probe;
    probe.connectToHost(QHostAddress(QStringLiteral("8.8.8.8")), 53);
    probe.waitForConnected(0);
    const QHostAddress routed = probe.localAddress();
    if (!routed.isNull())
        return routed.toString();

    const auto upAndRunning = QNetworkInterface::IsUp | QNetworkInterface::IsRunning;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        if ((interface.flags() & upAndRunning) != upAndRunning)
            continue;
        const QList<QNetworkAddressEntry> entries = interface.addressEntries();
        for (const QNetworkAddressEntry &entry : entries) {
            if (hasBroadcast(interface, entry))
                return entry.ip().toString();
        }
    }
    return {};
}

QList<QHostAddress> ipv4BroadcastAddresses()
{
    QList<QHostAddress> addresses;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        const QList<QNetworkAddressEntry> entries = interface.addressEntries();
        for (const QNetworkAddressEntry &entry : entries) {
            if (hasBroadcast(interface, entry))
                addresses << entry.broadcast();
        }
    }
    return addresses;
}

Connection peerFromHello(const QByteArray &document, const QHostAddress &sender)
{
    const QJsonObject machine =
        QJsonDocument::fromJson(document).object().value(QLatin1String("machine")).toObject();
    Connection conn;
    conn.machineId = machine.value(QLatin1String("id")).toString();
    conn.name = machine.value(QLatin1String("name")).toString();
    conn.os = machine.value(QLatin1String("os")).toString();
    conn.port = machine.value(QLatin1String("port")).toInteger();
    conn.address = addressText(sender);
    return conn;
}
