#include "core/node/rememberedpeers.h"

#include "base/settings.h"

#include <QTimer>

#include <algorithm>

namespace {

Connection fromStored(const RememberedDevice &device)
{
    return Connection{device.machineId, device.name, device.address, device.port, device.os};
}

RememberedDevice toStored(const Connection &conn)
{
    return RememberedDevice{conn.machineId, conn.name, conn.os, conn.address, int(conn.port)};
}

bool sameRecord(const Connection &a, const Connection &b)
{
    return a.machineId == b.machineId && a.name == b.name && a.address == b.address && a.port == b.port && a.os == b.os;
}

} // namespace

RememberedPeers::RememberedPeers(bool keeps, QObject *parent)
    : QObject(parent)
    , m_keeps(keeps)
{
    if (!keeps)
        return;
    for (const RememberedDevice &device : rememberedDevices())
        m_devices.insert(device.machineId, fromStored(device));
}

QList<Connection> RememberedPeers::devices() const
{
    return m_devices.values();
}

bool RememberedPeers::contains(const QString &machineId) const
{
    return m_devices.contains(machineId);
}

Connection RememberedPeers::device(const QString &machineId) const
{
    return m_devices.value(machineId);
}

void RememberedPeers::remember(const Connection &conn)
{
    if (!m_keeps || conn.machineId.isEmpty() || sameRecord(m_devices.value(conn.machineId), conn))
        return;
    m_devices.insert(conn.machineId, conn);
    rememberDevice(toStored(conn));
    // The store keeps only so many; what it let go is not remembered here either.
    if (m_devices.size() > MostRememberedDevices) {
        QMap<QString, Connection> kept;
        for (const RememberedDevice &device : rememberedDevices())
            kept.insert(device.machineId, m_devices.value(device.machineId, fromStored(device)));
        for (const QString &id : m_devices.keys()) {
            if (!kept.contains(id))
                stopProbing(id);
        }
        m_devices = kept;
    }
}

void RememberedPeers::forget(const QString &machineId)
{
    stopProbing(machineId);
    if (m_devices.remove(machineId) > 0)
        forgetDevice(machineId);
}

void RememberedPeers::startProbing(const QString &machineId, int firstDelayMs)
{
    if (!m_devices.contains(machineId))
        return;
    Away &away = m_away[machineId];
    if (!away.timer) {
        away.timer = new QTimer(this);
        away.timer->setSingleShot(true);
        connect(away.timer, &QTimer::timeout, this, [this, machineId] { emit probeDue(m_devices.value(machineId)); });
    }
    away.nextDelayMs = FirstProbeDelayMs;
    away.timer->start(firstDelayMs);
}

void RememberedPeers::stopProbing(const QString &machineId)
{
    const auto away = m_away.find(machineId);
    if (away == m_away.end())
        return;
    delete away->timer;
    m_away.erase(away);
}

bool RememberedPeers::isProbing(const QString &machineId) const
{
    return m_away.contains(machineId);
}

void RememberedPeers::probeEnded(const QString &machineId)
{
    const auto away = m_away.find(machineId);
    if (away == m_away.end() || away->timer->isActive())
        return;
    away->timer->start(away->nextDelayMs);
    away->nextDelayMs = std::min(2 * away->nextDelayMs, LongestProbeDelayMs);
}
