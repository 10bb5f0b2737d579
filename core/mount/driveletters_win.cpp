/*
 * Picks drive letters from a process-wide bit mask under one mutex: reserve sets a letter's bit,
 * release clears it.
 */
#include "core/mount/driveletters_win.h"

#include <windows.h>

#include <mutex>

namespace {

std::mutex lock;
uint32_t reserved = 0; // bit 0 = A, like the system's mask

} // namespace

char DriveLetters::reserve(const std::function<uint32_t()> &presentDrives)
{
    // Held while presentDrives runs, so that callback must not call reserve or release.
    std::lock_guard guard(lock);
    const uint32_t taken = presentDrives() | reserved;
    for (char letter = 'D'; letter <= 'Z'; ++letter) {
        const uint32_t bit = 1u << (letter - 'A');
        if (!(taken & bit)) {
            reserved |= bit;
            return letter;
        }
    }
    return 0;
}

void DriveLetters::release(char letter)
{
    // Ignores reserve's 0 too, which would make the shift count negative.
    if (letter < 'A' || letter > 'Z')
        return;
    std::lock_guard guard(lock);
    reserved &= ~(1u << (letter - 'A'));
}

uint32_t DriveLetters::systemDrives()
{
    return GetLogicalDrives();
}
