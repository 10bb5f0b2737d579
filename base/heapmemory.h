#pragma once

// The process's heap and the system: how much memory it holds unused, and giving that back.
// Freed memory stays with the heap for reuse, which is what the large buffers of reads,
// writes and listings want while they come and go; after a burst has gone it would stay
// resident for as long as the process runs. The platform's file is chosen by CMake.

#include <cstddef>

namespace HeapMemory {

// What a process keeps free for the next burst once large work has ended: a few of the
// largest buffers that reads, writes and listings take at once.
constexpr std::size_t KeptFree = std::size_t(32) << 20;

// Bytes the heap has taken from the system and holds free; 0 where the platform cannot say.
std::size_t freeBytes();
// Gives what the heap holds free back to the system. Takes a few milliseconds per hundred
// mebibytes: keep it off threads that must answer at once.
void giveBack();
// giveBack() when the heap holds more than `bound` bytes free; whether it did.
bool giveBackAbove(std::size_t bound);
// The same on a thread of Qt's global pool, returning at once: for the end of large work
// on a thread that answers others. Calls that come while one is waiting to run are one.
void giveBackAboveSoon(std::size_t bound);

} // namespace HeapMemory
