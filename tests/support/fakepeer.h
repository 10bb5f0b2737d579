#pragma once

// The peer's side of a request client's connection: a real listening socket and one thread
// that plays a script on the accepted connection, recording every request frame it reads.

#include "core/wire/protocol.h"
#include "loopbackpeer.h"

#include <QByteArray>
#include <QList>

#include <functional>
#include <mutex>
#include <thread>

struct Request
{
    DatagramHeader header;
    QByteArray payload;
};

class FakePeer
{
public:
    using Script = std::function<void(FakePeer &peer, int fd)>;
    using Responder = std::function<QByteArray(const Request &request, int index)>;

    ~FakePeer();
    quint16 port() const { return m_listener.port(); }

    void play(Script script);
    // Answers every request with what `respond` gives (nothing for an empty answer) until
    // the client goes away.
    void answerEach(Responder respond);
    bool readRequest(int fd, Request &request);
    QList<Request> requests() const;
    void join();

private:
    LoopbackPeer m_listener;
    std::thread m_thread;
    mutable std::mutex m_lock;
    QList<Request> m_recorded;
};
