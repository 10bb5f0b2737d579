#pragma once

// This machine's side of a pairing it asked for: a connection of its own to the other
// device, a greeting that must name "pairing", the two certificates exchanged in a pair offer,
// then the six-digit code for the person to compare, and, once they confirm, the pair confirm
// that the other device answers when its person has decided too. Runs on the node's thread.

#include "core/wire/connection.h"
#include "core/wire/pairdocument.h"
#include "core/wire/wiretypes.h"

#include <QByteArray>
#include <QObject>

class QTcpSocket;
class QTimer;

class PairingClient : public QObject
{
    Q_OBJECT

public:
    // `own`: this machine's id, name and certificate.
    PairingClient(const Connection &peer, const PairOffer &own, QObject *parent = nullptr);

    // Connects and offers; codeReady or finished follows.
    void start();
    // The person here compared the codes: confirmed, or cancelled (which ends the pairing).
    void answer(bool confirmed);

    QString machineId() const { return m_peer.machineId; }

signals:
    // The other device's certificate names the machine that was asked for: the code to show.
    void codeReady(QString code);
    // `fingerprint` (SHA-256 of the other's certificate) only when paired; else a reason.
    void finished(bool paired, QByteArray fingerprint, QString reason);

private:
    enum class Step {
        Connecting,
        Greeting,
        Offering,
        Comparing, // the person is looking at the code
        Confirming, // waiting for the other device's person
        Done
    };
    void onConnected();
    void onReadyRead();
    // One answer, whole, to the request of `step`; false while more bytes are needed.
    bool takeAnswer(quint32 operation, u64 limit, QByteArray &payload);
    void send(quint32 operation, const QByteArray &payload);
    void end(bool paired, const QString &reason);

    const Connection m_peer;
    const PairOffer m_own;
    QTcpSocket *m_socket = nullptr;
    QTimer *m_timer = nullptr;
    Step m_step = Step::Connecting;
    u64 m_requestId = 0;
    QByteArray m_peerCertificate;
};
