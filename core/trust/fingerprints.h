#pragma once

// A certificate's fingerprint, the SHA-256 of its DER bytes, in the forms people and the
// settings file see.

#include <QByteArray>
#include <QString>

namespace Fingerprints {

constexpr int Size = 32;

// The SHA-256 of a certificate's DER bytes, 32 raw bytes.
QByteArray of(const QByteArray &der);
// "AB12 CD34 …": 16 groups of four upper-case hexadecimal digits; empty for anything but
// 32 bytes.
QString text(const QByteArray &sha256);
// The settings form: 64 lower-case hexadecimal digits; empty for anything but 32 bytes.
QString hex(const QByteArray &sha256);
// The 32 bytes that 64 hexadecimal digits spell; empty when the text is anything else.
QByteArray fromHex(const QString &hexDigits);

} // namespace Fingerprints
