/*
 * Accepts TCP connections, cuts each one's byte stream into request frames, runs the file
 * operations on a thread pool and writes the replies back, while counting traffic per peer.
 * Sockets, connection entries and totals are handled on this object's thread; a pool thread runs
 * only the handler and posts the finished frame back. A connection's entry appears with its first
 * read and goes when it disconnects. Bytes that cannot yet be credited to a known peer wait in
 * that entry until its address matches one.
 */
#include "localnode.h"

#include "identity.h"
#include "settings.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>

LocalNode::LocalNode(QObject *parent)
    : QObject(parent)
    , server(new QTcpServer(this))
{
    // Lets Connection be carried by queued signals and looked up by name.
    qRegisterMetaType<Connection>("Connection");

    // Set before the server listens, so the hello document has the id when the first peer asks.
    ownMachineId = machineId();

    root = sharedRoot().toUtf8();
    qInfo() << "[LocalNode] sharing:" << QString::fromUtf8(root);

    // Wraps a member function in a callable of the common handler signature. It captures this
    // object, which is why the destructor waits for running requests.
    const auto bind = [this](auto method) {
        return [this, method](u64 requestId, const QByteArray &payload) {
            return (this->*method)(requestId, payload);
        };
    };
    // Also the list of accepted operations: a frame whose operation is missing here, hello and bye
    // aside, costs the peer its connection. A new operation needs its entry here.
    handlers = {
        {OpReaddir, bind(&LocalNode::readdirHandler)},
        {OpRead, bind(&LocalNode::readHandler)},
        {OpWrite, bind(&LocalNode::writeHandler)},
        {OpReadlink, bind(&LocalNode::readlinkHandler)},
        {OpStatfs, bind(&LocalNode::statfsHandler)},
        {OpGetattr, bind(&LocalNode::getattrHandler)},
        {OpCreate, bind(&LocalNode::createHandler)},
        {OpUnlink, bind(&LocalNode::unlinkHandler)},
        {OpRename, bind(&LocalNode::renameHandler)},
        {OpMkdir, bind(&LocalNode::mkdirHandler)},
        {OpRmdir, bind(&LocalNode::rmdirHandler)},
        {OpTruncate, bind(&LocalNode::truncateHandler)},
    };

    connect(server, &QTcpServer::newConnection, this, &LocalNode::onConnection);
    const int port = transferPort();
    if (server->listen(QHostAddress::Any, quint16(port)))
        qInfo() << "[Server] Started on port: " << port;
    else
        qWarning() << "[Server] Unable to start: " << server->errorString();
}

LocalNode::~LocalNode()
{
    // Requests still queued are dropped; running ones must finish before the sockets their
    // replies name can go. Replies they post are discarded with this object.
    pool.clear();
    pool.waitForDone();
    // Takes the accepted sockets, its children, with it. Done here, while `connections` still
    // exists for onSocketDisconnected to change.
    delete server;
}

quint16 LocalNode::serverPort() const
{
    // The port really bound, which is 0 when listening failed.
    return server->serverPort();
}

// Built anew for each hello, so it carries the current machine name; the id is the one read at
// construction.
QByteArray LocalNode::helloDocument() const
{
    const QJsonObject machine{
        {QStringLiteral("id"), ownMachineId},
        {QStringLiteral("name"), machineName()},
        {QStringLiteral("os"), QSysInfo::productType()},
        {QStringLiteral("port"), int(serverPort())},
    };
    return QJsonDocument(QJsonObject{{QStringLiteral("machine"), machine}})
        .toJson(QJsonDocument::Compact);
}

void LocalNode::onConnection()
{
    qInfo() << "[LocalNode::onConnection] Connected";
    while (server->hasPendingConnections()) {
        qDebug() << "[LocalNode::onConnection] Befor next pending connection";
        QTcpSocket *socket = server->nextPendingConnection();
        // Keep-alive lets the system notice a peer that vanished without closing; low delay sends
        // small replies at once instead of holding them back to be merged.
        socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(socket, &QTcpSocket::readyRead, this, &LocalNode::onSocketReadyRead);
        connect(socket, &QTcpSocket::disconnected, this, &LocalNode::onSocketDisconnected);
    }
}

void LocalNode::onSocketReadyRead()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (!socket)
        return;

    // Read straight into the connection's buffer: frames may be 64 MiB.
    QByteArray &buffer = connections[socket].buffer;
    // What an earlier read left of an unfinished frame; the new bytes go behind it.
    const qsizetype held = buffer.size();
    buffer.resize(held + qsizetype(socket->bytesAvailable()));
    const qint64 got = socket->read(buffer.data() + held, buffer.size() - held);
    // Cuts off what the read did not fill. On a failed read, -1 counts as 0 and only the held
    // bytes remain.
    buffer.resize(held + qsizetype(qMax<qint64>(got, 0)));
    // Counts raw bytes, headers included, before any frame is checked.
    addTraffic(socket, 0, u64(buffer.size() - held));

    // Frames are consumed from an offset and the buffer is compacted once at the end, so
    // that many small frames in one read cost no repeated moves. Answering a hello can close
    // the connection and remove its state, hence the lookup on every round.
    qsizetype consumed = 0;
    // Remembered rather than acted on in the loop, since abort can emit disconnected at once and
    // so remove the entry being read.
    bool refused = false;
    for (;;) {
        const auto state = connections.find(socket);
        if (state == connections.end())
            return;
        const QByteArray &buffer = state->buffer;
        if (buffer.size() - consumed < Protocol::HeaderSize) {
            state->buffer.remove(0, consumed);
            break;
        }
        const DatagramHeader header = DatagramHeader::decode(buffer.constData() + consumed);
        // The lower bound keeps the payload length from going negative and makes each round
        // advance; the upper one limits how much is buffered for a single frame.
        if (header.datagramSize < u64(Protocol::HeaderSize)
            || header.datagramSize > Protocol::MaxDatagramSize) {
            qWarning() << "[LocalNode::onSocketReadyRead] Error: invalid datagram size:"
                       << header.datagramSize;
            refused = true;
            break;
        }
        // These header checks come before the wait for the payload, so a bad frame is refused
        // without collecting the rest of it.
        if (header.messageType != quint32(MessageType::Request)) {
            qWarning() << "[LocalNode::onSocketReadyRead] Error: Invalid message type:"
                       << messageTypeName(header.messageType);
            refused = true;
            break;
        }
        if (header.protocolVersion != Protocol::Version) {
            qWarning() << "[LocalNode::onSocketReadyRead] Error: Unsupported protocol version:"
                       << header.protocolVersion;
            refused = true;
            break;
        }
        const auto size = qsizetype(header.datagramSize);
        // The frame is not all here: the finished ones are dropped and its start waits for the
        // next read. With 1000 bytes buffered, frames of 400 and 300 bring `consumed` to 700; if
        // the next announces 500, its 300 bytes are kept.
        if (buffer.size() - consumed < size) {
            state->buffer.remove(0, consumed);
            break;
        }
        if (header.operationType != OpHello && header.operationType != OpBye
            && !handlers.contains(header.operationType)) {
            qWarning() << "[LocalNode::onSocketReadyRead] Error: invalid operation type:"
                       << operationName(header.operationType);
            refused = true;
            break;
        }
        // A copy, since the buffer may be compacted while a pool thread still reads the payload.
        const QByteArray payload =
            buffer.mid(consumed + Protocol::HeaderSize, size - Protocol::HeaderSize);
        consumed += size;
        dispatch(socket, header, payload);
    }

    // A connection that sent a bad frame can never be read in step again; closing it keeps
    // its buffer from growing with whatever it sends next.
    if (refused)
        socket->abort();
}

// Hello and bye are dealt with at once on this thread. Other requests go to the pool, so replies
// may leave in another order than the requests came; the request id is what pairs them.
void LocalNode::dispatch(QTcpSocket *socket, const DatagramHeader &header,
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
    // Becomes null if the socket is deleted meanwhile. The pool thread only carries it along;
    // sendReply tests it on the socket's own thread.
    const QPointer<QTcpSocket> guarded(socket);
    const Handler handler = handlers.value(header.operationType);
    const u64 requestId = header.requestId;
    pool.start([this, guarded, handler, requestId, payload] {
        const QByteArray frame = handler(requestId, payload);
        // A socket may be used only on its own thread, so the reply is queued to this object's.
        QMetaObject::invokeMethod(
            this, [this, guarded, frame] { sendReply(guarded, frame); }, Qt::QueuedConnection);
    });
}

void LocalNode::sendReply(const QPointer<QTcpSocket> &socket, const QByteArray &frame)
{
    // A socket that closed but is not yet deleted would only warn about the write.
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return;
    socket->write(frame);
    socket->flush();
    addTraffic(socket, u64(frame.size()), 0);
}

void LocalNode::handleHello(QTcpSocket *socket, const DatagramHeader &header,
                            const QByteArray &payload)
{
    Q_UNUSED(payload) // the caller's own document; read once hellos admit peers
    socket->write(buildFrame(header.requestId, MessageType::Response, OpHello, helloDocument()));
    socket->flush();
    // Looked up only after the flush, which may find the connection closed and its entry removed.
    const auto it = connections.find(socket);
    if (it != connections.end())
        it->helloSeen = true;
}

// Sends no answer and leaves the socket open: the peer's own close ends it, through
// onSocketDisconnected.
void LocalNode::handleBye(QTcpSocket *socket)
{
    qInfo() << "[LocalNode::handleBye] peer is closing its socket and staying:"
            << socket->peerAddress().toString();
    const auto it = connections.find(socket);
    if (it != connections.end())
        it->byeSeen = true;
}

void LocalNode::onSocketDisconnected()
{
    // When the server is deleted, its sockets report from their base class destructor.
    auto *socket = qobject_cast<QAbstractSocket *>(sender());
    if (!socket)
        return;
    // Pending traffic that never matched a peer is dropped with the entry.
    connections.remove(socket);
    // Not deleted at once, because this runs inside a signal of that very socket, possibly from
    // the abort in onSocketReadyRead.
    socket->deleteLater();
}

// Say 100 bytes arrive from an unknown peer: they wait in pendingReceived. Once `peers` lists its
// address and 40 bytes are sent, resolvePeerId first moves the 100 to servedReceived, then the 40
// go to servedSent.
void LocalNode::addTraffic(QTcpSocket *socket, u64 sent, u64 received)
{
    const auto it = connections.find(socket);
    if (it == connections.end())
        return;
    const QString id = resolvePeerId(socket);
    if (id.isEmpty()) {
        it->pendingSent += sent;
        it->pendingReceived += received;
        return;
    }
    TrafficTotals &totals = traffic[id];
    totals.servedSent += sent;
    totals.servedReceived += received;
    emitTraffic(id);
}

namespace {

// The IPv4 form of an IPv6 address that has one (IPv4-mapped, IPv4-compatible, the loopback
// and the any-address). Qt's tolerant comparison converts only when one side is IPv4, so
// two IPv6 spellings of one IPv4 address would otherwise differ.
QHostAddress ipv4Form(const QHostAddress &address)
{
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return address;
    const Q_IPV6ADDR a6 = address.toIPv6Address();
    // Both the mapped and the compatible form begin with ten zero bytes; the next two tell them
    // apart.
    for (int i = 0; i < 10; ++i) {
        if (a6[i] != 0)
            return address;
    }
    const bool mapped = a6[10] == 0xff && a6[11] == 0xff;
    const bool compatible = a6[10] == 0 && a6[11] == 0;
    if (!mapped && !compatible)
        return address;
    // The last four bytes, in network order: 10, 0, 0, 7 become 0x0a000007 whatever the host's
    // byte order.
    const quint32 low = qFromBigEndian<quint32>(a6.c + 12);
    // The IPv6 loopback is all zeros but for a final 1, so it looks like a compatible address;
    // converted literally, it would not equal the IPv4 loopback.
    if (compatible && low == 1)
        return QHostAddress(QHostAddress::LocalHost);
    return QHostAddress(low);
}

bool sameHost(const QHostAddress &a, const QHostAddress &b)
{
    // Both sides are converted, as a server listening on Any may show an IPv4 caller in its mapped
    // IPv6 form.
    return ipv4Form(a).isEqual(ipv4Form(b), QHostAddress::TolerantConversion);
}

} // namespace

// Finds the peer by address and keeps its id in the connection entry, so later calls skip the
// search and a change to `peers` does not move the connection. The first match wins; an empty
// result means unknown so far, and the next call tries again.
QString LocalNode::resolvePeerId(QTcpSocket *socket)
{
    const auto it = connections.find(socket);
    if (it == connections.end())
        return {};
    if (!it->machineId.isEmpty())
        return it->machineId;
    const QHostAddress address = socket->peerAddress();
    for (const Connection &peer : std::as_const(peers)) {
        if (!sameHost(QHostAddress(peer.address), address))
            continue;
        it->machineId = peer.machineId;
        // Credits what came before the match, then zeroes it so it counts once. No signal is sent
        // here; addTraffic emits after adding its own bytes.
        TrafficTotals &totals = traffic[peer.machineId];
        totals.servedSent += it->pendingSent;
        totals.servedReceived += it->pendingReceived;
        it->pendingSent = 0;
        it->pendingReceived = 0;
        return peer.machineId;
    }
    return {};
}

void LocalNode::emitTraffic(const QString &machineId)
{
    // A copy, so a slot that changes the totals during the first signal does not alter the second.
    // Signals carry full totals, not increments: 500 uploaded as client and 200 served give 700.
    const TrafficTotals totals = traffic.value(machineId);
    emit peerUploaded(machineId, totals.clientUploaded + totals.servedSent);
    emit peerDownloaded(machineId, totals.clientDownloaded + totals.servedReceived);
}

void LocalNode::setClientUploaded(const QString &machineId, u64 uploaded)
{
    // Replaces the earlier figure, as the caller passes a running total; the served counts are
    // added up instead.
    traffic[machineId].clientUploaded = uploaded;
    emitTraffic(machineId);
}

void LocalNode::setClientDownloaded(const QString &machineId, u64 downloaded)
{
    // Also a running total, so reporting the same figure twice changes nothing.
    traffic[machineId].clientDownloaded = downloaded;
    emitTraffic(machineId);
}
