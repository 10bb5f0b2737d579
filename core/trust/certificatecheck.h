#pragma once

// What a certificate that another machine sends says about it. The bytes come from anyone on
// the network, so they are read with bounds and every failure is an empty answer.

#include <QByteArray>
#include <QString>

namespace CertificateCheck {

// No machine's certificate comes near this; anything larger is refused unread.
constexpr int MaxCertificateSize = 16 * 1024;
// X.509's bound for a common name, and longer than any machine id a platform gives.
constexpr int MaxMachineIdLength = 64;

// The machine id a machine's certificate names (its subject's one common name), or empty
// when `der` is not one: more than MaxCertificateSize bytes, not exactly one X.509
// certificate, not an EC P-256 key, not signed by its own key, or a name that is empty, too
// long or holds control characters.
QString machineIdOf(const QByteArray &der);

} // namespace CertificateCheck
