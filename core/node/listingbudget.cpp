/*
 * Counts bytes against one shared limit and blocks callers of take() until their bytes fit. Ids
 * only grow, so the map's first key is the oldest listing not yet ended. One mutex guards all
 * changing state; end(), giveBack() and close() wake the waiters.
 */
#include "core/node/listingbudget.h"

#include <algorithm>

ListingBudget::ListingBudget(quint64 capacity, quint64 largest)
    : m_capacity(std::max(capacity, largest))
    , m_largest(largest)
{ }

quint64 ListingBudget::begin()
{
    std::lock_guard guard(m_lock);
    const quint64 id = m_nextId++;
    m_growing.emplace(id, 0);
    return id;
}

bool ListingBudget::take(quint64 id, quint64 bytes, std::chrono::milliseconds patience)
{
    std::unique_lock guard(m_lock);
    quint64 seen = m_moves;
    Clock::time_point deadline = Clock::now() + patience;
    for (;;) {
        if (m_closed)
            return false;
        const auto self = m_growing.find(id);
        if (self == m_growing.end())
            return false;
        // Room the oldest listing may still need, which nobody else may take.
        const auto oldest = m_growing.cbegin();
        // With capacity 100, largest 40 and an oldest listing holding 10, 30 stay reserved: others
        // fit only while the total stays within 70.
        const quint64 kept = oldest->first == id ? 0 : m_largest - std::min(oldest->second, m_largest);
        // The first test keeps the unsigned subtraction in the second from wrapping.
        if (m_inUse + kept <= m_capacity && bytes <= m_capacity - m_inUse - kept) {
            m_inUse += bytes;
            self->second += bytes;
            ++m_moves;
            return true;
        }
        // A take wakes nobody, so a waiter may notice it only at its deadline, then waits a full
        // patience again.
        if (m_moves != seen) {
            seen = m_moves;
            deadline = Clock::now() + patience;
        } else if (Clock::now() >= deadline) {
            return false;
        }
        m_changed.wait_until(guard, deadline);
    }
}

void ListingBudget::end(quint64 id)
{
    {
        std::lock_guard guard(m_lock);
        // The bytes stay counted in m_inUse until giveBack().
        m_growing.erase(id);
        ++m_moves;
    }
    // Another listing may now be the oldest, with room kept for it.
    m_changed.notify_all();
}

void ListingBudget::giveBack(quint64 bytes)
{
    {
        std::lock_guard guard(m_lock);
        m_inUse -= std::min(bytes, m_inUse);
        ++m_moves;
    }
    m_changed.notify_all();
}

void ListingBudget::close()
{
    {
        std::lock_guard guard(m_lock);
        m_closed = true;
    }
    m_changed.notify_all();
}

quint64 ListingBudget::used() const
{
    std::lock_guard guard(m_lock);
    return m_inUse;
}
