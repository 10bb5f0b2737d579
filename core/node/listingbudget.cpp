#include "core/node/listingbudget.h"

#include <algorithm>

ListingBudget::ListingBudget(quint64 capacity, quint64 largest)
    : capacity(std::max(capacity, largest))
    , largest(largest)
{
}

quint64 ListingBudget::begin()
{
    std::lock_guard guard(lock);
    const quint64 id = nextId++;
    growing.emplace(id, 0);
    return id;
}

bool ListingBudget::take(quint64 id, quint64 bytes, std::chrono::milliseconds patience)
{
    std::unique_lock guard(lock);
    quint64 seen = moves;
    Clock::time_point deadline = Clock::now() + patience;
    for (;;) {
        if (closed)
            return false;
        const auto self = growing.find(id);
        if (self == growing.end())
            return false;
        // Room the oldest listing may still need, which nobody else may take.
        const auto oldest = growing.cbegin();
        const quint64 kept = oldest->first == id ? 0 : largest - std::min(oldest->second, largest);
        if (inUse + kept <= capacity && bytes <= capacity - inUse - kept) {
            inUse += bytes;
            self->second += bytes;
            ++moves;
            return true;
        }
        if (moves != seen) {
            seen = moves;
            deadline = Clock::now() + patience;
        } else if (Clock::now() >= deadline) {
            return false;
        }
        changed.wait_until(guard, deadline);
    }
}

void ListingBudget::end(quint64 id)
{
    {
        std::lock_guard guard(lock);
        growing.erase(id);
        ++moves;
    }
    // Another listing may now be the oldest, with room kept for it.
    changed.notify_all();
}

void ListingBudget::giveBack(quint64 bytes)
{
    {
        std::lock_guard guard(lock);
        inUse -= std::min(bytes, inUse);
        ++moves;
    }
    changed.notify_all();
}

void ListingBudget::close()
{
    {
        std::lock_guard guard(lock);
        closed = true;
    }
    changed.notify_all();
}

quint64 ListingBudget::used() const
{
    std::lock_guard guard(lock);
    return inUse;
}
