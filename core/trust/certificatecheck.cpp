/*
 * Reads a machine id out of untrusted DER bytes. Each step narrows what is accepted, from size and
 * exact encoding through key type and self-signature to the name itself, and the first failure
 * answers with an empty string.
 */
#include "core/trust/certificatecheck.h"
#include "core/trust/openssltools.h"

#include <openssl/crypto.h>

namespace CertificateCheck {

QString machineIdOf(const QByteArray &der)
{
    using namespace OpenSslTools;
    if (der.isEmpty() || der.size() > MaxCertificateSize)
        return {};
    const auto *at = reinterpret_cast<const unsigned char *>(der.constData());
    // d2i_X509 moves `at` past what it parsed, which is how bytes left over are noticed below.
    const Certificate certificate(d2i_X509(nullptr, &at, long(der.size())));
    // Bytes after the certificate are not part of one.
    if (!certificate || at != reinterpret_cast<const unsigned char *>(der.constData()) + der.size()) {
        takeError();
        return {};
    }
    EVP_PKEY *key = X509_get0_pubkey(certificate.get());
    if (!isP256(key) || X509_verify(certificate.get(), key) != 1) {
        takeError();
        return {};
    }
    const X509_NAME *subject = X509_get_subject_name(certificate.get());
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    // The second search starts after the first hit, so a subject with two common names is refused
    // as ambiguous.
    if (index < 0 || X509_NAME_get_index_by_NID(subject, NID_commonName, index) >= 0)
        return {};
    unsigned char *utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    if (length <= 0) {
        takeError();
        return {};
    }
    const QByteArray name(reinterpret_cast<const char *>(utf8), length);
    OPENSSL_free(utf8);
    if (name.size() > MaxMachineIdLength)
        return {};
    for (const char c : name) {
        // Without the cast, a signed char would make UTF-8 bytes from 0x80 up negative and refuse
        // them as control characters.
        if (uchar(c) < 0x20 || uchar(c) == 0x7f)
            return {};
    }
    return QString::fromUtf8(name);
}

} // namespace CertificateCheck
