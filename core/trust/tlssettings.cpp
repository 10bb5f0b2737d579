#include "core/trust/tlssettings.h"
#include "core/trust/machineidentity.h"

#include <QSslSocket>

namespace TlsSettings {

QSslConfiguration server(const MachineIdentity &own)
{
    QSslConfiguration settings = QSslConfiguration::defaultConfiguration();
    settings.setProtocol(QSsl::TlsV1_3OrLater);
    settings.setLocalCertificate(own.certificate());
    settings.setPrivateKey(own.privateKey());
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
