#pragma once

// The drive letters this process's mount runs have chosen and not yet given back. A letter
// is reserved from its choice until its mount has failed or its file system is gone, so two
// mount runs of one process never choose the same letter between choosing and mounting.
// Other processes are not seen here; the driver refuses the second mount of a letter.

#include <cstdint>
#include <functional>

class DriveLetters
{
public:
    // The first letter from D to Z that is neither among the drives present (bit 0 = A)
    // nor reserved, now reserved; 0 when there is none. A, B and C are never chosen. The
    // drives present are read under the same lock as the reservation is made.
    static char reserve(const std::function<uint32_t()> &presentDrives = systemDrives);
    static void release(char letter);
    // The system's drives, as GetLogicalDrives reports them.
    static uint32_t systemDrives();
};
