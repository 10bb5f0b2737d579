#pragma once

// The devices this node has paired with, by machine id, each with the fingerprint (SHA-256 of
// the certificate's DER) it must show on every encrypted connection. The server asks it who
// a client's certificate belongs to, the mounts which fingerprint to expect, and pairing adds
// to it, each from its own thread. The program's node keeps it in the settings; a test's node
// keeps it in memory.

#include <QByteArray>
#include <QMap>
#include <QString>

#include <mutex>

class PairedPeers
{
public:
    enum class Store {
        Memory,
        Settings // read from and written through to the user's settings (settings.h)
    };
    explicit PairedPeers(Store store = Store::Memory);

    // The pinned fingerprint, empty when the device is not paired.
    QByteArray fingerprintOf(const QString &machineId) const;
    // The paired device that showed this fingerprint; empty when none did.
    QString machineWithFingerprint(const QByteArray &fingerprint) const;
    bool isPaired(const QString &machineId) const;
    // False, and nothing pinned, when the store refuses it (settings.h's pairDevice).
    bool pin(const QString &machineId, const QByteArray &fingerprint);
    void unpin(const QString &machineId);

private:
    const Store m_store;
    mutable std::mutex m_lock;
    QMap<QString, QByteArray> m_pins;
};
