#pragma once

// IPv4 addresses as people write them: four decimal numbers of at most three digits and 255,
// leading zeros decimal. Qt alone would also take "192.168.1", octal, hexadecimal and single
// numbers, and reach somewhere else than was meant.

#include <QString>

#include <optional>

// The address in host order, or nothing for any other text.
std::optional<quint32> dottedIPv4(const QString &text);
