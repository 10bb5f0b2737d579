#pragma once

// The file systems that hold other peers' shared folders. A node serves its shared root, and
// the default root (the home folder) holds ~/Kestrelfen with every peer mounted in it: if a
// node served those mounts, requests would walk from peer to peer and back through each
// other's mounts, each mount taking one request at a time, until they stalled. So the file
// layer asks here before it touches anything on another file system than the root's.
//
// This process's own mounts are registered by device number while they stand. Mounts that
// another process made (the "--mount" mode) are recognised in the mount table by their
// file-system type. Safe to use from any thread.

#include <QtGlobal>

#include <sys/types.h>

class PeerMounts
{
public:
    // Registered once the mount stands, withdrawn before it is taken down. A device
    // registered twice is withdrawn twice.
    static void add(dev_t device);
    static void remove(dev_t device);
    static bool isRegistered(dev_t device);

    // Whether `device` holds a peer's shared folder: one of this process's mounts, or one of
    // this program's file systems in the mount table. `uniqueMountId` is the kernel's
    // never-reused mount id of the object's mount, 0 where the kernel has none; with it the
    // mount table's answer is remembered.
    static bool isPeerMount(dev_t device, quint64 uniqueMountId);
};
