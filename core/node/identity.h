#pragma once

// Who this machine is on the local network: the id that tells machines apart, the address
// other machines reach it on, and the reading of another machine's hello document.

#include "core/wire/connection.h"

#include <QByteArray>
#include <QList>
#include <QString>

class QHostAddress;

// The platform's id of this machine, the same for every copy of the program on it;
// empty where the platform has none.
QString machineId();

// This machine's IPv4 address on the local network as text, or empty when it has none.
// The route towards a public address picks the interface; nothing is sent.
QString localIPv4Address();

// The broadcast address of every IPv4 address of every interface, whatever the interface's
// state; interfaces that cannot broadcast (loopback, point-to-point links) have none.
QList<QHostAddress> ipv4BroadcastAddresses();

// The peer record a hello document describes, heard from `sender`. Anything malformed
// reads as empty or 0, so the record of a stray datagram has an empty machine id. `greeting`,
// when given, tells whether it is a mount connection's greeting (hellodocument.h).
Connection peerFromHello(const QByteArray &document, const QHostAddress &sender, bool *greeting = nullptr);

// An address as text: dotted IPv4 for IPv4 hosts, also those seen through an IPv6 socket.
QString addressText(const QHostAddress &address);

// Whether two addresses name one host. Qt's tolerant comparison converts only when one side
// is IPv4, so two IPv6 spellings of one IPv4 address would otherwise differ.
bool sameHost(const QHostAddress &a, const QHostAddress &b);

// The four lines every way of meeting a peer logs about it, "[where] machine id: " and on.
void logPeer(const char *where, const char *addressLabel, const Connection &record);
