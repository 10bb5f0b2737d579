#pragma once

// How the serving side of an encrypted connection is set up: TLS 1.3 alone, this machine's
// certificate, and the client's certificate asked for but judged by the server itself against
// the paired machines' fingerprints, never against an authority.

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>

class MachineIdentity;

namespace TlsSettings {

// TLS 1.3 or later, `own`'s certificate and key, the client's certificate queried (a
// certificate no authority signed is no error here: the server checks its fingerprint).
QSslConfiguration server(const MachineIdentity &own);
// `own`'s certificate and key as Qt's TLS takes them.
QSslCertificate certificate(const MachineIdentity &own);
QSslKey privateKey(const MachineIdentity &own);
// Whether this build's TLS backend speaks TLS 1.3; a node names the "tls" capability only then.
bool available();

} // namespace TlsSettings
