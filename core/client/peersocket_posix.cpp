/*
 * Supplies the Linux system calls under the shared socket logic, each taking one non-blocking step
 * and reporting how it went. To connect, resolve() fills an Address, openSocket() makes a socket
 * for its family and startConnect() begins; if that answers -1, connectResult() tells the end once
 * the socket is writable. Sending and receiving report a full or empty socket as -1 with error 0,
 * the cue to wait and try again. waitOn() does that waiting, watching the socket together with the
 * eventfd that wake() writes to.
 */
#include "core/client/peersocket.h"

#include <algorithm>
#include <limits>

#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Calls `call` again where a signal interrupted it: what it returned, or -1 with `error` set
// (0 when the socket would block).
template<typename Call>
qint64 uninterrupted(Call call, int &error)
{
    for (;;) {
        const ssize_t n = call();
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        // A failed call never leaves errno at 0, so 0 is free to mean "would block". On success
        // `error` is left untouched, so it counts only after -1.
        error = errno == EAGAIN || errno == EWOULDBLOCK ? 0 : errno;
        return -1;
    }
}

} // namespace

// Every wait polls an eventfd beside the socket, which abort() makes readable for good.

const PeerSocket::KnownErrors PeerSocket::knownErrors = {ECONNREFUSED, ETIMEDOUT, EHOSTUNREACH,  ENETUNREACH,
                                                         ECONNRESET,   ENOTCONN,  {EPIPE, EPIPE}};

// m_wakeFd is declared before m_wakeError and so is initialised first; the errno read here is
// eventfd's own.
PeerSocket::PeerSocket()
    : m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    , m_wakeError(m_wakeFd < 0 ? errno : 0)
{ }

PeerSocket::~PeerSocket()
{
    closeDescriptor();
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

int PeerSocket::lastError()
{
    return errno;
}

bool PeerSocket::resolve(const QString &address, quint16 port, Address &to)
{
    // Flags, family, socket type, and nothing else.
    const addrinfo hints{AI_NUMERICHOST | AI_NUMERICSERV, AF_UNSPEC, SOCK_STREAM, 0, 0, nullptr, nullptr, nullptr};
    addrinfo *found = nullptr;
    if (::getaddrinfo(address.toUtf8().constData(), QByteArray::number(port).constData(), &hints, &found) != 0)
        return false;
    to.assign(found->ai_family, found->ai_addr, found->ai_addrlen);
    ::freeaddrinfo(found);
    return true;
}

int PeerSocket::openSocket(int family, int &error)
{
    const int s = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    error = s < 0 ? errno : 0;
    return s;
}

int PeerSocket::startConnect(int socket, const Address &to)
{
    if (::connect(socket, reinterpret_cast<const sockaddr *>(to.bytes), socklen_t(to.length)) == 0)
        return 0;
    // An interrupted connect carries on in the background and a second call would answer EALREADY,
    // so EINTR counts as under way instead of being retried.
    return errno == EINPROGRESS || errno == EINTR ? -1 : errno;
}

int PeerSocket::connectResult(int socket)
{
    int code = 0;
    socklen_t length = sizeof code;
    // Reading SO_ERROR also clears it, so the result can be fetched only once.
    return ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &code, &length) < 0 ? errno : code;
}

qint64 PeerSocket::send(int socket, const Part *parts, int count, int &error)
{
    // Room for a head and a tail: `count` must not exceed 2.
    iovec vectors[2];
    for (int i = 0; i < count; ++i)
        vectors[i] = {const_cast<char *>(parts[i].data), parts[i].size};
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = size_t(count);
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process; with it the call fails with EPIPE.
    return uninterrupted([&] { return ::sendmsg(socket, &message, MSG_NOSIGNAL); }, error);
}

qint64 PeerSocket::receive(int socket, char *buffer, qint64 maxSize, int &error)
{
    return uninterrupted([&] { return ::recv(socket, buffer, size_t(maxSize), 0); }, error);
}

bool PeerSocket::setNoDelay(int socket, bool on)
{
    const int value = on ? 1 : 0;
    return ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0;
}

bool PeerSocket::applyKeepAlive(int socket, int idleSeconds, int intervalSeconds, int count)
{
    const int on = 1;
    // Without the user time-out, a request in flight when the peer's host vanishes would hold
    // the connection for the many minutes of TCP's retransmissions.
    const unsigned int userTimeoutMs = unsigned(std::min<qint64>(
        (qint64(idleSeconds) + qint64(intervalSeconds) * count) * 1000, std::numeric_limits<int>::max()));
    // Idle 30, interval 10 and count 3 give a user time-out of (30 + 10 * 3) * 1000 = 60000 ms.
    // The chain stops at the first option refused, and those before it stay set.
    return ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0
        && ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds) == 0
        && ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds) == 0
        && ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) == 0
        && ::setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs) == 0;
}

void PeerSocket::shutDown(int socket)
{
    ::shutdown(socket, SHUT_RDWR);
}

// Disconnecting a TCP socket sends a reset and drops its queues.
void PeerSocket::breakOff(int socket)
{
    // This comes before the shutdown, which would otherwise begin an orderly close.
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    [[maybe_unused]] const int r = ::connect(socket, &unspecified, sizeof unspecified);
    shutDown(socket);
}

void PeerSocket::closeSocket(int socket)
{
    ::close(socket);
}

void PeerSocket::wake()
{
    if (m_wakeFd >= 0) {
        // An eventfd takes exactly eight bytes and adds them to its counter. Nothing here reads it
        // back, so it stays readable and repeated calls do no harm.
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_wakeFd, &one, sizeof one);
    }
}

qint64 PeerSocket::waitingBytes(int socket)
{
    int n = 0;
    if (::ioctl(socket, FIONREAD, &n) < 0)
        return 0;
    return n;
}

bool PeerSocket::waitForDisconnected(int timeoutMs)
{
    if (!m_connected)
        return true;
    return waitFor(Want::Close, timeoutMs) != Wait::TimedOut;
}

PeerSocket::Wait PeerSocket::waitOn(int socket, Want want, int timeoutMs, int &error)
{
    // POLLRDHUP ignores unread data, so waiting for the close neither consumes bytes nor wakes for
    // them.
    const short events = want == Want::Read ? POLLIN : want == Want::Write ? POLLOUT : POLLRDHUP;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd watched[2] = {{socket, events, 0}, {m_wakeFd, POLLIN, 0}};
    for (;;) {
        // The time left is worked out anew each round, so signals can't stretch the wait.
        const int n = ::poll(watched, 2, timeoutMs >= 0 ? millisecondsLeft(deadline) : -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            return Wait::Failed;
        }
        // Looked at before the socket, because a shutdown makes that ready too and the abort must
        // win.
        if (watched[1].revents != 0)
            return Wait::Aborted;
        // poll reports hang-ups and errors unasked; they count as ready, so the caller's next call
        // on the socket meets the actual error.
        if (watched[0].revents & (events | POLLHUP | POLLERR | POLLNVAL))
            return Wait::Ready;
        if (n == 0 || (timeoutMs >= 0 && Clock::now() >= deadline))
            return Wait::TimedOut;
    }
}
