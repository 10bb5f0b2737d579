#include "base/heapmemory.h"

#include <QThreadPool>

#include <atomic>

namespace HeapMemory {

void giveBackAboveSoon(std::size_t bound)
{
    static std::atomic<bool> waiting{false};
    if (waiting.exchange(true))
        return;
    QThreadPool::globalInstance()->start([bound] {
        // Cleared first: memory freed while this runs asks for a look of its own.
        waiting = false;
        giveBackAbove(bound);
    });
}

} // namespace HeapMemory
