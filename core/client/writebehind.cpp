#include "core/client/writebehind.h"

#include "core/client/fuseclient.h"

#include <algorithm>

WriteBehind::WriteBehind(FUSEClient &client)
    : m_client(client)
{ }

WriteBehind::~WriteBehind()
{
    std::unique_lock guard(m_lock);
    m_changed.wait(guard, [this] { return m_unanswered.empty(); });
}

qint32 WriteBehind::write(File &file, const char *path, const char *data, u64 size, u64 offset)
{
    Span span{&file, QByteArray(path), offset, size};
    u64 sequence = 0;
    bool waits = false;
    {
        std::unique_lock guard(m_lock);
        waits = m_waitForAnswers;
        m_changed.wait(guard, [&] {
            const bool room =
                m_unanswered.empty() || (m_unanswered.size() < size_t(MaxWrites) && m_bytes + size <= MaxBytes);
            return room && !overlapsUnanswered(span);
        });
        // A refusal told here would leave the kernel reporting an earlier piece of the same
        // call as written: it waits for a write that starts a call of its own.
        const bool restOfACall = file.mayGoOn && offset == file.end;
        if (!restOfACall) {
            if (const qint32 error = takeError(file))
                return error;
        }
        file.end = offset + size;
        file.mayGoOn = mayBeCutShort(offset, size);
        sequence = ++m_issued;
        m_unanswered.emplace(sequence, std::move(span));
        m_bytes += size;
    }
    // Sent with the lock free: the answer may come, and be taken in, before this returns.
    m_client.KF_writeUnawaited(path, data, size, offset,
                               [this, sequence](qint32 status) { answered(sequence, status); });
    if (!waits)
        return qint32(size);
    std::unique_lock guard(m_lock);
    m_changed.wait(guard, [&] { return !m_unanswered.count(sequence); });
    const qint32 error = takeError(file);
    return error ? error : qint32(size);
}

void WriteBehind::setWaitForAnswers(bool wait)
{
    std::lock_guard guard(m_lock);
    m_waitForAnswers = wait;
}

void WriteBehind::setPieceLimit(u64 bytes)
{
    std::lock_guard guard(m_lock);
    m_pieceLimit = bytes;
}

// The kernel fills a piece up to the limit, or to the limit's number of pages when the
// write starts inside a page: only a piece that ends on a page boundary that near the limit
// may have more of its call after it.
bool WriteBehind::mayBeCutShort(u64 offset, u64 size) const
{
    constexpr u64 PageSize = 4096;
    return m_pieceLimit != 0 && size + PageSize > m_pieceLimit && (offset + size) % PageSize == 0;
}

namespace {

// Whether a write to `written` changes what a call on `path` sees: the same path, or one
// beneath the folder `path`.
bool isWithin(const QByteArray &written, const QByteArray &path)
{
    if (path == "/" || written == path)
        return true;
    return written.size() > path.size() && written.startsWith(path) && written.at(path.size()) == '/';
}

} // namespace

template<typename Predicate>
void WriteBehind::awaitEarlier(std::unique_lock<std::mutex> &guard, Predicate before)
{
    // Later writes may keep coming: only those before the call are waited for.
    const u64 mark = m_issued;
    m_changed.wait(guard, [&] {
        const auto end = m_unanswered.upper_bound(mark);
        return std::none_of(m_unanswered.begin(), end, [&](const auto &entry) { return before(entry.second); });
    });
}

void WriteBehind::settle(const QByteArray &path)
{
    std::unique_lock guard(m_lock);
    awaitEarlier(guard, [&path](const Span &span) { return isWithin(span.path, path); });
}

qint32 WriteBehind::flush(File &file, const QByteArray &path)
{
    std::unique_lock guard(m_lock);
    awaitEarlier(guard, [&](const Span &span) { return span.file == &file || span.path == path; });
    return takeError(file);
}

void WriteBehind::answered(u64 sequence, qint32 status)
{
    {
        std::lock_guard guard(m_lock);
        const auto it = m_unanswered.find(sequence);
        const Span &span = it->second;
        // Only the first refusal is kept: the later ones are most often its consequences.
        // A short write was taken for whole by the program, so it is a failure too.
        if ((status < 0 || u64(status) != span.size) && span.file->error == 0)
            span.file->error = status < 0 ? status : -Protocol::EIO_;
        m_bytes -= span.size;
        m_unanswered.erase(it);
    }
    // Those waiting are woken once the lock is free: woken under it, each would only sleep
    // again until this one let go.
    m_changed.notify_all();
}

bool WriteBehind::overlapsUnanswered(const Span &span) const
{
    return std::any_of(m_unanswered.cbegin(), m_unanswered.cend(), [&span](const auto &entry) {
        const Span &other = entry.second;
        return other.path == span.path && other.offset < span.offset + span.size
            && span.offset < other.offset + other.size;
    });
}

qint32 WriteBehind::takeError(File &file)
{
    const qint32 error = file.error;
    file.error = 0;
    return error;
}
