#include "core/client/requestchannel.h"

#include "base/heapmemory.h"
#include "base/logging.h"
#include "core/client/peersocket.h"
#include "core/wire/hellodocument.h"

#include <QDebug>
#include <QLoggingCategory>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Every answer but a listing is a fixed block or the answer to a read or readlink of at most
// Protocol::MaxDataSize bytes, which fits the server's frame limit exactly.
constexpr u64 MaxReaddirResponse = Protocol::MaxListingFrameSize;

// Freed memory goes back to the system only when a listing at least this large goes: the
// heap keeps it otherwise (see the thresholds set in main), and a mount of a large folder
// would hold on to a listing's worth long after it was let go.
constexpr quint32 TrimmedListingMembers = 10000;

// Enough for the answer to a read of the kernel's largest request (1 MiB) in one piece.
constexpr u64 FirstPayloadRoom = 2ull * 1024 * 1024;
// The wire bytes of a listing held at a time while its members are taken apart.
constexpr u64 ListingSlice = 64 * u64(Protocol::DirEntrySize);

u64 responseLimit(quint32 operationType)
{
    switch (operationType) {
    case OpReaddir: return MaxReaddirResponse;
    case OpHello: return Protocol::MaxHelloFrameSize;
    default: return Protocol::MaxDatagramSize;
    }
}

// A record for a listing as it arrives; a large one hands its memory back to the system
// when its last holder (the cache or an open folder) lets it go.
ReaddirResultPtr newListing()
{
    return ReaddirResultPtr(new ReaddirResult, [](ReaddirResult *r) {
        const bool large = r->entries.size() >= TrimmedListingMembers;
        delete r;
        if (large)
            HeapMemory::giveBack();
    });
}

} // namespace

RequestChannel::RequestChannel(const Connection &peer, std::function<void(u64)> uploaded,
                               std::function<void(u64)> downloaded)
    : m_peer(peer)
    , m_uploadedChanged(std::move(uploaded))
    , m_downloadedChanged(std::move(downloaded))
{ }

RequestChannel::~RequestChannel()
{
    std::lock_guard guard(m_sendLock);
    stopReader();
}

u64 RequestChannel::uploaded() const
{
    return m_uploadedBytes;
}

u64 RequestChannel::downloaded() const
{
    return m_downloadedBytes;
}

u64 RequestChannel::lastRequestId() const
{
    return m_lastId;
}

bool RequestChannel::hasAnswered() const
{
    return m_answers > 0;
}

Capabilities RequestChannel::agreed() const
{
    return Capabilities::fromInt(m_agreed.load());
}

// Sent ahead of the first request, which does not wait for its answer: the server reads
// frames in order, so every request after it is answered as agreed, and its answer arrives
// before theirs. A peer whose hello named nothing this side knows gets no greeting at all,
// so a peer built to the plain protocol sees exactly the requests it expects.
void RequestChannel::greet()
{
    const Capabilities ours = CapabilityNames::understood();
    if (!(m_peer.capabilities & ours))
        return;
    send(OpHello, HelloDocument::encodeGreeting(ours), {}, [this, ours](Reply &reply) {
        if (!reply.fromPeer)
            return;
        const Capabilities both = HelloDocument::decode(reply.payload).capabilities & ours;
        m_agreed = both.toInt();
        qInfo() << "[FUSEClient::greet]" << m_peer.name << "agrees on:" << CapabilityNames::encode(both);
    });
}

void RequestChannel::watchAnswering(std::function<void(bool)> changed)
{
    std::lock_guard guard(m_answeringLock);
    m_answeringChanged = std::move(changed);
}

// A request that went unanswered only counts against the peer when nothing at all came for
// the whole time-out: one slow answer among others arriving is a busy peer.
void RequestChannel::gaveUp(Clock::time_point now)
{
    std::lock_guard guard(m_answeringLock);
    const Clock::rep arrival = m_lastArrival;
    if (!m_answering || now - Clock::time_point(Clock::duration(arrival)) < std::chrono::milliseconds(m_replyTimeoutMs))
        return;
    // The reader stores the time of an arrival before it looks at this flag, so either it
    // sees the flag cleared here and sets it again, or the time is seen to have moved.
    m_answering = false;
    if (m_lastArrival != arrival) {
        m_answering = true;
        return;
    }
    if (m_answeringChanged)
        m_answeringChanged(false);
}

void RequestChannel::setAnswering(bool answering)
{
    std::lock_guard guard(m_answeringLock);
    if (m_answering.exchange(answering) == answering)
        return;
    if (m_answeringChanged)
        m_answeringChanged(answering);
}

void RequestChannel::pingWhenQuiet()
{
    const Clock::time_point now = Clock::now();
    const std::chrono::milliseconds quiet(PingQuietMs);
    const Clock::time_point arrival{Clock::duration(m_lastArrival.load())};
    const Clock::time_point ping{Clock::duration(m_lastPing.load())};
    if (now - arrival < quiet || now - ping < quiet)
        return;
    {
        std::lock_guard flight(m_flightLock);
        if (m_readerEnded || !m_waiting.empty())
            return;
    }
    m_lastPing = now.time_since_epoch().count();
    qCDebug(detailLog) << "[FUSEClient::pingWhenQuiet] nothing heard for a while, asking" << m_peer.name;
    send(OpStatfs, Protocol::encodeRequestHead(FileRequest{OpStatfs, QByteArrayLiteral("/")}), {}, [](Reply &) {});
}

RequestChannel::Reply RequestChannel::exchange(quint32 operationType, const QByteArray &payload, const QByteArray &tail,
                                               Destination into)
{
    Reply failed;
    const std::shared_ptr<Pending> pending = post(operationType, payload, tail, into, {}, failed);
    return pending ? take(*pending, awaitAnswer(pending)) : failed;
}

void RequestChannel::send(quint32 operationType, const QByteArray &payload, const QByteArray &tail,
                          std::function<void(Reply &)> answered)
{
    const auto onAnswer = [this, answered](Pending &pending, Received received) {
        Reply reply = take(pending, received);
        answered(reply);
    };
    Reply failed;
    if (!post(operationType, payload, tail, {}, onAnswer, failed))
        answered(failed);
}

void RequestChannel::setSocket(PeerSocket *newSocket)
{
    {
        std::lock_guard guard(m_sendLock);
        useSocket(newSocket);
    }
    if (newSocket)
        greet();
}

// With the send lock held.
void RequestChannel::useSocket(PeerSocket *newSocket)
{
    {
        std::lock_guard live(m_liveLock);
        m_liveSocket = nullptr;
    }
    stopReader();
    m_agreed = 0;
    m_socket = newSocket;
    {
        std::lock_guard flight(m_flightLock);
        m_readerEnded = !m_socket;
    }
    if (m_socket) {
        m_readerStopping = false;
        m_inbox.begin = m_inbox.end = 0;
        m_inbox.drained = false;
        m_reader = std::thread([this, from = m_socket] { readAnswers(from); });
        std::lock_guard live(m_liveLock);
        m_liveSocket = m_socket;
    }
}

// With the send lock held, so no request goes out meanwhile.
void RequestChannel::stopReader()
{
    m_readerStopping = true;
    if (m_reader.joinable())
        m_reader.join();
    finishAll();
}

void RequestChannel::setReplyTimeout(int milliseconds)
{
    m_replyTimeoutMs = milliseconds;
}

// Writes one request, registered to wait for its answer first, and returns it; or puts the
// failure reply in `failed` and returns nothing. With `onAnswer`, nobody waits: the reader (or whoever ends
// the connection, or the reader's watch over time-outs) calls it with the outcome.
std::shared_ptr<RequestChannel::Pending> RequestChannel::post(quint32 operationType, const QByteArray &payload,
                                                              const QByteArray &tail, Destination into,
                                                              std::function<void(Pending &, Received)> onAnswer,
                                                              Reply &failed)
{
    qCDebug(detailLog) << "[FUSEClient::Fetch] machineId: " << m_peer.machineId;
    qCDebug(detailLog) << "[FUSEClient::Fetch] machineName: " << m_peer.name;

    const u64 frameSize = u64(Protocol::HeaderSize) + u64(payload.size()) + u64(tail.size());
    const auto invalid = [&] {
        qWarning() << "[FUSEClient::Fetch] connection is invalid";
        failed = failureResponse(0, operationType);
    };
    const auto connectionEnded = [this] {
        std::lock_guard flight(m_flightLock);
        return m_readerEnded;
    };
    if (connectionEnded()) {
        invalid();
        return {};
    }
    if (frameSize > Protocol::MaxDatagramSize) {
        // The peer refuses such a frame; sending it would only cost the connection.
        qWarning() << "[FUSEClient::Fetch] Error: request too large:" << logDataSize(frameSize);
        failed = failureResponse(0, operationType);
        return {};
    }

    {
        // Room among the requests in flight. Those ahead are answered or give up within the
        // reply time-out, so this wait is bounded by it too.
        std::unique_lock flight(m_flightLock);
        const auto deadline = Clock::now() + std::chrono::milliseconds(m_replyTimeoutMs.load());
        if (!m_room.wait_until(flight, deadline,
                               [this] { return m_readerEnded || m_waiting.size() < size_t(MaxInFlight); })) {
            qWarning() << "[FUSEClient::Fetch] Error: socket read waiting timeout";
            failed = failureResponse(0, operationType);
            return {};
        }
    }

    auto pending = std::make_shared<Pending>();
    pending->operationType = operationType;
    pending->into = into;
    pending->onAnswer = std::move(onAnswer);
    std::lock_guard guard(m_sendLock);
    if (!m_socket || !m_socket->isConnected()) {
        invalid();
        return {};
    }
    {
        // Registered before it is written: the answer may come before the write returns.
        // Once the connection has ended, nobody would ever finish it.
        std::lock_guard flight(m_flightLock);
        if (m_readerEnded) {
            invalid();
            return {};
        }
        // File requests are numbered from 1 on each connection; a hello always carries 0.
        pending->requestId = operationType == OpHello ? 0 : ++m_lastId;
        pending->sentAt = Clock::now();
        m_waiting.emplace(pending->requestId, pending);
    }
    QByteArray head = Protocol::encodeHeader(pending->requestId, MessageType::Request, operationType,
                                             frameSize - Protocol::HeaderSize);
    bool written;
    if (tail.isEmpty()) {
        written = m_socket->writeAll(head, payload, m_replyTimeoutMs);
    } else {
        head.append(payload);
        written = m_socket->writeAll(head, tail, m_replyTimeoutMs);
    }
    if (!written) {
        qWarning() << "[FUSEClient::Fetch] Error: socket write failed:" << m_socket->errorString();
        // A frame cut short leaves the peer out of step: the connection is over, and the
        // request fails with every other one still waiting.
        breakConnection(m_socket);
        if (!pending->onAnswer)
            failed = failureResponse(pending->requestId, operationType);
        return pending->onAnswer ? pending : nullptr;
    }
    {
        // The wait for the answer counts from the moment it could be answered.
        std::lock_guard flight(m_flightLock);
        pending->sentAt = Clock::now();
    }
    m_uploadedChanged(m_uploadedBytes += frameSize);
    qCDebug(detailLog) << "[FUSEClient::Fetch] after write";
    return pending;
}

// What a request sent by post() came to.
RequestChannel::Reply RequestChannel::take(Pending &pending, Received received)
{
    const quint32 operationType = pending.operationType;
    if (received != Received::Ok) {
        if (received == Received::TimedOut) {
            qWarning() << "[FUSEClient::Fetch] Error: socket read waiting timeout";
            gaveUp(Clock::now());
            // The change is told failed, so the peer must never carry it out later.
            if (changesFiles(operationType))
                breakLiveConnection();
        }
        return failureResponse(pending.requestId, operationType);
    }

    const DatagramHeader &in = pending.reply.header;
    qCDebug(detailLog).noquote() << QStringLiteral("[FUSEClient::Fetch] uploaded: %1    downloaded: %2")
                                        .arg(logDataSize(m_uploadedBytes), logDataSize(m_downloadedBytes));
    qCDebug(detailLog) << "[FUSEClient::Fetch] count:" << pending.reads;
    qCDebug(detailLog) << "[FUSEClient::Fetch] incoming size:" << logDataSize(in.datagramSize);
    qCDebug(detailLog) << "[FUSEClient::Fetch] incoming message type:" << messageTypeName(in.messageType);
    qCDebug(detailLog) << "[FUSEClient::Fetch] incoming protocol version:" << in.protocolVersion;
    qCDebug(detailLog) << "[FUSEClient::Fetch] incoming operation type:" << operationName(in.operationType);
    qCDebug(detailLog) << "[FUSEClient::Fetch] incoming request id:" << in.requestId;

    if (!pending.matches) {
        qWarning() << "[FUSEClient::Fetch] Error: the response does not match the request:"
                   << messageTypeName(in.messageType) << operationName(in.operationType) << in.requestId << "for"
                   << operationName(operationType) << pending.requestId;
        return failureResponse(pending.requestId, operationType);
    }
    Reply reply = std::move(pending.reply);
    reply.fromPeer = true;
    return reply;
}

// A request waits while its answer has not come, and is given up once nothing at all has
// arrived on the connection for the reply time-out since it was sent: answers to others
// still arriving mean the peer is busy, not gone. A peer that answers others but never this
// one is given a dozen time-outs at most. With flightLock held.
RequestChannel::Clock::time_point RequestChannel::deadlineOf(const Pending &pending) const
{
    constexpr int BusyPeerTimeouts = 12;
    const std::chrono::milliseconds timeout(m_replyTimeoutMs.load());
    const Clock::time_point arrival{Clock::duration(m_lastArrival.load())};
    return std::min(pending.sentAt + timeout * BusyPeerTimeouts, std::max(pending.sentAt, arrival) + timeout);
}

RequestChannel::Received RequestChannel::awaitAnswer(const std::shared_ptr<Pending> &pending)
{
    std::unique_lock flight(m_flightLock);
    for (;;) {
        if (pending->done) // with no header when the connection ended first
            return pending->reply.header.datagramSize != 0 ? Received::Ok : Received::Broken;
        const Clock::time_point deadline = deadlineOf(*pending);
        if (Clock::now() >= deadline) {
            m_waiting.erase(pending->requestId);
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
void RequestChannel::readAnswers(PeerSocket *from)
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
        qCDebug(detailLog) << "[FUSEClient::Fetch] datagram size:" << logDataSize(size);

        std::shared_ptr<Pending> owner;
        {
            std::lock_guard flight(m_flightLock);
            const auto it = m_waiting.find(header.requestId);
            if (it != m_waiting.end())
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
            const bool fits =
                Protocol::decodeDataBlockHead(payload.constData()).size == data && data <= owner->into.room;
            if (fits ? !fillDestination(from, owner, data, reads, placed)
                     : !readPayload(from, false, data, payload, reads))
                return;
        } else if (matches && owner->operationType == OpReaddir) {
            if (!readListing(from, payloadSize, listing, reads))
                return;
        } else if (!readPayload(from, matches, payloadSize, payload, reads)) {
            return;
        }
        m_downloadedChanged(m_downloadedBytes);

        {
            std::lock_guard flight(m_flightLock);
            const auto it = m_waiting.find(header.requestId);
            if (it == m_waiting.end() || it->second != owner) {
                if (header.requestId <= m_lastId)
                    qInfo() << "[FUSEClient::Fetch] dropped a late response to request" << header.requestId;
                else
                    qWarning() << "[FUSEClient::Fetch] Error: a response to no request:"
                               << messageTypeName(header.messageType) << operationName(header.operationType)
                               << header.requestId;
                continue;
            }
            owner->reply.header = header;
            owner->reply.payload = std::move(payload);
            owner->reply.listing = std::move(listing);
            owner->reply.placed = placed;
            owner->matches = matches;
            if (matches)
                ++m_answers;
            owner->reads = reads;
            owner->done = true;
            m_waiting.erase(it);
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
bool RequestChannel::readPayload(PeerSocket *from, bool keep, u64 size, QByteArray &payload, int &reads)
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
        const u64 room = keep ? u64(payload.size()) - start - fill : std::min<u64>(left, sizeof skipped);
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
bool RequestChannel::readListing(PeerSocket *from, u64 size, ReaddirResultPtr &listing, int &reads)
{
    QByteArray bytes;
    const u64 blockSize = std::min<u64>(size, Protocol::ReaddirBlockSize);
    if (!readPayload(from, true, blockSize, bytes, reads))
        return false;
    ReaddirResultPtr result = newListing();
    u64 members = 0;
    if (Protocol::decodeReaddirBlock(bytes.constData(), size, *result)) {
        // Reserved bytes say something only on a connection that agreed what: from any other
        // peer they are ignored, whatever they hold.
        if (!agreed().testFlag(Capability::ListingWhole))
            result->flags = 0;
        result->flags &= ReaddirResult::Whole;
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
bool RequestChannel::fillDestination(PeerSocket *from, const std::shared_ptr<Pending> &owner, u64 size, int &reads,
                                     bool &placed)
{
    {
        std::lock_guard flight(m_flightLock);
        const auto it = m_waiting.find(owner->requestId);
        owner->filling = it != m_waiting.end() && it->second == owner;
    }
    // Only a caller that gave up waits for its buffer back; one still waiting for its
    // answer would be woken for nothing.
    const auto release = [&] {
        std::lock_guard flight(m_flightLock);
        owner->filling = false;
        if (owner->abandoned)
            owner->ready.notify_one();
    };
    QByteArray none;
    u64 fill = 0;
    while (fill < size && owner->filling && !owner->abandoned) {
        u64 got = 0;
        const Received r = readSome(from, owner->into.data + fill, size - fill, got, &owner->abandoned);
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
RequestChannel::Received RequestChannel::readSome(PeerSocket *from, char *buffer, u64 size, u64 &got,
                                                  const std::atomic<bool> *giveUp)
{
    // How often a wait looks whether the reader is to stop, or its caller to have its
    // buffer back.
    constexpr int StopCheckMs = 250;
    constexpr int GiveUpCheckMs = 20;
    for (;;) {
        if (m_inbox.begin < m_inbox.end) {
            got = std::min<u64>(size, m_inbox.end - m_inbox.begin);
            std::memcpy(buffer, m_inbox.bytes.get() + m_inbox.begin, got);
            m_inbox.begin += got;
            return Received::Ok;
        }
        if (!m_inbox.drained) {
            const bool direct = size >= Inbox::Size;
            const u64 want = direct ? size : Inbox::Size;
            const qint64 n = from->read(direct ? buffer : m_inbox.bytes.get(), qint64(want));
            if (n > 0) {
                m_downloadedBytes += u64(n);
                m_lastArrival = Clock::now().time_since_epoch().count();
                if (!m_answering)
                    setAnswering(true);
                m_inbox.drained = u64(n) < want;
                if (direct) {
                    got = u64(n);
                    return Received::Ok;
                }
                m_inbox.begin = 0;
                m_inbox.end = u64(n);
                continue;
            }
            if (n == 0) {
                qWarning() << "[FUSEClient::Fetch] Error: connection closed by the peer";
                breakConnection(from);
                finishAll();
                return Received::Broken;
            }
        }
        m_inbox.drained = false;
        if (m_readerStopping)
            return Received::Broken;
        if (giveUp && *giveUp)
            return Received::TimedOut;
        const Clock::time_point now = Clock::now();
        if (now >= m_nextExpiryCheck) {
            m_nextExpiryCheck = now + std::chrono::milliseconds(StopCheckMs);
            expireUnawaited();
        }
        if (!from->isConnected() || !from->waitForReadyRead(giveUp ? GiveUpCheckMs : StopCheckMs)) {
            if (from->isConnected())
                continue;
            if (!m_readerStopping)
                qWarning() << "[FUSEClient::Fetch] Error: socket read failed:" << from->errorString();
            breakConnection(from);
            finishAll();
            return Received::Broken;
        }
    }
}

// Every call still waiting fails, and so does every later one until a new socket comes.
void RequestChannel::finishAll()
{
    std::vector<std::shared_ptr<Pending>> unawaited;
    {
        std::lock_guard flight(m_flightLock);
        m_readerEnded = true;
        for (auto &[id, pending] : m_waiting) {
            pending->reply.header.datagramSize = 0; // no answer came: see awaitAnswer
            pending->done = true;
            if (pending->onAnswer)
                unawaited.push_back(pending);
            else
                pending->ready.notify_one();
        }
        m_waiting.clear();
        m_room.notify_all();
    }
    for (const std::shared_ptr<Pending> &pending : unawaited)
        pending->onAnswer(*pending, Received::Broken);
}

// Nobody waits for the answer of a request sent with an onAnswer, so the reader gives those
// up when their time has come, by the same rule as a waiting caller (deadlineOf).
void RequestChannel::expireUnawaited()
{
    std::vector<std::shared_ptr<Pending>> expired;
    {
        std::lock_guard flight(m_flightLock);
        const Clock::time_point now = Clock::now();
        for (auto it = m_waiting.begin(); it != m_waiting.end();) {
            const std::shared_ptr<Pending> &pending = it->second;
            if (pending->onAnswer && now >= deadlineOf(*pending)) {
                expired.push_back(pending);
                it = m_waiting.erase(it);
                leftFlight();
            } else {
                ++it;
            }
        }
    }
    for (const std::shared_ptr<Pending> &pending : expired)
        pending->onAnswer(*pending, Received::TimedOut);
}

void RequestChannel::leftFlight()
{
    if (m_waiting.size() + 1 == size_t(MaxInFlight))
        m_room.notify_all();
}

// Every request still unanswered is about to be told failed, so the connection is reset,
// not closed in order: unsent frames are dropped, and the peer leaves alone the frames it
// has received and not yet started, instead of carrying them out once it goes on. Later
// exchanges fail at once, and whoever watches the socket sees it end.
void RequestChannel::breakConnection(PeerSocket *broken)
{
    broken->reset();
}

void RequestChannel::breakLiveConnection()
{
    std::lock_guard live(m_liveLock);
    if (m_liveSocket)
        breakConnection(m_liveSocket);
}

RequestChannel::Reply RequestChannel::failureResponse(u64 requestId, quint32 operationType)
{
    // Every record reads its status from the first four bytes and no fixed block is longer
    // than this, so every operation sees EIO with all other fields zero.
    static const QByteArray payload = [] {
        QByteArray p(Protocol::GetattrSize, '\0');
        StatusResult failed{-Protocol::EIO_};
        p.replace(0, Protocol::StatusSize, Protocol::encode(failed));
        return p;
    }();
    Reply reply;
    reply.header.datagramSize = u64(Protocol::HeaderSize) + u64(payload.size());
    reply.header.requestId = requestId;
    reply.header.messageType = quint32(MessageType::Response);
    reply.header.operationType = operationType;
    reply.payload = payload;
    return reply;
}
