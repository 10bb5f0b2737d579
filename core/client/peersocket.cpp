/*
 * Runs one connection to a peer on a socket descriptor, with time limits on its waits and optional
 * encryption. connectToHost comes first and startClientEncryption may follow; from then on read
 * and writeAll go through the TLS session instead of straight to the socket. The socket helpers
 * report "would block" as a negative result with code 0, which the sending and handshake loops
 * answer with waitFor. m_lock guards changes of the descriptor and the error sentence, m_tlsLock
 * the session. abort() and reset() may come from another thread: they mark the socket and wake
 * whoever waits.
 */
#include "core/client/peersocket.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstring>

namespace {

// Looks the text up at run time. Callers wrap their literals in QT_TRANSLATE_NOOP with this same
// context, as lupdate cannot see a text that arrives through a variable.
QString sentence(const char *text)
{
    return QCoreApplication::translate("PeerSocket", text);
}

} // namespace

bool PeerSocket::connectToHost(const QString &address, quint16 port, int timeoutMs)
{
    // An abort may come before the connect does. The mark it leaves makes this call refuse instead
    // of opening a connection nobody wants any more.
    if (m_aborted) {
        fail(sentence(QT_TRANSLATE_NOOP("PeerSocket", "Connection aborted")));
        return false;
    }
    if (m_fd >= 0) {
        // Refused without touching the connection that stands.
        std::lock_guard guard(m_lock);
        // Set directly, because fail() would also mark the standing connection as lost.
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
    // 0 means connected at once, a negative value that the attempt is still under way, anything
    // else is an error code. Only the pending case waits: the socket turning writable says the
    // attempt is over, and connectResult tells how it ended.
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
    // The check and the setting of m_connected share one hold of the lock. An abort() comes either
    // before and is seen here, or after and clears m_connected again; it cannot be overwritten.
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

// Call with m_lock held. The descriptor is shut down but not closed, so its number stays taken and
// a thread still sending or receiving on it cannot hit an unrelated socket that was given the same
// number.
void PeerSocket::end(bool withReset)
{
    // Set before wake(), so that a thread woken by it finds the mark.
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
    // A failure here also marks the connection as lost, as failWithError does. setKeepAlive
    // differs: it returns false and leaves the connection and its sentence alone.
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
    if (m_tls)
        return writeEncrypted(head, tail, timeoutMs);
    // Two parts let head and tail go out together without being joined in a buffer first.
    Part parts[2] = {
        {head.constData(), size_t(head.size())},
        {tail.constData(), size_t(tail.size())},
    };
    return sendParts(parts, 2, timeoutMs);
}

// Sends the parts in order and uses the array up as it goes, moving each part's start past what
// was sent. `timeoutMs` limits each wait, not the whole call, so a slow peer that keeps taking
// bytes is not cut off.
bool PeerSocket::sendParts(Part *parts, int count, int timeoutMs)
{
    Part *next = parts;
    int left = count;
    while (left > 0) {
        // An empty part, such as a missing tail, is stepped over without a send.
        if (next->size == 0) {
            ++next;
            --left;
            continue;
        }
        int code = 0;
        const qint64 n = send(m_fd, next, left, code);
        if (n < 0) {
            // The socket's buffer is full. Once it has room the same parts are tried again, as
            // nothing was taken from them.
            if (code == 0) {
                const Wait w = waitFor(Want::Write, timeoutMs);
                if (w == Wait::Ready)
                    continue;
                if (w == Wait::TimedOut)
                    fail(sentence(QT_TRANSLATE_NOOP("PeerSocket", "Socket operation timed out")));
                // Part of a frame may be out already, so nothing sensible could follow it on this
                // connection. Time-out, abort and a failed wait all end it.
                m_connected = false;
                return false;
            }
            failWithError(code);
            return false;
        }
        // Example: with parts of 10 and 100 bytes and 30 sent, the first is used up, 20 is left
        // over, and the second goes on from its byte 20 with 80 to send.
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
    // Bytes the session already holds do not make the socket readable, so waiting on it could time
    // out with data at hand. The flag spares taking the lock when nothing was left over.
    if (m_tlsMore) {
        std::lock_guard guard(m_tlsLock);
        if (m_tls->held() > 0)
            return true;
        m_tlsMore = false;
    }
    const Wait w = waitFor(Want::Read, timeoutMs);
    if (w == Wait::Ready)
        return true;
    // A quiet peer is not a lost one: m_connected stays set and the caller may wait again. That is
    // why fail() is not used here.
    if (w == Wait::TimedOut) {
        std::lock_guard guard(m_lock);
        m_error = sentence(QT_TRANSLATE_NOOP("PeerSocket", "Socket operation timed out"));
    } else {
        m_connected = false;
    }
    return false;
}

// Returns the bytes read, 0 when the peer has closed, or -1 both when nothing waits and on
// failure. isConnected() tells the last two apart, as a failure clears it.
qint64 PeerSocket::read(char *buffer, qint64 maxSize)
{
    // A request for no bytes is refused early, because a receive that returns 0 would be taken for
    // the peer closing.
    if (!m_connected || maxSize <= 0)
        return -1;
    if (m_tls)
        return readEncrypted(buffer, maxSize);
    int code = 0;
    const qint64 n = receive(m_fd, buffer, maxSize, code);
    if (n > 0)
        return n;
    if (n == 0) {
        closedByPeer();
        return 0;
    }
    if (code != 0)
        failWithError(code);
    return -1;
}

void PeerSocket::closedByPeer()
{
    std::lock_guard guard(m_lock);
    m_connected = false;
    m_error = sentence(QT_TRANSLATE_NOOP("PeerSocket", "Connection closed by peer"));
}

// With encryption this adds what still waits on the socket, in encrypted form, to what the session
// holds. Take it as a sign that something is there, not as the number of bytes a read will give.
qint64 PeerSocket::bytesAvailable() const
{
    const qint64 waiting = m_fd >= 0 ? waitingBytes(m_fd) : 0;
    if (!m_tls)
        return waiting;
    std::lock_guard guard(m_tlsLock);
    return waiting + m_tls->held();
}

// The abort mark is looked at first, so an aborted socket reports Aborted even without a
// descriptor. TimedOut sets no sentence, since callers differ in what it means to them.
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
    // Cut to the room in `bytes`, so the copy cannot run past it.
    length = std::min(addressLength, sizeof bytes);
    std::memcpy(bytes, address, length);
}

// Rounds up, so that 0.4 ms left gives 1: the handshake takes 0 to mean that time is up. A
// deadline already past gives 0, not a negative number.
int PeerSocket::millisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return int(std::max<qint64>(0, left.count()));
}

// Takes m_lock itself. Code that already holds the lock, such as end(), sets the fields directly
// instead.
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

// Closing and forgetting the number happen under one hold of the lock, so that end() cannot shut
// down a descriptor that is closed and perhaps in use elsewhere.
void PeerSocket::closeDescriptor()
{
    std::lock_guard guard(m_lock);
    m_connected = false;
    if (m_fd >= 0) {
        closeSocket(m_fd);
        m_fd = -1;
    }
}

// Encryption. The handshake runs on the calling thread alone; afterwards the reader and the
// writer each take the session's lock only for the moment they ask it something, never while
// they wait on the socket, so neither holds up the other.

namespace {

// Ciphertext taken off the socket at once, and plaintext encrypted under one hold of the lock.
constexpr qsizetype TlsInboxSize = 64 * 1024;
// Keeps each hold of m_tlsLock short, so the reader gets its turn during a large write. Four full
// steps make up one SendSlice.
constexpr qsizetype EncryptStep = 64 * 1024;
// Plaintext whose ciphertext goes out in one send.
constexpr qsizetype SendSlice = 256 * 1024;

} // namespace

PeerSocket::TlsOutcome PeerSocket::startClientEncryption(const MachineIdentity &own,
                                                         const QByteArray &pinnedPeerFingerprint, int timeoutMs)
{
    if (m_tls) {
        std::lock_guard guard(m_lock);
        m_error = sentence(QT_TRANSLATE_NOOP("PeerSocket", "Already encrypted"));
        return TlsOutcome::Failed;
    }
    if (!m_connected)
        return TlsOutcome::Failed;
    QString why;
    // Kept in a local until the handshake is over: a set m_tls is what turns read and writeAll to
    // the encrypted path.
    std::unique_ptr<TlsSession> session = TlsSession::client(own, pinnedPeerFingerprint, &why);
    if (!session)
        return endHandshake(TlsOutcome::Failed, why);
    const auto outcomeOf = [](TlsSession::Result r) {
        switch (r) {
        case TlsSession::Result::PeerIdentityChanged: return TlsOutcome::PeerIdentityChanged;
        case TlsSession::Result::Refused: return TlsOutcome::Refused;
        default: return TlsOutcome::Failed;
        }
    };
    const auto established = [&] {
        std::lock_guard guard(m_tlsLock);
        m_tls = std::move(session);
        m_tlsMore = m_tls->held() > 0; // the verdict's bytes may have brought more
        return m_connected ? TlsOutcome::Ok : TlsOutcome::Failed;
    };

    // One deadline for the whole handshake, however many rounds it takes. Of 5000 ms with 1200
    // gone, the next wait gets at most 3800.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    m_tlsInbox.resize(TlsInboxSize);
    QByteArray out;
    bool ours = false; // our side of the handshake is all out; the server's verdict follows
    for (;;) {
        // Runs in two phases: handshake() until our side is done, then verdict(). With TLS 1.3 a
        // client finishes before the server has judged its certificate, so being done does not yet
        // mean being accepted.
        const TlsSession::Result r = ours ? session->verdict() : session->handshake();
        // Sent before the result is looked at. A step that wants to read may first need its own
        // bytes answered, and one that failed may have left an alert for the peer.
        session->takeOutgoing(out);
        if (!out.isEmpty()) {
            Part part{out.constData(), size_t(out.size())};
            if (!sendParts(&part, 1, std::max(1, millisecondsLeft(deadline))))
                return endHandshake(TlsOutcome::Failed, errorString());
            out.resize(0);
        }
        if (r == TlsSession::Result::Done && !ours) {
            ours = true;
            continue;
        }
        if (r == TlsSession::Result::Done)
            return established();
        if (r != TlsSession::Result::WantRead)
            return endHandshake(outcomeOf(r), session->errorString());

        const int left = millisecondsLeft(deadline);
        const Wait w = left > 0 ? waitFor(Want::Read, left) : Wait::TimedOut;
        if (w == Wait::TimedOut) {
            // A server that sends no session ticket says nothing until asked; one that kept
            // the connection this long took our certificate.
            if (ours)
                return established();
            return endHandshake(TlsOutcome::Failed,
                                sentence(QT_TRANSLATE_NOOP("PeerSocket", "Socket operation timed out")));
        }
        if (w != Wait::Ready)
            return endHandshake(TlsOutcome::Failed, errorString()); // aborted, or the wait failed
        int code = 0;
        const qint64 n = receive(m_fd, m_tlsInbox.data(), m_tlsInbox.size(), code);
        if (n > 0 && !session->receive(m_tlsInbox.constData(), n))
            return endHandshake(TlsOutcome::Failed, session->errorString());
        // A wait can end with nothing to receive; that is no failure, and the loop waits again
        // with the time that is left.
        if (n > 0 || (n < 0 && code == 0))
            continue;
        // The session judges what a hang-up at this stage means, so the caller can hear Refused or
        // PeerIdentityChanged rather than a bare failure.
        if (n == 0 || code == knownErrors.reset) {
            const TlsSession::Result ended = session->connectionEnded();
            return endHandshake(outcomeOf(ended), session->errorString());
        }
        return endHandshake(TlsOutcome::Failed, errorSentence(code));
    }
}

// A stream broken off in mid-handshake is of no use for plain traffic either, so it is shut down.
// Callers fetch errorString() before the call, as it takes the lock held here.
PeerSocket::TlsOutcome PeerSocket::endHandshake(TlsOutcome outcome, const QString &sentence)
{
    std::lock_guard guard(m_lock);
    m_connected = false;
    if (m_aborted)
        return TlsOutcome::Failed; // abort() has ended it and set its sentence
    m_error = sentence;
    if (m_fd >= 0)
        shutDown(m_fd);
    return outcome;
}

qint64 PeerSocket::readEncrypted(char *buffer, qint64 maxSize)
{
    std::lock_guard guard(m_tlsLock);
    // Decrypts until the buffer is full or the socket has nothing more, so that a short read
    // means what it means on a plain connection: wait before reading again.
    qint64 total = 0;
    // Example for a buffer of 100: 60 bytes and then 40 return 100 with m_tlsMore set; 60 bytes
    // and then an empty socket return 60 with it cleared.
    for (;;) {
        qint64 got = 0;
        const TlsSession::Result r = m_tls->read(buffer + total, maxSize - total, got);
        if (r == TlsSession::Result::Done) {
            total += got;
            if (total < maxSize)
                continue;
            // The buffer is full, so the session may hold more. waitForReadyRead checks that
            // before it waits on the socket.
            m_tlsMore = true;
            return total;
        }
        m_tlsMore = false;
        if (r == TlsSession::Result::WantRead) {
            int code = 0;
            const qint64 n = receive(m_fd, m_tlsInbox.data(), m_tlsInbox.size(), code);
            if (n > 0 && m_tls->receive(m_tlsInbox.constData(), n))
                continue;
            // Bytes already decrypted go first; the end, or the failure, is met again next time.
            if (total > 0)
                return total;
            // The connection stands; the caller waits and reads again.
            if (n < 0 && code == 0)
                return -1; // nothing waits yet
            if (n == 0) {
                closedByPeer();
                return 0;
            }
            if (n > 0)
                fail(m_tls->errorString());
            else
                failWithError(code);
            return -1;
        }
        if (total > 0)
            return total;
        if (r == TlsSession::Result::Closed) {
            closedByPeer();
            return 0;
        }
        fail(m_tls->errorString());
        return -1;
    }
}

// Whatever a read made the session answer with (a key update) waits among its outgoing
// bytes, and goes out ahead of the next write's.
bool PeerSocket::writeEncrypted(const QByteArray &head, const QByteArray &tail, int timeoutMs)
{
    // Held over the whole call, waits included: TLS records must leave in the order they were
    // encrypted, and two writers' frames must not mix. m_tlsLock is taken inside it for the
    // encrypting alone, so reads go on meanwhile.
    std::lock_guard sending(m_tlsSendLock);
    qsizetype sliced = 0;
    for (const QByteArray *piece : {&head, &tail}) {
        for (qsizetype at = 0; at < piece->size();) {
            // Example: a head of 100 bytes and a tail of 307200. The head, three full steps and
            // one of 65436 fill a slice of 262144, which is sent; the last 45156 bytes go out with
            // the final sendOutbox.
            const qsizetype n = std::min({piece->size() - at, EncryptStep, SendSlice - sliced});
            {
                std::lock_guard guard(m_tlsLock);
                if (!m_tls->send(piece->constData() + at, n)) {
                    // fail() takes m_lock while m_tlsLock is held, here and in readEncrypted.
                    // Taking the two the other way round anywhere could deadlock.
                    fail(m_tls->errorString());
                    return false;
                }
                // Has to add to the outbox, not replace it, as several steps gather there before
                // one send.
                m_tls->takeOutgoing(m_tlsOutbox);
            }
            at += n;
            sliced += n;
            if (sliced == SendSlice) {
                if (!sendOutbox(timeoutMs))
                    return false;
                sliced = 0;
            }
        }
    }
    // Sends what did not fill a slice. When nothing is left, sendParts skips the empty part and
    // reports success.
    return sendOutbox(timeoutMs);
}

bool PeerSocket::sendOutbox(int timeoutMs)
{
    Part part{m_tlsOutbox.constData(), size_t(m_tlsOutbox.size())};
    const bool sent = sendParts(&part, 1, timeoutMs);
    m_tlsOutbox.resize(0); // keeps its room for the next slice
    return sent;
}
