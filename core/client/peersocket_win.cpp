#include "core/client/peersocket.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <thread>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

// Winsock has no descriptor another thread could make readable to wake a wait, so waits run
// in short slices and look at the abort flag between them; abort() also shuts the socket
// down, which ends a slice at once where Winsock reports it. The socket handle is kept in
// the int descriptor: Windows hands out socket handles far below 2^31.

namespace {

constexpr int SliceMs = 50;

QString sentence(const char *text)
{
    return QCoreApplication::translate("PeerSocket", text);
}

// The sentences a user sees for the failures a mount meets most; the system's own text
// for the rest.
QString errorSentence(int error)
{
    switch (error) {
    case WSAECONNREFUSED: return sentence(QT_TRANSLATE_NOOP("PeerSocket", "Connection refused"));
    case WSAETIMEDOUT: return sentence(QT_TRANSLATE_NOOP("PeerSocket", "Connection timed out"));
    case WSAEHOSTUNREACH: return sentence(QT_TRANSLATE_NOOP("PeerSocket", "Host unreachable"));
    case WSAENETUNREACH: return sentence(QT_TRANSLATE_NOOP("PeerSocket", "Network unreachable"));
    case WSAECONNRESET: return sentence(QT_TRANSLATE_NOOP("PeerSocket", "Connection reset by peer"));
    case WSAESHUTDOWN:
    case WSAECONNABORTED: return sentence(QT_TRANSLATE_NOOP("PeerSocket", "Connection closed by peer"));
    default: return qt_error_string(error);
    }
}

SOCKET handleOf(int fd)
{
    return fd < 0 ? INVALID_SOCKET : SOCKET(fd);
}

} // namespace

PeerSocket::PeerSocket()
{
    WSADATA data;
    wakeError = WSAStartup(MAKEWORD(2, 2), &data);
}

PeerSocket::~PeerSocket()
{
    closeDescriptor();
    if (wakeError == 0)
        WSACleanup();
}

bool PeerSocket::connectToHost(const QString &address, quint16 port, int timeoutMs)
{
    if (aborted) {
        fail(sentence(QT_TRANSLATE_NOOP("PeerSocket", "Connection aborted")));
        return false;
    }
    if (fd >= 0) {
        // Refused without touching the connection that stands.
        std::lock_guard guard(lock);
        error = sentence(QT_TRANSLATE_NOOP("PeerSocket", "Already connected"));
        return false;
    }
    if (wakeError != 0) {
        failWithErrno(wakeError);
        return false;
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV; // never a name lookup
    addrinfo *found = nullptr;
    if (address.isEmpty()
        || ::getaddrinfo(address.toUtf8().constData(), QByteArray::number(port).constData(), &hints, &found) != 0) {
        fail(sentence(QT_TRANSLATE_NOOP("PeerSocket", "Invalid address")));
        return false;
    }

    const SOCKET s = WSASocketW(found->ai_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    u_long nonBlocking = 1;
    if (s == INVALID_SOCKET || ::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        const int code = WSAGetLastError();
        if (s != INVALID_SOCKET)
            ::closesocket(s);
        ::freeaddrinfo(found);
        failWithErrno(code);
        return false;
    }
    {
        // Published before connecting so that abort() can shut it down.
        std::lock_guard guard(lock);
        fd = int(s);
    }
    const int result = ::connect(s, found->ai_addr, int(found->ai_addrlen));
    int code = result == SOCKET_ERROR ? WSAGetLastError() : 0;
    ::freeaddrinfo(found);

    if (code == WSAEWOULDBLOCK) {
        switch (waitFor(POLLOUT, timeoutMs)) {
        case Wait::Ready: {
            int length = sizeof code;
            if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&code), &length) != 0)
                code = WSAGetLastError();
            break;
        }
        case Wait::TimedOut:
            code = WSAETIMEDOUT;
            break;
        case Wait::Aborted:
        case Wait::Failed:
            closeDescriptor();
            fail(sentence(QT_TRANSLATE_NOOP("PeerSocket", "Connection aborted")));
            return false;
        }
    }
    if (code != 0) {
        closeDescriptor();
        failWithErrno(code);
        return false;
    }
    std::lock_guard guard(lock);
    if (aborted)
        return false; // abort() came in between and has set the sentence
    connected = true;
    error.clear();
    return true;
}

void PeerSocket::abort()
{
    std::lock_guard guard(lock);
    aborted = true;
    connected = false;
    if (fd >= 0)
        ::shutdown(handleOf(fd), SD_BOTH);
    error = sentence(QT_TRANSLATE_NOOP("PeerSocket", "Connection aborted"));
}

// Winsock sends a reset only when the handle is closed with a zero linger time, and a
// shutdown would first close in order: the waits end on the abort flag alone, and the
// reset goes out when the handle is closed.
void PeerSocket::reset()
{
    std::lock_guard guard(lock);
    aborted = true;
    connected = false;
    if (fd >= 0) {
        const linger abortive{1, 0};
        ::setsockopt(handleOf(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&abortive),
                     sizeof abortive);
    }
    error = sentence(QT_TRANSLATE_NOOP("PeerSocket", "Connection aborted"));
}

bool PeerSocket::isConnected() const
{
    return connected;
}

int PeerSocket::descriptor() const
{
    return fd;
}

QString PeerSocket::errorString() const
{
    std::lock_guard guard(lock);
    return error;
}

bool PeerSocket::setLowDelay(bool on)
{
    const BOOL value = on ? TRUE : FALSE;
    if (fd < 0
        || ::setsockopt(handleOf(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&value), sizeof value)
            != 0) {
        failWithErrno(fd < 0 ? WSAENOTCONN : WSAGetLastError());
        return false;
    }
    return true;
}

// One SIO_KEEPALIVE_VALS request: on, the idle time and the probe interval. Windows has no
// field for the probe count (it sends ten); the count is still checked like the rest.
bool PeerSocket::setKeepAlive(int idleSeconds, int intervalSeconds, int count)
{
    if (!connected || fd < 0 || idleSeconds <= 0 || intervalSeconds <= 0 || count <= 0)
        return false;
    tcp_keepalive values{1, ULONG(idleSeconds) * 1000, ULONG(intervalSeconds) * 1000};
    DWORD returned = 0;
    return ::WSAIoctl(handleOf(fd), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
                      nullptr)
        != SOCKET_ERROR;
}

bool PeerSocket::writeAll(const QByteArray &head, const QByteArray &tail, int timeoutMs)
{
    if (!connected)
        return false;
    WSABUF parts[2] = {
        {ULONG(head.size()), const_cast<char *>(head.constData())},
        {ULONG(tail.size()), const_cast<char *>(tail.constData())},
    };
    WSABUF *next = parts;
    DWORD left = 2;
    while (left > 0) {
        if (next->len == 0) {
            ++next;
            --left;
            continue;
        }
        DWORD sent = 0;
        if (::WSASend(handleOf(fd), next, left, &sent, 0, nullptr, nullptr) == SOCKET_ERROR) {
            const int code = WSAGetLastError();
            if (code == WSAEWOULDBLOCK) {
                const Wait w = waitFor(POLLOUT, timeoutMs);
                if (w == Wait::Ready)
                    continue;
                if (w == Wait::TimedOut)
                    fail(sentence(QT_TRANSLATE_NOOP("PeerSocket", "Socket operation timed out")));
                connected = false;
                return false;
            }
            failWithErrno(code);
            return false;
        }
        while (left > 0 && sent >= next->len) {
            sent -= next->len;
            ++next;
            --left;
        }
        if (left > 0) {
            next->buf += sent;
            next->len -= sent;
        }
    }
    return true;
}

bool PeerSocket::waitForReadyRead(int timeoutMs)
{
    if (!connected)
        return false;
    const Wait w = waitFor(POLLIN, timeoutMs);
    if (w == Wait::Ready)
        return true;
    if (w == Wait::TimedOut) {
        std::lock_guard guard(lock);
        error = sentence(QT_TRANSLATE_NOOP("PeerSocket", "Socket operation timed out"));
    } else {
        connected = false;
    }
    return false;
}

qint64 PeerSocket::bytesAvailable() const
{
    u_long n = 0;
    if (fd < 0 || ::ioctlsocket(handleOf(fd), FIONREAD, &n) != 0)
        return 0;
    return qint64(n);
}

qint64 PeerSocket::read(char *buffer, qint64 maxSize)
{
    if (!connected || maxSize <= 0)
        return -1;
    const int n = ::recv(handleOf(fd), buffer, int(std::min<qint64>(maxSize, INT_MAX)), 0);
    if (n > 0)
        return n;
    if (n == 0) {
        connected = false;
        std::lock_guard guard(lock);
        error = sentence(QT_TRANSLATE_NOOP("PeerSocket", "Connection closed by peer"));
        return 0;
    }
    const int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK)
        return -1;
    failWithErrno(code);
    return -1;
}

// Winsock has no event for the peer's close alone: readable data is looked at without being
// consumed, and while it waits for its reader this wait only sleeps.
bool PeerSocket::waitForDisconnected(int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (!connected)
            return true;
        int slice = SliceMs;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return false;
            slice = int(std::min<qint64>(slice, left));
        }
        const Wait w = waitFor(POLLIN, slice);
        if (w == Wait::Aborted || w == Wait::Failed)
            return true;
        if (w == Wait::Ready) {
            char byte;
            const int n = ::recv(handleOf(fd), &byte, 1, MSG_PEEK);
            if (n == 0 || (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        }
    }
}

PeerSocket::Wait PeerSocket::waitFor(short events, int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const int s = fd;
    if (aborted)
        return Wait::Aborted;
    if (s < 0)
        return Wait::Failed;
    for (;;) {
        int wait = SliceMs;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = int(std::clamp<qint64>(left, 0, SliceMs));
        }
        WSAPOLLFD watched{handleOf(s), events, 0};
        const int n = ::WSAPoll(&watched, 1, wait);
        if (aborted)
            return Wait::Aborted;
        if (n == SOCKET_ERROR) {
            failWithErrno(WSAGetLastError());
            return Wait::Failed;
        }
        if (watched.revents & (events | POLLHUP | POLLERR | POLLNVAL))
            return Wait::Ready;
        if (timeoutMs >= 0 && Clock::now() >= deadline)
            return Wait::TimedOut;
    }
}

void PeerSocket::fail(const QString &sentence)
{
    std::lock_guard guard(lock);
    connected = false;
    error = sentence;
}

void PeerSocket::failWithErrno(int error)
{
    fail(errorSentence(error));
}

void PeerSocket::closeDescriptor()
{
    std::lock_guard guard(lock);
    connected = false;
    if (fd >= 0) {
        ::closesocket(handleOf(fd));
        fd = -1;
    }
}
