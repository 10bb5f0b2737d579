#include "core/node/nodeconfig.h"

#include "base/settings.h"
#include "core/node/identity.h"

NodeConfig NodeConfig::fromSettings()
{
    NodeConfig config;
    config.machineId = ::machineId();
    config.machineName = ::machineName();
    config.root = sharedRoot().toUtf8();
    // The settings only ever answer ports in 1024-65535.
    config.transferPort = quint16(::transferPort());
    config.discoveryPort = quint16(::discoveryPort());
    return config;
}
