#include "core/client/peersocket.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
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

QString sentence(const char *text)
{
    return QCoreApplication::translate("PeerSocket", text);
}

// The sentences a user sees for the failures a mount meets most; the system's own text
// for the rest.
QString errnoSentence(int error)
{
    switch (error) {
    case ECONNREFUSED: return sentence(QT_TRANSLATE_NOOP("PeerSocket", "Connection refused"));
    case ETIMEDOUT: return sentence(QT_TRANSLATE_NOOP("PeerSocket", "Connection timed out"));
    case EHOSTUNREACH: return sentence(QT_TRANSLATE_NOOP("PeerSocket", "Host unreachable"));
    case ENETUNREACH: return sentence(QT_TRANSLATE_NOOP("PeerSocket", "Network unreachable"));
    case ECONNRESET: return sentence(QT_TRANSLATE_NOOP("PeerSocket", "Connection reset by peer"));
    case EPIPE: return sentence(QT_TRANSLATE_NOOP("PeerSocket", "Connection closed by peer"));
    default: return qt_error_string(error);
    }
}

} // namespace

PeerSocket::PeerSocket()
    : wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    , wakeError(wakeFd < 0 ? errno : 0)
{
}

PeerSocket::~PeerSocket()
{
    closeDescriptor();
    if (wakeFd >= 0)
        ::close(wakeFd);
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
    if (wakeFd < 0) {
        failWithErrno(wakeError);
        return false;
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV; // never a name lookup
    addrinfo *found = nullptr;
    if (address.isEmpty()
        || ::getaddrinfo(address.toUtf8().constData(), QByteArray::number(port).constData(),
                         &hints, &found) != 0) {
        fail(sentence(QT_TRANSLATE_NOOP("PeerSocket", "Invalid address")));
        return false;
    }

    const int s = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                           IPPROTO_TCP);
    if (s < 0) {
        const int error = errno;
        ::freeaddrinfo(found);
        failWithErrno(error);
        return false;
    }
    {
        // Published before connecting so that abort() can shut it down.
        std::lock_guard guard(lock);
        fd = s;
    }
    const int result = ::connect(s, found->ai_addr, found->ai_addrlen);
    int code = result < 0 ? errno : 0;
    ::freeaddrinfo(found);

    if (result < 0 && (code == EINPROGRESS || code == EINTR)) {
        switch (waitFor(POLLOUT, timeoutMs)) {
        case Wait::Ready: {
            socklen_t length = sizeof code;
            if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &code, &length) < 0)
                code = errno;
            break;
        }
        case Wait::TimedOut:
            code = ETIMEDOUT;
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
    if (wakeFd >= 0) {
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof one);
    }
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
    error = sentence(QT_TRANSLATE_NOOP("PeerSocket", "Connection aborted"));
}

void PeerSocket::reset()
{
    {
        std::lock_guard guard(lock);
        if (fd >= 0) {
            // Disconnecting a TCP socket sends a reset and drops its queues; the descriptor
            // stays open, as abort() promises.
            sockaddr unspecified{};
            unspecified.sa_family = AF_UNSPEC;
            [[maybe_unused]] const int r = ::connect(fd, &unspecified, sizeof unspecified);
        }
    }
    abort();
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
    const int value = on ? 1 : 0;
    if (fd < 0 || ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) < 0) {
        failWithErrno(fd < 0 ? ENOTCONN : errno);
        return false;
    }
    return true;
}

bool PeerSocket::setKeepAlive(int idleSeconds, int intervalSeconds, int count)
{
    if (!connected || fd < 0 || idleSeconds <= 0 || intervalSeconds <= 0 || count <= 0)
        return false;
    const int on = 1;
    // Without the user time-out, a request in flight when the peer's host vanishes would hold
    // the connection for the many minutes of TCP's retransmissions.
    const unsigned int userTimeoutMs = unsigned(std::min<qint64>(
        (qint64(idleSeconds) + qint64(intervalSeconds) * count) * 1000, std::numeric_limits<int>::max()));
    return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0
        && ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds) == 0
        && ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds) == 0
        && ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) == 0
        && ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs) == 0;
}

bool PeerSocket::writeAll(const QByteArray &head, const QByteArray &tail, int timeoutMs)
{
    if (!connected)
        return false;
    iovec parts[2] = {
        {const_cast<char *>(head.constData()), size_t(head.size())},
        {const_cast<char *>(tail.constData()), size_t(tail.size())},
    };
    iovec *next = parts;
    int left = 2;
    while (left > 0) {
        if (next->iov_len == 0) {
            ++next;
            --left;
            continue;
        }
        msghdr message{};
        message.msg_iov = next;
        message.msg_iovlen = size_t(left);
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                const Wait w = waitFor(POLLOUT, timeoutMs);
                if (w == Wait::Ready)
                    continue;
                if (w == Wait::TimedOut)
                    fail(sentence(QT_TRANSLATE_NOOP("PeerSocket", "Socket operation timed out")));
                connected = false;
                return false;
            }
            failWithErrno(errno);
            return false;
        }
        size_t sent = size_t(n);
        while (left > 0 && sent >= next->iov_len) {
            sent -= next->iov_len;
            ++next;
            --left;
        }
        if (left > 0) {
            next->iov_base = static_cast<char *>(next->iov_base) + sent;
            next->iov_len -= sent;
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
    int n = 0;
    if (fd < 0 || ::ioctl(fd, FIONREAD, &n) < 0)
        return 0;
    return n;
}

qint64 PeerSocket::read(char *buffer, qint64 maxSize)
{
    if (!connected || maxSize <= 0)
        return -1;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, size_t(maxSize), 0);
        if (n > 0)
            return n;
        if (n == 0) {
            connected = false;
            std::lock_guard guard(lock);
            error = sentence(QT_TRANSLATE_NOOP("PeerSocket", "Connection closed by peer"));
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return -1;
        failWithErrno(errno);
        return -1;
    }
}

bool PeerSocket::waitForDisconnected(int timeoutMs)
{
    if (!connected)
        return true;
    return waitFor(POLLRDHUP, timeoutMs) != Wait::TimedOut;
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
    pollfd watched[2] = {{s, events, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            wait = int(std::max<qint64>(0, left.count()));
        }
        const int n = ::poll(watched, 2, wait);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            failWithErrno(errno);
            return Wait::Failed;
        }
        if (watched[1].revents != 0)
            return Wait::Aborted;
        if (watched[0].revents & (events | POLLHUP | POLLERR | POLLNVAL))
            return Wait::Ready;
        if (n == 0 || (timeoutMs >= 0 && Clock::now() >= deadline))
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
    fail(errnoSentence(error));
}

void PeerSocket::closeDescriptor()
{
    std::lock_guard guard(lock);
    connected = false;
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}
