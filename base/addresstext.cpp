/*
 * Splits the text at its dots and shifts four checked decimal parts into one number, the first
 * part highest.
 */
#include "base/addresstext.h"

#include <QStringList>

#include <algorithm>

std::optional<quint32> dottedIPv4(const QString &text)
{
    const QStringList parts = text.split(u'.');
    if (parts.size() != 4)
        return std::nullopt;
    quint32 ipv4 = 0;
    for (const QString &part : parts) {
        const bool digits = !part.isEmpty() && part.size() <= 3
            && std::all_of(part.cbegin(), part.cend(), [](QChar c) { return c >= u'0' && c <= u'9'; });
        if (!digits || part.toUInt() > 255)
            return std::nullopt;
        ipv4 = (ipv4 << 8) | part.toUInt();
    }
    return ipv4;
}
