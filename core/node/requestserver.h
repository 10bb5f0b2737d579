#pragma once

// The request server: accepts peers' connections on the transfer port, cuts what they send
// into frames, checks each header, answers hello and bye itself, answers calls that only look
// at or change metadata, and small reads and writes, at once while they stay quick and on the
// root's own file system, and hands every other request to a pool of threads, whose answers
// go back in order, listings piece by piece. A connection is read no further while too much
// of it is in flight or unsent. Connections are bounded per address and in all, below the
// descriptor table, and frames still arriving share one budget. It knows no peers: it reports
// each connection's opening, the bytes it moves, the hellos it hears and its close, and the
// node decides which peer that is.
// Beyond the protocol, on a connection whose caller named them too: the two steps of pairing,
// whose people's word the node gives, and the start of TLS, after which a connection whose
// client shows a paired device's pinned certificate is protected and knows that device. With
// "paired devices only" every file request on any other connection is refused.
// Everything here runs on the thread that owns the node, except the handlers given to the pool.

#include "core/node/listingbudget.h"
#include "core/node/nodeconfig.h"
#include "core/share/share.h"
#include "core/wire/connection.h"
#include "core/wire/pairdocument.h"
#include "core/wire/protocol.h"

#include <QHash>
#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

class ListingFrame;
class QAbstractSocket;
class QSslSocket;
class QTcpServer;
class QTimer;

// An answer on its way out: a whole frame, or a listing that goes out piece by piece.
struct OutgoingAnswer
{
    QByteArray frame;
    std::shared_ptr<ListingFrame> listing;
};

// One accepted connection, from its acceptance until it closes.
struct ConnectionState
{
    quint64 id = 0; // names it in what the server reports
    QString host; // the address it comes from, as connections are counted per address
    QByteArray buffer; // the frame being received, header first
    u64 frameRoom = 0; // what `buffer` takes of the budget of frames still arriving
    std::chrono::steady_clock::time_point lastProgress{}; // when that frame last grew
    // Set once its peer is known to have reset it: its requests not yet started are dropped.
    std::shared_ptr<std::atomic<bool>> reset = std::make_shared<std::atomic<bool>>(false);
    int requestsInFlight = 0; // handed to the pool, not yet answered
    u64 bytesInFlight = 0; // what those hold or will answer
    // Answers waiting behind a listing that is still going out, in the order they came.
    std::deque<OutgoingAnswer> outgoing;
    u64 queuedBytes = 0; // of `outgoing`, not yet handed to the socket
    bool pumping = false;
    bool held = false; // reading stopped until answers go out
    // Said hello, introducing a machine; a mount connection's greeting does not count.
    bool helloSeen = false;
    bool byeSeen = false;
    // What the caller's hello named that this node understands too: only these extensions
    // are used in its answers.
    Capabilities agreed;
    enum class Encryption {
        None,
        Starting, // nothing is read until the handshake has ended
        On
    };
    Encryption encryption = Encryption::None;
    // The paired device whose pinned certificate the client showed; empty while the
    // connection is not protected.
    QString protectedFor;
    bool toldRefusal = false; // a file request refused as not protected has been logged
};

class RequestServer : public QObject
{
    Q_OBJECT

public:
    // `hello` gives this node's hello document, the answer to every hello.
    RequestServer(const NodeConfig &config, std::function<QByteArray()> hello, QObject *parent = nullptr);
    // Requests still queued are dropped; running ones finish first.
    ~RequestServer() override;

    // The port the server listens on; 0 when it could not start.
    quint16 serverPort() const;
    // Whether a connection from that host is open.
    bool hasConnectionFrom(const QHostAddress &address) const;

    // Given before peers come: how this node's side of TLS is set up (without it start-TLS
    // is refused), and the document it answers a pair offer with (without it pair offers are
    // refused; given again when the machine's name changes).
    void setTls(const QSslConfiguration &configuration);
    void setPairOffer(const PairOffer &own);
    // The person's word on the pairing that connection began: its confirm is answered with
    // it, at once or when it comes. Ignored when that pairing has ended.
    void answerPairing(quint64 connection, bool confirmed);

signals:
    // Every report names the connection by the number it was given when it was accepted.
    void connectionOpened(quint64 connection, QHostAddress from);
    // Bytes answered and received on a connection since its last report.
    void served(quint64 connection, u64 sent, u64 received);
    // A hello request, answered already, from the caller it describes.
    void helloHeard(Connection caller);
    // `announced`: the caller said hello or bye before closing.
    void connectionClosed(quint64 connection, bool announced);
    // Its client showed the pinned certificate of that paired device over TLS.
    void connectionProtected(quint64 connection, QString machineId);
    // A caller offered to pair, with the document it sent; answered with this node's own.
    void pairOffered(quint64 connection, PairOffer offer, QHostAddress from);
    // The caller's person confirmed the code: its confirm waits for answerPairing.
    void pairConfirmRequested(quint64 connection);
    // A pairing is over: `paired` when its confirm was answered that both people confirmed;
    // else it was refused, timed out or its connection closed.
    void pairingEnded(quint64 connection, bool paired);

private slots:
    void onConnection();
    void onSocketReadyRead();
    void onSocketDisconnected();

private:
    // Takes a request's id and payload and returns the whole response frame; none when the
    // call, kept to `reach`, would have had to go further (it changed nothing). Runs on the
    // pool (or this thread), so it may read only what never changes after construction.
    using Answer = std::optional<QByteArray>;
    using Handler = std::function<Answer(u64 requestId, const QByteArray &payload, Reach reach)>;

    friend struct LocalNodeProbe; // tests reach the connections, the pool and the budget

    // One pairing under way, from its offer until its confirm is answered.
    struct Pairing
    {
        QPointer<QSslSocket> socket;
        std::optional<bool> confirmed; // the person's word, once given
        std::optional<u64> heldConfirm; // the id of the confirm request waiting for it
        QTimer *expiry = nullptr;
    };

    void handleHello(QSslSocket *socket, const DatagramHeader &header, const QByteArray &payload);
    void handleBye(QSslSocket *socket);
    void handlePairOffer(QSslSocket *socket, const DatagramHeader &header, const QByteArray &payload);
    void handlePairConfirm(QSslSocket *socket, const DatagramHeader &header);
    void handleStartTls(QSslSocket *socket, const DatagramHeader &header);
    // The handshake ended: the client stays only when it showed a paired device's certificate.
    void onEncrypted(QSslSocket *socket);
    // Answers a held confirm, if any, and forgets the pairing.
    void endPairing(quint64 connection, bool paired);
    // Whether a new connection may stay (its address has room); records it when it may.
    bool admit(QSslSocket *socket);
    void onAcceptError();
    void serveConnection(QSslSocket *socket);
    // Reads from the socket until its frame holds `size` bytes, or the socket has no more;
    // whether it holds them.
    bool readUpTo(QSslSocket *socket, qsizetype size);
    // Sets aside room for `socket`'s frame to hold `bytes`, within the budget of frames still
    // arriving.
    void growFrame(QSslSocket *socket, qsizetype bytes);
    // Drops what a connection reset by its peer still asked for, and closes it.
    void dropReset(QSslSocket *socket);
    // Whether a frame's header may be followed; logs why not.
    static bool acceptsHeader(const DatagramHeader &header);
    // Whether an operation is served on that connection: the protocol's own, and those
    // beyond it whose capability both ends named.
    static bool serves(const ConnectionState &state, quint32 operationType);
    void resumeIfHeld(QSslSocket *socket);
    void dispatch(QSslSocket *socket, const DatagramHeader &header, const QByteArray &payload);
    // Whether a request is tried on this thread before the pool.
    bool answersAtOnce(quint32 operationType, const QByteArray &payload) const;
    void sendReply(const QPointer<QSslSocket> &socket, const OutgoingAnswer &answer, u64 weight);
    // Answers a request that went to no handler, behind the answers still queued.
    void answer(QSslSocket *socket, const QByteArray &frame);
    // Hands queued answers to the socket while it has little left to send.
    void pump(QSslSocket *socket);
    void addTraffic(QSslSocket *socket, u64 sent, u64 received);

    // `whole`: the caller agreed to listing-whole, so the answer may say the listing is whole.
    std::shared_ptr<ListingFrame> readdirHandler(u64 requestId, const QByteArray &payload, bool whole) const;
    Answer readHandler(u64 requestId, const QByteArray &payload, Reach reach) const;
    Answer writeHandler(u64 requestId, const QByteArray &payload, Reach reach) const;
    Answer readlinkHandler(u64 requestId, const QByteArray &payload, Reach reach) const;
    Answer statfsHandler(u64 requestId, const QByteArray &payload, Reach reach) const;
    Answer getattrHandler(u64 requestId, const QByteArray &payload, Reach reach) const;
    Answer createHandler(u64 requestId, const QByteArray &payload, Reach reach) const;
    Answer unlinkHandler(u64 requestId, const QByteArray &payload, Reach reach) const;
    Answer renameHandler(u64 requestId, const QByteArray &payload, Reach reach) const;
    Answer mkdirHandler(u64 requestId, const QByteArray &payload, Reach reach) const;
    Answer rmdirHandler(u64 requestId, const QByteArray &payload, Reach reach) const;
    Answer truncateHandler(u64 requestId, const QByteArray &payload, Reach reach) const;

    QTcpServer *m_server = nullptr;
    // Connections kept at once: the most any LAN needs, and never so many that the node's
    // own files, mounts and logs find the descriptor table full.
    qsizetype m_connectionCap = 0;
    QTimer *m_acceptRetry = nullptr;
    bool m_closing = false; // the server and its sockets are going
    struct HostConnections
    {
        int count = 0;
        bool told = false; // its bound has been logged
    };
    QHash<QString, HostConnections> m_hosts;
    // Bytes set aside for frames still arriving, on every connection together.
    u64 m_unfinishedFrameBytes = 0;
    // Whether reaching the connection or the frame bound has been logged since it was last
    // left well behind.
    bool m_toldConnectionCap = false;
    bool m_toldFrameBudget = false;
    bool m_toldAcceptError = false; // once a run: the system's own table is full
    // Listings being answered may together take one largest listing and 32 MiB more: the
    // largest is answered whole while small ones still pass beside it, and many large
    // folders listed at once cannot take the better part of a gigabyte.
    // Declared before the pool, whose threads take from it until they end.
    mutable ListingBudget m_listingBudget{Protocol::MaxListingFrameSize + (32ull << 20), Protocol::MaxListingFrameSize};
    QThreadPool m_pool;
    const NodeConfig m_config;
    const std::function<QByteArray()> m_hello;
    quint64 m_lastConnectionId = 0;
    QMap<quint32, Handler> m_handlers;
    // Whether calls on the shared root may be made on this thread at all (not on a network
    // file system), and from when again after one of them took long.
    bool m_looksAreLocal = false;
    std::chrono::steady_clock::time_point m_quickAnswersFrom{};
    // Keyed by the socket's identity; a socket in its destructor still finds its entry.
    QHash<const QAbstractSocket *, ConnectionState> m_connections;
    std::optional<QSslConfiguration> m_tls;
    std::optional<PairOffer> m_ownOffer;
    // By connection; at most MaxPairings at once.
    QHash<quint64, Pairing> m_pairings;
};
