#include "core/client/answercache.h"

#include <QHash>
#include <QString>

#include <algorithm>
#include <vector>

namespace {

constexpr auto Lifetime = std::chrono::seconds(AnswerCache::Seconds);

// What the caches may hold together. A listing of the largest folder a peer answers (about
// 244,000 members) takes some 30 MiB decoded, so it still fits beside the rest; an answer
// larger than half of this is used once and not kept.
constexpr u64 CacheCapacity = 64ull << 20;
// Caches grown past their bound are brought down to this, so that the next few answers do
// not each cost another round of eviction.
constexpr u64 CacheLowWater = CacheCapacity / 4 * 3;
// How often the caches are swept of expired answers (while answers come in). Swept once a
// lifetime, they held up to twice what a lifetime brings in; a pass over them takes well
// under a millisecond per 10,000 answers.
constexpr auto SweepInterval = std::chrono::seconds(1);
// What an entry costs beyond its answer: the map's node, the key's and record's headers.
constexpr u64 EntryOverhead = 256;

// Names the indexes of folders hold together: an index costs some 60 bytes a name.
constexpr size_t MaxIndexedNames = 200000;
// A block size beyond this from a peer is not passed on to files made through the client.
constexpr qint64 MaxBlockSize = 1 << 24;
constexpr quint32 TypeMask = 0xf000;
constexpr quint32 Directory = 0x4000;
// What the peer answers for a regular file: the wire's type bits with 0777.
constexpr quint32 RegularFileMode = 0x81FF;
// The response a getattr answer stands for.
constexpr u64 GetattrFrameSize = u64(Protocol::HeaderSize) + Protocol::GetattrSize;

// The bytes an answer holds: a fixed block as it travels, a listing as it is kept decoded.
u64 answerBytes(const AnswerCache::Answer &answer)
{
    if (std::holds_alternative<GetattrResult>(answer))
        return Protocol::GetattrSize;
    if (std::holds_alternative<StatfsResult>(answer))
        return Protocol::StatfsSize;
    const ReaddirResult &r = *std::get<ReaddirResultPtr>(answer);
    u64 bytes = sizeof r + r.entries.capacity() * sizeof(DirEntry);
    for (const DirEntry &entry : r.entries)
        bytes += u64(entry.nameBytes().size()) + 32; // a name's own allocation
    return bytes;
}

// A path in the form under which the peer may know it: either separator, no empty or "."
// components, letters folded. A peer that ignores case or takes a backslash for a separator
// has several names for one file; folding only ever puts more names together than the peer
// does, which costs a request, never a stale answer. The root folds to nothing, every other
// path to "/name/name...".
QByteArray foldedPath(const QByteArray &path)
{
    QString text = QString::fromUtf8(path).toUpper().toCaseFolded();
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    QByteArray folded;
    for (const QString &part : text.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part != QLatin1String("."))
            folded.append('/').append(part.toUtf8());
    }
    return folded;
}

// One member's name as a folded path ends with it.
QByteArray foldedName(const QByteArray &name)
{
    return foldedPath('/' + name).mid(1);
}

// Getattr and readdir entries sort by folded path first, so the entries of one folded path
// lie between `folded + '\0'` and `folded + '\1'`, and those beneath it between
// `folded + '/'` and `folded + '0'`.
QByteArray pathKey(quint32 operationType, const QByteArray &path)
{
    return foldedPath(path).append('\0').append(char(operationType)).append(path);
}

QByteArray cacheKey(const FileRequest &request)
{
    return request.operation == OpStatfs ? request.path : pathKey(request.operation, request.path);
}

} // namespace

bool AnswerCache::lookUp(const FileRequest &request, Kept &kept, Ticket &ticket)
{
    std::lock_guard guard(m_lock);
    Entries &entries = entriesFor(request.operation);
    const auto it = entries.find(cacheKey(request));
    if (it != entries.end()) {
        if (it->second.expiry > Clock::now()) {
            kept.answer = it->second.answer;
            kept.frameSize = it->second.frameSize;
            return true;
        }
        erase(entries, it, std::next(it));
    }
    if (request.operation == OpGetattr && isKnownMissing(request.path)) {
        GetattrResult missing;
        missing.status = -Protocol::ENOENT_;
        kept.answer = missing;
        kept.frameSize = GetattrFrameSize;
        return true;
    }
    ticket.keepable = m_changesInFlight == 0;
    ticket.changeCount = m_changeCount;
    return false;
}

AnswerCache::Ticket AnswerCache::changing(const FileRequest &request)
{
    std::lock_guard guard(m_lock);
    Ticket ticket;
    ticket.wasMissing = request.operation == OpCreate && isKnownMissing(request.path);
    ++m_changesInFlight;
    ticket.changeCount = ++m_changeCount;
    return ticket;
}

// The caches learn what the change did.
void AnswerCache::changed(const FileRequest &request, const Ticket &ticket, std::optional<qint32> status)
{
    std::lock_guard guard(m_lock);
    // Only a change that had the client to itself tells what the file is now: with
    // others in flight, the peer may have done them in another order.
    const bool alone = m_changeCount == ticket.changeCount && status;
    std::optional<std::pair<QByteArray, Entry>> attributes;
    if (alone)
        attributes = attributesAfter(request, *status, ticket.wasMissing);
    // Whatever the status: a failed change may still have changed something on the peer.
    forgetChanged(request);
    if (attributes)
        keep(m_pathEntries, attributes->first, std::move(attributes->second), Clock::now());
    if (alone && request.operation == OpMkdir && *status == 0)
        indexMadeFolder(request.path);
    --m_changesInFlight;
    ++m_changeCount;
}

void AnswerCache::remember(const FileRequest &request, const Ticket &ticket, Answer answer, u64 frameSize)
{
    std::lock_guard guard(m_lock);
    if (!ticket.keepable || ticket.changeCount != m_changeCount)
        return;
    const Clock::time_point now = Clock::now();
    if (now >= m_nextSweep) {
        // Entries are otherwise dropped only when looked up again or changed; a long browse
        // would keep every answer it ever got.
        dropExpired(now);
        m_nextSweep = now + SweepInterval;
    }
    if (const ReaddirResultPtr *listing = std::get_if<ReaddirResultPtr>(&answer)) {
        indexListing(request.path, **listing, now);
        alignMembers(request.path, **listing);
    } else if (const GetattrResult *attributes = std::get_if<GetattrResult>(&answer)) {
        learnBlockSize(*attributes);
    }
    keep(entriesFor(request.operation), cacheKey(request), Entry{std::move(answer), frameSize, now + Lifetime}, now);
}

AnswerCache::Entries &AnswerCache::entriesFor(quint32 operationType)
{
    return operationType == OpStatfs ? m_statfsEntries : m_pathEntries;
}

void AnswerCache::keep(Entries &entries, const QByteArray &key, Entry entry, Clock::time_point now)
{
    const auto old = entries.find(key);
    if (old != entries.end())
        erase(entries, old, std::next(old));
    entry.cost = EntryOverhead + u64(key.size()) + answerBytes(entry.answer);
    if (entry.cost > CacheCapacity / 2)
        return;
    if (m_cachedBytes + entry.cost > CacheCapacity) {
        dropExpired(now);
        shrinkTo(std::min(CacheLowWater, CacheCapacity - entry.cost));
    }
    m_cachedBytes += entry.cost;
    entries.emplace(key, std::move(entry));
}

qint64 AnswerCache::blocksOf(qint64 size) const
{
    const qint64 units = std::max<qint64>(1, m_peerBlockSize / 512);
    return size <= 0 ? 0 : ((size - 1) / (units * 512) + 1) * units;
}

void AnswerCache::learnBlockSize(const GetattrResult &attributes)
{
    if (attributes.status == 0 && attributes.stat.st_blksize > 0 && attributes.stat.st_blksize <= MaxBlockSize)
        m_peerBlockSize = attributes.stat.st_blksize;
}

// Only the names of a whole listing: any other leaves out names that exist.
void AnswerCache::indexListing(const QByteArray &path, const ReaddirResult &listing, Clock::time_point now)
{
    const QByteArray folder = foldedPath(path);
    eraseIndexes(folder, folder + '\1');
    if (listing.status != 0 || !(listing.flags & ReaddirResult::Whole) || listing.entries.size() > MaxIndexedNames)
        return;
    if (m_indexedNames + listing.entries.size() > MaxIndexedNames) {
        // Cheaper than choosing which to keep, and they live only a cache's time anyway.
        m_nameIndexes.clear();
        m_indexedNames = 0;
    }
    NameIndex index{{}, now + Lifetime};
    index.names.reserve(qsizetype(listing.entries.size()));
    for (const DirEntry &entry : listing.entries) {
        const QByteArray name = entry.nameBytes();
        QByteArray folded = foldedName(name);
        // Most names fold to themselves: the index then shares the listing's copy.
        index.names.insert(folded == name ? name : std::move(folded));
    }
    m_indexedNames += u64(index.names.size());
    m_nameIndexes.emplace(folder, std::move(index));
}

// A listing kept is newer than what was kept of its members before it was asked for (a
// change sent meanwhile keeps it out of the cache). Their attributes take its figures, and a
// member kept as missing that it shows, or kept as there that a whole listing lacks, is asked
// again. Otherwise a file could show one size and time listed and another when stat'ed:
// what this client guessed for a file it wrote (its own clock) against the peer's, and the
// file seems to change under whoever reads it (tar's "file changed as we read it").
void AnswerCache::alignMembers(const QByteArray &path, const ReaddirResult &listing)
{
    if (listing.status != 0)
        return;
    const QByteArray folder = foldedPath(path);
    QHash<QByteArray, const DirEntry *> byName; // made once a member is found kept
    auto it = m_pathEntries.lower_bound(folder + '/');
    const auto end = m_pathEntries.lower_bound(folder + '0');
    while (it != end) {
        const QByteArray &key = it->first;
        const qsizetype foldedEnd = key.indexOf('\0', folder.size() + 1);
        if (foldedEnd < 0)
            break; // not a path's key: none are in this cache
        const qsizetype slash = key.indexOf('/', folder.size() + 1);
        if (slash >= 0 && slash < foldedEnd) {
            it = m_pathEntries.lower_bound(key.left(slash) + '0'); // beneath a member: not listed here
            continue;
        }
        const auto next = std::next(it);
        GetattrResult *kept = std::get_if<GetattrResult>(&it->second.answer);
        if (!kept) {
            it = next;
            continue;
        }
        if (byName.isEmpty()) {
            byName.reserve(qsizetype(listing.entries.size()));
            for (const DirEntry &entry : listing.entries)
                byName.insert(entry.nameBytes(), &entry);
        }
        const QByteArray member = key.mid(foldedEnd + 2);
        const QByteArray name = member.mid(member.lastIndexOf('/') + 1);
        const DirEntry *listed = byName.value(name);
        const bool stale = listed
            ? kept->status != 0 || (kept->stat.st_mode & TypeMask) != (listed->mode & TypeMask)
            : kept->status == 0 && (listing.flags & ReaddirResult::Whole) && !name.startsWith('.');
        if (stale) {
            erase(m_pathEntries, it, next);
        } else if (listed) {
            StatRecord &st = kept->stat;
            if (st.st_size != listed->size)
                st.st_blocks = blocksOf(listed->size);
            st.st_size = listed->size;
            st.atimeSec = listed->atimeSec;
            st.atimeNsec = listed->atimeNsec;
            st.mtimeSec = listed->mtimeSec;
            st.mtimeNsec = listed->mtimeNsec;
            st.ctimeSec = listed->ctimeSec;
            st.ctimeNsec = listed->ctimeNsec;
        }
        it = next;
    }
}

// The index of the folder itself and of every folder beneath it, in folded order between
// `from` and `to`.
void AnswerCache::eraseIndexes(const QByteArray &from, const QByteArray &to)
{
    const auto first = m_nameIndexes.lower_bound(from);
    const auto last = m_nameIndexes.lower_bound(to);
    for (auto it = first; it != last; ++it)
        m_indexedNames -= std::min(m_indexedNames, u64(it->second.names.size()));
    m_nameIndexes.erase(first, last);
}

// Whether the caches know `path` to be missing: a fresh answer saying so, or a fresh index
// of its folder without its name. Dot-files never: listings leave them out. Nor a name with
// a backslash, which folding would take for two.
bool AnswerCache::isKnownMissing(const QByteArray &path)
{
    const qsizetype slash = path.lastIndexOf('/');
    if (slash < 0 || path.size() == slash + 1 || path.at(slash + 1) == '.' || path.contains('\\'))
        return false;
    const auto answer = m_pathEntries.find(pathKey(OpGetattr, path));
    if (answer != m_pathEntries.end() && answer->second.expiry > Clock::now()) {
        const GetattrResult *kept = std::get_if<GetattrResult>(&answer->second.answer);
        return kept && kept->status == -Protocol::ENOENT_;
    }
    const QByteArray folded = foldedPath(path);
    const qsizetype folderEnd = folded.lastIndexOf('/');
    const auto index = m_nameIndexes.find(folded.left(folderEnd));
    if (index == m_nameIndexes.end())
        return false;
    if (index->second.expiry <= Clock::now()) {
        eraseIndexes(index->first, index->first + '\1');
        return false;
    }
    return !index->second.names.contains(folded.mid(folderEnd + 1));
}

// A folder made through the client is empty.
void AnswerCache::indexMadeFolder(const QByteArray &path)
{
    const QByteArray folder = foldedPath(path);
    eraseIndexes(folder, folder + '\1');
    m_nameIndexes.emplace(folder, NameIndex{{}, Clock::now() + Lifetime});
}

// The attributes a file has after a create, write, truncate or rename the peer took (its
// key and entry), from what the client knew before it.
std::optional<std::pair<QByteArray, AnswerCache::Entry>> AnswerCache::attributesAfter(const FileRequest &request,
                                                                                      qint32 status, bool wasMissing)
{
    const quint32 operationType = request.operation;
    if ((operationType != OpCreate && operationType != OpWrite && operationType != OpTruncate
         && operationType != OpRename)
        || status < 0)
        return std::nullopt;
    const Clock::time_point now = Clock::now();
    // A file renamed is the same file under its new name, its change time the rename's.
    const QByteArray key = pathKey(OpGetattr, operationType == OpRename ? request.target : request.path);
    GetattrResult file;
    if (operationType == OpCreate) {
        // The peer opens a file that is there already as it is: only one known to be
        // missing a moment ago is new and empty.
        if (!wasMissing)
            return std::nullopt;
        file.stat.st_mode = RegularFileMode;
        file.stat.st_nlink = 1;
        file.stat.st_blksize = m_peerBlockSize;
    } else {
        const auto known = m_pathEntries.find(pathKey(OpGetattr, request.path));
        const GetattrResult *kept =
            known == m_pathEntries.end() ? nullptr : std::get_if<GetattrResult>(&known->second.answer);
        if (!kept || known->second.expiry <= now || kept->status != 0
            || (kept->stat.st_mode & TypeMask) != (RegularFileMode & TypeMask))
            return std::nullopt;
        file = *kept;
        if (operationType == OpTruncate)
            file.stat.st_size = qint64(std::min<u64>(request.length, u64(INT64_MAX)));
        else if (operationType == OpWrite && status > 0)
            file.stat.st_size = std::max<qint64>(file.stat.st_size, qint64(request.offset + u64(status)));
        else if (operationType != OpRename)
            return std::nullopt;
    }
    file.stat.st_blocks = blocksOf(file.stat.st_size);
    // This machine's clock stands in for the peer's until the answer is asked for again.
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    file.stat.ctimeSec = seconds.count();
    file.stat.ctimeNsec = (since - seconds) / std::chrono::nanoseconds(1);
    if (operationType != OpRename) {
        file.stat.mtimeSec = file.stat.ctimeSec;
        file.stat.mtimeNsec = file.stat.ctimeNsec;
    }
    if (operationType == OpCreate) {
        file.stat.atimeSec = file.stat.mtimeSec;
        file.stat.atimeNsec = file.stat.mtimeNsec;
    }
    return std::make_pair(key, Entry{file, GetattrFrameSize, now + Lifetime});
}

void AnswerCache::erase(Entries &entries, Entries::iterator from, Entries::iterator to)
{
    for (auto it = from; it != to; ++it)
        m_cachedBytes -= std::min(m_cachedBytes, it->second.cost);
    entries.erase(from, to);
}

void AnswerCache::eraseBetween(const QByteArray &from, const QByteArray &to)
{
    erase(m_pathEntries, m_pathEntries.lower_bound(from), m_pathEntries.lower_bound(to));
}

void AnswerCache::dropExpired(Clock::time_point now)
{
    for (Entries *entries : {&m_pathEntries, &m_statfsEntries}) {
        for (auto it = entries->begin(); it != entries->end();) {
            const auto next = std::next(it);
            if (it->second.expiry <= now)
                erase(*entries, it, next);
            it = next;
        }
    }
    for (auto it = m_nameIndexes.begin(); it != m_nameIndexes.end();) {
        const auto next = std::next(it);
        if (it->second.expiry <= now)
            eraseIndexes(it->first, next == m_nameIndexes.end() ? it->first + '\1' : next->first);
        it = next;
    }
}

void AnswerCache::shrinkTo(u64 bytes)
{
    if (m_cachedBytes <= bytes)
        return;
    struct Candidate
    {
        Clock::time_point expiry;
        Entries *entries;
        Entries::iterator at;
    };
    std::vector<Candidate> candidates;
    candidates.reserve(m_pathEntries.size() + m_statfsEntries.size());
    for (Entries *entries : {&m_pathEntries, &m_statfsEntries}) {
        for (auto it = entries->begin(); it != entries->end(); ++it)
            candidates.push_back({it->second.expiry, entries, it});
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate &a, const Candidate &b) { return a.expiry < b.expiry; });
    for (const Candidate &c : candidates) {
        if (m_cachedBytes <= bytes)
            break;
        erase(*c.entries, c.at, std::next(c.at));
    }
}

// A change answers nothing about files elsewhere, so only what it can have touched goes:
// the path and everything beneath it (a folder that moved or went), its folder's listing
// and attributes, the listing above that when entries come or go, and the free space.
void AnswerCache::forgetChanged(const FileRequest &request)
{
    erase(m_statfsEntries, m_statfsEntries.begin(), m_statfsEntries.end());
    QList<QByteArray> paths{request.path};
    if (request.operation == OpRename)
        paths.append(request.target);
    if (std::any_of(paths.cbegin(), paths.cend(), [this](const auto &p) { return hasOtherNames(p); })) {
        erase(m_pathEntries, m_pathEntries.begin(), m_pathEntries.end());
        m_nameIndexes.clear();
        m_indexedNames = 0;
        return;
    }
    // Adding or removing an entry also changes the times of its folder, which the listing
    // of the folder above carries.
    const bool entriesChange = request.operation != OpWrite && request.operation != OpTruncate;
    for (const QByteArray &path : paths) {
        const QByteArray folded = foldedPath(path);
        eraseBetween(folded + '\0', folded + '\1');
        eraseBetween(folded + '/', folded + '0');
        // What a folder that went or moved held says nothing about what is there now.
        eraseIndexes(folded, folded + '\1');
        eraseIndexes(folded + '/', folded + '0');
        if (folded.isEmpty())
            continue;
        const QByteArray parent = folded.left(folded.lastIndexOf('/'));
        eraseBetween(parent + '\0', parent + '\1');
        // A name that may have come into being; one that went stays listed, which costs
        // only a request.
        const auto index = m_nameIndexes.find(parent);
        if (entriesChange && index != m_nameIndexes.end()
            && !index->second.names.contains(folded.mid(parent.size() + 1))) {
            index->second.names.insert(folded.mid(parent.size() + 1));
            ++m_indexedNames;
        }
        if (entriesChange && !parent.isEmpty()) {
            const QByteArray above = parent.left(parent.lastIndexOf('/')) + '\0';
            eraseBetween(above + char(OpReaddir), above + char(OpReaddir + 1));
        }
    }
}

// Whether the file at `path` is known to have hard links, whose attributes a change through
// this one alters too without naming them.
bool AnswerCache::hasOtherNames(const QByteArray &path) const
{
    const auto it = m_pathEntries.find(pathKey(OpGetattr, path));
    const GetattrResult *kept = it == m_pathEntries.end() ? nullptr : std::get_if<GetattrResult>(&it->second.answer);
    return kept && kept->status == 0 && (kept->stat.st_mode & TypeMask) != Directory && kept->stat.st_nlink > 1;
}
