#include "base/heapmemory.h"

#include <malloc.h>

namespace HeapMemory {

// The C runtime's heap keeps no count of its free bytes that is cheap to read.
std::size_t freeBytes()
{
    return 0;
}

void giveBack()
{
    _heapmin();
}

// The C runtime's heap takes no thresholds: it keeps freed blocks for reuse as it is.
void keepLargeBuffers()
{ }

void shareOneHeap()
{ }

// Without a count to weigh, every call gives back: the callers call it after large work only.
bool giveBackAbove(std::size_t)
{
    giveBack();
    return true;
}

} // namespace HeapMemory
