#pragma once

// Turns a fresh mount connection to a paired device into an encrypted one, before any file
// request goes out: a greeting, whose answer must name "tls", then the start-TLS request, then
// the TLS 1.3 handshake in which the device must show the certificate pinned at pairing. A
// paired device is never used in the clear: whatever stops this ends the connection.

#include <QByteArray>
#include <QString>

class MachineIdentity;
class PeerSocket;

namespace TlsUpgrade {

enum class Outcome {
    Encrypted,
    // The peer does not offer encryption any more, or showed another certificate: it is not
    // the machine that was paired, or it has been set up anew.
    IdentityChanged,
    // The peer refused this machine's certificate: it no longer counts this machine as paired.
    Refused,
    // The connection failed, timed out or carried something that is no answer.
    Failed
};

// Blocks up to about `timeoutMs` for each step. `error` gets a sentence for the log.
Outcome run(PeerSocket &socket, const MachineIdentity &own, const QByteArray &pinnedFingerprint, int timeoutMs,
            QString *error);

} // namespace TlsUpgrade
