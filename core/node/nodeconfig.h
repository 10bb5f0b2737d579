#pragma once

// What a node is given at its start and keeps for its life: who it is, which folder it shares
// and where it listens. The program reads it from the settings; a test makes its own.

#include "core/share/share.h"

#include <QString>

struct NodeConfig
{
    QString machineId;       // tells this machine apart from its peers (identity.h)
    QString machineName;     // the name peers show for it
    Share share{QByteArray()}; // the shared root, how, and what is never served
    quint16 transferPort = 0; // TCP, the request server; 0 takes any free port
    quint16 discoveryPort = 0; // UDP, hellos

    // The user's settings and the platform's machine id. Makes the default shared folder
    // when it is missing; withholds the node's own settings, logs, start-at-sign-in entry
    // and mounts folder.
    static NodeConfig fromSettings();
};
