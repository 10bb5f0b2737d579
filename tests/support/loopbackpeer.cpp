/*
 * Opens a listening TCP socket on the loopback address at a port the kernel picks, and offers
 * blocking calls to accept a connection and move exact amounts of data over it. The constructor
 * reports no error itself: a test checks isListening, and port stays 0 after a failure. Accepted
 * descriptors belong to the caller and outlive the listener.
 */
#include "loopbackpeer.h"

#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

LoopbackPeer::LoopbackPeer(int backlog, Family family)
{
    // Large enough for both families. Zeroing it also leaves the port at 0, which asks the kernel
    // for a free one.
    sockaddr_storage address{};
    socklen_t length;
    if (family == IPv6) {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        length = sizeof *v6;
    } else {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *v4;
    }
    m_listener = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto *bound = reinterpret_cast<sockaddr *>(&address);
    // The order matters: getsockname can tell the chosen port only after bind. It overwrites
    // address, from which the port is then read.
    if (m_listener < 0 || ::bind(m_listener, bound, length) < 0 || ::listen(m_listener, backlog) < 0
        || ::getsockname(m_listener, bound, &length) < 0) {
        closeListener();
        return;
    }
    m_listenPort = ntohs(family == IPv6 ? reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port
                                        : reinterpret_cast<sockaddr_in *>(&address)->sin_port);
}

LoopbackPeer::~LoopbackPeer()
{
    closeListener();
}

void LoopbackPeer::closeListener()
{
    if (m_listener >= 0)
        ::close(m_listener);
    // Makes a second call harmless, as when the destructor follows an explicit close. The port
    // number is kept, so a test can still try to connect to it.
    m_listener = -1;
}

int LoopbackPeer::accept(int timeoutMs)
{
    pollfd waiting{m_listener, POLLIN, 0};
    // A timeout gives 0 and a failure a negative value; both end as -1.
    if (m_listener < 0 || ::poll(&waiting, 1, timeoutMs) <= 0)
        return -1;
    return ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
}

bool LoopbackPeer::readExactly(int fd, char *buffer, qint64 size)
{
    while (size > 0) {
        // TCP may deliver the data in pieces, so the loop goes on until size bytes have come. A
        // result of 0 means the other end closed early, which counts as failure.
        const ssize_t n = ::recv(fd, buffer, size_t(size), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buffer += n;
        size -= n;
    }
    return true;
}

bool LoopbackPeer::writeAll(int fd, const QByteArray &bytes)
{
    const char *p = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE
        // and end the test process.
        const ssize_t n = ::send(fd, p, size_t(left), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}
