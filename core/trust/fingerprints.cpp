/*
 * Computes a certificate's SHA-256 and converts it between raw bytes, grouped text for people and
 * plain hexadecimal for settings.
 */
#include "core/trust/fingerprints.h"

#include <QCryptographicHash>

namespace Fingerprints {

QByteArray of(const QByteArray &der)
{
    return QCryptographicHash::hash(der, QCryptographicHash::Sha256);
}

QString text(const QByteArray &sha256)
{
    if (sha256.size() != Size)
        return {};
    QString grouped;
    const QString digits = QString::fromLatin1(sha256.toHex().toUpper());
    // 64 digits give groups at 0, 4, up to 60: 16 groups and 15 spaces, 79 characters.
    for (qsizetype at = 0; at < digits.size(); at += 4) {
        if (at > 0)
            grouped += QLatin1Char(' ');
        grouped += digits.mid(at, 4);
    }
    return grouped;
}

QString hex(const QByteArray &sha256)
{
    return sha256.size() == Size ? QString::fromLatin1(sha256.toHex()) : QString();
}

QByteArray fromHex(const QString &hexDigits)
{
    if (hexDigits.size() != 2 * Size)
        return {};
    // QByteArray::fromHex skips characters that are not hexadecimal, so without this check a
    // mistyped text would give a shorter value instead of none.
    for (const QChar c : hexDigits) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F')))
            return {};
    }
    return QByteArray::fromHex(hexDigits.toLatin1());
}

} // namespace Fingerprints
