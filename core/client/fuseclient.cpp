#include "core/client/fuseclient.h"

#include "base/heapmemory.h"
#include "base/logging.h"
#include "core/client/peersocket.h"
#include "core/client/writebehind.h"

#include <QDebug>
#include <QHash>
#include <QLocale>
#include <QLoggingCategory>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace {

constexpr auto CacheLifetime = std::chrono::seconds(FUSEClient::CacheSeconds);

// Every answer but a listing is a fixed block or the answer to a read or readlink of at most
// Protocol::MaxDataSize bytes, which fits the server's frame limit exactly.
constexpr u64 MaxReaddirResponse = Protocol::MaxListingFrameSize;

// What the answer caches may hold together. A listing of the largest folder a peer answers
// (about 244,000 members) takes some 30 MiB decoded, so it still fits beside the rest; an
// answer larger than half of this is used once and not kept.
constexpr u64 CacheCapacity = 64ull << 20;
// A cache grown past its bound is brought down to this, so that the next few answers do
// not each cost another round of eviction.
constexpr u64 CacheLowWater = CacheCapacity / 4 * 3;
// How often the caches are swept of expired answers (while answers come in). Swept once a
// lifetime, they held up to twice what a lifetime brings in; a pass over them takes well
// under a millisecond per 10,000 answers.
constexpr auto SweepInterval = std::chrono::seconds(1);
// What a cache entry costs beyond its bytes: the map's node, the key's and record's headers.
constexpr u64 EntryOverhead = 256;
// Freed memory goes back to the system only when a listing at least this large goes: the
// heap keeps it otherwise (see the thresholds set in main), and a mount of a large folder
// would hold on to a listing's worth long after it was let go.
constexpr quint32 TrimmedListingMembers = 10000;

// Names the indexes of folders hold together: an index costs some 60 bytes a name.
constexpr size_t MaxIndexedNames = 200000;
// A block size beyond this from a peer is not passed on to files made through the client.
constexpr qint64 MaxBlockSize = 1 << 24;
constexpr quint32 TypeMask = 0xf000;
constexpr quint32 Directory = 0x4000;
// What the peer answers for a regular file: the wire's type bits with 0777.
constexpr quint32 RegularFileMode = 0x81FF;

// Enough for the answer to a read of the kernel's largest request (1 MiB) in one piece.
constexpr u64 FirstPayloadRoom = 2ull * 1024 * 1024;
// The wire bytes of a listing held at a time while its members are taken apart.
constexpr u64 ListingSlice = 64 * u64(Protocol::DirEntrySize);

QString dataSize(u64 bytes)
{
    static const QLocale english(QLocale::English, QLocale::UnitedStates);
    return english.formattedDataSize(qint64(bytes), 2, QLocale::DataSizeIecFormat);
}

u64 responseLimit(quint32 operationType)
{
    return operationType == OpReaddir ? MaxReaddirResponse : Protocol::MaxDatagramSize;
}

bool isCached(quint32 operationType)
{
    return operationType == OpGetattr || operationType == OpStatfs
        || operationType == OpReaddir;
}

bool changesFiles(quint32 operationType)
{
    return operationType == OpWrite || (operationType >= OpCreate && operationType <= OpTruncate);
}

// A record for a decoded answer; a large listing hands its memory back to the system when
// its last holder (the cache or an open folder) lets it go.
template<typename Result>
std::shared_ptr<Result> newResult()
{
    if constexpr (std::is_same_v<Result, ReaddirResult>) {
        return std::shared_ptr<ReaddirResult>(new ReaddirResult, [](ReaddirResult *r) {
            const bool large = r->entries.size() >= TrimmedListingMembers;
            delete r;
            if (large)
                HeapMemory::giveBack();
        });
    } else {
        return std::make_shared<Result>();
    }
}

// The bytes a decoded listing holds.
u64 listingBytes(const ReaddirResult &r)
{
    u64 bytes = sizeof r + r.entries.capacity() * sizeof(DirEntry);
    for (const DirEntry &entry : r.entries)
        bytes += u64(entry.nameBytes().size()) + 32; // a name's own allocation
    return bytes;
}

// Whether a cached operation's answer decodes: one that does not is never kept.
bool decodes(quint32 operationType, const QByteArray &payload)
{
    switch (operationType) {
    case OpGetattr: {
        GetattrResult r;
        return Protocol::decode(payload, r);
    }
    case OpStatfs: {
        StatfsResult r;
        return Protocol::decode(payload, r);
    }
    case OpReaddir:
        // A listing is taken apart as it arrives (readListing); one that was not is malformed.
        return false;
    default:
        return true;
    }
}

QByteArray untilNul(const char *data, qsizetype size)
{
    return QByteArray(data, qsizetype(qstrnlen(data, size_t(size))));
}

// The paths a changing request names, or nothing when its payload does not decode.
std::optional<QList<QByteArray>> changedPaths(quint32 operationType, const QByteArray &payload)
{
    FileRequest request;
    if (!Protocol::decode(operationType, payload, request))
        return std::nullopt;
    if (operationType == OpRename)
        return QList<QByteArray>{request.path, request.target};
    return QList<QByteArray>{request.path};
}

// A path in the form under which the peer may know it: either separator, no empty or "."
// components, letters folded. A peer that ignores case or takes a backslash for a separator
// has several names for one file; folding only ever puts more names together than the peer
// does, which costs a request, never a stale answer. The root folds to nothing, every other
// path to "/name/name...".
QByteArray foldedPath(const QByteArray &path)
{
    QString text = QString::fromUtf8(untilNul(path.constData(), path.size()))
                       .toUpper()
                       .toCaseFolded();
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

QByteArray cacheKey(quint32 operationType, const QByteArray &payload)
{
    return operationType == OpStatfs ? payload : pathKey(operationType, payload);
}

// The answer to a read or readlink of `size` bytes must fit in one frame we accept.
bool answerFits(const char *caller, u64 size)
{
    if (size <= Protocol::MaxDataSize)
        return true;
    qWarning().noquote() << QStringLiteral("[FUSEClient::%1] Error: size too large:")
                                .arg(QLatin1String(caller))
                         << size;
    return false;
}

} // namespace

std::atomic<u64> FUSEClient::savedBytes{0};

FUSEClient::FUSEClient(const Connection &peer)
    : peer(peer)
    , writesBehind(std::make_unique<WriteBehind>(*this))
{
    qRegisterMetaType<u64>("u64");
}

FUSEClient::~FUSEClient()
{
    // Writes still unanswered are answered (or fail) while the connection is there.
    writesBehind.reset();
    std::lock_guard guard(sendLock);
    stopReader();
}

void FUSEClient::setSocket(PeerSocket *newSocket)
{
    std::lock_guard guard(sendLock);
    {
        std::lock_guard live(liveLock);
        liveSocket = nullptr;
    }
    stopReader();
    socket = newSocket;
    {
        std::lock_guard flight(flightLock);
        readerEnded = !socket;
    }
    if (socket) {
        readerStopping = false;
        inbox.begin = inbox.end = 0;
        inbox.drained = false;
        reader = std::thread([this, from = socket] { readAnswers(from); });
        std::lock_guard live(liveLock);
        liveSocket = socket;
    }
}

// With the send lock held, so no request goes out meanwhile.
void FUSEClient::stopReader()
{
    readerStopping = true;
    if (reader.joinable())
        reader.join();
    finishAll();
}

void FUSEClient::setReplyTimeout(int milliseconds)
{
    replyTimeoutMs = milliseconds;
}

u64 FUSEClient::uploaded() const
{
    return uploadedBytes;
}

u64 FUSEClient::downloaded() const
{
    return downloadedBytes;
}

u64 FUSEClient::lastRequestId() const
{
    return lastId;
}

u64 FUSEClient::bytesSavedTotal()
{
    return savedBytes;
}

FUSEClient::FetchReply FUSEClient::Fetch(quint32 operationType, const QByteArray &payload)
{
    Exchange done = exchange(operationType, payload, {});
    ReaddirResultPtr listing = done.listing;
    if (listing)
        done.reply.payload = Protocol::encode(*listing);
    if (done.source == Exchange::Peer && isCached(operationType)
        && (listing || decodes(operationType, done.reply.payload)))
        remember(operationType, payload, done, std::move(listing));
    return done.reply;
}

template<typename Result>
std::shared_ptr<Result> FUSEClient::call(const char *caller, const FileRequest &request,
                                         Destination into)
{
    const quint32 operationType = request.operation;
    const QByteArray payload = Protocol::encodeRequestHead(request);
    const QByteArray &tail = request.data;
    auto result = newResult<Result>();
    Exchange done = exchange(operationType, payload, tail, into);
    // The failure reply carries only its status: a data block would not even decode from it.
    const bool answered = done.source != Exchange::Failure;
    bool decoded = false;
    if (answered && isCached(operationType)) {
        if constexpr (std::is_same_v<Result, ReaddirResult>) {
            // Decoding a large listing costs more than the exchange it saves; one from the
            // peer was taken apart as it arrived.
            if (done.listing) {
                if (done.source == Exchange::Peer)
                    remember(operationType, payload, done, done.listing);
                return done.listing;
            }
        }
        decoded = Protocol::decode(done.reply.payload, *result);
        if (decoded && done.source == Exchange::Peer) {
            ReaddirResultPtr listing;
            if constexpr (std::is_same_v<Result, ReaddirResult>)
                listing = result;
            remember(operationType, payload, done, std::move(listing));
        }
    } else if (answered && into.data) {
        if constexpr (std::is_same_v<Result, ReadResult>) {
            // The data is in the destination already; the record gets the block's fields.
            decoded = done.placed;
            if (decoded) {
                result->status = qint32(Protocol::readU32(done.reply.payload.constData()));
                result->size = Protocol::readU64(done.reply.payload.constData() + 8);
            }
        }
    } else if (answered) {
        // Hands a read's data over to the record without copying it.
        decoded = Protocol::decode(std::move(done.reply.payload), *result);
    }
    if (answered && !decoded)
        qWarning().noquote() << QStringLiteral("[FUSEClient::%1] Error: incoming payload is malformed")
                                    .arg(QLatin1String(caller));
    if (!decoded) {
        *result = Result{};
        result->status = -Protocol::EIO_;
    }
    return result;
}

FUSEClient::Exchange FUSEClient::exchange(quint32 operationType, const QByteArray &payload,
                                          const QByteArray &tail, Destination into)
{
    Exchange done;
    if (prepare(operationType, payload, done))
        return done;
    const std::shared_ptr<Pending> pending = post(operationType, payload, tail, into, {}, done);
    if (pending)
        take(*pending, awaitAnswer(pending), done);
    conclude(operationType, payload, done);
    return done;
}

void FUSEClient::KF_writeUnawaited(const char *path, const char *buffer, u64 size, u64 offset,
                                   std::function<void(qint32)> answered)
{
    FileRequest request{OpWrite, path};
    request.size = size;
    request.offset = offset;
    // The data goes out straight from the caller's buffer, without a copy, and is not
    // needed once the frame is written.
    const QByteArray tail = QByteArray::fromRawData(buffer, qsizetype(size));
    const QByteArray payload = Protocol::encodeRequestHead(request);
    Exchange done;
    prepare(OpWrite, payload, done);
    const auto finish = [this, payload, answered](Exchange &done) {
        conclude(OpWrite, payload, done);
        StatusResult result;
        if (done.source != Exchange::Peer || !Protocol::decode(done.reply.payload, result)) {
            if (done.source == Exchange::Peer)
                qWarning() << "[FUSEClient::KF_write] Error: incoming payload is malformed";
            result.status = -Protocol::EIO_;
        }
        answered(result.status);
    };
    const auto onAnswer = [this, done, finish](Pending &pending, Received received) mutable {
        take(pending, received, done);
        finish(done);
    };
    if (!post(OpWrite, payload, tail, {}, onAnswer, done))
        finish(done);
}

// Before a request goes out: an answer from the caches, or the change about to be made
// counted. True when `done` is answered already.
bool FUSEClient::prepare(quint32 operationType, const QByteArray &payload, Exchange &done)
{
    std::lock_guard guard(cacheLock);
    if (isCached(operationType) && lookUp(operationType, payload, done)) {
        done.source = Exchange::Cache;
        return true;
    }
    if (operationType == OpGetattr
        && isKnownMissing(untilNul(payload.constData(), payload.size()))) {
        GetattrResult missing;
        missing.status = -Protocol::ENOENT_;
        done.reply.payload = Protocol::encode(missing);
        done.reply.header.datagramSize = u64(Protocol::HeaderSize) + Protocol::GetattrSize;
        done.reply.header.messageType = quint32(MessageType::Response);
        done.reply.header.operationType = OpGetattr;
        done.source = Exchange::Cache;
        countSaved(done.reply.header.datagramSize);
        return true;
    }
    if (changesFiles(operationType)) {
        if (operationType == OpCreate) {
            const auto paths = changedPaths(operationType, payload);
            done.wasMissing = paths && isKnownMissing(paths->first());
        }
        ++changesInFlight;
        ++changeCount;
    }
    done.keepable = changesInFlight == 0;
    done.changeCount = changeCount;
    return false;
}

// Once a request sent after prepare() is answered or has failed: the caches learn what the
// change did.
void FUSEClient::conclude(quint32 operationType, const QByteArray &payload, Exchange &done)
{
    if (!changesFiles(operationType))
        return;
    std::lock_guard guard(cacheLock);
    // Only a change that had the client to itself tells what the file is now: with
    // others in flight, the peer may have done them in another order.
    const bool alone = changeCount == done.changeCount && done.source == Exchange::Peer;
    std::optional<std::pair<QByteArray, CachedResponse>> attributes;
    if (alone)
        attributes = attributesAfter(operationType, payload, done.reply, done.wasMissing);
    // Whatever the status: a failed change may still have changed something on the peer.
    forgetChanged(operationType, payload);
    if (attributes)
        keep(pathCache, attributes->first, std::move(attributes->second), Clock::now());
    if (alone && operationType == OpMkdir)
        indexMadeFolder(payload, done.reply);
    --changesInFlight;
    ++changeCount;
}

// Writes one request, registered to wait for its answer first, and returns it; or fails it
// in `done` and returns nothing. With `onAnswer`, nobody waits: the reader (or whoever ends
// the connection, or the reader's watch over time-outs) calls it with the outcome.
std::shared_ptr<FUSEClient::Pending>
FUSEClient::post(quint32 operationType, const QByteArray &payload, const QByteArray &tail,
                 Destination into, std::function<void(Pending &, Received)> onAnswer,
                 Exchange &done)
{
    qCDebug(detailLog) << "[FUSEClient::Fetch] machineId: " << peer.machineId;
    qCDebug(detailLog) << "[FUSEClient::Fetch] machineName: " << peer.name;

    const u64 frameSize = u64(Protocol::HeaderSize) + u64(payload.size()) + u64(tail.size());
    const auto invalid = [&] {
        qWarning() << "[FUSEClient::Fetch] connection is invalid";
        done.reply = failureResponse(0, operationType);
    };
    const auto connectionEnded = [this] {
        std::lock_guard flight(flightLock);
        return readerEnded;
    };
    if (connectionEnded()) {
        invalid();
        return {};
    }
    if (frameSize > Protocol::MaxDatagramSize) {
        // The peer refuses such a frame; sending it would only cost the connection.
        qWarning() << "[FUSEClient::Fetch] Error: request too large:" << dataSize(frameSize);
        done.reply = failureResponse(0, operationType);
        return {};
    }

    {
        // Room among the requests in flight. Those ahead are answered or give up within the
        // reply time-out, so this wait is bounded by it too.
        std::unique_lock flight(flightLock);
        const auto deadline = Clock::now() + std::chrono::milliseconds(replyTimeoutMs.load());
        if (!room.wait_until(flight, deadline, [this] {
                return readerEnded || waiting.size() < size_t(MaxInFlight);
            })) {
            qWarning() << "[FUSEClient::Fetch] Error: socket read waiting timeout";
            done.reply = failureResponse(0, operationType);
            return {};
        }
    }

    auto pending = std::make_shared<Pending>();
    pending->operationType = operationType;
    pending->into = into;
    pending->onAnswer = std::move(onAnswer);
    std::lock_guard guard(sendLock);
    if (!socket || !socket->isConnected()) {
        invalid();
        return {};
    }
    {
        // Registered before it is written: the answer may come before the write returns.
        // Once the connection has ended, nobody would ever finish it.
        std::lock_guard flight(flightLock);
        if (readerEnded) {
            invalid();
            return {};
        }
        pending->requestId = ++lastId;
        pending->sentAt = Clock::now();
        waiting.emplace(pending->requestId, pending);
    }
    QByteArray head = Protocol::encodeHeader(pending->requestId, MessageType::Request,
                                             operationType, frameSize - Protocol::HeaderSize);
    bool written;
    if (tail.isEmpty()) {
        written = socket->writeAll(head, payload, replyTimeoutMs);
    } else {
        head.append(payload);
        written = socket->writeAll(head, tail, replyTimeoutMs);
    }
    if (!written) {
        qWarning() << "[FUSEClient::Fetch] Error: socket write failed:" << socket->errorString();
        // A frame cut short leaves the peer out of step: the connection is over, and the
        // request fails with every other one still waiting.
        breakConnection(socket);
        if (!pending->onAnswer)
            done.reply = failureResponse(pending->requestId, operationType);
        return pending->onAnswer ? pending : nullptr;
    }
    {
        // The wait for the answer counts from the moment it could be answered.
        std::lock_guard flight(flightLock);
        pending->sentAt = Clock::now();
    }
    emit uploadedChanged(uploadedBytes += frameSize);
    qCDebug(detailLog) << "[FUSEClient::Fetch] after write";
    return pending;
}

// What a request sent by post() came to, into `done`.
void FUSEClient::take(Pending &pending, Received received, Exchange &done)
{
    const quint32 operationType = pending.operationType;
    if (received != Received::Ok) {
        if (received == Received::TimedOut) {
            qWarning() << "[FUSEClient::Fetch] Error: socket read waiting timeout";
            // The change is told failed, so the peer must never carry it out later.
            if (changesFiles(operationType))
                breakLiveConnection();
        }
        done.reply = failureResponse(pending.requestId, operationType);
        return;
    }

    const DatagramHeader &in = pending.reply.header;
    qCDebug(detailLog).noquote() << QStringLiteral("[FUSEClient::Fetch] uploaded: %1    downloaded: %2")
                                     .arg(dataSize(uploadedBytes), dataSize(downloadedBytes));
    qCDebug(detailLog) << "[FUSEClient::Fetch] count:" << pending.reads;
    qCDebug(detailLog) << "[FUSEClient::Fetch] incoming size:" << dataSize(in.datagramSize);
    qCDebug(detailLog) << "[FUSEClient::Fetch] incoming message type:" << messageTypeName(in.messageType);
    qCDebug(detailLog) << "[FUSEClient::Fetch] incoming protocol version:" << in.protocolVersion;
    qCDebug(detailLog) << "[FUSEClient::Fetch] incoming operation type:" << operationName(in.operationType);
    qCDebug(detailLog) << "[FUSEClient::Fetch] incoming request id:" << in.requestId;

    if (!pending.matches) {
        qWarning() << "[FUSEClient::Fetch] Error: the response does not match the request:"
                   << messageTypeName(in.messageType) << operationName(in.operationType)
                   << in.requestId << "for" << operationName(operationType) << pending.requestId;
        done.reply = failureResponse(pending.requestId, operationType);
        return;
    }
    done.reply = std::move(pending.reply);
    done.listing = std::move(pending.listing);
    done.placed = pending.placed;
    done.source = Exchange::Peer;
}

// A request waits while its answer has not come, and is given up once nothing at all has
// arrived on the connection for the reply time-out since it was sent: answers to others
// still arriving mean the peer is busy, not gone. A peer that answers others but never this
// one is given a dozen time-outs at most. With flightLock held.
FUSEClient::Clock::time_point FUSEClient::deadlineOf(const Pending &pending) const
{
    constexpr int BusyPeerTimeouts = 12;
    const std::chrono::milliseconds timeout(replyTimeoutMs.load());
    const Clock::time_point arrival{Clock::duration(lastArrival.load())};
    return std::min(pending.sentAt + timeout * BusyPeerTimeouts,
                    std::max(pending.sentAt, arrival) + timeout);
}

FUSEClient::Received FUSEClient::awaitAnswer(const std::shared_ptr<Pending> &pending)
{
    std::unique_lock flight(flightLock);
    for (;;) {
        if (pending->done) // with no header when the connection ended first
            return pending->reply.header.datagramSize != 0 ? Received::Ok : Received::Broken;
        const Clock::time_point deadline = deadlineOf(*pending);
        if (Clock::now() >= deadline) {
            waiting.erase(pending->requestId);
            leftFlight();
            // Its buffer is being filled: the reader hands it back within moments.
            pending->abandoned = true;
            pending->ready.wait(flight, [&] { return !pending->filling; });
            return Received::TimedOut;
        }
        pending->ready.wait_until(flight, deadline);
    }
}

// The reader thread: frame after frame, each handed to the call waiting for its id.
void FUSEClient::readAnswers(PeerSocket *from)
{
    for (;;) {
        char head[Protocol::HeaderSize];
        u64 headFill = 0;
        int reads = 0;
        while (headFill < u64(Protocol::HeaderSize)) {
            u64 got = 0;
            if (readSome(from, head + headFill, Protocol::HeaderSize - headFill, got) != Received::Ok)
                return;
            if (headFill == 0)
                qCDebug(detailLog) << "[FUSEClient::Fetch] socket bytesAvailable:"
                                   << from->bytesAvailable() + qint64(got);
            headFill += got;
            ++reads;
        }
        const DatagramHeader header = DatagramHeader::decode(head);
        const u64 size = header.datagramSize;
        if (size < u64(Protocol::HeaderSize) || size > responseLimit(header.operationType)) {
            // Nothing tells where the next frame starts: the stream is lost.
            qWarning() << "[FUSEClient::Fetch] Error: incoming datagram size is not valid:" << size;
            breakConnection(from);
            finishAll();
            return;
        }
        qCDebug(detailLog) << "[FUSEClient::Fetch] datagram size:" << dataSize(size);

        std::shared_ptr<Pending> owner;
        {
            std::lock_guard flight(flightLock);
            const auto it = waiting.find(header.requestId);
            if (it != waiting.end())
                owner = it->second;
        }
        const bool matches = owner && header.messageType == quint32(MessageType::Response)
            && header.operationType == owner->operationType;
        QByteArray payload;
        ReaddirResultPtr listing;
        const u64 payloadSize = size - Protocol::HeaderSize;
        bool placed = false;
        if (matches && owner->into.data && payloadSize >= u64(Protocol::DataBlockSize)) {
            // A read's data goes from the connection straight into its caller's buffer, so
            // a read in flight costs no memory of its own. Its block comes first and must
            // name exactly the bytes that follow, no more than were asked for.
            const u64 data = payloadSize - Protocol::DataBlockSize;
            if (!readPayload(from, true, Protocol::DataBlockSize, payload, reads))
                return;
            const bool fits = Protocol::readU64(payload.constData() + 8) == data
                && data <= owner->into.room;
            if (fits ? !fillDestination(from, owner, data, reads, placed)
                     : !readPayload(from, false, data, payload, reads))
                return;
        } else if (matches && owner->operationType == OpReaddir) {
            if (!readListing(from, payloadSize, listing, reads))
                return;
        } else if (!readPayload(from, matches, payloadSize, payload, reads)) {
            return;
        }
        emit downloadedChanged(downloadedBytes);

        {
            std::lock_guard flight(flightLock);
            const auto it = waiting.find(header.requestId);
            if (it == waiting.end() || it->second != owner) {
                if (header.requestId <= lastId)
                    qInfo() << "[FUSEClient::Fetch] dropped a late response to request"
                            << header.requestId;
                else
                    qWarning() << "[FUSEClient::Fetch] Error: a response to no request:"
                               << messageTypeName(header.messageType)
                               << operationName(header.operationType) << header.requestId;
                continue;
            }
            owner->reply.header = header;
            owner->reply.payload = std::move(payload);
            owner->listing = std::move(listing);
            owner->matches = matches;
            owner->placed = placed;
            owner->reads = reads;
            owner->done = true;
            waiting.erase(it);
            leftFlight();
        }
        // Woken with the lock free: woken under it, the caller would only sleep again on
        // the lock, a second hand-off for every answer. `owner` keeps its signal alive.
        if (owner->onAnswer)
            owner->onAnswer(*owner, Received::Ok);
        else
            owner->ready.notify_one();
    }
}

// `size` bytes of a frame into `payload` (appended), or read and dropped unless `keep`.
// False when the connection ended.
bool FUSEClient::readPayload(PeerSocket *from, bool keep, u64 size, QByteArray &payload,
                             int &reads)
{
    char skipped[16384];
    const u64 start = u64(payload.size());
    u64 fill = 0;
    while (fill < size) {
        const u64 left = size - fill;
        if (keep && u64(payload.size()) == start + fill) {
            // Room grows with the bytes that arrive, so a header alone cannot make us
            // set aside the size it names; an answer of the usual size gets it at once.
            // Grown in place (realloc, which remaps large blocks) rather than copied,
            // so a big listing never needs its old and new room at once.
            const u64 more = std::min(left, std::max(fill, FirstPayloadRoom));
            payload.resize(qsizetype(start + fill + more));
        }
        char *into = keep ? payload.data() + start + fill : skipped;
        const u64 room = keep ? u64(payload.size()) - start - fill
                              : std::min<u64>(left, sizeof skipped);
        u64 got = 0;
        if (readSome(from, into, room, got) != Received::Ok)
            return false;
        fill += got;
        ++reads;
    }
    return true;
}

// A listing's payload of `size` bytes, its members taken apart a slice at a time as they
// arrive: its wire form, ten times its decoded size, is never held whole. `listing` stays
// empty when the answer does not add up. False when the connection ended.
bool FUSEClient::readListing(PeerSocket *from, u64 size, ReaddirResultPtr &listing, int &reads)
{
    QByteArray bytes;
    const u64 blockSize = std::min<u64>(size, Protocol::ReaddirBlockSize);
    if (!readPayload(from, true, blockSize, bytes, reads))
        return false;
    auto result = newResult<ReaddirResult>();
    u64 members = 0;
    if (Protocol::decodeReaddirBlock(bytes.constData(), size, *result)) {
        members = result->dataSize;
        for (u64 left = members; left > 0;) {
            const u64 slice = std::min(left, ListingSlice);
            bytes.resize(0); // keeps its room for the next slice
            if (!readPayload(from, true, slice, bytes, reads))
                return false;
            // Room grows as members arrive, but never past what the answer announced: a
            // listing is kept for the cache's time, and doubling left it up to half empty.
            std::vector<DirEntry> &entries = result->entries;
            const u64 wanted = entries.size() + slice / Protocol::DirEntrySize;
            if (wanted > entries.capacity())
                entries.reserve(std::min<u64>(result->count, std::max<u64>(wanted, 2 * entries.capacity())));
            for (u64 at = 0; at < slice; at += Protocol::DirEntrySize)
                entries.push_back(Protocol::decodeEntry(bytes.constData() + at));
            left -= slice;
        }
        listing = std::move(result);
    }
    // What follows the members, or all of an answer that does not add up.
    QByteArray none;
    return readPayload(from, false, size - blockSize - members, none, reads);
}

// A read's `size` bytes of data into the destination of `owner`, if it is still waiting;
// `placed` tells whether all of them went there. A caller that gives up meanwhile gets its
// buffer back within moments, and the rest of the frame is dropped. False when the
// connection ended.
bool FUSEClient::fillDestination(PeerSocket *from, const std::shared_ptr<Pending> &owner,
                                 u64 size, int &reads, bool &placed)
{
    {
        std::lock_guard flight(flightLock);
        const auto it = waiting.find(owner->requestId);
        owner->filling = it != waiting.end() && it->second == owner;
    }
    // Only a caller that gave up waits for its buffer back; one still waiting for its
    // answer would be woken for nothing.
    const auto release = [&] {
        std::lock_guard flight(flightLock);
        owner->filling = false;
        if (owner->abandoned)
            owner->ready.notify_one();
    };
    QByteArray none;
    u64 fill = 0;
    while (fill < size && owner->filling && !owner->abandoned) {
        u64 got = 0;
        const Received r = readSome(from, owner->into.data + fill, size - fill, got,
                                    &owner->abandoned);
        if (r == Received::Broken) {
            release();
            return false;
        }
        fill += got;
        ++reads;
    }
    placed = fill == size && !owner->abandoned;
    release();
    return readPayload(from, false, size - fill, none, reads);
}

// Bytes from the connection; waits while none are there, watching for setSocket. Ends the
// connection's calls when it fails or the peer closes it.
//
// Small wants are served from the inbox, which one receive fills with whatever has come (a
// header, the payload behind it, the next frames); a want as large as the inbox goes straight
// into its place. A receive that came back short has emptied the socket, so the next one
// waits for more first instead of finding nothing.
FUSEClient::Received FUSEClient::readSome(PeerSocket *from, char *buffer, u64 size, u64 &got,
                                          const std::atomic<bool> *giveUp)
{
    // How often a wait looks whether the reader is to stop, or its caller to have its
    // buffer back.
    constexpr int StopCheckMs = 250;
    constexpr int GiveUpCheckMs = 20;
    for (;;) {
        if (inbox.begin < inbox.end) {
            got = std::min<u64>(size, inbox.end - inbox.begin);
            std::memcpy(buffer, inbox.bytes.get() + inbox.begin, got);
            inbox.begin += got;
            return Received::Ok;
        }
        if (!inbox.drained) {
            const bool direct = size >= Inbox::Size;
            const u64 want = direct ? size : Inbox::Size;
            const qint64 n = from->read(direct ? buffer : inbox.bytes.get(), qint64(want));
            if (n > 0) {
                downloadedBytes += u64(n);
                lastArrival = Clock::now().time_since_epoch().count();
                inbox.drained = u64(n) < want;
                if (direct) {
                    got = u64(n);
                    return Received::Ok;
                }
                inbox.begin = 0;
                inbox.end = u64(n);
                continue;
            }
            if (n == 0) {
                qWarning() << "[FUSEClient::Fetch] Error: connection closed by the peer";
                breakConnection(from);
                finishAll();
                return Received::Broken;
            }
        }
        inbox.drained = false;
        if (readerStopping)
            return Received::Broken;
        if (giveUp && *giveUp)
            return Received::TimedOut;
        const Clock::time_point now = Clock::now();
        if (now >= nextExpiryCheck) {
            nextExpiryCheck = now + std::chrono::milliseconds(StopCheckMs);
            expireUnawaited();
        }
        if (!from->isConnected() || !from->waitForReadyRead(giveUp ? GiveUpCheckMs : StopCheckMs)) {
            if (from->isConnected())
                continue;
            if (!readerStopping)
                qWarning() << "[FUSEClient::Fetch] Error: socket read failed:" << from->errorString();
            breakConnection(from);
            finishAll();
            return Received::Broken;
        }
    }
}

// Every call still waiting fails, and so does every later one until a new socket comes.
void FUSEClient::finishAll()
{
    std::vector<std::shared_ptr<Pending>> unawaited;
    {
        std::lock_guard flight(flightLock);
        readerEnded = true;
        for (auto &[id, pending] : waiting) {
            pending->reply.header.datagramSize = 0; // no answer came: see awaitAnswer
            pending->done = true;
            if (pending->onAnswer)
                unawaited.push_back(pending);
            else
                pending->ready.notify_one();
        }
        waiting.clear();
        room.notify_all();
    }
    for (const std::shared_ptr<Pending> &pending : unawaited)
        pending->onAnswer(*pending, Received::Broken);
}

// Nobody waits for the answer of a request sent with an onAnswer, so the reader gives those
// up when their time has come, by the same rule as a waiting caller (deadlineOf).
void FUSEClient::expireUnawaited()
{
    std::vector<std::shared_ptr<Pending>> expired;
    {
        std::lock_guard flight(flightLock);
        const Clock::time_point now = Clock::now();
        for (auto it = waiting.begin(); it != waiting.end();) {
            const std::shared_ptr<Pending> &pending = it->second;
            if (pending->onAnswer && now >= deadlineOf(*pending)) {
                expired.push_back(pending);
                it = waiting.erase(it);
                leftFlight();
            } else {
                ++it;
            }
        }
    }
    for (const std::shared_ptr<Pending> &pending : expired)
        pending->onAnswer(*pending, Received::TimedOut);
}

void FUSEClient::leftFlight()
{
    if (waiting.size() + 1 == size_t(MaxInFlight))
        room.notify_all();
}

// Every request still unanswered is about to be told failed, so the connection is reset,
// not closed in order: unsent frames are dropped, and the peer leaves alone the frames it
// has received and not yet started, instead of carrying them out once it goes on. Later
// exchanges fail at once, and whoever watches the socket sees it end.
void FUSEClient::breakConnection(PeerSocket *broken)
{
    broken->reset();
}

void FUSEClient::breakLiveConnection()
{
    std::lock_guard live(liveLock);
    if (liveSocket)
        breakConnection(liveSocket);
}

FUSEClient::AnswerCache &FUSEClient::cacheFor(quint32 operationType)
{
    return operationType == OpStatfs ? statfsCache : pathCache;
}

bool FUSEClient::lookUp(quint32 operationType, const QByteArray &payload, Exchange &done)
{
    AnswerCache &cache = cacheFor(operationType);
    const auto it = cache.find(cacheKey(operationType, payload));
    if (it == cache.end())
        return false;
    const CachedResponse &entry = it->second;
    if (entry.expiry <= Clock::now()) {
        erase(cache, it, std::next(it));
        return false;
    }
    done.reply.header = entry.header;
    done.reply.payload = entry.payload;
    done.listing = entry.listing;
    countSaved(entry.header.datagramSize);
    return true;
}

void FUSEClient::countSaved(u64 bytes)
{
    const u64 total = savedBytes += bytes;
    qCDebug(detailLog) << "[FUSEClient::Fetch] cache bytes saved:" << dataSize(total);
}

void FUSEClient::remember(quint32 operationType, const QByteArray &payload,
                          const Exchange &done, ReaddirResultPtr listing)
{
    std::lock_guard guard(cacheLock);
    if (!done.keepable || done.changeCount != changeCount)
        return;
    const FetchReply &reply = done.reply;
    const Clock::time_point now = Clock::now();
    if (now >= nextSweep) {
        // Entries are otherwise dropped only when looked up again or changed; a long browse
        // would keep every answer it ever got.
        dropExpired(now);
        nextSweep = now + SweepInterval;
    }
    if (listing) {
        indexListing(payload, *listing, now);
        alignMembers(payload, *listing);
    } else if (operationType == OpGetattr)
        learnBlockSize(reply.payload);
    // A listing is kept decoded only: its wire form is ten times larger.
    CachedResponse entry{reply.header, listing ? QByteArray() : reply.payload, std::move(listing),
                         now + CacheLifetime};
    keep(cacheFor(operationType), cacheKey(operationType, payload), std::move(entry), now);
}

void FUSEClient::keep(AnswerCache &cache, const QByteArray &key, CachedResponse entry,
                      Clock::time_point now)
{
    const auto old = cache.find(key);
    if (old != cache.end())
        erase(cache, old, std::next(old));
    entry.cost = EntryOverhead + u64(key.size()) + u64(entry.payload.size())
        + (entry.listing ? listingBytes(*entry.listing) : 0);
    if (entry.cost > CacheCapacity / 2)
        return;
    if (cachedBytes + entry.cost > CacheCapacity) {
        dropExpired(now);
        shrinkTo(std::min(CacheLowWater, CacheCapacity - entry.cost));
    }
    cachedBytes += entry.cost;
    cache.emplace(key, std::move(entry));
}

qint64 FUSEClient::blocksOf(qint64 size) const
{
    const qint64 units = std::max<qint64>(1, peerBlockSize / 512);
    return size <= 0 ? 0 : ((size - 1) / (units * 512) + 1) * units;
}

void FUSEClient::learnBlockSize(const QByteArray &payload)
{
    GetattrResult r;
    if (Protocol::decode(payload, r) && r.status == 0 && r.stat.st_blksize > 0
        && r.stat.st_blksize <= MaxBlockSize)
        peerBlockSize = r.stat.st_blksize;
}

// Only the names of a whole listing: any other leaves out names that exist.
void FUSEClient::indexListing(const QByteArray &payload, const ReaddirResult &listing,
                              Clock::time_point now)
{
    const QByteArray folder = foldedPath(payload);
    eraseIndexes(folder, folder + '\1');
    if (listing.status != 0 || !(listing.flags & ReaddirResult::Whole)
        || listing.entries.size() > MaxIndexedNames)
        return;
    if (indexedNames + listing.entries.size() > MaxIndexedNames) {
        // Cheaper than choosing which to keep, and they live only a cache's time anyway.
        nameIndexes.clear();
        indexedNames = 0;
    }
    NameIndex index{{}, now + CacheLifetime};
    index.names.reserve(qsizetype(listing.entries.size()));
    for (const DirEntry &entry : listing.entries) {
        const QByteArray name = entry.nameBytes();
        QByteArray folded = foldedName(name);
        // Most names fold to themselves: the index then shares the listing's copy.
        index.names.insert(folded == name ? name : std::move(folded));
    }
    indexedNames += u64(index.names.size());
    nameIndexes.emplace(folder, std::move(index));
}

// A listing kept is newer than what was kept of its members before it was asked for (a
// change sent meanwhile keeps it out of the cache). Their attributes take its figures, and a
// member kept as missing that it shows, or kept as there that a whole listing lacks, is asked
// again. Otherwise a file could show one size and time listed and another when stat'ed:
// what this client guessed for a file it wrote (its own clock) against the peer's, and the
// file seems to change under whoever reads it (tar's "file changed as we read it").
void FUSEClient::alignMembers(const QByteArray &payload, const ReaddirResult &listing)
{
    if (listing.status != 0)
        return;
    const QByteArray folder = foldedPath(payload);
    QHash<QByteArray, const DirEntry *> byName; // made once a member is found kept
    auto it = pathCache.lower_bound(folder + '/');
    const auto end = pathCache.lower_bound(folder + '0');
    while (it != end) {
        const QByteArray &key = it->first;
        const qsizetype foldedEnd = key.indexOf('\0', folder.size() + 1);
        if (foldedEnd < 0)
            break; // not a path's key: none are in this cache
        const qsizetype slash = key.indexOf('/', folder.size() + 1);
        if (slash >= 0 && slash < foldedEnd) {
            it = pathCache.lower_bound(key.left(slash) + '0'); // beneath a member: not listed here
            continue;
        }
        const auto next = std::next(it);
        if (key.at(foldedEnd + 1) != char(OpGetattr)) {
            it = next;
            continue;
        }
        if (byName.isEmpty()) {
            byName.reserve(qsizetype(listing.entries.size()));
            for (const DirEntry &entry : listing.entries)
                byName.insert(entry.nameBytes(), &entry);
        }
        const QByteArray path = key.mid(foldedEnd + 2);
        const QByteArray name = path.mid(path.lastIndexOf('/') + 1);
        const DirEntry *listed = byName.value(name);
        GetattrResult kept;
        if (!Protocol::decode(it->second.payload, kept)) {
            it = next;
            continue;
        }
        const bool stale = listed
            ? kept.status != 0 || (kept.stat.st_mode & TypeMask) != (listed->mode & TypeMask)
            : kept.status == 0 && (listing.flags & ReaddirResult::Whole) && !name.startsWith('.');
        if (stale) {
            erase(pathCache, it, next);
        } else if (listed) {
            StatRecord &st = kept.stat;
            if (st.st_size != listed->size)
                st.st_blocks = blocksOf(listed->size);
            st.st_size = listed->size;
            st.atimeSec = listed->atimeSec;
            st.atimeNsec = listed->atimeNsec;
            st.mtimeSec = listed->mtimeSec;
            st.mtimeNsec = listed->mtimeNsec;
            st.ctimeSec = listed->ctimeSec;
            st.ctimeNsec = listed->ctimeNsec;
            it->second.payload = Protocol::encode(kept);
        }
        it = next;
    }
}

// The index of the folder itself and of every folder beneath it, in folded order between
// `from` and `to`.
void FUSEClient::eraseIndexes(const QByteArray &from, const QByteArray &to)
{
    const auto first = nameIndexes.lower_bound(from);
    const auto last = nameIndexes.lower_bound(to);
    for (auto it = first; it != last; ++it)
        indexedNames -= std::min(indexedNames, u64(it->second.names.size()));
    nameIndexes.erase(first, last);
}

// Whether the cache knows `path` to be missing: a fresh answer saying so, or a fresh index
// of its folder without its name. Dot-files never: listings leave them out. Nor a name with
// a backslash, which folding would take for two.
bool FUSEClient::isKnownMissing(const QByteArray &path)
{
    const qsizetype slash = path.lastIndexOf('/');
    if (slash < 0 || path.size() == slash + 1 || path.at(slash + 1) == '.' || path.contains('\\'))
        return false;
    const auto answer = pathCache.find(pathKey(OpGetattr, path));
    if (answer != pathCache.end() && answer->second.expiry > Clock::now()) {
        GetattrResult r;
        return Protocol::decode(answer->second.payload, r) && r.status == -Protocol::ENOENT_;
    }
    const QByteArray folded = foldedPath(path);
    const qsizetype folderEnd = folded.lastIndexOf('/');
    const auto index = nameIndexes.find(folded.left(folderEnd));
    if (index == nameIndexes.end())
        return false;
    if (index->second.expiry <= Clock::now()) {
        eraseIndexes(index->first, index->first + '\1');
        return false;
    }
    return !index->second.names.contains(folded.mid(folderEnd + 1));
}

// A folder made through the client is empty.
void FUSEClient::indexMadeFolder(const QByteArray &payload, const FetchReply &reply)
{
    StatusResult status;
    FileRequest request;
    if (!Protocol::decode(reply.payload, status) || status.status != 0
        || !Protocol::decode(OpMkdir, payload, request))
        return;
    const QByteArray folder = foldedPath(request.path);
    eraseIndexes(folder, folder + '\1');
    nameIndexes.emplace(folder, NameIndex{{}, Clock::now() + CacheLifetime});
}

// The attributes a file has after a create, write or truncate the peer took (its cache key
// and entry), from what the client knew before it.
std::optional<std::pair<QByteArray, FUSEClient::CachedResponse>>
FUSEClient::attributesAfter(quint32 operationType, const QByteArray &payload,
                            const FetchReply &reply, bool wasMissing)
{
    StatusResult status;
    FileRequest request;
    if ((operationType != OpCreate && operationType != OpWrite && operationType != OpTruncate
         && operationType != OpRename)
        || !Protocol::decode(reply.payload, status) || status.status < 0
        || !Protocol::decode(operationType, payload, request))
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
        file.stat.st_blksize = peerBlockSize;
    } else {
        const auto known = pathCache.find(pathKey(OpGetattr, request.path));
        if (known == pathCache.end() || known->second.expiry <= now
            || !Protocol::decode(known->second.payload, file) || file.status != 0
            || (file.stat.st_mode & TypeMask) != (RegularFileMode & TypeMask))
            return std::nullopt;
        if (operationType == OpTruncate)
            file.stat.st_size = qint64(std::min<u64>(request.length, u64(INT64_MAX)));
        else if (operationType == OpWrite && status.status > 0)
            file.stat.st_size = std::max<qint64>(file.stat.st_size,
                                                 qint64(request.offset + u64(status.status)));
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
    CachedResponse entry;
    entry.payload = Protocol::encode(file);
    entry.header.datagramSize = u64(Protocol::HeaderSize) + u64(entry.payload.size());
    entry.header.messageType = quint32(MessageType::Response);
    entry.header.operationType = OpGetattr;
    entry.expiry = now + CacheLifetime;
    return std::make_pair(key, std::move(entry));
}

void FUSEClient::erase(AnswerCache &cache, AnswerCache::iterator from, AnswerCache::iterator to)
{
    for (auto it = from; it != to; ++it)
        cachedBytes -= std::min(cachedBytes, it->second.cost);
    cache.erase(from, to);
}

void FUSEClient::eraseBetween(const QByteArray &from, const QByteArray &to)
{
    erase(pathCache, pathCache.lower_bound(from), pathCache.lower_bound(to));
}

void FUSEClient::dropExpired(Clock::time_point now)
{
    for (AnswerCache *cache : {&pathCache, &statfsCache}) {
        for (auto it = cache->begin(); it != cache->end();) {
            const auto next = std::next(it);
            if (it->second.expiry <= now)
                erase(*cache, it, next);
            it = next;
        }
    }
    for (auto it = nameIndexes.begin(); it != nameIndexes.end();) {
        const auto next = std::next(it);
        if (it->second.expiry <= now)
            eraseIndexes(it->first, next == nameIndexes.end() ? it->first + '\1' : next->first);
        it = next;
    }
}

void FUSEClient::shrinkTo(u64 bytes)
{
    if (cachedBytes <= bytes)
        return;
    struct Candidate
    {
        Clock::time_point expiry;
        AnswerCache *cache;
        AnswerCache::iterator at;
    };
    std::vector<Candidate> candidates;
    candidates.reserve(pathCache.size() + statfsCache.size());
    for (AnswerCache *cache : {&pathCache, &statfsCache}) {
        for (auto it = cache->begin(); it != cache->end(); ++it)
            candidates.push_back({it->second.expiry, cache, it});
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate &a, const Candidate &b) { return a.expiry < b.expiry; });
    for (const Candidate &c : candidates) {
        if (cachedBytes <= bytes)
            break;
        erase(*c.cache, c.at, std::next(c.at));
    }
}

// A change answers nothing about files elsewhere, so only what it can have touched goes:
// the path and everything beneath it (a folder that moved or went), its folder's listing
// and attributes, the listing above that when entries come or go, and the free space.
void FUSEClient::forgetChanged(quint32 operationType, const QByteArray &payload)
{
    erase(statfsCache, statfsCache.begin(), statfsCache.end());
    const std::optional<QList<QByteArray>> paths = changedPaths(operationType, payload);
    const bool unsure = !paths || std::any_of(paths->cbegin(), paths->cend(), [this](const auto &p) {
                            return hasOtherNames(p);
                        });
    if (unsure) {
        erase(pathCache, pathCache.begin(), pathCache.end());
        nameIndexes.clear();
        indexedNames = 0;
        return;
    }
    // Adding or removing an entry also changes the times of its folder, which the listing
    // of the folder above carries.
    const bool entriesChange = operationType != OpWrite && operationType != OpTruncate;
    for (const QByteArray &path : *paths) {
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
        const auto index = nameIndexes.find(parent);
        if (entriesChange && index != nameIndexes.end()
            && !index->second.names.contains(folded.mid(parent.size() + 1))) {
            index->second.names.insert(folded.mid(parent.size() + 1));
            ++indexedNames;
        }
        if (entriesChange && !parent.isEmpty()) {
            const QByteArray above = parent.left(parent.lastIndexOf('/')) + '\0';
            eraseBetween(above + char(OpReaddir), above + char(OpReaddir + 1));
        }
    }
}

// Whether the file at `path` is known to have hard links, whose attributes a change through
// this one alters too without naming them.
bool FUSEClient::hasOtherNames(const QByteArray &path) const
{
    const auto it = pathCache.find(pathKey(OpGetattr, path));
    if (it == pathCache.end())
        return false;
    GetattrResult r;
    return Protocol::decode(it->second.payload, r) && r.status == 0
        && (r.stat.st_mode & TypeMask) != Directory && r.stat.st_nlink > 1;
}

FUSEClient::FetchReply FUSEClient::failureResponse(u64 requestId, quint32 operationType)
{
    // Every record reads its status from the first four bytes and no fixed block is longer
    // than this, so every operation sees EIO with all other fields zero.
    static const QByteArray payload = [] {
        QByteArray p(Protocol::GetattrSize, '\0');
        StatusResult failed{-Protocol::EIO_};
        p.replace(0, Protocol::StatusSize, Protocol::encode(failed));
        return p;
    }();
    FetchReply reply;
    reply.header.datagramSize = u64(Protocol::HeaderSize) + u64(payload.size());
    reply.header.requestId = requestId;
    reply.header.messageType = quint32(MessageType::Response);
    reply.header.operationType = operationType;
    reply.payload = payload;
    return reply;
}

GetattrResultPtr FUSEClient::KF_getattr(const char *path)
{
    const auto r = call<GetattrResult>("KF_getattr", FileRequest{OpGetattr, path});
    qCDebug(detailLog) << "[FUSEClient::KF_getattr] incoming result status:" << r->status;
    qCDebug(detailLog) << "[FUSEClient::KF_getattr] incoming result st_size:" << r->stat.st_size;
    qCDebug(detailLog) << "[FUSEClient::KF_getattr] incoming result st_blksize:" << r->stat.st_blksize;
    qCDebug(detailLog) << "[FUSEClient::KF_getattr] incoming result st_blocks:" << r->stat.st_blocks;
    return r;
}

StatfsResultPtr FUSEClient::KF_statfs(const char *path)
{
    const auto r = call<StatfsResult>("KF_statfs", FileRequest{OpStatfs, path});
    qCDebug(detailLog) << "[FUSEClient::KF_statfs] incoming result status:" << r->status;
    qCDebug(detailLog) << "[FUSEClient::KF_statfs] incoming result f_bavail:" << r->f_bavail;
    qCDebug(detailLog) << "[FUSEClient::KF_statfs] incoming result f_bfree:" << r->f_bfree;
    qCDebug(detailLog) << "[FUSEClient::KF_statfs] incoming result f_bsize:" << r->f_bsize;
    return r;
}

ReaddirResultPtr FUSEClient::KF_readdir(const char *path)
{
    const auto r = call<ReaddirResult>("KF_readdir", FileRequest{OpReaddir, path});
    qCDebug(detailLog) << "[FUSEClient::KF_readdir] incoming result status:" << r->status;
    qCDebug(detailLog) << "[FUSEClient::KF_readdir] incoming result dataSize:" << r->dataSize;
    qCDebug(detailLog) << "[FUSEClient::KF_readdir] incoming result count:" << r->count;
    return r;
}

qint32 FUSEClient::KF_read(const char *path, char *buffer, u64 size, u64 offset)
{
    ReadResultPtr r;
    if (answerFits("KF_read", size)) {
        FileRequest request{OpRead, path};
        request.size = size;
        request.offset = offset;
        r = call<ReadResult>("KF_read", request, Destination{buffer, size});
    } else {
        r = std::make_shared<ReadResult>();
        r->status = -Protocol::EIO_;
    }
    qCDebug(detailLog) << "[FUSEClient::KF_read] incoming result status:" << r->status;
    qCDebug(detailLog) << "[FUSEClient::KF_read] incoming result size:" << r->size;
    // A peer's count beyond the data it sent counts for nothing.
    return r->status > 0 ? qint32(std::min(u64(r->status), r->size)) : r->status;
}

ReadlinkResultPtr FUSEClient::KF_readlink(const char *path, u64 size)
{
    ReadlinkResultPtr r;
    if (answerFits("KF_readlink", size)) {
        FileRequest request{OpReadlink, path};
        request.size = size;
        r = call<ReadlinkResult>("KF_readlink", request);
    } else {
        r = std::make_shared<ReadlinkResult>();
        r->status = -Protocol::EIO_;
    }
    qCDebug(detailLog) << "[FUSEClient::KF_readlink] incoming result status:" << r->status;
    qCDebug(detailLog) << "[FUSEClient::KF_readlink] incoming result size:" << r->size;
    return r;
}

StatusResultPtr FUSEClient::KF_write(const char *path, const char *buffer, u64 size, u64 offset)
{
    FileRequest request{OpWrite, path};
    request.size = size;
    request.offset = offset;
    // The data goes out straight from the caller's buffer, without a copy.
    request.data = QByteArray::fromRawData(buffer, qsizetype(size));
    qCDebug(detailLog) << "[FUSEClient::KF_write] size:" << size;
    qCDebug(detailLog) << "[FUSEClient::KF_write] offset:" << offset;
    qCDebug(detailLog) << "[FUSEClient::KF_write] path length:" << request.path.size() + 1;
    qCDebug(detailLog) << "[FUSEClient::KF_write] path:" << QString::fromUtf8(request.path);
    qCDebug(detailLog) << "[FUSEClient::KF_write] payload length:"
                       << Protocol::encodeRequestHead(request).size() + request.data.size();
    const auto r = call<StatusResult>("KF_write", request);
    qCDebug(detailLog) << "[FUSEClient::KF_write] incoming result status:" << r->status;
    return r;
}

WriteBehind &FUSEClient::writes()
{
    return *writesBehind;
}

StatusResultPtr FUSEClient::KF_create(const char *path, quint32 mode, u64 flags)
{
    FileRequest request{OpCreate, path};
    request.mode = mode;
    request.flags = quint32(flags);
    const auto r = call<StatusResult>("KF_create", request);
    qCDebug(detailLog) << "[FUSEClient::KF_create] incoming result status:" << r->status;
    return r;
}

StatusResultPtr FUSEClient::KF_unlink(const char *path)
{
    const auto r = call<StatusResult>("KF_unlink", FileRequest{OpUnlink, path});
    qCDebug(detailLog) << "[FUSEClient::KF_unlink] incoming result status:" << r->status;
    return r;
}

StatusResultPtr FUSEClient::KF_rename(const char *from, const char *to)
{
    FileRequest request{OpRename, from};
    request.target = to;
    const auto r = call<StatusResult>("KF_rename", request);
    qCDebug(detailLog) << "[FUSEClient::KF_rename] incoming result status:" << r->status;
    return r;
}

StatusResultPtr FUSEClient::KF_mkdir(const char *path, quint32 mode)
{
    FileRequest request{OpMkdir, path};
    request.mode = mode;
    const auto r = call<StatusResult>("KF_mkdir", request);
    qCDebug(detailLog) << "[FUSEClient::KF_mkdir] incoming result status:" << r->status;
    return r;
}

StatusResultPtr FUSEClient::KF_rmdir(const char *path)
{
    const auto r = call<StatusResult>("KF_rmdir", FileRequest{OpRmdir, path});
    qCDebug(detailLog) << "[FUSEClient::KF_rmdir] incoming result status:" << r->status;
    return r;
}

StatusResultPtr FUSEClient::KF_truncate(const char *path, u64 length)
{
    FileRequest request{OpTruncate, path};
    request.length = length;
    const auto r = call<StatusResult>("KF_truncate", request);
    qCDebug(detailLog) << "[FUSEClient::KF_truncate] incoming result status:" << r->status;
    return r;
}
