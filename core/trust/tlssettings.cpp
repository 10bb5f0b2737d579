/*
 * Builds the serving side's Qt TLS configuration from the PEM texts of this machine's identity,
 * starting from Qt's default and replacing what decides protocol, identity and peer checking.
 */
#include "core/trust/tlssettings.h"
#include "core/trust/machineidentity.h"

#include <QSslSocket>

namespace TlsSettings {

QSslCertificate certificate(const MachineIdentity &own)
{
    return QSslCertificate(own.certificatePem(), QSsl::Pem);
}

QSslKey privateKey(const MachineIdentity &own)
{
    // The algorithm must be named and must fit the key: a PEM key of another kind gives a null
    // QSslKey.
    return QSslKey(own.privateKeyPem(), QSsl::Ec, QSsl::Pem, QSsl::PrivateKey);
}

QSslConfiguration server(const MachineIdentity &own)
{
    QSslConfiguration settings = QSslConfiguration::defaultConfiguration();
    settings.setProtocol(QSsl::TlsV1_3OrLater);
    settings.setLocalCertificate(certificate(own));
    settings.setPrivateKey(privateKey(own));
    // QueryPeer asks for a certificate but lets the handshake go on without one, so a client that
    // sent none is still there to be judged afterwards.
    settings.setPeerVerifyMode(QSslSocket::QueryPeer);
    // No authority vouches for a peer: only its pinned fingerprint does.
    settings.setCaCertificates({});
    return settings;
}

bool available()
{
    return QSslSocket::supportsSsl() && QSslSocket::isProtocolSupported(QSsl::TlsV1_3OrLater);
}

} // namespace TlsSettings
