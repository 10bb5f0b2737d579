#pragma once

// One FUSE instance over Dokan: the `fuse` handle of the interface, and its own session.
// It keeps a copy of the caller's operations, the options parsed in fuse_new, the Dokan
// records fuse_mount fills, and the running file system's handle.

#include "fuse-dokan/dokanapi.h"
#include "fuse-dokan/fuse.h"

#include <mutex>
#include <string>

struct fuse
{
    fuse_operations operations{};
    void *privateData = nullptr;
    std::string mountPoint;
    std::wstring mountPointWide; // as Dokan gets it: a bare drive with its backslash
    std::wstring volumeName = L"Kestrelfen";
    std::wstring fileSystemName = L"Kestrelfen";
    int32_t uid = 0;
    int32_t gid = 0;
    bool readOnly = false;
    DOKAN_OPTIONS dokanOptions{};
    DOKAN_OPERATIONS dokanOperations{};

    std::mutex stateLock; // guards the three below; never held while Dokan is called
    DOKAN_HANDLE dokanHandle = nullptr;
    bool exitRequested = false;
    bool mountPointRemoved = false;

    // Held around every callback's FUSE calls: one operation at a time per mount.
    std::mutex operationLock;
};

// The text for what fuse_mount returned.
const char *mountErrorText(int code);
// The instance a callback is serving, or null when any link to it is missing.
fuse *instanceOf(PDOKAN_FILE_INFO info);
