#include "core/node/listingframe.h"

#include "base/heapmemory.h"

#include <algorithm>
#include <atomic>

namespace {

// Large enough that a listing is a few hundred writes, small enough that the socket's own
// buffer never holds more than about one of them beyond what the kernel took.
constexpr qsizetype PieceSize = 1 << 20;
constexpr u64 MaxMembers =
    (Protocol::MaxListingFrameSize - u64(Protocol::ListingHeadSize)) / u64(Protocol::DirEntrySize);
// A listing of this many members took over 10 MiB, on whichever pool thread built it; the
// heap keeps that memory for reuse, and after a few such folders at once, for good.
constexpr quint32 LargeListingMembers = 10000;
// A large listing has gone since the heap was last given back. The memory goes back once no
// listing holds any: listings still being built or sent reuse it, and would fault it in again.
std::atomic<bool> largeListingGone{false};

} // namespace

ListingFrame::ListingFrame(u64 requestId, ListingBudget &budget, std::chrono::milliseconds patience)
    : m_budget(budget)
    , m_listing(budget.begin())
    , m_patience(patience)
    , m_requestId(requestId)
{ }

ListingFrame::~ListingFrame()
{
    if (m_growing)
        m_budget.end(m_listing);
    m_budget.giveBack(m_held);
    // A refused listing may have grown large before it was dropped.
    if (m_members >= LargeListingMembers || m_tooLarge)
        largeListingGone = true;
    if (m_budget.used() == 0 && largeListingGone.exchange(false))
        HeapMemory::giveBackAboveSoon(HeapMemory::KeptFree);
}

bool ListingFrame::append(const DirEntry &entry)
{
    if (m_answerStatus != 0)
        return false;
    const quint64 bytes = (m_pieces.empty() ? Protocol::ListingHeadSize : 0) + Protocol::DirEntrySize;
    if (m_members >= MaxMembers || !m_budget.take(m_listing, bytes, m_patience)) {
        m_answerStatus = -Protocol::ENOMEM_;
        m_tooLarge = true;
        dropMembers();
        return false;
    }
    m_held += bytes;
    if (m_pieces.empty() || m_pieces.back().size() + Protocol::DirEntrySize > PieceSize) {
        m_pieces.emplace_back();
        m_pieces.back().reserve(PieceSize);
        if (m_pieces.size() == 1)
            m_pieces.back().resize(Protocol::ListingHeadSize);
    }
    Protocol::appendEntry(m_pieces.back(), entry);
    ++m_members;
    return true;
}

void ListingFrame::finish(qint32 status, bool whole)
{
    if (m_answerStatus == 0)
        m_answerStatus = status;
    if (m_answerStatus != 0)
        dropMembers();
    if (m_pieces.empty()) {
        // The block alone is too small to be worth asking the budget for.
        m_pieces.emplace_back(Protocol::ListingHeadSize, '\0');
    }
    const quint32 flags = m_answerStatus == 0 && whole ? ReaddirResult::Whole : 0;
    m_left = Protocol::encodeListingHeadTo(m_pieces.front().data(), m_requestId, m_answerStatus, m_members, flags);
    m_growing = false;
    m_budget.end(m_listing);
}

QByteArray ListingFrame::takePiece()
{
    if (m_pieces.empty())
        return {};
    QByteArray piece = std::move(m_pieces.front());
    m_pieces.pop_front();
    const quint64 bytes = std::min<quint64>(m_held, quint64(piece.size()));
    m_held -= bytes;
    m_budget.giveBack(bytes);
    m_left -= std::min<u64>(m_left, u64(piece.size()));
    return piece;
}

void ListingFrame::dropMembers()
{
    m_pieces.clear();
    m_budget.giveBack(m_held);
    m_held = 0;
    m_members = 0;
}
