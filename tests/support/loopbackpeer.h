#pragma once

// The far end of a loopback TCP connection for tests that drive a client socket: a real
// listening socket and plain blocking calls, usable from any thread.

#include <QByteArray>
#include <QtGlobal>

class LoopbackPeer
{
public:
    enum Family {
        IPv4,
        IPv6
    };
    explicit LoopbackPeer(int backlog = 4, Family family = IPv4);
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer &) = delete;
    LoopbackPeer &operator=(const LoopbackPeer &) = delete;

    bool isListening() const { return m_listener >= 0; }
    quint16 port() const { return m_listenPort; }
    // Stops listening: later connects to port() are refused.
    void closeListener();

    // The next incoming connection's descriptor (the caller closes it), -1 after timeoutMs.
    int accept(int timeoutMs);

    // Blocking helpers on an accepted descriptor.
    static bool readExactly(int fd, char *buffer, qint64 size);
    static bool writeAll(int fd, const QByteArray &bytes);

private:
    int m_listener = -1;
    quint16 m_listenPort = 0;
};
