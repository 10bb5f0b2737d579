#include "base/heapmemory.h"

// glibc alone can say what its heap holds, trim every arena and take thresholds; other C
// libraries keep what they keep.
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace HeapMemory {

std::size_t freeBytes()
{
#ifdef __GLIBC__
    // Summed over every arena: the free chunks and the top of each heap.
    const struct mallinfo2 info = mallinfo2();
    return info.fordblks;
#else
    return 0;
#endif
}

void giveBack()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

void keepLargeBuffers()
{
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

void shareOneHeap()
{
#ifdef __GLIBC__
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
#endif
}

bool giveBackAbove(std::size_t bound)
{
    if (freeBytes() <= bound)
        return false;
    giveBack();
    return true;
}

} // namespace HeapMemory
