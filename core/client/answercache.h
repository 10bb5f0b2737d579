#pragma once

// The short-lived answers of a request client: getattr, statfs and readdir answers by the
// path they were asked for, what whole listings say of the names a folder lacks, and what a
// change made through the client tells about the file it changed. It works on requests and
// decoded results; it never sends anything. Thread-safe.

#include "core/wire/protocol.h"

#include <QByteArray>
#include <QSet>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

class AnswerCache
{
public:
    // How long an answer is used again without asking.
    static constexpr int Seconds = 15;

    // A getattr, statfs or readdir answer as it is kept. A listing is shared with whoever it
    // was handed to: read it, never change it.
    using Answer = std::variant<GetattrResult, StatfsResult, ReaddirResultPtr>;
    struct Kept
    {
        Answer answer;
        u64 frameSize = 0; // of the response it stands for
    };
    // What the caches knew when a request went out, for when its answer comes.
    struct Ticket
    {
        bool keepable = false; // a lookup's: no change through the client was in flight
        u64 changeCount = 0;
        bool wasMissing = false; // a create of a name known to be missing
    };

    // A getattr, statfs or readdir: true with `kept` filled when the caches answer `request`,
    // otherwise false with `ticket` filled for its answer.
    bool lookUp(const FileRequest &request, Kept &kept, Ticket &ticket);
    // Keeps `answer`, a response of `frameSize` bytes to `request` that passed every check,
    // unless a change went out while it was on its way.
    void remember(const FileRequest &request, const Ticket &ticket, Answer answer, u64 frameSize);
    // A change about to go out (see changesFiles), counted until it is answered.
    Ticket changing(const FileRequest &request);
    // The change answered with `status`, or with none when no well-formed answer came.
    void changed(const FileRequest &request, const Ticket &ticket, std::optional<qint32> status);

    // What a file of `size` bytes takes on the peer in 512-byte units, as far as can be told
    // without asking: whole blocks of the peer's size.
    qint64 blocksOf(qint64 size) const;

private:
    using Clock = std::chrono::steady_clock;

    struct Entry
    {
        Answer answer;
        u64 frameSize = 0;
        Clock::time_point expiry;
        u64 cost = 0; // bytes it holds, as counted against the caches' bound
    };
    using Entries = std::map<QByteArray, Entry>;

    // The names a folder held, folded, from a whole listing (see ReaddirResult::Whole) or
    // a folder made through this client, with the names changes through this client added
    // since: a name not among them is missing until `expiry`.
    struct NameIndex
    {
        QSet<QByteArray> names;
        Clock::time_point expiry;
    };

    Entries &entriesFor(quint32 operationType);
    void keep(Entries &entries, const QByteArray &key, Entry entry, Clock::time_point now);
    void forgetChanged(const FileRequest &request);
    // What a change answered by the peer tells without asking: the attributes of a file
    // made or grown through this client.
    std::optional<std::pair<QByteArray, Entry>> attributesAfter(const FileRequest &request, qint32 status,
                                                                bool wasMissing);
    void indexMadeFolder(const QByteArray &path);
    bool isKnownMissing(const QByteArray &path);
    void indexListing(const QByteArray &path, const ReaddirResult &listing, Clock::time_point now);
    void alignMembers(const QByteArray &path, const ReaddirResult &listing);
    void eraseIndexes(const QByteArray &from, const QByteArray &to);
    void learnBlockSize(const GetattrResult &attributes);
    // Every removal goes through here, so that the caches' size stays counted.
    void erase(Entries &entries, Entries::iterator from, Entries::iterator to);
    void eraseBetween(const QByteArray &from, const QByteArray &to);
    void dropExpired(Clock::time_point now);
    // Drops the answers that expire first until the caches hold at most `bytes`.
    void shrinkTo(u64 bytes);
    bool hasOtherNames(const QByteArray &path) const;

    // Guards everything below.
    std::mutex m_lock;
    // Bumped when a change is sent and again when it is answered: an answer to getattr,
    // statfs or readdir is kept only when the count did not move while it was in flight
    // and no change was in flight when it went out, so it cannot undo a change's refresh.
    u64 m_changeCount = 0;
    int m_changesInFlight = 0;
    // Getattr and readdir answers, ordered by the folded path (see the .cpp) so that a path
    // and everything beneath it are neighbours; statfs answers apart, as every change
    // drops them all.
    Entries m_pathEntries;
    Entries m_statfsEntries;
    u64 m_cachedBytes = 0;
    // By folded folder path, so that a folder and everything beneath it are neighbours.
    std::map<QByteArray, NameIndex> m_nameIndexes;
    u64 m_indexedNames = 0;
    // The block size the peer reports, for the attributes of files made through this client.
    std::atomic<qint64> m_peerBlockSize{4096};
    Clock::time_point m_nextSweep{};
};
