#pragma once

// The devices this node was connected to by their address, kept in the settings so that they
// stay listed across restarts, and the pace at which each is probed while it is away: often
// at first, then less and less often. It probes nothing itself: it says when a probe is due.

#include "core/wire/connection.h"

#include <QList>
#include <QMap>
#include <QObject>

class QTimer;

class RememberedPeers : public QObject
{
    Q_OBJECT

public:
    static constexpr int FirstProbeDelayMs = 2000;
    static constexpr int LongestProbeDelayMs = 60000;

    // Reads the remembered devices from the settings when `keeps`; otherwise it remembers
    // nothing and never touches the settings.
    explicit RememberedPeers(bool keeps, QObject *parent = nullptr);

    QList<Connection> devices() const;
    bool contains(const QString &machineId) const;
    // An empty record for a device that is not remembered.
    Connection device(const QString &machineId) const;
    // Stores the device, or its newer record when anything of it changed.
    void remember(const Connection &conn);
    // Leaves the settings, and is no longer probed.
    void forget(const QString &machineId);

    // A remembered device is away: a probe is due at its pace, FirstProbeDelayMs until it
    // slows down, and each further one twice as long after the last ended, up to
    // LongestProbeDelayMs.
    void probeSoon(const QString &machineId);
    // A probe at once, and the pace from its start.
    void probeNow(const QString &machineId);
    void stopProbing(const QString &machineId);
    bool isProbing(const QString &machineId) const;
    // The probe that probeDue asked for ended without bringing the device back.
    void probeEnded(const QString &machineId);
    // The device was mounted: should it go, it is looked for often again. A mount that failed
    // slows the pace down like a probe that failed, so that a device that answers but cannot
    // be mounted is not tried again and again.
    void mounted(const QString &machineId);
    void mountFailed(const QString &machineId);

signals:
    void probeDue(Connection conn);

private:
    void startTimer(const QString &machineId, int delayMs);
    void slowDown(const QString &machineId);

    const bool m_keeps;
    QMap<QString, Connection> m_devices;
    QMap<QString, QTimer *> m_away; // the devices being probed, with the timer of their next probe
    QMap<QString, int> m_paceMs; // the wait before the next probe, FirstProbeDelayMs when absent
};
