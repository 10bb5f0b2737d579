#pragma once

// Checks one field of the IPv4 editor: a number from 0 to 255. Text with a dot passes, so that a
// pasted or partly typed dotted address reaches the editor, which spreads it over the fields.

#include <QValidator>

class OctetValidator : public QValidator
{
    Q_OBJECT

public:
    using QValidator::QValidator;

    State validate(QString &input, int &pos) const override;

    // Only 0 to 9: other scripts' digits are no part of an address.
    static bool isAsciiDigit(QChar c);
};
