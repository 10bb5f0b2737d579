#include "app/launcherconsole.h"

#include <cstdio>

#include <windows.h>

namespace LauncherConsole {

namespace {

// A stream with nowhere to go: no handle, or none the process can write to.
bool isUnset(DWORD which)
{
    const HANDLE h = GetStdHandle(which);
    return h == nullptr || h == INVALID_HANDLE_VALUE || GetFileType(h) == FILE_TYPE_UNKNOWN;
}

} // namespace

void attach()
{
    const bool output = isUnset(STD_OUTPUT_HANDLE);
    const bool error = isUnset(STD_ERROR_HANDLE);
    if ((!output && !error) || !AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    if (output)
        std::freopen("CONOUT$", "w", stdout);
    if (error)
        std::freopen("CONOUT$", "w", stderr);
}

} // namespace LauncherConsole
