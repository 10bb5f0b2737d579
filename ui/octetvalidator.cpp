/*
 * Accepts 0 to 255, or digits and dots together; empty text is Intermediate so a field can be
 * cleared, and 256 or an overflow is Invalid.
 */
#include "ui/octetvalidator.h"

bool OctetValidator::isAsciiDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

QValidator::State OctetValidator::validate(QString &input, int &) const
{
    if (input.isEmpty())
        return Intermediate;
    for (const QChar c : input) {
        if (!isAsciiDigit(c) && c != u'.')
            return Invalid;
    }
    if (input.contains(u'.'))
        return Acceptable;
    bool ok = false;
    const int value = input.toInt(&ok);
    return ok && value <= 255 ? Acceptable : Invalid;
}
