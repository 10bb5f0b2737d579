#pragma once

// The memory that listings being answered may take together, in bytes, shared by the pool
// threads that encode them and the node's thread that sends them. A listing takes bytes as
// it grows and gives them back as its frame goes out; one that would pass the budget waits
// until others have been sent, rather than growing the node's memory.
//
// Waiting cannot go round in a circle: the oldest listing still being encoded is always
// kept room to grow to the largest listing there is, so it finishes, is sent and makes
// room for the next. Only what the senders have not yet handed to their sockets can hold
// it up: a wait ends when nothing has moved for a while (a peer that stops reading), but
// never while other listings grow, end or go out, however long that takes.

#include <QtGlobal>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

class ListingBudget
{
public:
    using Clock = std::chrono::steady_clock;

    // `largest` is the most one listing can take; `capacity` must be at least that.
    ListingBudget(quint64 capacity, quint64 largest);

    // A listing begins; the number it gets names it in the calls below. Listings are served
    // in the order they began.
    quint64 begin();
    // Takes `bytes` for listing `id`, waiting while that would pass the budget; false when
    // nothing was taken, given back or ended for `patience`, or the budget was closed
    // (nothing is taken then).
    bool take(quint64 id, quint64 bytes, std::chrono::milliseconds patience);
    // Listing `id` is complete: what it holds stays taken until given back.
    void end(quint64 id);
    // Gives back bytes taken before, by any listing.
    void giveBack(quint64 bytes);
    // Every wait, present and future, fails at once: the node is going away.
    void close();

    quint64 used() const;

private:
    const quint64 m_capacity;
    const quint64 m_largest;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    quint64 m_inUse = 0;
    quint64 m_nextId = 1;
    std::map<quint64, quint64> m_growing; // listings being encoded: id -> bytes they took
    quint64 m_moves = 0; // counts every take, give-back and end
    bool m_closed = false;
};
