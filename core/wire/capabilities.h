#pragma once

// What a node understands beyond the protocol's own layout, by name: a hello document lists
// the names under "capabilities", and a connection uses an extension only once both of its
// ends have named it there. Peers that name nothing get the protocol exactly as laid down,
// reserved bytes zero. Every name lives in this file's table.

#include <QFlags>
#include <QJsonArray>
#include <QJsonValue>

enum class Capability : quint32 {
    // "listing-whole": a readdir block's reserved u32 at offset 16 carries ReaddirResult::Whole.
    ListingWhole = 0x1,
    // "pairing": the pair offer and pair confirm requests (pairdocument.h).
    Pairing = 0x2,
    // "tls": the start-TLS request, after which the connection speaks TLS 1.3.
    Tls = 0x4,
};
Q_DECLARE_FLAGS(Capabilities, Capability)
Q_DECLARE_OPERATORS_FOR_FLAGS(Capabilities)

namespace CapabilityNames {

// Everything this build understands, as a server and as a client alike: "pairing" and "tls"
// only where this machine can encrypt (TLS 1.3 and a key of its own), which the node tells
// once at its start (setTlsAvailable).
Capabilities understood();
void setTlsAvailable(bool available);

// The names of `capabilities`, in the table's order.
QJsonArray encode(Capabilities capabilities);
// The known names a value holds. Anything but an array is none; only its first
// MaxEntries entries are looked at, and an entry that is no string, or names nothing this
// build knows, counts for nothing.
Capabilities decode(const QJsonValue &value);
constexpr int MaxEntries = 64;

} // namespace CapabilityNames
