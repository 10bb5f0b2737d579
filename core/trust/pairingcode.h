#pragma once

// The short code two people compare when their machines pair. Each machine computes it from
// the two certificates it holds; a man in the middle has to give each side a certificate of
// its own, and then the two screens show different codes.

#include <QByteArray>
#include <QString>

namespace PairingCode {

// Six decimal digits, "123 456", from the SHA-256 of the two certificates' DER bytes, the
// certificate of the smaller machine id first: the same whichever side computes it.
QString compute(const QString &machineIdA, const QByteArray &derA, const QString &machineIdB, const QByteArray &derB);

} // namespace PairingCode
