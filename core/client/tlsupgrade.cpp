/*
 * Moves an already connected socket to TLS in three blocking steps on the calling thread:
 * greeting, start request, handshake. The first two each send one framed request and read one
 * response before going on, so nothing else may read from the socket meanwhile. A step begins only
 * when the one before it succeeded, and the first failure ends the run with an outcome and a
 * sentence for the log. The socket stays the caller's: it is not closed here on failure.
 */
#include "core/client/tlsupgrade.h"

#include "core/client/peersocket.h"
#include "core/trust/machineidentity.h"
#include "core/wire/capabilities.h"
#include "core/wire/hellodocument.h"
#include "core/wire/protocol.h"

#include <QtEndian>

#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

// Distinct ids, so that readAnswer cannot take an answer to the greeting for one to the start
// request.
constexpr u64 GreetingId = 0;
constexpr u64 StartTlsId = 1;

// Reads the one answer a request is waiting for, no longer than `limit` bytes in all. False
// on a close, a failure, the deadline, or a frame that is no answer to `requestId`.
bool readAnswer(PeerSocket &socket, u64 requestId, quint32 operation, u64 limit, Clock::time_point deadline,
                QByteArray &payload)
{
    QByteArray frame(Protocol::HeaderSize, Qt::Uninitialized);
    qsizetype got = 0;
    u64 wanted = Protocol::HeaderSize;
    bool headerRead = false;
    while (u64(got) < wanted) {
        // Worked out anew each round, so a peer that trickles bytes cannot stretch the deadline.
        // Less than a whole millisecond left rounds to 0 and counts as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || !socket.waitForReadyRead(int(left)))
            return false;
        // Asks for no more than the frame still lacks: bytes behind it stay in the socket for its
        // next reader.
        const qint64 n = socket.read(frame.data() + got, qint64(wanted) - got);
        // A negative result on a live connection only means nothing was readable yet, so the loop
        // waits again.
        if (n == 0 || (n < 0 && !socket.isConnected()))
            return false;
        got += std::max<qint64>(n, 0);
        // Until the header is whole, `wanted` is its size, so `got` stops exactly there. The
        // announced size is checked before the buffer grows to it; a frame of just a header ends
        // the loop with an empty payload.
        if (!headerRead && got == Protocol::HeaderSize) {
            headerRead = true;
            const DatagramHeader header = DatagramHeader::decode(frame.constData());
            if (header.datagramSize < u64(Protocol::HeaderSize) || header.datagramSize > limit
                || header.requestId != requestId || header.messageType != quint32(MessageType::Response)
                || header.operationType != operation)
                return false;
            wanted = header.datagramSize;
            frame.resize(qsizetype(wanted));
        }
    }
    payload = frame.mid(Protocol::HeaderSize);
    return true;
}

bool ask(PeerSocket &socket, u64 requestId, quint32 operation, const QByteArray &document, u64 limit, int timeoutMs,
         QByteArray &answer)
{
    // Taken before the write, so time spent sending shortens the wait for the answer.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    return socket.writeAll(buildFrame(requestId, MessageType::Request, operation, document), {}, timeoutMs)
        && readAnswer(socket, requestId, operation, limit, deadline, answer);
}

} // namespace

namespace TlsUpgrade {

Outcome run(PeerSocket &socket, const MachineIdentity &own, const QByteArray &pinnedFingerprint, int timeoutMs,
            QString *error)
{
    const auto failed = [&](const QString &why, Outcome outcome = Outcome::Failed) {
        if (error)
            *error = why;
        return outcome;
    };
    QByteArray answer;
    // Whatever else this process names, this connection is about to encrypt.
    const Capabilities ours = CapabilityNames::understood() | Capability::Tls;
    if (!ask(socket, GreetingId, OpHello, HelloDocument::encodeGreeting(ours), Protocol::MaxHelloFrameSize, timeoutMs,
             answer))
        return failed(QStringLiteral("no answer to the greeting"));
    const Capabilities named = HelloDocument::decode(answer).capabilities;
    if (!named.testFlag(Capability::Tls))
        return failed(QStringLiteral("the peer no longer offers encryption"), Outcome::IdentityChanged);
    // The limit refuses a longer frame by its header alone; the size check then catches a shorter
    // payload, so the status read below has its bytes.
    if (!ask(socket, StartTlsId, OpStartTls, {}, Protocol::HeaderSize + Protocol::StatusSize, timeoutMs, answer)
        || answer.size() != Protocol::StatusSize)
        return failed(QStringLiteral("no answer to the start of encryption"));
    if (qFromLittleEndian<qint32>(answer.constData()) != 0)
        return failed(QStringLiteral("the peer refused to encrypt for this machine"), Outcome::Refused);
    switch (socket.startClientEncryption(own, pinnedFingerprint, timeoutMs)) {
    case PeerSocket::TlsOutcome::Ok: return Outcome::Encrypted;
    case PeerSocket::TlsOutcome::PeerIdentityChanged:
        return failed(QStringLiteral("the peer showed another certificate"), Outcome::IdentityChanged);
    case PeerSocket::TlsOutcome::Refused:
        return failed(QStringLiteral("the peer refused this machine's certificate"), Outcome::Refused);
    case PeerSocket::TlsOutcome::Failed: break;
    }
    // Reached only for TlsOutcome::Failed, where the socket's own error text says more than the
    // outcome.
    return failed(QStringLiteral("the encrypted connection failed: %1").arg(socket.errorString()));
}

} // namespace TlsUpgrade
