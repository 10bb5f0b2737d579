#include "core/share/peermounts_posix.h"

#include <QByteArray>
#include <QFile>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include <sys/sysmacros.h>

namespace {

// The file-system type every mount of this program carries ("-o subtype=kestrelfen").
constexpr char PeerFileSystemType[] = "fuse.kestrelfen";
// Remembered mount-table answers; a handful of foreign mounts inside a shared root at most.
constexpr size_t RememberedMounts = 64;

std::mutex registryLock;
std::vector<dev_t> registered;
std::vector<std::pair<quint64, bool>> remembered; // unique mount id, is a peer mount

// Every FUSE file system has an anonymous device (major 0); a disk's device is never a peer.
bool mountTableNamesPeer(dev_t device)
{
    if (major(device) != 0)
        return false;
    QFile mountInfo(QStringLiteral("/proc/self/mountinfo"));
    if (!mountInfo.open(QIODevice::ReadOnly))
        return false;
    const QByteArray wanted = QByteArray::number(major(device)) + ':' + QByteArray::number(minor(device));
    // "id parent major:minor root mountpoint options [optional...] - type source options"
    for (const QByteArray &line : mountInfo.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 3 || fields[2] != wanted)
            continue;
        const qsizetype separator = fields.indexOf(QByteArray("-"));
        if (separator > 0 && separator + 1 < fields.size() && fields[separator + 1] == PeerFileSystemType)
            return true;
    }
    return false;
}

} // namespace

void PeerMounts::add(dev_t device)
{
    std::lock_guard guard(registryLock);
    registered.push_back(device);
}

void PeerMounts::remove(dev_t device)
{
    std::lock_guard guard(registryLock);
    const auto found = std::find(registered.begin(), registered.end(), device);
    if (found != registered.end())
        registered.erase(found);
}

bool PeerMounts::isRegistered(dev_t device)
{
    std::lock_guard guard(registryLock);
    return std::find(registered.begin(), registered.end(), device) != registered.end();
}

bool PeerMounts::isPeerMount(dev_t device, quint64 uniqueMountId)
{
    {
        std::lock_guard guard(registryLock);
        if (std::find(registered.begin(), registered.end(), device) != registered.end())
            return true;
        if (uniqueMountId != 0) {
            for (const auto &[id, peer] : remembered) {
                if (id == uniqueMountId)
                    return peer;
            }
        }
    }
    const bool peer = mountTableNamesPeer(device);
    if (uniqueMountId != 0) {
        std::lock_guard guard(registryLock);
        if (remembered.size() >= RememberedMounts)
            remembered.erase(remembered.begin());
        remembered.emplace_back(uniqueMountId, peer);
    }
    return peer;
}
