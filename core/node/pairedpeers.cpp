/*
 * Keeps the pins in a map that a single mutex guards, so threads may look up and change them at
 * once. With the Settings store the map is loaded once, at construction; lookups then read only
 * memory, and changes go to both.
 */
#include "core/node/pairedpeers.h"

#include "base/settings.h"

PairedPeers::PairedPeers(Store store)
    : m_store(store)
{
    if (m_store == Store::Settings)
        m_pins = pairedDevices();
}

QByteArray PairedPeers::fingerprintOf(const QString &machineId) const
{
    std::lock_guard guard(m_lock);
    return m_pins.value(machineId);
}

QString PairedPeers::machineWithFingerprint(const QByteArray &fingerprint) const
{
    std::lock_guard guard(m_lock);
    if (fingerprint.isEmpty())
        return {};
    for (auto it = m_pins.cbegin(); it != m_pins.cend(); ++it) {
        if (it.value() == fingerprint)
            return it.key();
    }
    return {};
}

bool PairedPeers::isPaired(const QString &machineId) const
{
    std::lock_guard guard(m_lock);
    return m_pins.contains(machineId);
}

bool PairedPeers::pin(const QString &machineId, const QByteArray &fingerprint)
{
    std::lock_guard guard(m_lock);
    if (m_store == Store::Settings) {
        // The settings come first: if they refuse, the map stays as it was and the two agree. The
        // Memory store makes its own check, a non-empty id and 32 bytes.
        if (!pairDevice(machineId, fingerprint))
            return false;
    } else if (machineId.isEmpty() || fingerprint.size() != 32) {
        return false;
    }
    m_pins.insert(machineId, fingerprint);
    return true;
}

void PairedPeers::unpin(const QString &machineId)
{
    std::lock_guard guard(m_lock);
    if (m_store == Store::Settings)
        unpairDevice(machineId);
    m_pins.remove(machineId);
}
