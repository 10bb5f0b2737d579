#include "core/client/writebehind.h"

#include "core/client/fuseclient.h"

#include <algorithm>
#include <cstring>

WriteBehind::WriteBehind(FUSEClient &client)
    : client(client)
{
}

WriteBehind::~WriteBehind()
{
    {
        std::lock_guard guard(lock);
        stopping = true;
    }
    work.notify_all();
    for (std::thread &sender : senders)
        sender.join();
}

qint32 WriteBehind::write(File &file, const char *path, const char *data, u64 size, u64 offset)
{
    Span span{&file, QByteArray(path), offset, size};
    u64 sequence = 0;
    QByteArray copy;
    {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] {
            const bool room = unanswered.empty()
                || (unanswered.size() < size_t(MaxWrites) && bytes + size <= MaxBytes);
            return room && !overlapsUnanswered(span);
        });
        if (const qint32 error = takeError(file))
            return error;
        sequence = ++issued;
        unanswered.emplace(sequence, std::move(span));
        bytes += size;
        if (!spare.empty()) {
            copy = std::move(spare.back());
            spare.pop_back();
            spareBytes -= u64(copy.capacity());
        }
    }
    // Copied once there is room, so that callers waiting for room hold no copies, and
    // outside the lock; the caller's buffer is gone once it is answered.
    if (copy.capacity() < qsizetype(size))
        copy = QByteArray(qsizetype(size), Qt::Uninitialized);
    else
        copy.resize(qsizetype(size));
    std::memcpy(copy.data(), data, size);
    {
        std::lock_guard guard(lock);
        queued.push_back(Job{sequence, std::move(copy)});
        // A sender more while every one is busy: an idle mount keeps none it does not need.
        if (queued.size() > size_t(idleSenders) && senders.size() < size_t(MaxWrites))
            senders.emplace_back([this] { sendQueued(); });
    }
    // With the lock free, or the sender wakes only to wait for it (see sendQueued).
    work.notify_one();
    return qint32(size);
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
    const u64 mark = issued;
    changed.wait(guard, [&] {
        const auto end = unanswered.upper_bound(mark);
        return std::none_of(unanswered.begin(), end,
                            [&](const auto &entry) { return before(entry.second); });
    });
}

void WriteBehind::settle(const QByteArray &path)
{
    std::unique_lock guard(lock);
    awaitEarlier(guard, [&path](const Span &span) { return isWithin(span.path, path); });
}

qint32 WriteBehind::flush(File &file, const QByteArray &path)
{
    std::vector<QByteArray> unused;
    std::unique_lock guard(lock);
    awaitEarlier(guard, [&](const Span &span) { return span.file == &file || span.path == path; });
    // Nothing left to send: the buffers wait for the next burst no more.
    if (unanswered.empty()) {
        unused.swap(spare);
        spareBytes = 0;
    }
    return takeError(file);
}

void WriteBehind::sendQueued()
{
    std::unique_lock guard(lock);
    for (;;) {
        ++idleSenders;
        work.wait(guard, [this] { return stopping || !queued.empty(); });
        --idleSenders;
        if (queued.empty())
            return;
        Job job = std::move(queued.front());
        queued.pop_front();
        const Span &span = unanswered.at(job.sequence);
        File &file = *span.file;
        const QByteArray path = span.path;
        const u64 offset = span.offset;
        const u64 size = span.size;
        guard.unlock();
        const qint32 status = client.KF_write(path.constData(), job.data.constData(), size, offset)->status;
        guard.lock();
        keepSpare(std::move(job.data));
        // Only the first refusal is kept: the later ones are most often its consequences.
        // A short write was taken for whole by the program, so it is a failure too.
        if ((status < 0 || u64(status) != size) && file.error == 0)
            file.error = status < 0 ? status : -Protocol::EIO_;
        bytes -= size;
        unanswered.erase(job.sequence);
        // Those waiting are woken once the lock is free: woken under it, each would only
        // sleep again until this sender let go.
        guard.unlock();
        changed.notify_all();
        guard.lock();
    }
}

// Buffers go round rather than back to the heap: freed on a sender's thread and taken
// again on another worker's, each would stay with that thread's heap, and a long write
// would leave one queue's worth of memory with every thread that ever wrote.
void WriteBehind::keepSpare(QByteArray buffer)
{
    if (spareBytes + u64(buffer.capacity()) > MaxBytes)
        return;
    spareBytes += u64(buffer.capacity());
    spare.push_back(std::move(buffer));
}

bool WriteBehind::overlapsUnanswered(const Span &span) const
{
    return std::any_of(unanswered.cbegin(), unanswered.cend(), [&span](const auto &entry) {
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
