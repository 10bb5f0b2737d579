#include "core/client/peersocket.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstring>

namespace {

QString sentence(const char *text)
{
    return QCoreApplication::translate("PeerSocket", text);
}

} // namespace

bool PeerSocket::connectToHost(const QString &address, quint16 port, int timeoutMs)
{
    if (m_aborted) {
        fail(sentence(QT_TRANSLATE_NOOP("PeerSocket", "Connection aborted")));
        return false;
    }
    if (m_fd >= 0) {
        // Refused without touching the connection that stands.
        std::lock_guard guard(m_lock);
        m_error = sentence(QT_TRANSLATE_NOOP("PeerSocket", "Already connected"));
        return false;
    }
    if (m_wakeError != 0) {
        failWithError(m_wakeError);
        return false;
    }

    Address to;
    if (address.isEmpty() || !resolve(address, port, to)) {
        fail(sentence(QT_TRANSLATE_NOOP("PeerSocket", "Invalid address")));
        return false;
    }
    int code = 0;
    const int s = openSocket(to.family, code);
    if (s < 0) {
        failWithError(code);
        return false;
    }
    {
        // Published before connecting so that abort() can shut it down.
        std::lock_guard guard(m_lock);
        m_fd = s;
    }
    code = startConnect(s, to);
    if (code < 0) {
        switch (waitFor(Want::Write, timeoutMs)) {
        case Wait::Ready: code = connectResult(s); break;
        case Wait::TimedOut: code = knownErrors.timedOut; break;
        case Wait::Aborted:
        case Wait::Failed:
            closeDescriptor();
            fail(sentence(QT_TRANSLATE_NOOP("PeerSocket", "Connection aborted")));
            return false;
        }
    }
    if (code != 0) {
        closeDescriptor();
        failWithError(code);
        return false;
    }
    std::lock_guard guard(m_lock);
    if (m_aborted)
        return false; // abort() came in between and has set the sentence
    m_connected = true;
    m_error.clear();
    return true;
}

void PeerSocket::abort()
{
    std::lock_guard guard(m_lock);
    end(false);
}

void PeerSocket::reset()
{
    std::lock_guard guard(m_lock);
    end(true);
}

void PeerSocket::end(bool withReset)
{
    m_aborted = true;
    m_connected = false;
    wake();
    if (m_fd >= 0) {
        if (withReset)
            breakOff(m_fd);
        else
            shutDown(m_fd);
    }
    m_error = sentence(QT_TRANSLATE_NOOP("PeerSocket", "Connection aborted"));
}

bool PeerSocket::isConnected() const
{
    return m_connected;
}

int PeerSocket::descriptor() const
{
    return m_fd;
}

QString PeerSocket::errorString() const
{
    std::lock_guard guard(m_lock);
    return m_error;
}

bool PeerSocket::setLowDelay(bool on)
{
    if (m_fd < 0 || !setNoDelay(m_fd, on)) {
        failWithError(m_fd < 0 ? knownErrors.notConnected : lastError());
        return false;
    }
    return true;
}

bool PeerSocket::setKeepAlive(int idleSeconds, int intervalSeconds, int count)
{
    if (!m_connected || m_fd < 0 || idleSeconds <= 0 || intervalSeconds <= 0 || count <= 0)
        return false;
    return applyKeepAlive(m_fd, idleSeconds, intervalSeconds, count);
}

bool PeerSocket::writeAll(const QByteArray &head, const QByteArray &tail, int timeoutMs)
{
    if (!m_connected)
        return false;
    Part parts[2] = {
        {head.constData(), size_t(head.size())},
        {tail.constData(), size_t(tail.size())},
    };
    Part *next = parts;
    int left = 2;
    while (left > 0) {
        if (next->size == 0) {
            ++next;
            --left;
            continue;
        }
        int code = 0;
        const qint64 n = send(m_fd, next, left, code);
        if (n < 0) {
            if (code == 0) {
                const Wait w = waitFor(Want::Write, timeoutMs);
                if (w == Wait::Ready)
                    continue;
                if (w == Wait::TimedOut)
                    fail(sentence(QT_TRANSLATE_NOOP("PeerSocket", "Socket operation timed out")));
                m_connected = false;
                return false;
            }
            failWithError(code);
            return false;
        }
        size_t sent = size_t(n);
        while (left > 0 && sent >= next->size) {
            sent -= next->size;
            ++next;
            --left;
        }
        if (left > 0) {
            next->data += sent;
            next->size -= sent;
        }
    }
    return true;
}

bool PeerSocket::waitForReadyRead(int timeoutMs)
{
    if (!m_connected)
        return false;
    const Wait w = waitFor(Want::Read, timeoutMs);
    if (w == Wait::Ready)
        return true;
    if (w == Wait::TimedOut) {
        std::lock_guard guard(m_lock);
        m_error = sentence(QT_TRANSLATE_NOOP("PeerSocket", "Socket operation timed out"));
    } else {
        m_connected = false;
    }
    return false;
}

qint64 PeerSocket::read(char *buffer, qint64 maxSize)
{
    if (!m_connected || maxSize <= 0)
        return -1;
    int code = 0;
    const qint64 n = receive(m_fd, buffer, maxSize, code);
    if (n > 0)
        return n;
    if (n == 0) {
        m_connected = false;
        std::lock_guard guard(m_lock);
        m_error = sentence(QT_TRANSLATE_NOOP("PeerSocket", "Connection closed by peer"));
        return 0;
    }
    if (code != 0)
        failWithError(code);
    return -1;
}

PeerSocket::Wait PeerSocket::waitFor(Want want, int timeoutMs)
{
    const int s = m_fd;
    if (m_aborted)
        return Wait::Aborted;
    if (s < 0)
        return Wait::Failed;
    int code = 0;
    const Wait w = waitOn(s, want, timeoutMs, code);
    if (w == Wait::Failed)
        failWithError(code);
    return w;
}

void PeerSocket::Address::assign(int addressFamily, const void *address, size_t addressLength)
{
    family = addressFamily;
    length = std::min(addressLength, sizeof bytes);
    std::memcpy(bytes, address, length);
}

int PeerSocket::millisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return int(std::max<qint64>(0, left.count()));
}

void PeerSocket::fail(const QString &sentence)
{
    std::lock_guard guard(m_lock);
    m_connected = false;
    m_error = sentence;
}

void PeerSocket::failWithError(int error)
{
    fail(errorSentence(error));
}

// The sentences a user sees for the failures a mount meets most; the system's own text
// for the rest.
QString PeerSocket::errorSentence(int error)
{
    const KnownErrors &known = knownErrors;
    if (error == known.refused)
        return sentence(QT_TRANSLATE_NOOP("PeerSocket", "Connection refused"));
    if (error == known.timedOut)
        return sentence(QT_TRANSLATE_NOOP("PeerSocket", "Connection timed out"));
    if (error == known.hostUnreachable)
        return sentence(QT_TRANSLATE_NOOP("PeerSocket", "Host unreachable"));
    if (error == known.networkUnreachable)
        return sentence(QT_TRANSLATE_NOOP("PeerSocket", "Network unreachable"));
    if (error == known.reset)
        return sentence(QT_TRANSLATE_NOOP("PeerSocket", "Connection reset by peer"));
    if (error == known.closed[0] || error == known.closed[1])
        return sentence(QT_TRANSLATE_NOOP("PeerSocket", "Connection closed by peer"));
    return qt_error_string(error);
}

void PeerSocket::closeDescriptor()
{
    std::lock_guard guard(m_lock);
    m_connected = false;
    if (m_fd >= 0) {
        closeSocket(m_fd);
        m_fd = -1;
    }
}
