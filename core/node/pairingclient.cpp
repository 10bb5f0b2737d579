/*
 * Runs one pairing attempt over one TCP socket as a chain of steps, with a single request
 * outstanding at a time. m_step says which answer is due: onReadyRead takes it whole through
 * takeAnswer, checks it, moves to the next step and sends the next request. After codeReady the
 * chain pauses until answer() is called. Success, refusal, timeout and cancelling all go through
 * end(), which emits finished once.
 */
#include "core/node/pairingclient.h"

#include "core/trust/machineidentity.h"
#include "core/trust/certificatecheck.h"
#include "core/trust/fingerprints.h"
#include "core/trust/pairingcode.h"
#include "core/wire/hellodocument.h"
#include "core/wire/protocol.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>

namespace {

// Every step but the people's comparing is a round trip on the LAN.
constexpr int StepTimeoutMs = 10000;
// The person here, then the other device's, each have this long.
constexpr int ComparingTimeoutMs = Protocol::PairingTimeoutSeconds * 1000;

} // namespace

PairingClient::PairingClient(const Connection &peer, const PairOffer &own, QObject *parent)
    : QObject(parent)
    , m_peer(peer)
    , m_own(own)
    , m_socket(new QTcpSocket(this))
    , m_timer(new QTimer(this))
{
    // One timer serves all the steps: starting it again replaces the time left from the step
    // before.
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, [this] {
        end(false,
            m_step == Step::Comparing || m_step == Step::Confirming ? tr("nobody confirmed in time")
                                                                    : tr("%1 did not answer").arg(m_peer.name));
    });
    connect(m_socket, &QTcpSocket::connected, this, &PairingClient::onConnected);
    connect(m_socket, &QTcpSocket::readyRead, this, &PairingClient::onReadyRead);
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this] {
        end(false,
            m_step == Step::Confirming ? tr("%1 closed the connection").arg(m_peer.name)
                                       : tr("could not reach %1").arg(m_peer.name));
    });
}

void PairingClient::start()
{
    // This span covers both the connecting and the greeting's answer, since onConnected does not
    // start the timer again.
    m_timer->start(StepTimeoutMs);
    m_socket->connectToHost(QHostAddress(m_peer.address), quint16(m_peer.port));
}

void PairingClient::answer(bool confirmed)
{
    // A second click, or one that comes after the attempt has ended, changes nothing.
    if (m_step != Step::Comparing)
        return;
    if (!confirmed) {
        end(false, tr("cancelled"));
        return;
    }
    m_step = Step::Confirming;
    // The other device holds its answer until its person has decided.
    m_timer->start(ComparingTimeoutMs + StepTimeoutMs);
    send(OpPairConfirm, {});
}

void PairingClient::onConnected()
{
    m_step = Step::Greeting;
    send(OpHello, HelloDocument::encodeGreeting(CapabilityNames::understood()));
}

void PairingClient::send(quint32 operation, const QByteArray &payload)
{
    // The id goes up before it is used, so m_requestId is always that of the latest request, which
    // takeAnswer expects back.
    m_socket->write(buildFrame(++m_requestId, MessageType::Request, operation, payload));
}

bool PairingClient::takeAnswer(quint32 operation, u64 limit, QByteArray &payload)
{
    if (m_socket->bytesAvailable() < Protocol::HeaderSize)
        return false;
    // Peeked, not read: the header stays in the buffer, so an incomplete frame can be looked at
    // afresh on the next readyRead.
    const DatagramHeader header = DatagramHeader::decode(m_socket->peek(Protocol::HeaderSize).constData());
    // Tested before the body is waited for, so a frame that claims more than `limit` ends the
    // pairing at once instead of being collected. datagramSize counts the header too, hence the
    // lower bound.
    if (header.datagramSize < u64(Protocol::HeaderSize) || header.datagramSize > limit
        || header.requestId != m_requestId || header.messageType != quint32(MessageType::Response)
        || header.operationType != operation) {
        end(false, tr("%1 answered with something that is not Kestrelfen's").arg(m_peer.name));
        return false;
    }
    if (u64(m_socket->bytesAvailable()) < header.datagramSize)
        return false;
    payload = m_socket->read(qint64(header.datagramSize)).mid(Protocol::HeaderSize);
    return true;
}

void PairingClient::onReadyRead()
{
    QByteArray payload;
    switch (m_step) {
    case Step::Greeting:
        if (!takeAnswer(OpHello, Protocol::MaxHelloFrameSize, payload))
            return;
        // testFlags wants both capabilities: a device that names only one of them is turned down.
        if (!HelloDocument::decode(payload).capabilities.testFlags(Capabilities(Capability::Pairing)
                                                                   | Capability::Tls)) {
            end(false, tr("%1 cannot pair").arg(m_peer.name));
            return;
        }
        m_step = Step::Offering;
        m_timer->start(StepTimeoutMs);
        send(OpPairOffer, PairDocument::encode(m_own));
        break;
    case Step::Offering: {
        if (!takeAnswer(OpPairOffer, Protocol::HeaderSize + Protocol::MaxPairDocumentSize, payload))
            return;
        const std::optional<PairOffer> offer = PairDocument::decode(payload);
        // Whoever answers must hold a certificate that names the machine asked for.
        if (!offer || offer->machineId != m_peer.machineId
            || CertificateCheck::machineIdOf(offer->certificateDer) != m_peer.machineId) {
            end(false, tr("%1 did not offer a valid certificate").arg(m_peer.name));
            return;
        }
        // The code is computed from this certificate, and end() takes the fingerprint from it, so
        // what gets pinned is what the two people compared.
        m_peerCertificate = offer->certificateDer;
        m_step = Step::Comparing;
        m_timer->start(ComparingTimeoutMs);
        // Emitted after the step and timer are set, so a receiver that calls answer() straight
        // from its slot is not ignored.
        emit codeReady(
            PairingCode::compute(m_own.machineId, m_own.certificateDer, m_peer.machineId, m_peerCertificate));
        break;
    }
    case Step::Confirming:
        if (!takeAnswer(OpPairConfirm, Protocol::HeaderSize + Protocol::StatusSize, payload))
            return;
        // The size is tested before the status is read from the bytes. Any status but 0 counts as
        // a refusal.
        if (payload.size() != Protocol::StatusSize || qFromLittleEndian<qint32>(payload.constData()) != 0)
            end(false, tr("%1 did not confirm").arg(m_peer.name));
        else
            end(true, {});
        break;
    default:
        // Nothing is asked now: whatever comes is no answer.
        end(false, tr("%1 answered with something that is not Kestrelfen's").arg(m_peer.name));
        break;
    }
}

void PairingClient::end(bool paired, const QString &reason)
{
    // Keeps finished to one emission, whichever of the timer, the socket and the person comes
    // first.
    if (m_step == Step::Done)
        return;
    m_step = Step::Done;
    m_timer->stop();
    // Cut before the closing below, so that the socket's own errors and late bytes no longer reach
    // this object.
    disconnect(m_socket, nullptr, this, nullptr);
    // With a bye, so that the other device does not take this connection's close for this
    // machine going away, and end its mount of it.
    if (m_socket->state() == QAbstractSocket::ConnectedState) {
        m_socket->write(buildFrame(++m_requestId, MessageType::Request, OpBye, {}));
        // abort() throws away what is still in the socket's write buffer, so the bye is pushed to
        // the system first.
        m_socket->flush();
        m_socket->disconnectFromHost();
    }
    m_socket->abort();
    emit finished(paired, paired ? Fingerprints::of(m_peerCertificate) : QByteArray(), reason);
}
