#pragma once

// One peer machine as this node knows it: built from a hello document or from the mount
// command line, and handed around by value (it travels in queued signals too).

#include "core/wire/capabilities.h"

#include <QMetaType>
#include <QString>

struct Connection
{
    QString machineId;
    QString name;
    QString address; // dotted IPv4 where the peer has one
    qint64 port = 0; // the peer's transfer port
    QString os;
    // What its hello said it understands; none for a peer named on the mount command line
    // or built to the plain protocol.
    Capabilities capabilities = {};
};

Q_DECLARE_METATYPE(Connection)
