/*
 * Translates between capability flags and their wire names through one table, which encode, decode
 * and understood all walk. What understood answers also depends on a process-wide flag that
 * setTlsAvailable sets.
 */
#include "core/wire/capabilities.h"

#include <algorithm>
#include <atomic>

namespace {

struct Named
{
    Capability capability;
    QLatin1String name;
};

// A new capability needs a row here, or it is neither announced nor recognised.
constexpr Named Table[] = {
    {Capability::ListingWhole, QLatin1String("listing-whole")},
    {Capability::Pairing, QLatin1String("pairing")},
    {Capability::Tls, QLatin1String("tls")},
};

// Starts false, so until the node has spoken understood leaves out pairing and TLS: 0x7 without
// 0x2 and 0x4 is 0x1.
std::atomic<bool> tlsAvailable{false};

} // namespace

namespace CapabilityNames {

Capabilities understood()
{
    Capabilities all;
    for (const Named &entry : Table)
        all |= entry.capability;
    // A paired device is only ever used encrypted, so pairing goes with TLS.
    if (!tlsAvailable)
        all &= ~(Capabilities(Capability::Tls) | Capability::Pairing);
    return all;
}

void setTlsAvailable(bool available)
{
    tlsAvailable = available;
}

QJsonArray encode(Capabilities capabilities)
{
    QJsonArray names;
    for (const Named &entry : Table) {
        if (capabilities.testFlag(entry.capability))
            names.append(QString(entry.name));
    }
    return names;
}

Capabilities decode(const QJsonValue &value)
{
    Capabilities found;
    const QJsonArray names = value.toArray();
    // Bounds the work a peer's list can cause; a known name in place 65 is not seen. A value that
    // is no array became an empty one above.
    const qsizetype looked = std::min<qsizetype>(names.size(), MaxEntries);
    for (qsizetype i = 0; i < looked; ++i) {
        const QJsonValue name = names.at(i);
        if (!name.isString())
            continue;
        for (const Named &entry : Table) {
            // Setting a flag twice changes nothing, so duplicate names do no harm.
            if (name.toString() == entry.name)
                found |= entry.capability;
        }
    }
    return found;
}

} // namespace CapabilityNames
