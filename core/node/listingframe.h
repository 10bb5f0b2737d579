#pragma once

// A readdir answer built in place as the folder is read: the header and the readdir block
// are reserved up front, members are appended in their wire form into pieces of a mebibyte,
// and the header is filled in at the end. The pieces are handed to the socket one by one
// as it drains, so the answer is never copied whole, and the memory it holds is taken from
// a ListingBudget as it grows and given back as it goes out.
//
// An answer never leaves members out: a listing that would pass
// Protocol::MaxListingFrameSize, or that waits for room while nothing moves for its
// patience, answers ENOMEM with no members.

#include "core/node/listingbudget.h"
#include "core/wire/protocol.h"

#include <QByteArray>

#include <deque>

class ListingFrame
{
public:
    ListingFrame(u64 requestId, ListingBudget &budget, std::chrono::milliseconds patience);
    ~ListingFrame(); // gives back whatever it still holds
    ListingFrame(const ListingFrame &) = delete;
    ListingFrame &operator=(const ListingFrame &) = delete;

    // False once the answer has become ENOMEM: there is no use reading further.
    bool append(const DirEntry &entry);
    // Completes the answer with `status`; an answer other than 0 carries no members. `whole`:
    // the folder has no members beyond those appended but dot-files.
    void finish(qint32 status, bool whole);

    qint32 status() const { return m_answerStatus; }
    // Whether the answer became ENOMEM here, rather than from reading the folder.
    bool refused() const { return m_tooLarge; }
    quint32 count() const { return m_members; }
    // Bytes of the frame not yet taken.
    u64 bytesLeft() const { return m_left; }
    // The frame's next piece, in order, and empty when all went; what it held goes back to
    // the budget. Only after finish().
    QByteArray takePiece();

private:
    void dropMembers();

    ListingBudget &m_budget;
    const quint64 m_listing;
    const std::chrono::milliseconds m_patience;
    const u64 m_requestId;
    std::deque<QByteArray> m_pieces;
    quint64 m_held = 0; // taken from the budget, not yet given back
    u64 m_left = 0;
    quint32 m_members = 0;
    qint32 m_answerStatus = 0;
    bool m_tooLarge = false;
    bool m_growing = true; // still counted as being encoded by the budget
};
