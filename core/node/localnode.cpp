#include "core/node/localnode.h"

#include "base/settings.h"
#include "core/client/fuseclient.h"
#include "core/mount/virtdisk.h"
#include "core/node/identity.h"
#include "core/node/listingframe.h"

#include <QDateTime>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QSysInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>
#include <QtEndian>

#include <algorithm>
#include <optional>
#include <utility>

namespace {

constexpr int BroadcastIntervalMs = 5000;
// A failed peer not heard from for this long is dropped at the next tick.
constexpr qint64 QuietPeerMs = 15000;
constexpr int ProbeTimeoutMs = 5000;
// A hello answer is a header and a small document; anything longer is something else.
constexpr u64 MaxHelloAnswerSize = 4096;
// A connection is read no further while it has this many requests on the pool or this much
// of its answers unsent: a peer that sends without reading its answers would otherwise grow
// this node's memory without bound. A mounted drive keeps one request in flight.
constexpr int MaxRequestsInFlight = 4;
constexpr qint64 MaxUnsentAnswerBytes = 16 << 20;
// What Qt holds for a connection beyond the frames already taken: what a held connection
// sends stays in the kernel, whose window then stops the sender.
constexpr qint64 SocketReadBufferBytes = 4 << 20;
// Connections the kernel completes before the node accepts them. Qt's 50 made a burst of
// peers (or a stranger opening 2,000 connections) wait for SYN retries, seconds each.
constexpr int ListenBacklog = 4096;
// A queued answer is handed to the socket only while it holds less than this unsent, so a
// listing is never copied whole into the socket's buffer.
constexpr qint64 SocketWriteBufferBytes = 1 << 20;

bool mustWait(const ConnectionState &state, const QTcpSocket *socket)
{
    return state.requestsInFlight >= MaxRequestsInFlight
        || u64(socket->bytesToWrite()) + state.queuedBytes > u64(MaxUnsentAnswerBytes);
}

// The four lines every way of meeting a peer logs about it, "[where] machine id: " and on.
void logPeer(const char *where, const char *addressLabel, const Connection &record)
{
    const QByteArray prefix = QByteArray("[") + where + "] ";
    qInfo() << (prefix + "machine id: ").constData() << record.machineId;
    qInfo() << (prefix + "machine name: ").constData() << record.name;
    qInfo() << (prefix + "machine port: ").constData() << record.port;
    qInfo() << (prefix + addressLabel).constData() << record.address;
}

qint64 now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// A typed address as people write it: four decimal numbers for IPv4 (leading zeros are not
// octal), or IPv6. Qt alone would also take "192.168.1", octal, hexadecimal and single
// numbers, and connect somewhere else than the user meant.
QHostAddress numericAddress(const QString &text)
{
    if (text.contains(QLatin1Char(':')))
        return QHostAddress(text);
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return {};
    quint32 ipv4 = 0;
    for (const QString &part : parts) {
        const bool digits = !part.isEmpty() && part.size() <= 3
            && std::all_of(part.cbegin(), part.cend(), [](QChar c) { return c >= u'0' && c <= u'9'; });
        if (!digits || part.toUInt() > 255)
            return {};
        ipv4 = (ipv4 << 8) | part.toUInt();
    }
    return QHostAddress(ipv4);
}

} // namespace

LocalNode::LocalNode(const NodeConfig &config, QObject *parent)
    : QObject(parent)
    , server(new QTcpServer(this))
    , udpSocket(new QUdpSocket(this))
    , config(config)
{
    qRegisterMetaType<Connection>("Connection");

    qInfo() << "[LocalNode] sharing:" << QString::fromUtf8(config.share.root());

    if (config.share.isReadOnly())
        qInfo() << "[LocalNode] peers may read but not change the shared folder";
    const QString exposure = sharedRootExposure(QString::fromUtf8(config.share.root()));
    if (!exposure.isEmpty())
        qWarning() << "[LocalNode] warning:" << exposure;

    trafficTimer = new QTimer(this);
    trafficTimer->setSingleShot(true);
    trafficTimer->setInterval(TrafficIntervalMs);
    connect(trafficTimer, &QTimer::timeout, this, &LocalNode::announceTraffic);

    const auto bind = [this](auto method) {
        return [this, method](u64 requestId, const QByteArray &payload) {
            return (this->*method)(requestId, payload);
        };
    };
    // Readdir answers are built in pieces by their own path (dispatch).
    handlers = {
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
    const int port = config.transferPort;
    server->setListenBacklogSize(ListenBacklog);
    if (server->listen(QHostAddress::Any, config.transferPort))
        qInfo() << "[Server] Started on port: " << port;
    else
        qWarning() << "[Server] Unable to start: " << server->errorString();

    // Other programs, and other copies on this machine, may listen on the discovery port too.
    connect(udpSocket, &QUdpSocket::readyRead, this, &LocalNode::onBroadcasting);
    udpSocket->bind(QHostAddress::Any, config.discoveryPort, QAbstractSocket::ShareAddress);

    broadcastTimer = new QTimer(this);
    connect(broadcastTimer, &QTimer::timeout, this, &LocalNode::broadcastHello);
    broadcastTimer->start(BroadcastIntervalMs);
    broadcastHello();
}

LocalNode::~LocalNode()
{
    // Whoever listens is going away with this node (the window deletes it first): nothing
    // that happens from here on is reported.
    disconnect(this, nullptr, nullptr, nullptr);

    // Requests still queued are dropped; running ones must finish before the sockets their
    // replies name can go. Replies they post are discarded with this object. A listing
    // waiting for room would otherwise wait for sends that can no longer happen.
    pool.clear();
    listingBudget.close();
    pool.waitForDone();
    delete server;
    delete udpSocket;

    // Signals already on their way from the mount threads must not reach a node that is
    // half gone; then every mount ends before the node does.
    for (VirtDisk *disk : std::as_const(disks)) {
        disconnect(disk, nullptr, this, nullptr);
        disconnect(disk->requestClient(), nullptr, this, nullptr);
        disk->stop();
    }
    qDeleteAll(disks);
    disks.clear();
}

quint16 LocalNode::serverPort() const
{
    return server->serverPort();
}

QByteArray LocalNode::helloDocument() const
{
    const QJsonObject machine{
        {QStringLiteral("id"), config.machineId},
        {QStringLiteral("name"), config.machineName},
        {QStringLiteral("os"), QSysInfo::productType()},
        {QStringLiteral("port"), int(serverPort())},
    };
    return QJsonDocument(QJsonObject{{QStringLiteral("machine"), machine}})
        .toJson(QJsonDocument::Compact);
}

QString LocalNode::endpointText() const
{
    const QString address = localIPv4Address();
    if (address.isEmpty())
        return {};
    return QStringLiteral("%1:%2").arg(address).arg(serverPort());
}

void LocalNode::broadcastHello()
{
    sweepFailedPeers();
    const QByteArray hello = helloDocument();
    QUdpSocket sender;
    const QList<QHostAddress> addresses = ipv4BroadcastAddresses();
    for (const QHostAddress &address : addresses)
        sender.writeDatagram(hello, address, config.discoveryPort);
}

void LocalNode::sendHelloTo(const QHostAddress &address)
{
    QUdpSocket sender;
    sender.writeDatagram(helloDocument(), address, config.discoveryPort);
}

void LocalNode::onBroadcasting()
{
    while (udpSocket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = udpSocket->receiveDatagram();
        if (!datagram.isValid())
            break;
        const Connection record = peerFromHello(datagram.data(), datagram.senderAddress());
        // This node's own broadcasts come back to it.
        if (record.machineId == config.machineId)
            continue;
        const auto failed = failedPeers.find(record.machineId);
        if (failed != failedPeers.end())
            *failed = now();
        if (peers.contains(record.machineId))
            continue;
        logPeer("LocalNode::onBroadcasting", "sender address: ", record);
        qInfo() << "[LocalNode::onBroadcasting] sender port: " << datagram.senderPort();
        // The newcomer learns of this node now rather than at this node's next tick.
        if (!record.machineId.isEmpty() && addPeer(record))
            sendHelloTo(datagram.senderAddress());
    }
}

void LocalNode::onConnection()
{
    qInfo() << "[LocalNode::onConnection] Connected";
    while (server->hasPendingConnections()) {
        qDebug() << "[LocalNode::onConnection] Befor next pending connection";
        QTcpSocket *socket = server->nextPendingConnection();
        socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        socket->setReadBufferSize(SocketReadBufferBytes);
        connect(socket, &QTcpSocket::readyRead, this, &LocalNode::onSocketReadyRead);
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] {
            pump(socket);
            resumeIfHeld(socket);
        });
        connect(socket, &QTcpSocket::disconnected, this, &LocalNode::onSocketDisconnected);
    }
}

void LocalNode::onSocketReadyRead()
{
    if (auto *socket = qobject_cast<QTcpSocket *>(sender()))
        serveConnection(socket);
}

void LocalNode::serveConnection(QTcpSocket *socket)
{
    ConnectionState &connection = connections[socket];
    if (mustWait(connection, socket)) {
        connection.held = true;
        return;
    }

    // Read straight into the connection's buffer: frames may be 64 MiB.
    QByteArray &buffer = connection.buffer;
    const qsizetype before = buffer.size();
    buffer.resize(before + qsizetype(socket->bytesAvailable()));
    const qint64 got = socket->read(buffer.data() + before, buffer.size() - before);
    buffer.resize(before + qsizetype(qMax<qint64>(got, 0)));
    addTraffic(socket, 0, u64(buffer.size() - before));

    // Frames are consumed from an offset and the buffer is compacted once at the end, so
    // that many small frames in one read cost no repeated moves. Answering a hello can close
    // the connection and remove its state, hence the lookup on every round.
    qsizetype consumed = 0;
    bool refused = false;
    for (;;) {
        const auto state = connections.find(socket);
        if (state == connections.end())
            return;
        const QByteArray &buffer = state->buffer;
        if (mustWait(*state, socket)) {
            state->held = true;
            state->buffer.remove(0, consumed);
            break;
        }
        if (buffer.size() - consumed < Protocol::HeaderSize) {
            state->buffer.remove(0, consumed);
            break;
        }
        const DatagramHeader header = DatagramHeader::decode(buffer.constData() + consumed);
        if (header.datagramSize < u64(Protocol::HeaderSize)
            || header.datagramSize > Protocol::MaxDatagramSize) {
            qWarning() << "[LocalNode::onSocketReadyRead] Error: invalid datagram size:"
                       << header.datagramSize;
            refused = true;
            break;
        }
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
        if (buffer.size() - consumed < size) {
            state->buffer.remove(0, consumed);
            break;
        }
        if (header.operationType != OpHello && header.operationType != OpBye
            && header.operationType != OpReaddir && !handlers.contains(header.operationType)) {
            qWarning() << "[LocalNode::onSocketReadyRead] Error: invalid operation type:"
                       << operationName(header.operationType);
            refused = true;
            break;
        }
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
    ++connections[socket].requestsInFlight;
    const QPointer<QTcpSocket> guarded(socket);
    const Handler handler = handlers.value(header.operationType);
    const quint32 operation = header.operationType;
    const u64 requestId = header.requestId;
    pool.start([this, guarded, handler, operation, requestId, payload] {
        OutgoingAnswer answer;
        if (operation == OpReaddir)
            answer.listing = readdirHandler(requestId, payload);
        else
            answer.frame = handler(requestId, payload);
        QMetaObject::invokeMethod(
            this, [this, guarded, answer] { sendReply(guarded, answer); }, Qt::QueuedConnection);
    });
}

void LocalNode::sendReply(const QPointer<QTcpSocket> &socket, const OutgoingAnswer &answer)
{
    if (!socket)
        return;
    const auto state = connections.find(socket);
    if (state == connections.end())
        return;
    --state->requestsInFlight;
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

void LocalNode::pump(QTcpSocket *socket)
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

void LocalNode::resumeIfHeld(QTcpSocket *socket)
{
    const auto state = connections.find(socket);
    if (state == connections.end() || !state->held || mustWait(*state, socket))
        return;
    state->held = false;
    serveConnection(socket);
}

void LocalNode::handleHello(QTcpSocket *socket, const DatagramHeader &header,
                            const QByteArray &payload)
{
    // Answered before the payload is read, so that even a caller this node cannot make
    // sense of learns who it reached.
    socket->write(buildFrame(header.requestId, MessageType::Response, OpHello, helloDocument()));
    socket->flush();
    const auto it = connections.find(socket);
    if (it != connections.end())
        it->helloSeen = true;

    const Connection record = peerFromHello(payload, socket->peerAddress());
    logPeer("LocalNode::handleHello", "address: ", record);
    if (!record.machineId.isEmpty())
        addPeer(record);
}

void LocalNode::handleBye(QTcpSocket *socket)
{
    qInfo() << "[LocalNode::handleBye] peer is closing its socket and staying:"
            << socket->peerAddress().toString();
    const auto it = connections.find(socket);
    if (it != connections.end())
        it->byeSeen = true;
}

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
    for (int i = 0; i < 10; ++i) {
        if (a6[i] != 0)
            return address;
    }
    const bool mapped = a6[10] == 0xff && a6[11] == 0xff;
    const bool compatible = a6[10] == 0 && a6[11] == 0;
    if (!mapped && !compatible)
        return address;
    const quint32 low = qFromBigEndian<quint32>(a6.c + 12);
    if (compatible && low == 1)
        return QHostAddress(QHostAddress::LocalHost);
    return QHostAddress(low);
}

bool sameHost(const QHostAddress &a, const QHostAddress &b)
{
    return ipv4Form(a).isEqual(ipv4Form(b), QHostAddress::TolerantConversion);
}

} // namespace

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
    trafficChanged.insert(machineId);
    if (!trafficTimer->isActive())
        trafficTimer->start();
}

void LocalNode::announceTraffic()
{
    const QSet<QString> changed = std::exchange(trafficChanged, {});
    for (const QString &machineId : changed) {
        const TrafficTotals totals = traffic.value(machineId);
        emit peerUploaded(machineId, totals.clientUploaded + totals.servedSent);
        emit peerDownloaded(machineId, totals.clientDownloaded + totals.servedReceived);
    }
}

void LocalNode::setClientUploaded(const QString &machineId, u64 uploaded)
{
    traffic[machineId].clientUploaded = uploaded;
    emitTraffic(machineId);
}

void LocalNode::setClientDownloaded(const QString &machineId, u64 downloaded)
{
    traffic[machineId].clientDownloaded = downloaded;
    emitTraffic(machineId);
}

bool LocalNode::addPeer(const Connection &conn)
{
    if (conn.machineId == config.machineId || peers.contains(conn.machineId))
        return false;
    peers.insert(conn.machineId, conn);
    mountPeer(conn);
    emit peerAdded(conn);
    return true;
}

void LocalNode::mountPeer(const Connection &conn)
{
    auto *disk = new VirtDisk(conn);
    disks.insert(conn.machineId, disk);
    // The disk reports from its mount thread, so every receiver here runs queued on this
    // node's thread, after the peerAdded that follows this call.
    const QString id = conn.machineId;
    connect(disk, &VirtDisk::stopped, this, &LocalNode::onVirtDiskStopped);
    connect(disk, &VirtDisk::mounted, this,
            [this, id](const QString &mountPoint) { emit peerMounted(id, mountPoint); });
    connect(disk->requestClient(), &FUSEClient::uploadedChanged, this,
            [this, id](u64 uploaded) { setClientUploaded(id, uploaded); });
    connect(disk->requestClient(), &FUSEClient::downloadedChanged, this,
            [this, id](u64 downloaded) { setClientDownloaded(id, downloaded); });
    disk->startMount();
}

void LocalNode::onVirtDiskStopped(const QString &reason)
{
    auto *disk = qobject_cast<VirtDisk *>(sender());
    if (!disk)
        return;
    const QString id = disks.key(disk);
    qInfo() << "[onVirtDiskStopped] virtdisk stopped for machine:" << id << "reason:"
            << (reason.isEmpty() ? QStringLiteral("teardown") : reason);
    disks.remove(id);
    if (!reason.isEmpty()) {
        // The peer stays, with its totals, until it is retried, goes quiet or closes on us.
        failedPeers.insert(id, now());
        emit peerMountFailed(id, reason);
    } else {
        forgetPeer(id);
    }
    // Deleted by the event loop: its destructor joins the mount thread, which has ended.
    disk->deleteLater();
}

void LocalNode::forgetPeer(const QString &machineId)
{
    peers.remove(machineId);
    failedPeers.remove(machineId);
    traffic.remove(machineId);
    trafficChanged.remove(machineId);
    // Connections of that peer are resolved afresh should it come back.
    for (ConnectionState &state : connections) {
        if (state.machineId == machineId) {
            state.machineId.clear();
            state.pendingSent = 0;
            state.pendingReceived = 0;
        }
    }
    emit peerRemoved(machineId);
}

void LocalNode::retryMount(const QString &machineId)
{
    if (disks.contains(machineId))
        return;
    const auto peer = peers.constFind(machineId);
    if (peer == peers.cend())
        return;
    qInfo() << "[LocalNode::retryMount] mounting again:" << peer->name;
    failedPeers.remove(machineId);
    mountPeer(*peer);
}

void LocalNode::onSocketDisconnected()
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
        const QHostAddress address = socket->peerAddress();
        const auto match = std::find_if(peers.cbegin(), peers.cend(), [&](const Connection &peer) {
            return sameHost(QHostAddress(peer.address), address);
        });
        if (match != peers.cend()) {
            const Connection peer = *match;
            if (VirtDisk *disk = disks.value(peer.machineId)) {
                qInfo() << "[onSocketDisconnected] stopping virtdisk for:" << peer.name;
                disk->stop();
            } else {
                qInfo() << "[onSocketDisconnected] failed peer has gone:" << peer.name;
                forgetPeer(peer.machineId);
            }
        }
    }
    connections.remove(socket);
    socket->deleteLater();
}

void LocalNode::sweepFailedPeers()
{
    const qint64 time = now();
    const QStringList ids = failedPeers.keys();
    for (const QString &id : ids) {
        if (time - failedPeers.value(id) < QuietPeerMs || isPeerConnected(id))
            continue;
        qInfo() << "[sweepFailedPeers] failed peer has gone quiet, dropping:" << id;
        forgetPeer(id);
    }
}

bool LocalNode::isPeerConnected(const QString &machineId) const
{
    const auto peer = peers.constFind(machineId);
    if (peer == peers.cend())
        return false;
    const QHostAddress address(peer->address);
    for (auto it = connections.cbegin(); it != connections.cend(); ++it) {
        const QAbstractSocket *socket = it.key();
        if (socket->state() == QAbstractSocket::ConnectedState
            && sameHost(socket->peerAddress(), address))
            return true;
    }
    return false;
}

void LocalNode::connectManually(const QString &address, int port)
{
    const QHostAddress host = numericAddress(address);
    if (host.isNull()) {
        emit manualConnectFailed(address, tr("%1 is not an address.").arg(address));
        return;
    }
    auto *socket = new QTcpSocket(this);
    auto *timer = new QTimer(socket);
    timer->setSingleShot(true);

    // Whichever comes first of time-out, error and answer ends the probe and cuts the
    // others off; a reason makes it a failure.
    const auto finish = [this, socket, timer, address](const std::optional<QString> &reason) {
        timer->stop();
        disconnect(socket, nullptr, this, nullptr);
        disconnect(timer, nullptr, this, nullptr);
        socket->close();
        socket->deleteLater();
        if (reason)
            emit manualConnectFailed(address, *reason);
    };
    const QString foreign = tr("The machine at %1 is not answering as Kestrelfen.").arg(address);

    connect(timer, &QTimer::timeout, this, [finish] {
        finish(tr("Nothing answered. Check the address, and that Kestrelfen is running there."));
    });
    connect(socket, &QAbstractSocket::connected, this, [this, socket] {
        socket->write(buildFrame(0, MessageType::Request, OpHello, helloDocument()));
    });
    connect(socket, &QAbstractSocket::errorOccurred, this,
            [finish, socket] { finish(socket->errorString()); });
    connect(socket, &QIODevice::readyRead, this, [this, finish, socket, address, foreign] {
        if (socket->bytesAvailable() < Protocol::HeaderSize)
            return;
        // Only the size is looked at: whatever else the answer says, its document decides.
        const u64 size =
            DatagramHeader::decode(socket->peek(Protocol::HeaderSize).constData()).datagramSize;
        if (size < u64(Protocol::HeaderSize) || size > MaxHelloAnswerSize) {
            finish(foreign);
            return;
        }
        if (u64(socket->bytesAvailable()) < size)
            return;
        const QByteArray frame = socket->read(qint64(size));
        const Connection record =
            peerFromHello(frame.mid(Protocol::HeaderSize), socket->peerAddress());
        finish(std::nullopt);
        if (record.machineId == config.machineId) {
            emit manualConnectFailed(address, tr("%1 is this PC.").arg(address));
        } else if (!record.machineId.isEmpty()) {
            logPeer("LocalNode::connectManually", "address: ", record);
            addPeer(record);
        } else {
            emit manualConnectFailed(address, foreign);
        }
    });

    timer->start(ProbeTimeoutMs);
    socket->connectToHost(host, quint16(port), QIODevice::ReadWrite);
}
