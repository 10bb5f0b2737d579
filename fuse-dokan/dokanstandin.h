#pragma once

// Our stand-in for the Dokan library and driver, for machines without them (these have
// none, and no Windows): it keeps the mounted volumes of this process, answers the library
// calls of dokanapi.h, and drives a volume's callbacks the way the driver does for a program
// that uses the drive: a create request in kernel terms, then the calls on that open, then
// cleanup and close. Used by the tests, which play the program.

#include "fuse-dokan/dokanapi.h"

#include <string>
#include <vector>

class DokanStandIn
{
public:
    // How often DokanInit and DokanShutdown have run in this process.
    static int initCalls();
    static int shutdownCalls();
    // The next `count` calls of DokanRemoveMountPoint fail.
    static void failRemovals(int count);

    // The options a mounted volume was created with; null when nothing is mounted there.
    static const DOKAN_OPTIONS *options(const std::wstring &mountPoint);
    // The callbacks of the volume mounted there (the volume must be mounted).
    static const DOKAN_OPERATIONS &operations(const std::wstring &mountPoint);

    // An open as a program asks for it (generic rights, CREATE_NEW ... TRUNCATE_EXISTING),
    // turned into the kernel's request as the driver receives it and handed to ZwCreateFile
    // with a fresh file information for this volume.
    static NTSTATUS create(const std::wstring &mountPoint, const std::wstring &name, ACCESS_MASK access,
                           DWORD disposition, ULONG createOptions, DOKAN_FILE_INFO &info);
    // The end of an open: Cleanup, then CloseFile.
    static void close(const std::wstring &name, DOKAN_FILE_INFO &info);
    // A listing as the driver collects it, with room for `room` members (the fill function
    // answers 1 once they are taken). With a pattern, through FindFilesWithPattern.
    static NTSTATUS find(const std::wstring &name, const wchar_t *pattern, DOKAN_FILE_INFO &info,
                         std::vector<WIN32_FIND_DATAW> &found, size_t room = SIZE_MAX);
};
