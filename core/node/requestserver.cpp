#include "core/node/requestserver.h"

#include "base/logging.h"
#include "core/node/identity.h"
#include "core/node/listingframe.h"
#include "core/node/serverhost.h"
#include "core/share/localops.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QSslCertificate>
#include <QTcpServer>
#include <QSslSocket>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace {

// A connection is read no further while it has this many requests on the pool, requests
// on the pool that hold or will answer this many bytes, or this much of its answers unsent:
// a peer that sends without reading its answers would otherwise grow this node's memory
// without bound. A mounted drive keeps up to 32 requests in flight; the bytes keep 32 reads
// or writes of 64 MiB from taking 2 GiB at once, and one request is always let through.
constexpr int MaxRequestsInFlight = 32;
constexpr u64 MaxBytesInFlight = 32 << 20;
constexpr qint64 MaxUnsentAnswerBytes = 16 << 20;
// What Qt holds for a connection beyond the frames already taken: what a held connection
// sends stays in the kernel, whose window then stops the sender.
constexpr qint64 SocketReadBufferBytes = 4 << 20;
// A call on metadata answered on the node's thread is a few microseconds; a hop to the pool
// and back costs two thread wake-ups, more than the call. One that took longer than this (a
// cold disk, a frozen file system, a large file's blocks freed) sends these calls to the pool
// for the pause after it, so that the node's thread stays free for its other peers.
constexpr auto SlowCall = std::chrono::milliseconds(20);
constexpr auto SlowCallPause = std::chrono::seconds(5);
// Frames still arriving, on all connections together, may take this much: four frames of the
// largest size, or 500 mounts all halfway through a write of half a mebibyte at one moment.
constexpr u64 MaxUnfinishedFrameBytes = 256 << 20;
// Connections kept at once, and from one address. A LAN of a few hundred machines keeps one
// mount of this node per machine and a probe now and then; a few mounts run side by side on
// one machine at most.
constexpr qsizetype MaxConnections = 4096;
// After the system refused to accept (a full descriptor table), the next try waits this long,
// so that a connection the kernel keeps waiting does not wake the node again at once.
constexpr int AcceptRetryMs = 1000;
// Connections the kernel completes before the node accepts them. Qt's 50 made a burst of
// peers (or a stranger opening 2,000 connections) wait for SYN retries, seconds each.
constexpr int ListenBacklog = 4096;
// A queued answer is handed to the socket only while it holds less than this unsent, so a
// listing is never copied whole into the socket's buffer.
constexpr qint64 SocketWriteBufferBytes = 1 << 20;
// A TLS handshake takes a few round trips; a client that has not finished it by then is
// holding a connection it does not use.
constexpr int HandshakeTimeoutMs = 10000;
// Pairings under way at once, on all connections: a person compares one code at a time, and
// strangers who offer and never confirm cannot hold more than this.
constexpr int MaxPairings = 4;

// Of the descriptor table, a quarter (and at least 256 of a small one, half of a tiny one)
// stays for the node's own work: the files it serves, its mounts of peers, its logs, Qt's own.
qsizetype connectionsWithin(std::int64_t table)
{
    if (table <= 0)
        return MaxConnections;
    const std::int64_t reserve = std::max(table / 4, std::min<std::int64_t>(256, table / 2));
    return qsizetype(std::clamp<std::int64_t>(table - reserve, 1, MaxConnections));
}

// Keeps at most one accepted connection waiting to be taken, with the read buffer of every
// connection: while the node is at its bound that one waits here and the rest in the kernel's
// queue, and the server accepts nothing more until it is taken. Every connection is a TLS
// socket, plain until its client asks for TLS.
class BoundedServer : public QTcpServer
{
public:
    using QTcpServer::QTcpServer;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QSslSocket(this);
        socket->setReadBufferSize(SocketReadBufferBytes);
        if (socket->setSocketDescriptor(descriptor))
            addPendingConnection(socket);
        else
            delete socket;
    }
};

// What the socket holds unsent: over TLS, answers not yet encrypted and encrypted bytes not
// yet gone.
qint64 unsentBytes(const QSslSocket *socket)
{
    return socket->bytesToWrite() + socket->encryptedBytesToWrite();
}

bool mustWait(const ConnectionState &state, const QSslSocket *socket)
{
    return state.requestsInFlight >= MaxRequestsInFlight
        || (state.requestsInFlight > 0 && state.bytesInFlight >= MaxBytesInFlight)
        || u64(unsentBytes(socket)) + state.queuedBytes > u64(MaxUnsentAnswerBytes);
}

QByteArray statusAnswer(const DatagramHeader &request, qint32 status)
{
    return Protocol::encodeResponse(request.requestId, request.operationType, StatusResult{status});
}

// Reads and writes up to this size are answered on the node's thread like calls on metadata:
// a small file's data costs less to move than the hop to the pool and back. Larger ones stay
// on the pool, where several run side by side. A write's payload carries its path too.
constexpr u64 QuickDataBytes = 64 << 10;
constexpr u64 WritePathRoom = Protocol::WriteFieldsSize + 4096;

// The bytes a read or readlink asks for (a peer may ask for up to 64 MiB in a few bytes).
u64 askedBytes(quint32 operationType, const QByteArray &payload)
{
    return std::min<u64>(Protocol::askedSize(operationType, payload), Protocol::MaxDatagramSize);
}

// What a request holds on the pool: its payload, and the answer it asks for.
u64 weightOf(const DatagramHeader &header, const QByteArray &payload)
{
    return u64(payload.size()) + askedBytes(header.operationType, payload);
}

} // namespace

RequestServer::RequestServer(const NodeConfig &config, std::function<QByteArray()> hello, QObject *parent)
    : QObject(parent)
    , m_server(new BoundedServer(this))
    , m_config(config)
    , m_hello(std::move(hello))
{
    const auto bind = [this](auto method) {
        return [this, method](u64 requestId, const QByteArray &payload, Reach reach) {
            return (this->*method)(requestId, payload, reach);
        };
    };
    // Readdir answers are built in pieces by their own path (dispatch).
    m_handlers = {
        {OpRead, bind(&RequestServer::readHandler)},         {OpWrite, bind(&RequestServer::writeHandler)},
        {OpReadlink, bind(&RequestServer::readlinkHandler)}, {OpStatfs, bind(&RequestServer::statfsHandler)},
        {OpGetattr, bind(&RequestServer::getattrHandler)},   {OpCreate, bind(&RequestServer::createHandler)},
        {OpUnlink, bind(&RequestServer::unlinkHandler)},     {OpRename, bind(&RequestServer::renameHandler)},
        {OpMkdir, bind(&RequestServer::mkdirHandler)},       {OpRmdir, bind(&RequestServer::rmdirHandler)},
        {OpTruncate, bind(&RequestServer::truncateHandler)},
    };

    m_looksAreLocal = LocalKF_looksAreLocal(this->m_config.share);

    m_connectionCap = connectionsWithin(ServerHost::raiseDescriptorLimit());
    qInfo() << "[RequestServer] connections kept at most:" << m_connectionCap;
    m_acceptRetry = new QTimer(this);
    m_acceptRetry->setSingleShot(true);
    m_acceptRetry->setInterval(AcceptRetryMs);
    connect(m_acceptRetry, &QTimer::timeout, m_server, &QTcpServer::resumeAccepting);
    m_server->setMaxPendingConnections(1);
    connect(m_server, &QTcpServer::acceptError, this, &RequestServer::onAcceptError);
    connect(m_server, &QTcpServer::newConnection, this, &RequestServer::onConnection);
    const int port = config.transferPort;
    m_server->setListenBacklogSize(ListenBacklog);
    if (m_server->listen(QHostAddress::Any, config.transferPort))
        qInfo() << "[Server] Started on port: " << port;
    else
        qWarning() << "[Server] Unable to start: " << m_server->errorString();
}

RequestServer::~RequestServer()
{
    // Running requests must finish before the sockets their replies name can go. Replies
    // they post are discarded with this object. A listing waiting for room would otherwise
    // wait for sends that can no longer happen.
    m_pool.clear();
    m_listingBudget.close();
    m_pool.waitForDone();
    // Its sockets report their end while it goes: nothing may be taken from it then.
    m_closing = true;
    delete m_server;
    m_server = nullptr;
}

quint16 RequestServer::serverPort() const
{
    return m_server->serverPort();
}

void RequestServer::onConnection()
{
    while (m_server->hasPendingConnections()) {
        if (m_connections.size() >= m_connectionCap) {
            if (!std::exchange(m_toldConnectionCap, true))
                qWarning() << "[RequestServer::onConnection] connections reached their bound of" << m_connectionCap
                           << "; new ones wait until one closes";
            return;
        }
        // The server makes nothing else (BoundedServer).
        auto *socket = static_cast<QSslSocket *>(m_server->nextPendingConnection());
        if (!admit(socket)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        qInfo() << "[LocalNode::onConnection] Connected";
        qDebug() << "[LocalNode::onConnection] Befor next pending connection";
        socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(socket, &QSslSocket::readyRead, this, &RequestServer::onSocketReadyRead);
        // Over TLS the first says that answers were encrypted, the second that they left.
        const auto written = [this, socket] {
            pump(socket);
            resumeIfHeld(socket);
        };
        connect(socket, &QSslSocket::bytesWritten, this, written);
        connect(socket, &QSslSocket::encryptedBytesWritten, this, written);
        connect(socket, &QSslSocket::encrypted, this, [this, socket] { onEncrypted(socket); });
        connect(socket, &QSslSocket::disconnected, this, &RequestServer::onSocketDisconnected);
    }
}

bool RequestServer::admit(QSslSocket *socket)
{
    // An IPv4 peer reaches the dual-stack listener in its IPv6-mapped form.
    const QString host = addressText(socket->peerAddress());
    HostConnections &from = m_hosts[host];
    if (from.count >= m_config.connectionsPerAddress) {
        if (!std::exchange(from.told, true))
            qWarning() << "[RequestServer::admit] connections from one address reached their bound of"
                       << m_config.connectionsPerAddress << "; more from" << host << "are closed";
        return false;
    }
    ++from.count;
    ConnectionState state;
    state.id = ++m_lastConnectionId;
    state.host = host;
    m_connections.insert(socket, state);
    emit connectionOpened(state.id, socket->peerAddress());
    return true;
}

void RequestServer::onAcceptError()
{
    // Qt stops accepting after such an error and never starts again by itself.
    if (!std::exchange(m_toldAcceptError, true))
        qWarning() << "[RequestServer::onAcceptError] cannot accept a connection:" << m_server->errorString()
                   << "; trying again each second";
    m_acceptRetry->start();
}

void RequestServer::onSocketReadyRead()
{
    if (auto *socket = qobject_cast<QSslSocket *>(sender()))
        serveConnection(socket);
}

void RequestServer::serveConnection(QSslSocket *socket)
{
    // Each frame is read into a buffer of its own, header first, and that buffer becomes the
    // request's payload: a mebibyte write is neither copied out of a buffer it shares with
    // other frames nor moved up behind frames consumed before it. What is not wanted yet stays
    // with the socket, whose bounded buffer then stops the sender. Answering a hello, or making
    // room for a frame, can close connections and remove their state, hence the lookups.
    for (;;) {
        auto state = m_connections.find(socket);
        // What comes while TLS starts is the handshake's, not a request.
        if (state == m_connections.end() || state->encryption == ConnectionState::Encryption::Starting)
            return;
        // A frame under way is read to its end, so that its room is never held by this node's
        // own doing; the next one waits while the connection must.
        if (state->buffer.isEmpty() && mustWait(*state, socket)) {
            state->held = true;
            return;
        }
        const bool headerWasIn = state->buffer.size() >= Protocol::HeaderSize;
        if (!headerWasIn && !readUpTo(socket, Protocol::HeaderSize))
            return;
        state = m_connections.find(socket);
        const DatagramHeader header = DatagramHeader::decode(state->buffer.constData());
        if (!headerWasIn && !acceptsHeader(header)) {
            // A connection that sent a bad frame can never be read in step again; closing it
            // keeps it from sending anything more.
            socket->abort();
            return;
        }
        if (!readUpTo(socket, qsizetype(header.datagramSize)))
            return;
        // A peer that gave up on this node resets its connection and tells its program that
        // the calls failed: what it sent before is never carried out after that.
        if (ServerHost::wasResetByPeer(socket->socketDescriptor())) {
            dropReset(socket);
            return;
        }
        state = m_connections.find(socket);
        // Every operation the protocol assigns is served: hello and bye here, the rest by a
        // handler; those beyond it only where agreed.
        if (!serves(*state, header.operationType)) {
            qWarning() << "[LocalNode::onSocketReadyRead] Error: invalid operation type:"
                       << operationName(header.operationType);
            socket->abort();
            return;
        }
        QByteArray payload = std::exchange(state->buffer, QByteArray());
        m_unfinishedFrameBytes -= std::exchange(state->frameRoom, 0);
        if (m_unfinishedFrameBytes < MaxUnfinishedFrameBytes / 2)
            m_toldFrameBudget = false;
        // Taken off the front, which in Qt 6 moves the start rather than the bytes.
        payload.remove(0, Protocol::HeaderSize);
        dispatch(socket, header, payload);
    }
}

bool RequestServer::readUpTo(QSslSocket *socket, qsizetype size)
{
    auto state = m_connections.find(socket);
    const qsizetype before = state->buffer.size();
    const qsizetype wanted = std::min<qsizetype>(size - before, qsizetype(socket->bytesAvailable()));
    if (wanted <= 0)
        return before == size;
    // A frame grows as its bytes come, doubling up to its declared size, so that a large one
    // is moved a few times at most and never holds more than twice what has come: a header
    // alone sets nothing aside.
    if (before + wanted > state->buffer.capacity()) {
        growFrame(socket, std::min<qsizetype>(size, std::max(before + wanted, 2 * state->buffer.capacity())));
        state = m_connections.find(socket);
    }
    QByteArray &frame = state->buffer;
    frame.resize(before + wanted);
    const qint64 got = socket->read(frame.data() + before, wanted);
    frame.resize(before + qsizetype(std::max<qint64>(got, 0)));
    if (got > 0)
        state->lastProgress = std::chrono::steady_clock::now();
    const qsizetype now = frame.size();
    addTraffic(socket, 0, u64(now - before));
    return now == size;
}

void RequestServer::growFrame(QSslSocket *socket, qsizetype bytes)
{
    // With the budget spent, the connection whose frame has gone longest without a byte is
    // closed. An honest peer's frame comes at the network's pace and is whole within moments,
    // so only one whose sender stopped grows old; making the newcomer wait instead would let
    // a stranger who filled the budget once, and then sends nothing, hold off every write.
    const u64 held = m_connections.find(socket)->frameRoom;
    const u64 extra = u64(bytes) - std::min(u64(bytes), held);
    while (m_unfinishedFrameBytes + extra > MaxUnfinishedFrameBytes) {
        auto stalest = m_connections.end();
        for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
            if (it.key() != socket && it->frameRoom > 0
                && (stalest == m_connections.end() || it->lastProgress < stalest->lastProgress))
                stalest = it;
        }
        if (stalest == m_connections.end())
            break;
        auto *victim = const_cast<QAbstractSocket *>(stalest.key());
        if (!std::exchange(m_toldFrameBudget, true))
            qWarning() << "[RequestServer::growFrame] frames still arriving reached their bound of"
                       << MaxUnfinishedFrameBytes << "bytes; closing those that have waited longest, first from"
                       << stalest->host;
        m_unfinishedFrameBytes -= std::exchange(stalest->frameRoom, 0);
        stalest->buffer = QByteArray();
        victim->abort();
    }
    const auto state = m_connections.find(socket);
    state->buffer.reserve(bytes);
    const u64 room = u64(state->buffer.capacity());
    m_unfinishedFrameBytes += room - std::min(room, state->frameRoom);
    state->frameRoom = std::max(room, state->frameRoom);
}

void RequestServer::dropReset(QSslSocket *socket)
{
    const auto state = m_connections.find(socket);
    if (state != m_connections.end())
        state->reset->store(true);
    qInfo()
        << "[RequestServer::dropReset] connection reset by its peer; what it asked and was not yet started is dropped:"
        << socket->peerAddress().toString();
    socket->abort();
}

bool RequestServer::acceptsHeader(const DatagramHeader &header)
{
    if (header.datagramSize < u64(Protocol::HeaderSize) || header.datagramSize > Protocol::MaxDatagramSize) {
        qWarning() << "[LocalNode::onSocketReadyRead] Error: invalid datagram size:" << header.datagramSize;
        return false;
    }
    if (header.messageType != quint32(MessageType::Request)) {
        qWarning() << "[LocalNode::onSocketReadyRead] Error: Invalid message type:"
                   << messageTypeName(header.messageType);
        return false;
    }
    if (header.protocolVersion != Protocol::Version) {
        qWarning() << "[LocalNode::onSocketReadyRead] Error: Unsupported protocol version:" << header.protocolVersion;
        return false;
    }
    return true;
}

bool RequestServer::serves(const ConnectionState &state, quint32 operationType)
{
    const Capabilities needed = extensionCapability(operationType);
    return isAssignedOperation(operationType)
        || (needed.toInt() != 0 && (state.agreed & needed).toInt() == needed.toInt());
}

void RequestServer::dispatch(QSslSocket *socket, const DatagramHeader &header, const QByteArray &payload)
{
    switch (header.operationType) {
    case OpHello: handleHello(socket, header, payload); return;
    case OpBye: handleBye(socket); return;
    case OpPairOffer: handlePairOffer(socket, header, payload); return;
    case OpPairConfirm: handlePairConfirm(socket, header); return;
    case OpStartTls: handleStartTls(socket, header); return;
    default: break;
    }
    ConnectionState &state = m_connections[socket];
    if (m_config.pairedOnly && state.protectedFor.isEmpty()) {
        if (!std::exchange(state.toldRefusal, true))
            qInfo() << "[RequestServer::dispatch] only paired devices may use the shared folder; file requests from"
                    << state.host << "are refused";
        answer(socket, Protocol::encodeRefusal(header.requestId, header.operationType, -Protocol::EACCES_));
        return;
    }
    const u64 weight = weightOf(header, payload);
    ++state.requestsInFlight;
    state.bytesInFlight += weight;
    const std::shared_ptr<const std::atomic<bool>> reset = state.reset;
    const QPointer<QSslSocket> guarded(socket);
    const Handler handler = m_handlers.value(header.operationType);
    const quint32 operation = header.operationType;
    const u64 requestId = header.requestId;
    const bool wholeAgreed = state.agreed.testFlag(Capability::ListingWhole);
    if (answersAtOnce(operation, payload)) {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point start = Clock::now();
        const Answer answer = handler(requestId, payload, Reach::RootFileSystem);
        const Clock::time_point end = Clock::now();
        if (end - start > SlowCall)
            m_quickAnswersFrom = end + SlowCallPause;
        if (answer) {
            sendReply(guarded, OutgoingAnswer{*answer, nullptr}, weight);
            return;
        }
        // It leads onto a drive mounted beneath the root, which may hang a call for good: the
        // pool makes it, and nothing was changed here.
    }
    m_pool.start([this, guarded, handler, operation, requestId, payload, weight, reset, wholeAgreed] {
        // Its peer reset the connection after sending it: nobody waits for it any more.
        if (reset->load())
            return;
        OutgoingAnswer answer;
        if (operation == OpReaddir)
            answer.listing = readdirHandler(requestId, payload, wholeAgreed);
        else
            answer.frame = *handler(requestId, payload, Reach::Anywhere); // answers every call
        QMetaObject::invokeMethod(
            this, [this, guarded, answer, weight] { sendReply(guarded, answer, weight); }, Qt::QueuedConnection);
    });
}

bool RequestServer::answersAtOnce(quint32 operationType, const QByteArray &payload) const
{
    // Listings and large reads and writes move data and take as long as its size; these only
    // name it, or move little of it.
    static constexpr quint32 Quick[] = {OpGetattr, OpReadlink, OpStatfs, OpCreate,  OpUnlink,
                                        OpRename,  OpMkdir,    OpRmdir,  OpTruncate};
    const bool quick = std::find(std::begin(Quick), std::end(Quick), operationType) != std::end(Quick)
        || (operationType == OpRead && askedBytes(operationType, payload) <= QuickDataBytes)
        || (operationType == OpWrite && u64(payload.size()) <= QuickDataBytes + WritePathRoom);
    return quick && m_looksAreLocal && std::chrono::steady_clock::now() >= m_quickAnswersFrom;
}

void RequestServer::sendReply(const QPointer<QSslSocket> &socket, const OutgoingAnswer &answer, u64 weight)
{
    if (!socket)
        return;
    const auto state = m_connections.find(socket);
    if (state == m_connections.end())
        return;
    --state->requestsInFlight;
    state->bytesInFlight -= std::min(state->bytesInFlight, weight);
    // A socket that closed but is not yet deleted would only warn about the write.
    if (socket->state() != QAbstractSocket::ConnectedState)
        return;
    const u64 size = answer.listing ? answer.listing->bytesLeft() : u64(answer.frame.size());
    if (answer.listing || !state->outgoing.empty()) {
        state->outgoing.push_back(answer);
        state->queuedBytes += size;
        pump(socket);
    } else {
        socket->write(answer.frame);
        socket->flush();
    }
    addTraffic(socket, size, 0);
    resumeIfHeld(socket);
}

void RequestServer::answer(QSslSocket *socket, const QByteArray &frame)
{
    const auto state = m_connections.find(socket);
    if (state == m_connections.end())
        return;
    ++state->requestsInFlight;
    sendReply(socket, OutgoingAnswer{frame, nullptr}, 0);
}

void RequestServer::pump(QSslSocket *socket)
{
    auto state = m_connections.find(socket);
    if (state == m_connections.end() || state->pumping)
        return;
    state->pumping = true;
    // Writing and flushing can report back into this node (bytes written, an error), which
    // may change or remove the connection's state: it is looked up afresh on every round.
    while (state != m_connections.end() && !state->outgoing.empty()
           && socket->state() == QAbstractSocket::ConnectedState && unsentBytes(socket) < SocketWriteBufferBytes) {
        OutgoingAnswer &front = state->outgoing.front();
        QByteArray bytes = front.listing ? front.listing->takePiece() : std::move(front.frame);
        if (!front.listing || bytes.isEmpty())
            state->outgoing.pop_front();
        state->queuedBytes -= std::min<u64>(state->queuedBytes, u64(bytes.size()));
        if (bytes.isEmpty())
            continue;
        socket->write(bytes);
        bytes.clear();
        socket->flush();
        state = m_connections.find(socket);
    }
    if (state != m_connections.end())
        state->pumping = false;
}

void RequestServer::resumeIfHeld(QSslSocket *socket)
{
    const auto state = m_connections.find(socket);
    if (state == m_connections.end() || !state->held || mustWait(*state, socket))
        return;
    state->held = false;
    serveConnection(socket);
}

void RequestServer::handleHello(QSslSocket *socket, const DatagramHeader &header, const QByteArray &payload)
{
    // Answered before the payload is read, so that even a caller this node cannot make
    // sense of learns who it reached.
    socket->write(buildFrame(header.requestId, MessageType::Response, OpHello, m_hello()));
    socket->flush();
    bool greeting = false;
    const Connection record = peerFromHello(payload, socket->peerAddress(), &greeting);
    const auto it = m_connections.find(socket);
    if (it != m_connections.end()) {
        it->agreed = record.capabilities & CapabilityNames::understood();
        it->helloSeen = it->helloSeen || !greeting;
    }
    // A mount connection's greeting only settles what the connection uses: its close still
    // tells that the peer has gone, and it admits nobody.
    if (greeting) {
        qInfo() << "[LocalNode::handleHello] mount connection from" << addressText(socket->peerAddress())
                << "agrees on:" << CapabilityNames::encode(record.capabilities & CapabilityNames::understood());
        return;
    }
    logPeer("LocalNode::handleHello", "address: ", record);
    emit helloHeard(record);
}

void RequestServer::handleBye(QSslSocket *socket)
{
    qInfo() << "[LocalNode::handleBye] peer is closing its socket and staying:" << socket->peerAddress().toString();
    const auto it = m_connections.find(socket);
    if (it != m_connections.end())
        it->byeSeen = true;
}

void RequestServer::setTls(const QSslConfiguration &configuration)
{
    m_tls = configuration;
}

void RequestServer::setPairOffer(const PairOffer &own)
{
    m_ownOffer = own;
}

void RequestServer::handlePairOffer(QSslSocket *socket, const DatagramHeader &header, const QByteArray &payload)
{
    const quint64 id = m_connections.find(socket)->id;
    const QString from = addressText(socket->peerAddress());
    const std::optional<PairOffer> offer = PairDocument::decode(payload);
    qint32 refusal = 0;
    if (!m_ownOffer)
        refusal = -Protocol::EACCES_; // no identity to pair with
    else if (!offer)
        refusal = -Protocol::EINVAL_;
    else if (m_pairings.contains(id) || m_pairings.size() >= MaxPairings)
        refusal = -Protocol::EBUSY_;
    if (refusal != 0) {
        qInfo() << "[RequestServer::handlePairOffer] pair offer from" << from << "refused:" << refusal;
        answer(socket, statusAnswer(header, refusal));
        return;
    }
    qInfo() << "[RequestServer::handlePairOffer] pair offer from" << from << "as" << offer->machineId;
    Pairing &pairing = m_pairings[id];
    pairing.socket = socket;
    // Counted from the offer: the people compare the codes while both confirms are on their way.
    pairing.expiry = new QTimer(this);
    pairing.expiry->setSingleShot(true);
    connect(pairing.expiry, &QTimer::timeout, this, [this, id] {
        qInfo() << "[RequestServer::endPairing] pairing timed out on connection" << id;
        endPairing(id, false);
    });
    pairing.expiry->start(Protocol::PairingTimeoutSeconds * 1000);
    answer(socket, buildFrame(header.requestId, MessageType::Response, OpPairOffer, PairDocument::encode(*m_ownOffer)));
    emit pairOffered(id, *offer, socket->peerAddress());
}

void RequestServer::handlePairConfirm(QSslSocket *socket, const DatagramHeader &header)
{
    const quint64 id = m_connections.find(socket)->id;
    const auto pairing = m_pairings.find(id);
    if (pairing == m_pairings.end() || pairing->heldConfirm) {
        qInfo() << "[RequestServer::handlePairConfirm] pair confirm without a pairing under way from"
                << addressText(socket->peerAddress());
        answer(socket, statusAnswer(header, -Protocol::EACCES_));
        return;
    }
    // Held as a request in flight until answered, so that the connection's bounds count it.
    ++m_connections[socket].requestsInFlight;
    pairing->heldConfirm = header.requestId;
    if (pairing->confirmed) {
        endPairing(id, *pairing->confirmed);
        return;
    }
    emit pairConfirmRequested(id);
}

void RequestServer::answerPairing(quint64 connection, bool confirmed)
{
    const auto pairing = m_pairings.find(connection);
    if (pairing == m_pairings.end())
        return;
    // A refusal ends it at once; a confirm that comes later finds no pairing and is refused.
    if (pairing->heldConfirm || !confirmed)
        endPairing(connection, confirmed);
    else
        pairing->confirmed = true;
}

void RequestServer::endPairing(quint64 connection, bool paired)
{
    const auto found = m_pairings.find(connection);
    if (found == m_pairings.end())
        return;
    const Pairing pairing = *found;
    m_pairings.erase(found);
    // It may be the timer whose time-out brought us here.
    pairing.expiry->stop();
    pairing.expiry->deleteLater();
    paired = paired && pairing.heldConfirm.has_value();
    // The node hears of it before the caller can use what the pairing gave it.
    emit pairingEnded(connection, paired);
    if (pairing.heldConfirm && pairing.socket) {
        DatagramHeader confirm;
        confirm.requestId = *pairing.heldConfirm;
        confirm.operationType = OpPairConfirm;
        sendReply(pairing.socket, OutgoingAnswer{statusAnswer(confirm, paired ? 0 : -Protocol::EACCES_), nullptr}, 0);
    }
}

void RequestServer::handleStartTls(QSslSocket *socket, const DatagramHeader &header)
{
    ConnectionState &state = m_connections[socket];
    const QString from = state.host;
    if (state.encryption != ConnectionState::Encryption::None) {
        qWarning() << "[RequestServer::handleStartTls] start-TLS on an encrypted connection from" << from
                   << "; closing it";
        socket->abort();
        return;
    }
    // Answers still due would reach the caller inside TLS, where it no longer expects them.
    if (!m_tls || state.requestsInFlight > 0 || !state.outgoing.empty()) {
        qInfo() << "[RequestServer::handleStartTls] start-TLS refused to" << from
                << (m_tls ? "while answers are due" : ": this node has no identity");
        answer(socket, statusAnswer(header, -Protocol::EACCES_));
        return;
    }
    // The client speaks only after the answer: anything that came before it would be taken
    // for what TLS protects.
    if (socket->bytesAvailable() > 0) {
        qWarning() << "[RequestServer::handleStartTls] bytes sent before TLS started by" << from << "; closing it";
        socket->abort();
        return;
    }
    qInfo() << "[RequestServer::handleStartTls] starting TLS with" << from;
    state.encryption = ConnectionState::Encryption::Starting;
    socket->write(statusAnswer(header, 0));
    socket->flush();
    socket->setSslConfiguration(*m_tls);
    // Errors of the handshake end the connection by themselves; one that goes on too long
    // or never starts is ended here.
    QTimer::singleShot(HandshakeTimeoutMs, socket, [this, socket] {
        const auto it = m_connections.find(socket);
        if (it == m_connections.end() || it->encryption != ConnectionState::Encryption::Starting)
            return;
        qWarning() << "[RequestServer::handleStartTls] TLS handshake with" << it->host << "timed out; closing it";
        socket->abort();
    });
    connect(socket, &QSslSocket::errorOccurred, this, [this, socket](QAbstractSocket::SocketError error) {
        const auto it = m_connections.find(socket);
        if (it != m_connections.end() && it->encryption == ConnectionState::Encryption::Starting)
            qWarning() << "[RequestServer::handleStartTls] TLS handshake with" << it->host << "failed:" << error
                       << socket->errorString();
    });
    socket->startServerEncryption();
}

void RequestServer::onEncrypted(QSslSocket *socket)
{
    const auto state = m_connections.find(socket);
    if (state == m_connections.end())
        return;
    const QByteArray fingerprint =
        QCryptographicHash::hash(socket->peerCertificate().toDer(), QCryptographicHash::Sha256);
    const QString machine =
        socket->peerCertificate().isNull() ? QString() : m_config.paired->machineWithFingerprint(fingerprint);
    if (machine.isEmpty()) {
        qWarning() << "[RequestServer::onEncrypted] client at" << state->host
                   << "shows no paired device's certificate; closing it";
        socket->abort();
        return;
    }
    qInfo() << "[RequestServer::onEncrypted] connection from" << state->host << "protected, paired device" << machine;
    state->encryption = ConnectionState::Encryption::On;
    state->protectedFor = machine;
    emit connectionProtected(state->id, machine);
    serveConnection(socket);
}

void RequestServer::addTraffic(QSslSocket *socket, u64 sent, u64 received)
{
    const auto it = m_connections.find(socket);
    if (it != m_connections.end())
        emit served(it->id, sent, received);
}

void RequestServer::onSocketDisconnected()
{
    // When the server is deleted, its sockets report from their base class destructor.
    auto *socket = qobject_cast<QAbstractSocket *>(sender());
    if (!socket) {
        qWarning() << "[onSocketDisconnected] socket ptr is null" << static_cast<const void *>(socket);
        return;
    }
    qInfo() << "[onSocketDisconnected] disconnect socket:" << static_cast<const void *>(socket);

    const ConnectionState closed = m_connections.take(socket);
    endPairing(closed.id, false);
    const bool announced = closed.helloSeen || closed.byeSeen;
    // A connect-by-address probe, or a failed mount of the other side that said bye.
    if (announced)
        qInfo() << "[onSocketDisconnected] socket closed on purpose, peer kept";
    emit connectionClosed(closed.id, announced);
    m_unfinishedFrameBytes -= closed.frameRoom;
    const auto from = m_hosts.find(closed.host);
    if (from != m_hosts.end() && --from->count <= 0)
        m_hosts.erase(from);
    socket->deleteLater();
    if (m_connections.size() < m_connectionCap / 2)
        m_toldConnectionCap = false;
    // The connection waiting with the server takes the place; taking it starts accepting.
    if (!m_closing)
        onConnection();
}

bool RequestServer::hasConnectionFrom(const QHostAddress &address) const
{
    for (auto it = m_connections.cbegin(); it != m_connections.cend(); ++it) {
        const QAbstractSocket *socket = it.key();
        if (socket->state() == QAbstractSocket::ConnectedState && sameHost(socket->peerAddress(), address))
            return true;
    }
    return false;
}
