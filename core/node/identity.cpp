#include "core/node/identity.h"

#include "core/wire/hellodocument.h"

#include <QDebug>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QSysInfo>
#include <QUdpSocket>
#include <QtEndian>

#include <algorithm>
#include <iterator>

namespace {

// Qt on Linux derives a broadcast address from the net mask for every IPv4 entry, loopback
// included, so the interface's own flag decides whether there is one. Wine (and so perhaps
// Windows) says the loopback interface can broadcast: no other machine is there to hear it.
bool hasBroadcast(const QNetworkInterface &interface, const QNetworkAddressEntry &entry)
{
    return interface.flags().testFlag(QNetworkInterface::CanBroadcast)
        && !interface.flags().testFlag(QNetworkInterface::IsLoopBack)
        && entry.ip().protocol() == QAbstractSocket::IPv4Protocol && !entry.broadcast().isNull();
}

// The IPv4 form of an IPv6 address that has one (IPv4-mapped, IPv4-compatible, the loopback
// and the any-address).
QHostAddress ipv4Form(const QHostAddress &address)
{
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return address;
    const Q_IPV6ADDR a6 = address.toIPv6Address();
    for (int i = 0; i < 10; ++i) {
        if (a6[i] != 0)
            return address;
    }
    const bool mapped = a6[10] == 0xff && a6[11] == 0xff;
    const bool compatible = a6[10] == 0 && a6[11] == 0;
    if (!mapped && !compatible)
        return address;
    const quint32 low = qFromBigEndian<quint32>(a6.c + 12);
    if (compatible && low == 1)
        return QHostAddress(QHostAddress::LocalHost);
    return QHostAddress(low);
}

} // namespace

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

Connection peerFromHello(const QByteArray &document, const QHostAddress &sender, bool *greeting)
{
    Connection conn = HelloDocument::decode(document, greeting);
    conn.address = addressText(sender);
    return conn;
}

bool sameHost(const QHostAddress &a, const QHostAddress &b)
{
    return ipv4Form(a).isEqual(ipv4Form(b), QHostAddress::TolerantConversion);
}

void logPeer(const char *where, const char *addressLabel, const Connection &record)
{
    const QByteArray prefix = QByteArray("[") + where + "] ";
    qInfo() << (prefix + "machine id: ").constData() << record.machineId;
    qInfo() << (prefix + "machine name: ").constData() << record.name;
    qInfo() << (prefix + "machine port: ").constData() << record.port;
    qInfo() << (prefix + addressLabel).constData() << record.address;
}
