#pragma once

// A TCP connection on a plain descriptor that any thread may drive with blocking calls.
// The request client is called from the file system's worker threads, which have no event
// loop and do not own the thread that made the connection, so an event-driven socket will
// not do. Every wait also watches an abort signal, so another thread can end a connection
// that is stuck in a connect, a wait or a write without closing the descriptor under it.
// Once a TLS session is started on it, every call moves plaintext through that session.

#include "core/trust/tlssession.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

class MachineIdentity;

class PeerSocket
{
public:
    enum class TlsOutcome {
        Ok,
        PeerIdentityChanged, // the server showed another certificate than the pinned one
        Refused, // the server closed or sent an alert: it did not take our certificate
        Failed
    };

    PeerSocket();
    ~PeerSocket(); // closes the descriptor; no other thread may still be using the socket
    PeerSocket(const PeerSocket &) = delete;
    PeerSocket &operator=(const PeerSocket &) = delete;

    // Numeric IPv4 or IPv6 address only (never a host-name lookup). Blocks up to timeoutMs.
    // False on failure, timeout or abort, with errorString() set to a readable sentence.
    bool connectToHost(const QString &address, quint16 port, int timeoutMs);

    // On a connection whose server now waits for our TLS handshake: a TLS 1.3 handshake that
    // shows `own` and accepts the server only when the SHA-256 of its certificate's DER bytes
    // is `pinnedPeerFingerprint`. The server judges our certificate after our last handshake
    // message, so this waits for its word: a session ticket (Ok) or its alert or close
    // (Refused); a server that sends no ticket is taken once timeoutMs has passed. abort()
    // ends the wait at once. After Ok every call below moves plaintext through the session;
    // anything else ends the connection with errorString() set. Call it before any other
    // thread uses the socket.
    TlsOutcome startClientEncryption(const MachineIdentity &own, const QByteArray &pinnedPeerFingerprint,
                                     int timeoutMs);

    // Thread-safe. Shuts the connection down and wakes every thread blocked in
    // connectToHost, waitForReadyRead, waitForDisconnected or writeAll; every later call
    // fails at once. The descriptor stays open until destruction, so a thread still inside
    // a call never acts on a descriptor number that has been reused.
    void abort();
    // Thread-safe. Ends the connection as abort() does, but with a reset: what is still
    // unsent is dropped, and the peer learns that the connection was broken off rather
    // than closed in order, so it can leave alone what it has received and not yet read.
    void reset();

    // True from a successful connect until abort, a failed call or the peer's close is seen.
    bool isConnected() const;
    int descriptor() const; // -1 when none
    QString errorString() const;

    bool setLowDelay(bool on); // TCP_NODELAY
    // TCP keep-alive: the idle time and the probe interval in seconds, and the number of
    // unanswered probes after which the connection counts as lost. Unanswered data ends it
    // in the same time. False when not connected or a value is not positive.
    bool setKeepAlive(int idleSeconds, int intervalSeconds, int count);

    // Sends all of head and then tail, in one gather write where the kernel takes it all.
    // False on error, on abort, or when the peer takes nothing for timeoutMs (-1: no limit);
    // the connection is then no longer usable.
    bool writeAll(const QByteArray &head, const QByteArray &tail = {}, int timeoutMs = -1);

    // True when bytes can be read or the peer has closed (read() then returns 0). False on
    // timeout (isConnected() stays true) or on abort and failure (isConnected() false).
    bool waitForReadyRead(int timeoutMs);
    // What a read may return without waiting: the socket's own bytes (FIONREAD), and on an
    // encrypted connection what the session holds, ciphertext counted whole (an upper bound).
    qint64 bytesAvailable() const;

    // Never blocks: >0 bytes read, 0 the peer closed in order, -1 failure. When no bytes are
    // waiting yet it also answers -1 but isConnected() stays true: wait and read again.
    qint64 read(char *buffer, qint64 maxSize);

    // Without consuming data: true once the peer closed or the connection failed or was
    // aborted (or there is none); false on timeout.
    bool waitForDisconnected(int timeoutMs);

private:
    enum class Wait {
        Ready,
        TimedOut,
        Aborted,
        Failed
    };
    enum class Want {
        Read,
        Write,
        Close
    }; // Close: the peer's close alone, where the platform tells it
    using Clock = std::chrono::steady_clock;
    // The system's codes for the failures a mount meets most, which have sentences of their own.
    struct KnownErrors
    {
        int refused, timedOut, hostUnreachable, networkUnreachable, reset, notConnected;
        int closed[2];
    };
    // A numeric address as the system's calls take it.
    struct Address
    {
        int family = 0;
        unsigned char bytes[128] = {}; // the largest socket address there is
        size_t length = 0;

        void assign(int addressFamily, const void *address, size_t addressLength);
    };
    struct Part
    {
        const char *data;
        size_t size;
    };

    Wait waitFor(Want want, int timeoutMs);
    // Sends the parts in order for writeAll, whatever they hold; `parts` is used up.
    bool sendParts(Part *parts, int count, int timeoutMs);
    qint64 readEncrypted(char *buffer, qint64 maxSize);
    bool writeEncrypted(const QByteArray &head, const QByteArray &tail, int timeoutMs);
    // Sends and empties m_tlsOutbox.
    bool sendOutbox(int timeoutMs);
    // Ends the connection after a handshake that did not succeed.
    TlsOutcome endHandshake(TlsOutcome outcome, const QString &sentence);
    // The peer closed in order: read() answers 0 from now on.
    void closedByPeer();
    // Ends the connection for abort() and reset(), with the lock held.
    void end(bool withReset);
    void fail(const QString &sentence);
    void failWithError(int error);
    void closeDescriptor();
    static QString errorSentence(int error);
    static int millisecondsLeft(Clock::time_point deadline);

    // The platform's own part, in its file.
    static const KnownErrors knownErrors;
    static int lastError();
    // Numeric IPv4 or IPv6 only, never a host-name lookup.
    static bool resolve(const QString &address, quint16 port, Address &to);
    // A non-blocking socket that no child process inherits, or -1 with `error` set.
    static int openSocket(int family, int &error);
    // 0 when connected at once, -1 while the connect goes on, or the error.
    static int startConnect(int socket, const Address &to);
    // How a connect that went on ended, once the socket can be written: 0 or the error.
    static int connectResult(int socket);
    // Sends from the parts in one gather write: the bytes taken, or -1 with `error` set (0 when
    // the socket would block).
    static qint64 send(int socket, const Part *parts, int count, int &error);
    // The bytes received, 0 when the peer closed, or -1 with `error` set (0 when none wait).
    static qint64 receive(int socket, char *buffer, qint64 maxSize, int &error);
    static bool setNoDelay(int socket, bool on);
    static bool applyKeepAlive(int socket, int idleSeconds, int intervalSeconds, int count);
    static void shutDown(int socket);
    // Breaks the connection off with a reset; the descriptor stays open.
    static void breakOff(int socket);
    static void closeSocket(int socket);
    static qint64 waitingBytes(int socket); // FIONREAD, 0 when unknown
    // Makes every wait end at once, for good.
    void wake();
    // waitFor() on a socket that stands; `error` set where it answers Failed.
    Wait waitOn(int socket, Want want, int timeoutMs, int &error);

    mutable std::mutex m_lock; // guards fd changes against abort(), and the error text
    std::atomic<int> m_fd{-1};
    int m_wakeFd = -1; // where the platform has one: a descriptor that wake() makes readable
    int m_wakeError = 0; // why the platform's part could not be made ready
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_aborted{false};
    QString m_error;

    // Encryption, once started: the reader and the writer share the session, so every call
    // on it holds m_tlsLock, and no one holds it while waiting on the socket.
    std::unique_ptr<TlsSession> m_tls; // set once, before other threads use the socket
    mutable std::mutex m_tlsLock; // guards m_tls's state and m_tlsInbox
    std::mutex m_tlsSendLock; // one writer's ciphertext at a time, in order; guards m_tlsOutbox
    QByteArray m_tlsInbox; // ciphertext as it comes off the socket
    QByteArray m_tlsOutbox; // ciphertext on its way
    // The last read stopped with its buffer full: more may be decrypted without waiting.
    std::atomic<bool> m_tlsMore{false};
};
