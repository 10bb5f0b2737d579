#include "core/node/requestserver.h"

#include "core/node/identity.h"
#include "core/node/listingframe.h"
#include "core/node/peertable.h"
#include "core/share/localops.h"

#include <QHostAddress>
#include <QtEndian>
#include <QTcpServer>
#include <QTcpSocket>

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
// A frame up to this size is given its whole room when its header comes in: a write of a
// mebibyte and its header.
constexpr qsizetype FrameRoomAtOnce = 2 << 20;
// Connections the kernel completes before the node accepts them. Qt's 50 made a burst of
// peers (or a stranger opening 2,000 connections) wait for SYN retries, seconds each.
constexpr int ListenBacklog = 4096;
// A queued answer is handed to the socket only while it holds less than this unsent, so a
// listing is never copied whole into the socket's buffer.
constexpr qint64 SocketWriteBufferBytes = 1 << 20;

bool mustWait(const ConnectionState &state, const QTcpSocket *socket)
{
    return state.requestsInFlight >= MaxRequestsInFlight
        || (state.requestsInFlight > 0 && state.bytesInFlight >= MaxBytesInFlight)
        || u64(socket->bytesToWrite()) + state.queuedBytes > u64(MaxUnsentAnswerBytes);
}

// Reads and writes up to this size are answered on the node's thread like calls on metadata:
// a small file's data costs less to move than the hop to the pool and back. Larger ones stay
// on the pool, where several run side by side. A write's payload carries its path too.
constexpr u64 QuickDataBytes = 64 << 10;
constexpr u64 WritePathRoom = 24 + 4096;

// The bytes a read or readlink asks for (a peer may ask for up to 64 MiB in a few bytes).
u64 askedBytes(quint32 operationType, const QByteArray &payload)
{
    if ((operationType != OpRead && operationType != OpReadlink) || payload.size() < 8)
        return 0;
    return std::min<u64>(qFromLittleEndian<quint64>(payload.constData()), Protocol::MaxDatagramSize);
}

// What a request holds on the pool: its payload, and the answer it asks for.
u64 weightOf(const DatagramHeader &header, const QByteArray &payload)
{
    return u64(payload.size()) + askedBytes(header.operationType, payload);
}

} // namespace

RequestServer::RequestServer(const NodeConfig &config, std::function<QByteArray()> hello,
                             PeerTable &peers, QObject *parent)
    : QObject(parent)
    , server(new QTcpServer(this))
    , config(config)
    , hello(std::move(hello))
    , peers(peers)
{
    const auto bind = [this](auto method) {
        return [this, method](u64 requestId, const QByteArray &payload, Reach reach) {
            return (this->*method)(requestId, payload, reach);
        };
    };
    // Readdir answers are built in pieces by their own path (dispatch).
    handlers = {
        {OpRead, bind(&RequestServer::readHandler)},
        {OpWrite, bind(&RequestServer::writeHandler)},
        {OpReadlink, bind(&RequestServer::readlinkHandler)},
        {OpStatfs, bind(&RequestServer::statfsHandler)},
        {OpGetattr, bind(&RequestServer::getattrHandler)},
        {OpCreate, bind(&RequestServer::createHandler)},
        {OpUnlink, bind(&RequestServer::unlinkHandler)},
        {OpRename, bind(&RequestServer::renameHandler)},
        {OpMkdir, bind(&RequestServer::mkdirHandler)},
        {OpRmdir, bind(&RequestServer::rmdirHandler)},
        {OpTruncate, bind(&RequestServer::truncateHandler)},
    };

    looksAreLocal = LocalKF_looksAreLocal(this->config.share);

    connect(server, &QTcpServer::newConnection, this, &RequestServer::onConnection);
    const int port = config.transferPort;
    server->setListenBacklogSize(ListenBacklog);
    if (server->listen(QHostAddress::Any, config.transferPort))
        qInfo() << "[Server] Started on port: " << port;
    else
        qWarning() << "[Server] Unable to start: " << server->errorString();
}

RequestServer::~RequestServer()
{
    // Running requests must finish before the sockets their replies name can go. Replies
    // they post are discarded with this object. A listing waiting for room would otherwise
    // wait for sends that can no longer happen.
    pool.clear();
    listingBudget.close();
    pool.waitForDone();
    delete server;
    server = nullptr;
}

quint16 RequestServer::serverPort() const
{
    return server->serverPort();
}

void RequestServer::onConnection()
{
    qInfo() << "[LocalNode::onConnection] Connected";
    while (server->hasPendingConnections()) {
        qDebug() << "[LocalNode::onConnection] Befor next pending connection";
        QTcpSocket *socket = server->nextPendingConnection();
        acceptedAt.insert(socket, std::chrono::steady_clock::now());
        socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        socket->setReadBufferSize(SocketReadBufferBytes);
        connect(socket, &QTcpSocket::readyRead, this, &RequestServer::onSocketReadyRead);
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] {
            pump(socket);
            resumeIfHeld(socket);
        });
        connect(socket, &QTcpSocket::disconnected, this, &RequestServer::onSocketDisconnected);
    }
}

void RequestServer::onSocketReadyRead()
{
    if (auto *socket = qobject_cast<QTcpSocket *>(sender()))
        serveConnection(socket);
}

void RequestServer::serveConnection(QTcpSocket *socket)
{
    // Each frame is read into a buffer of its own, header first, and that buffer becomes the
    // request's payload: a mebibyte write is neither copied out of a buffer it shares with
    // other frames nor moved up behind frames consumed before it. What is not wanted yet stays
    // with the socket, whose bounded buffer then stops the sender. Answering a hello can close
    // the connection and remove its state, hence the lookup on every round.
    if (!connections.contains(socket))
        connections.insert(socket, ConnectionState{}); // its first bytes
    for (;;) {
        const auto state = connections.find(socket);
        if (state == connections.end())
            return;
        if (mustWait(*state, socket)) {
            state->held = true;
            return;
        }
        QByteArray &frame = state->buffer;
        const bool headerWasIn = frame.size() >= Protocol::HeaderSize;
        if (!headerWasIn && !readUpTo(socket, frame, Protocol::HeaderSize))
            return;
        const DatagramHeader header = DatagramHeader::decode(frame.constData());
        if (!headerWasIn && !acceptsHeader(header)) {
            // A connection that sent a bad frame can never be read in step again; closing it
            // keeps it from sending anything more.
            socket->abort();
            return;
        }
        if (!readUpTo(socket, frame, qsizetype(header.datagramSize)))
            return;
        if (header.operationType != OpHello && header.operationType != OpBye
            && header.operationType != OpReaddir && !handlers.contains(header.operationType)) {
            qWarning() << "[LocalNode::onSocketReadyRead] Error: invalid operation type:"
                       << operationName(header.operationType);
            socket->abort();
            return;
        }
        QByteArray payload = std::exchange(frame, QByteArray());
        // Taken off the front, which in Qt 6 moves the start rather than the bytes.
        payload.remove(0, Protocol::HeaderSize);
        dispatch(socket, header, payload);
    }
}

bool RequestServer::readUpTo(QTcpSocket *socket, QByteArray &frame, qsizetype size)
{
    const qsizetype before = frame.size();
    const qsizetype wanted = std::min<qsizetype>(size - before, qsizetype(socket->bytesAvailable()));
    if (wanted > 0) {
        // Made room for at once, so that it is never moved as it grows, unless it is larger
        // than any write and still arriving: a header alone never makes the node set aside
        // 64 MiB.
        if (size <= FrameRoomAtOnce || before + wanted == size)
            frame.reserve(size);
        frame.resize(before + wanted);
        const qint64 got = socket->read(frame.data() + before, wanted);
        frame.resize(before + qsizetype(std::max<qint64>(got, 0)));
        addTraffic(socket, 0, u64(frame.size() - before));
    }
    return frame.size() == size;
}

bool RequestServer::acceptsHeader(const DatagramHeader &header)
{
    if (header.datagramSize < u64(Protocol::HeaderSize)
        || header.datagramSize > Protocol::MaxDatagramSize) {
        qWarning() << "[LocalNode::onSocketReadyRead] Error: invalid datagram size:"
                   << header.datagramSize;
        return false;
    }
    if (header.messageType != quint32(MessageType::Request)) {
        qWarning() << "[LocalNode::onSocketReadyRead] Error: Invalid message type:"
                   << messageTypeName(header.messageType);
        return false;
    }
    if (header.protocolVersion != Protocol::Version) {
        qWarning() << "[LocalNode::onSocketReadyRead] Error: Unsupported protocol version:"
                   << header.protocolVersion;
        return false;
    }
    return true;
}

void RequestServer::dispatch(QTcpSocket *socket, const DatagramHeader &header,
                         const QByteArray &payload)
{
    if (header.operationType == OpHello) {
        handleHello(socket, header, payload);
        return;
    }
    if (header.operationType == OpBye) {
        handleBye(socket);
        return;
    }
    ConnectionState &state = connections[socket];
    const u64 weight = weightOf(header, payload);
    ++state.requestsInFlight;
    state.bytesInFlight += weight;
    const QPointer<QTcpSocket> guarded(socket);
    const Handler handler = handlers.value(header.operationType);
    const quint32 operation = header.operationType;
    const u64 requestId = header.requestId;
    if (answersAtOnce(operation, payload)) {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point start = Clock::now();
        const Answer answer = handler(requestId, payload, Reach::RootFileSystem);
        const Clock::time_point end = Clock::now();
        if (end - start > SlowCall)
            quickAnswersFrom = end + SlowCallPause;
        if (answer) {
            sendReply(guarded, OutgoingAnswer{*answer, nullptr}, weight);
            return;
        }
        // It leads onto a drive mounted beneath the root, which may hang a call for good: the
        // pool makes it, and nothing was changed here.
    }
    pool.start([this, guarded, handler, operation, requestId, payload, weight] {
        OutgoingAnswer answer;
        if (operation == OpReaddir)
            answer.listing = readdirHandler(requestId, payload);
        else
            answer.frame = *handler(requestId, payload, Reach::Anywhere); // answers every call
        QMetaObject::invokeMethod(
            this, [this, guarded, answer, weight] { sendReply(guarded, answer, weight); },
            Qt::QueuedConnection);
    });
}

bool RequestServer::answersAtOnce(quint32 operationType, const QByteArray &payload) const
{
    // Listings and large reads and writes move data and take as long as its size; these only
    // name it, or move little of it.
    static constexpr quint32 Quick[] = {OpGetattr, OpReadlink, OpStatfs, OpCreate, OpUnlink,
                                        OpRename, OpMkdir, OpRmdir, OpTruncate};
    const bool quick = std::find(std::begin(Quick), std::end(Quick), operationType) != std::end(Quick)
        || (operationType == OpRead && askedBytes(operationType, payload) <= QuickDataBytes)
        || (operationType == OpWrite && u64(payload.size()) <= QuickDataBytes + WritePathRoom);
    return quick && looksAreLocal && std::chrono::steady_clock::now() >= quickAnswersFrom;
}

void RequestServer::sendReply(const QPointer<QTcpSocket> &socket, const OutgoingAnswer &answer,
                              u64 weight)
{
    if (!socket)
        return;
    const auto state = connections.find(socket);
    if (state == connections.end())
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

void RequestServer::pump(QTcpSocket *socket)
{
    auto state = connections.find(socket);
    if (state == connections.end() || state->pumping)
        return;
    state->pumping = true;
    // Writing and flushing can report back into this node (bytes written, an error), which
    // may change or remove the connection's state: it is looked up afresh on every round.
    while (state != connections.end() && !state->outgoing.empty()
           && socket->state() == QAbstractSocket::ConnectedState
           && socket->bytesToWrite() < SocketWriteBufferBytes) {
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
        state = connections.find(socket);
    }
    if (state != connections.end())
        state->pumping = false;
}

void RequestServer::resumeIfHeld(QTcpSocket *socket)
{
    const auto state = connections.find(socket);
    if (state == connections.end() || !state->held || mustWait(*state, socket))
        return;
    state->held = false;
    serveConnection(socket);
}

void RequestServer::handleHello(QTcpSocket *socket, const DatagramHeader &header,
                            const QByteArray &payload)
{
    // Answered before the payload is read, so that even a caller this node cannot make
    // sense of learns who it reached.
    socket->write(buildFrame(header.requestId, MessageType::Response, OpHello, hello()));
    socket->flush();
    const auto it = connections.find(socket);
    if (it != connections.end())
        it->helloSeen = true;

    const Connection record = peerFromHello(payload, socket->peerAddress());
    logPeer("LocalNode::handleHello", "address: ", record);
    if (!record.machineId.isEmpty())
        peers.add(record);
}

void RequestServer::handleBye(QTcpSocket *socket)
{
    qInfo() << "[LocalNode::handleBye] peer is closing its socket and staying:"
            << socket->peerAddress().toString();
    const auto it = connections.find(socket);
    if (it != connections.end())
        it->byeSeen = true;
}

void RequestServer::addTraffic(QTcpSocket *socket, u64 sent, u64 received)
{
    const auto it = connections.find(socket);
    if (it == connections.end())
        return;
    if (it->machineId.isEmpty()) {
        // Counted for the connection until the peer it comes from is known.
        it->pendingSent += sent;
        it->pendingReceived += received;
        const std::optional<Connection> peer = peers.peerAt(socket->peerAddress());
        if (!peer)
            return;
        it->machineId = peer->machineId;
        sent = std::exchange(it->pendingSent, 0);
        received = std::exchange(it->pendingReceived, 0);
    }
    emit served(it->machineId, sent, received);
}

void RequestServer::forgetPeer(const QString &machineId)
{
    for (ConnectionState &state : connections) {
        if (state.machineId == machineId) {
            state.machineId.clear();
            state.pendingSent = 0;
            state.pendingReceived = 0;
        }
    }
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

    const auto state = connections.constFind(socket);
    if (state != connections.cend() && (state->helloSeen || state->byeSeen)) {
        // A connect-by-address probe, or a failed mount of the other side that said bye.
        qInfo() << "[onSocketDisconnected] socket closed on purpose, peer kept";
    } else {
        // A peer's own mount of this node closing unannounced means that peer has gone.
        peers.connectionLost(socket->peerAddress(), acceptedAt.value(socket));
    }
    connections.remove(socket);
    acceptedAt.remove(socket);
    socket->deleteLater();
}

bool RequestServer::hasConnectionFrom(const QHostAddress &address) const
{
    for (auto it = connections.cbegin(); it != connections.cend(); ++it) {
        const QAbstractSocket *socket = it.key();
        if (socket->state() == QAbstractSocket::ConnectedState
            && sameHost(socket->peerAddress(), address))
            return true;
    }
    return false;
}
