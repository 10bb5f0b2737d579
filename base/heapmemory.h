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
// Settings made once, before the process starts any thread of its own; each call's thresholds
// replace those an earlier call set.
//
// Frames and the mount's reads and writes are buffers of up to tens of mebibytes, built on one
// thread and freed on another. Left to adaptive thresholds, each is a fresh mapping, or heap
// that is trimmed as soon as it is freed, and the page faults cost more than the data's trip
// across the network. Fixed thresholds keep such memory for reuse.
void keepLargeBuffers();
// For the mount alone: its buffers are a mebibyte at most, taken and freed by a few workers and
// the reader. With a heap per thread each heap keeps what its thread once held; one heap for
// all reuses the same blocks, its lock held for moments next to a network round trip. The top
// keeps free what the workers' buffers take together, so a burst of reads finds them still
// there.
void shareOneHeap();
// giveBack() when the heap holds more than `bound` bytes free; whether it did.
bool giveBackAbove(std::size_t bound);
// The same on a thread of Qt's global pool, returning at once: for the end of large work
// on a thread that answers others. Calls that come while one is waiting to run are one.
void giveBackAboveSoon(std::size_t bound);

} // namespace HeapMemory
