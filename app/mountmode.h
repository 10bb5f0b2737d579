#pragma once

// The window-less mode: "--mount" machineId name address port mounts that one peer and
// reports on standard output until the mount ends.

#include <QString>

namespace MountMode {

// Exactly five arguments after the program, the first of them "--mount".
bool isMountCommand(int argc, char *argv[]);
// "mount-" and the peer's name reduced to letters, digits and "_" ("peer" when nothing is left).
QString logName(const QString &peerName);
int run(int argc, char *argv[]);

} // namespace MountMode
