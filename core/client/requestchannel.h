#pragma once

// The connection under a request client. Calls from many threads go out at once, each as
// soon as it is made, up to a bound; each is registered under its requestId first, and one
// reader thread takes the answers off the connection and hands each to the call that waits
// for its id, so a slow answer holds back only its own caller. A frame that cannot be placed
// in the stream ends the connection. What an answer means is the caller's business.

#include "core/wire/connection.h"
#include "core/wire/protocol.h"

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

class PeerSocket;

class RequestChannel
{
public:
    // The running byte totals go to `uploaded` on the sending thread while the send lock is
    // held, and to `downloaded` on the reader thread once per answer, so each arrives in order.
    RequestChannel(const Connection &peer, std::function<void(u64)> uploaded, std::function<void(u64)> downloaded);
    ~RequestChannel();
    RequestChannel(const RequestChannel &) = delete;
    RequestChannel &operator=(const RequestChannel &) = delete;

    // See FUSEClient::setSocket and FUSEClient::setReplyTimeout.
    void setSocket(PeerSocket *socket);
    void setReplyTimeout(int milliseconds);

    // Requests sent and not yet answered, at most; further calls wait for room.
    static constexpr int MaxInFlight = 32;

    // Where a read's answer puts its data: the caller's buffer and its size. `{}` is none.
    struct Destination
    {
        char *data = nullptr;
        u64 room = 0;
    };

    // What one exchange came to.
    struct Reply
    {
        DatagramHeader header;
        QByteArray payload; // frame bytes 32 onward (but see `listing` and `placed`)
        // A readdir answer, taken apart as it arrived; the payload is then empty.
        ReaddirResultPtr listing;
        // With a destination: the payload is the read's data block alone, and this is true
        // once exactly the data it names went into the destination.
        bool placed = false;
        // A response that passed every check of its header; otherwise this is the failure
        // reply, whose status is EIO.
        bool fromPeer = false;
    };

    // One request (`payload`, then `tail` sent from where it lies) and its answer. Never fails
    // outright: an exchange that cannot be completed answers the failure reply.
    Reply exchange(quint32 operationType, const QByteArray &payload, const QByteArray &tail, Destination into);
    // The same request, returning once it is written. What it came to goes to `answered`: on
    // the reader's thread, or on this one when it could not go out; never with a lock held.
    void send(quint32 operationType, const QByteArray &payload, const QByteArray &tail,
              std::function<void(Reply &)> answered);

    u64 uploaded() const;
    u64 downloaded() const;
    u64 lastRequestId() const;
    // Whether the peer has answered any request on this channel yet.
    bool hasAnswered() const;
    // The extensions this connection uses: what both ends named in the greeting's exchange.
    // A connection opens with that greeting when the peer's hello named anything this side
    // understands; until its answer comes, and on any other connection, none.
    Capabilities agreed() const;

    // Whether the peer answers: no longer once a request has waited the reply time-out with
    // nothing at all arriving, again the moment anything arrives. `changed` hears every
    // change, in order, on the thread that saw it; it must not call back into the channel.
    // Set it before the first socket.
    void watchAnswering(std::function<void(bool answering)> changed);
    // Asks the peer something small of its own when nothing is in flight and nothing has been
    // heard for PingQuietMs, at most once per PingQuietMs, so that a peer that stops answering
    // is found out while nobody calls. It goes past every cache and queue of the client; what
    // comes of it counts only as news of the peer. Call it now and then from any thread.
    void pingWhenQuiet();
    static constexpr int PingQuietMs = 5000;

private:
    using Clock = std::chrono::steady_clock;

    enum class Received {
        Ok,
        TimedOut,
        Broken
    };

    // A request on the wire, waiting for its answer. The reader fills in `reply`, sets
    // `done` and wakes `ready` (or calls `onAnswer` when nobody waits); a caller that gives
    // up removes it from `waiting` first, and the reader then drops the answer when it comes.
    struct Pending
    {
        u64 requestId = 0;
        quint32 operationType = 0;
        Clock::time_point sentAt; // guarded by flightLock
        std::function<void(Pending &, Received)> onAnswer;
        // Its own, so that an answer wakes its caller alone, not every call in flight.
        std::condition_variable ready;
        bool done = false;
        bool matches = false; // the answer passed every check of its header
        int reads = 0; // how many reads the answer took
        Reply reply;
        // A read's data goes straight here, never through a payload of its own. While the
        // reader is `filling` it, the caller must not return: the memory is the caller's.
        // A caller that gives up then sets `abandoned` and waits for `filling` to end.
        Destination into{};
        bool filling = false;
        std::atomic<bool> abandoned{false};
    };

    std::shared_ptr<Pending> post(quint32 operationType, const QByteArray &payload, const QByteArray &tail,
                                  Destination into, std::function<void(Pending &, Received)> onAnswer, Reply &failed);
    Reply take(Pending &pending, Received received);
    Clock::time_point deadlineOf(const Pending &pending) const;
    Received awaitAnswer(const std::shared_ptr<Pending> &pending);
    void expireUnawaited();
    void readAnswers(PeerSocket *from);
    bool readPayload(PeerSocket *from, bool keep, u64 size, QByteArray &payload, int &reads);
    bool readListing(PeerSocket *from, u64 size, ReaddirResultPtr &listing, int &reads);
    bool fillDestination(PeerSocket *from, const std::shared_ptr<Pending> &owner, u64 size, int &reads, bool &placed);
    Received readSome(PeerSocket *from, char *buffer, u64 size, u64 &got, const std::atomic<bool> *giveUp = nullptr);
    void finishAll();
    // A request given up at `now` for want of an answer; with no lock held.
    void gaveUp(Clock::time_point now);
    void setAnswering(bool answering);
    // With flightLock held, after a request left `waiting`.
    void leftFlight();
    void stopReader();
    void breakConnection(PeerSocket *broken);
    // The same for the connection in use, from any thread that has no hold on it.
    void breakLiveConnection();
    static Reply failureResponse(u64 requestId, quint32 operationType);
    void useSocket(PeerSocket *newSocket);
    void greet();

    const Connection &m_peer;
    const std::function<void(u64)> m_uploadedChanged;
    const std::function<void(u64)> m_downloadedChanged;
    // Taken first: one request written at a time, in the order of their ids. Guards
    // `socket` and `reader` against setSocket.
    std::mutex m_sendLock;
    PeerSocket *m_socket = nullptr;
    std::thread m_reader;
    // The socket in use while a reader runs on it, for breakLiveConnection; guarded by
    // liveLock, which is never held while waiting for anything but the socket's own lock.
    std::mutex m_liveLock;
    PeerSocket *m_liveSocket = nullptr;
    std::atomic<bool> m_readerStopping{false};
    std::atomic<int> m_replyTimeoutMs{5000};

    // Guards `waiting`; `room` wakes the callers waiting for room among the requests in
    // flight.
    std::mutex m_flightLock;
    std::condition_variable m_room;
    std::map<u64, std::shared_ptr<Pending>> m_waiting;
    bool m_readerEnded = false; // every later call fails at once
    // When the reader last got bytes, for the callers' timeouts.
    std::atomic<Clock::rep> m_lastArrival{0};
    Clock::time_point m_nextExpiryCheck{}; // the reader's own
    // What the reader received and has not handed on yet (see readSome); the reader's own.
    struct Inbox
    {
        static constexpr u64 Size = 64 * 1024;
        std::unique_ptr<char[]> bytes{new char[Size]};
        u64 begin = 0;
        u64 end = 0;
        bool drained = false; // the last receive emptied the socket
    };
    Inbox m_inbox;

    std::atomic<u64> m_uploadedBytes{0};
    std::atomic<u64> m_downloadedBytes{0};
    std::atomic<u64> m_lastId{0};
    std::atomic<u64> m_answers{0};
    std::atomic<Capabilities::Int> m_agreed{0};

    // Serializes the changes of `answering` with their reports, so they are heard in order.
    std::mutex m_answeringLock;
    std::function<void(bool)> m_answeringChanged;
    std::atomic<bool> m_answering{true};
    std::atomic<Clock::rep> m_lastPing{0};
};
