/*
 * Mirrors the stored device list in memory and runs one single-shot timer for each device being
 * looked for. A timer that fires emits probeDue and then rests until probeEnded starts it again,
 * so a caller that never reports the end gets no further probe. The pace lives apart from the
 * timers: stopping a probe keeps it, while a mount, an immediate probe or forgetting the device
 * resets it.
 */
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

// Covers just the fields that are stored, so a change in capabilities alone causes no write to the
// settings.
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
        // The record in memory wins over the stored one, since it can carry capabilities the store
        // does not hold.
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
    m_paceMs.remove(machineId);
    // Without `keeps` the map stays empty, so this never reaches the settings.
    if (m_devices.remove(machineId) > 0)
        forgetDevice(machineId);
}

void RememberedPeers::probeSoon(const QString &machineId)
{
    startTimer(machineId, m_paceMs.value(machineId, FirstProbeDelayMs));
}

void RememberedPeers::probeNow(const QString &machineId)
{
    m_paceMs.remove(machineId);
    startTimer(machineId, 0);
}

void RememberedPeers::startTimer(const QString &machineId, int delayMs)
{
    if (!m_devices.contains(machineId))
        return;
    QTimer *&timer = m_away[machineId];
    if (!timer) {
        timer = new QTimer(this);
        timer->setSingleShot(true);
        // The record is looked up when the timer fires, so a newer address stored during the wait
        // is used.
        connect(timer, &QTimer::timeout, this, [this, machineId] { emit probeDue(m_devices.value(machineId)); });
    }
    timer->start(delayMs);
}

void RememberedPeers::stopProbing(const QString &machineId)
{
    delete m_away.take(machineId);
}

bool RememberedPeers::isProbing(const QString &machineId) const
{
    return m_away.contains(machineId);
}

void RememberedPeers::probeEnded(const QString &machineId)
{
    QTimer *timer = m_away.value(machineId);
    // A running timer means a newer wait has already begun; the late end of an older probe neither
    // restarts it nor slows the pace.
    if (!timer || timer->isActive())
        return;
    // The wait starts before the pace doubles: after probeNow the waits are 2000, 4000, 8000,
    // 16000, 32000 and then 60000 ms, as 64000 is capped.
    probeSoon(machineId);
    slowDown(machineId);
}

void RememberedPeers::mounted(const QString &machineId)
{
    m_paceMs.remove(machineId);
}

void RememberedPeers::mountFailed(const QString &machineId)
{
    if (m_devices.contains(machineId))
        slowDown(machineId);
}

void RememberedPeers::slowDown(const QString &machineId)
{
    m_paceMs[machineId] = std::min(2 * m_paceMs.value(machineId, FirstProbeDelayMs), LongestProbeDelayMs);
}
