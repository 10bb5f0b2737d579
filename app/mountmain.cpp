// The mount-only program: what "kestrelfen --mount ..." runs, without the desktop program's
// widget and GUI libraries. It takes the same command line.

#include "app/mountmode.h"
#include "app/processsetup.h"

#include <cstdio>

int main(int argc, char *argv[])
{
    ProcessSetup::prepare();
    if (!MountMode::isMountCommand(argc, argv)) {
        std::fputs("usage: kestrelfen-mount --mount machineId name address port\n", stderr);
        return 2;
    }
    return MountMode::run(argc, argv);
}
