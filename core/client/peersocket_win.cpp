#include "core/client/peersocket.h"

#include <algorithm>
#include <climits>
#include <string>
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

SOCKET handleOf(int fd)
{
    return fd < 0 ? INVALID_SOCKET : SOCKET(fd);
}

} // namespace

const PeerSocket::KnownErrors PeerSocket::knownErrors = {WSAECONNREFUSED,
                                                         WSAETIMEDOUT,
                                                         WSAEHOSTUNREACH,
                                                         WSAENETUNREACH,
                                                         WSAECONNRESET,
                                                         WSAENOTCONN,
                                                         {WSAESHUTDOWN, WSAECONNABORTED}};

PeerSocket::PeerSocket()
{
    WSADATA data;
    m_wakeError = WSAStartup(MAKEWORD(2, 2), &data);
}

PeerSocket::~PeerSocket()
{
    closeDescriptor();
    if (m_wakeError == 0)
        WSACleanup();
}

int PeerSocket::lastError()
{
    return WSAGetLastError();
}

// The wide-character lookup, so that the address is read as the text it is.
bool PeerSocket::resolve(const QString &address, quint16 port, Address &to)
{
    ADDRINFOW *results = nullptr;
    ADDRINFOW wanted{};
    wanted.ai_family = AF_UNSPEC;
    wanted.ai_socktype = SOCK_STREAM;
    wanted.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    const std::wstring host = address.toStdWString();
    const std::wstring service = std::to_wstring(port);
    if (GetAddrInfoW(host.c_str(), service.c_str(), &wanted, &results) != 0)
        return false;
    to.assign(results->ai_family, results->ai_addr, results->ai_addrlen);
    FreeAddrInfoW(results);
    return true;
}

int PeerSocket::openSocket(int family, int &error)
{
    const SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    u_long nonBlocking = 1;
    if (s == INVALID_SOCKET || ::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        error = WSAGetLastError();
        if (s != INVALID_SOCKET)
            ::closesocket(s);
        return -1;
    }
    return int(s);
}

int PeerSocket::startConnect(int socket, const Address &to)
{
    if (::connect(handleOf(socket), reinterpret_cast<const sockaddr *>(to.bytes), int(to.length)) != SOCKET_ERROR)
        return 0;
    const int code = WSAGetLastError();
    return code == WSAEWOULDBLOCK ? -1 : code;
}

int PeerSocket::connectResult(int socket)
{
    int code = 0;
    int length = sizeof code;
    if (::getsockopt(handleOf(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&code), &length) != 0)
        code = WSAGetLastError();
    return code;
}

qint64 PeerSocket::send(int socket, const Part *parts, int count, int &error)
{
    WSABUF buffers[2];
    for (int i = 0; i < count; ++i)
        buffers[i] = {ULONG(parts[i].size), const_cast<char *>(parts[i].data)};
    DWORD sent = 0;
    if (::WSASend(handleOf(socket), buffers, DWORD(count), &sent, 0, nullptr, nullptr) != SOCKET_ERROR)
        return qint64(sent);
    error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK)
        error = 0;
    return -1;
}

qint64 PeerSocket::receive(int socket, char *buffer, qint64 maxSize, int &error)
{
    const int n = ::recv(handleOf(socket), buffer, int(std::min<qint64>(maxSize, INT_MAX)), 0);
    if (n >= 0)
        return n;
    error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK)
        error = 0;
    return -1;
}

bool PeerSocket::setNoDelay(int socket, bool on)
{
    const BOOL value = on ? TRUE : FALSE;
    return ::setsockopt(handleOf(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&value),
                        sizeof value)
        == 0;
}

// One SIO_KEEPALIVE_VALS request: on, the idle time and the probe interval. Windows has no
// field for the probe count (it sends ten); the count is still checked like the rest.
bool PeerSocket::applyKeepAlive(int socket, int idleSeconds, int intervalSeconds, int)
{
    tcp_keepalive values{1, ULONG(idleSeconds) * 1000, ULONG(intervalSeconds) * 1000};
    DWORD returned = 0;
    return ::WSAIoctl(handleOf(socket), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
                      nullptr)
        != SOCKET_ERROR;
}

void PeerSocket::shutDown(int socket)
{
    ::shutdown(handleOf(socket), SD_BOTH);
}

// Winsock sends a reset only when the handle is closed with a zero linger time, and a
// shutdown would first close in order: the waits end on the abort flag alone, and the
// reset goes out when the handle is closed.
void PeerSocket::breakOff(int socket)
{
    const linger abortive{1, 0};
    ::setsockopt(handleOf(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&abortive), sizeof abortive);
}

void PeerSocket::closeSocket(int socket)
{
    ::closesocket(handleOf(socket));
}

// The slices of every wait look at the abort flag.
void PeerSocket::wake()
{ }

qint64 PeerSocket::waitingBytes(int socket)
{
    u_long n = 0;
    if (::ioctlsocket(handleOf(socket), FIONREAD, &n) != 0)
        return 0;
    return qint64(n);
}

// Winsock has no event for the peer's close alone: readable data is looked at without being
// consumed, and while it waits for its reader this wait only sleeps.
bool PeerSocket::waitForDisconnected(int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (!m_connected)
            return true;
        int slice = SliceMs;
        if (timeoutMs >= 0) {
            if (Clock::now() >= deadline)
                return false;
            slice = std::min(slice, millisecondsLeft(deadline));
        }
        const Wait w = waitFor(Want::Read, slice);
        if (w == Wait::Aborted || w == Wait::Failed)
            return true;
        if (w == Wait::Ready) {
            char byte;
            const int n = ::recv(handleOf(m_fd), &byte, 1, MSG_PEEK);
            if (n == 0 || (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        }
    }
}

PeerSocket::Wait PeerSocket::waitOn(int socket, Want want, int timeoutMs, int &error)
{
    const short events = want == Want::Write ? POLLOUT : POLLIN;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        WSAPOLLFD watched{handleOf(socket), events, 0};
        const int n = ::WSAPoll(&watched, 1, timeoutMs >= 0 ? std::min(SliceMs, millisecondsLeft(deadline)) : SliceMs);
        if (m_aborted)
            return Wait::Aborted;
        if (n == SOCKET_ERROR) {
            error = WSAGetLastError();
            return Wait::Failed;
        }
        if (watched.revents & (events | POLLHUP | POLLERR | POLLNVAL))
            return Wait::Ready;
        if (timeoutMs >= 0 && Clock::now() >= deadline)
            return Wait::TimedOut;
    }
}
