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

ListingFrame::ListingFrame(u64 requestId, ListingBudget &budget,
                           std::chrono::milliseconds patience)
    : budget(budget)
    , listing(budget.begin())
    , patience(patience)
    , requestId(requestId)
{
}

ListingFrame::~ListingFrame()
{
    if (growing)
        budget.end(listing);
    budget.giveBack(held);
    // A refused listing may have grown large before it was dropped.
    if (members >= LargeListingMembers || tooLarge)
        largeListingGone = true;
    if (budget.used() == 0 && largeListingGone.exchange(false))
        HeapMemory::giveBackAboveSoon(HeapMemory::KeptFree);
}

bool ListingFrame::append(const DirEntry &entry)
{
    if (answerStatus != 0)
        return false;
    const quint64 bytes = (pieces.empty() ? Protocol::ListingHeadSize : 0) + Protocol::DirEntrySize;
    if (members >= MaxMembers || !budget.take(listing, bytes, patience)) {
        answerStatus = -Protocol::ENOMEM_;
        tooLarge = true;
        dropMembers();
        return false;
    }
    held += bytes;
    if (pieces.empty() || pieces.back().size() + Protocol::DirEntrySize > PieceSize) {
        pieces.emplace_back();
        pieces.back().reserve(PieceSize);
        if (pieces.size() == 1)
            pieces.back().resize(Protocol::ListingHeadSize);
    }
    Protocol::appendEntry(pieces.back(), entry);
    ++members;
    return true;
}

void ListingFrame::finish(qint32 status, bool whole)
{
    if (answerStatus == 0)
        answerStatus = status;
    if (answerStatus != 0)
        dropMembers();
    if (pieces.empty()) {
        // The block alone is too small to be worth asking the budget for.
        pieces.emplace_back(Protocol::ListingHeadSize, '\0');
    }
    const quint32 flags = answerStatus == 0 && whole ? ReaddirResult::Whole : 0;
    left = Protocol::encodeListingHeadTo(pieces.front().data(), requestId, answerStatus, members, flags);
    growing = false;
    budget.end(listing);
}

QByteArray ListingFrame::takePiece()
{
    if (pieces.empty())
        return {};
    QByteArray piece = std::move(pieces.front());
    pieces.pop_front();
    const quint64 bytes = std::min<quint64>(held, quint64(piece.size()));
    held -= bytes;
    budget.giveBack(bytes);
    left -= std::min<u64>(left, u64(piece.size()));
    return piece;
}

void ListingFrame::dropMembers()
{
    pieces.clear();
    budget.giveBack(held);
    held = 0;
    members = 0;
}
