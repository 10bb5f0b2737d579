#pragma once

// What a node is given at its start and keeps for its life: who it is, which folder it shares
// and where it listens. The program reads it from the settings; a test makes its own.

#include "core/mount/virtdisk.h"
#include "core/share/share.h"

#include "core/node/pairedpeers.h"

#include <QString>

#include <memory>

// How many peers a node takes and how fast it starts mounting them: far beyond what a LAN of
// a few hundred machines asks (each answers a newcomer's first hello at once, then they come
// one at a time), so that only a stranger's flood of made-up machines meets them.
struct MountLimits
{
    int mostPeers = 512; // listed at once: mounting, waiting, mounted or failed
    int burst = 512; // mounts that may start at once
    int perSecond = 32; // and then, on average, at most this many a second
    // A mounted peer still not responding this long after it was found so is given up: its
    // folder is closed and it waits for Retry.
    int giveUpAfterMs = VirtDisk::GiveUpAfterMs;
};

struct NodeConfig
{
    QString machineId; // tells this machine apart from its peers (identity.h)
    QString machineName; // the name peers show for it
    Share share{QByteArray()}; // the shared root, how, and what is never served
    quint16 transferPort = 0; // TCP, the request server; 0 takes any free port
    quint16 discoveryPort = 0; // UDP, hellos
    MountLimits mounts;
    // Connections the request server keeps from one address: a machine has one mount of
    // this node, and now and then a probe or a "--mount" process.
    int connectionsPerAddress = 64;
    // Devices connected to by address are kept in the settings, listed while they are away
    // and reconnected by themselves: the desktop program's node does, other nodes do not.
    bool remembersDevices = false;
    // Where this machine's key pair and certificate are kept (core/trust); empty: the node has
    // no identity, so it neither pairs nor encrypts.
    QString identityFolder;
    // The devices paired with this one; never null.
    std::shared_ptr<PairedPeers> paired = std::make_shared<PairedPeers>();
    // Only paired devices, over an encrypted connection, may use the shared folder: every
    // other connection's file requests are refused, and no unpaired peer is mounted.
    bool pairedOnly = false;
    // A newly found device is listed and waits for the user's word before it is mounted.
    bool askBeforeMounting = false;

    // The user's settings and the platform's machine id. Makes the default shared folder
    // when it is missing; withholds the node's own settings, logs, start-at-sign-in entry
    // and mounts folder, and the account's keys and start-up places (accountplaces.h).
    static NodeConfig fromSettings();
};
