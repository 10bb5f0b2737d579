#include "core/mount/mountfolder.h"

#include "core/mount/driveletters_win.h"

#include <windows.h>

// On Windows a peer is mounted on a drive letter, not in a folder: claiming chooses the first
// free letter from D to Z ("E:"), and releasing gives it back. No folder is made or removed,
// and other processes need no lock: the driver refuses a letter that is already mounted.

MountFolder::MountFolder(const QString &peerName)
    : m_name(peerName)
{ }

MountFolder::~MountFolder()
{
    release();
}

MountFolder::Claim MountFolder::claim()
{
    const char letter = DriveLetters::reserve();
    if (!letter)
        return Claim::NoFreeName;
    m_folder = QStringLiteral("%1:").arg(QChar(letter));
    m_reserved = true;
    return Claim::Claimed;
}

void MountFolder::lock()
{ }

void MountFolder::unlock()
{ }

void MountFolder::release()
{
    if (!m_reserved)
        return;
    DriveLetters::release(m_folder.at(0).toLatin1());
    m_reserved = false;
}

const char *MountFolder::noFreeNameLog()
{
    return "[Start] can't find a free drive letter";
}

const char *MountFolder::noFreeNameReason()
{
    return QT_TRANSLATE_NOOP("VirtDisk", "There is no free drive letter left to mount this device on.");
}

QString MountFolder::inUseNote()
{
    return QStringLiteral("drives in use: %1").arg(quint32(GetLogicalDrives()), 0, 16);
}

QString MountFolder::baseFolder()
{
    return {};
}

// The name is the volume label, not a path: only what a label cannot show goes.
QString MountFolder::safeName(const QString &peerName)
{
    QString safe;
    for (const QChar c : peerName) {
        if (c.unicode() >= 0x20)
            safe += c;
    }
    safe = safe.trimmed();
    return safe.isEmpty() ? QStringLiteral("Peer") : safe;
}

QByteArray MountFolder::mountedDevice(const QString &)
{
    return {};
}

bool MountFolder::isStaleMount(const QString &)
{
    return false;
}

// A drive goes with its file system (fuse_exit removes the mount point).
bool MountFolder::detach(const QString &)
{
    return false;
}

bool MountFolder::usable(const QString &, quint64)
{
    return true;
}
