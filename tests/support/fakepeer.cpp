/*
 * Plays the peer on a thread of its own: play accepts one connection and runs a script on it, and
 * answerEach is a script that reads requests and replies in turn. The script's thread records
 * requests while the test may be reading them, so both sides take m_lock. Join before a second
 * play, because assigning to a std::thread that is still joinable terminates the process.
 */
#include "fakepeer.h"

#include <unistd.h>

FakePeer::~FakePeer()
{
    // The thread uses the listener and the record, so it must end before they are destroyed.
    join();
}

void FakePeer::play(Script script)
{
    m_thread = std::thread([this, script] {
        // The limit of 10 seconds keeps join from waiting for good when no client connects.
        const int fd = m_listener.accept(10000);
        if (fd < 0)
            return;
        script(*this, fd);
        ::close(fd);
    });
}

void FakePeer::answerEach(Responder respond)
{
    play([respond](FakePeer &peer, int fd) {
        Request request;
        for (int i = 0; peer.readRequest(fd, request); ++i) {
            const QByteArray answer = respond(request, i);
            if (!answer.isEmpty() && !LoopbackPeer::writeAll(fd, answer))
                return;
        }
    });
}

bool FakePeer::readRequest(int fd, Request &request)
{
    char head[Protocol::HeaderSize];
    if (!LoopbackPeer::readExactly(fd, head, sizeof head))
        return false;
    request.header = DatagramHeader::decode(head);
    // The size includes the header, so a smaller one would make the payload length below negative.
    if (request.header.datagramSize < u64(Protocol::HeaderSize)
        || request.header.datagramSize > Protocol::MaxDatagramSize)
        return false;
    request.payload.resize(qsizetype(request.header.datagramSize) - Protocol::HeaderSize);
    if (!LoopbackPeer::readExactly(fd, request.payload.data(), request.payload.size()))
        return false;
    std::lock_guard guard(m_lock);
    // Recorded before the script can reply, so a test that holds an answer also finds its request
    // here.
    m_recorded.append(request);
    return true;
}

QList<Request> FakePeer::requests() const
{
    std::lock_guard guard(m_lock);
    return m_recorded;
}

void FakePeer::join()
{
    if (m_thread.joinable())
        m_thread.join();
}
