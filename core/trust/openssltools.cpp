/*
 * Moves bytes between OpenSSL objects and Qt byte arrays, and turns PEM texts into owning handles.
 * Failure shows as an empty array or a null handle, while the reason stays in OpenSSL's error
 * queue of this thread until takeError fetches it.
 */
#include "core/trust/openssltools.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstring>

namespace OpenSslTools {

QByteArray drain(BIO *bio)
{
    QByteArray bytes(qsizetype(BIO_ctrl_pending(bio)), Qt::Uninitialized);
    if (!bytes.isEmpty()) {
        const int n = BIO_read(bio, bytes.data(), int(bytes.size()));
        // BIO_read answers a negative number when it gives nothing; that becomes an empty array.
        bytes.truncate(std::max(n, 0));
    }
    return bytes;
}

QByteArray der(X509 *certificate)
{
    const int size = certificate ? i2d_X509(certificate, nullptr) : 0;
    if (size <= 0)
        return {};
    QByteArray bytes(size, Qt::Uninitialized);
    // i2d_X509 moves the pointer it is given past the last byte written, so it gets this copy and
    // the array keeps its start.
    auto *at = reinterpret_cast<unsigned char *>(bytes.data());
    return i2d_X509(certificate, &at) == size ? bytes : QByteArray();
}

Certificate certificateFromPem(const QByteArray &pem)
{
    Bio bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    return Certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

Key keyFromPem(const QByteArray &pem)
{
    Bio bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    // An empty pass phrase: a key that asks for one is not ours.
    static char none[] = "";
    return Key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, none) : nullptr);
}

bool isP256(EVP_PKEY *key)
{
    char curve[64] = {};
    size_t length = 0;
    // The null check comes first, and a key that is not EC is never asked for its curve.
    return key && EVP_PKEY_get_base_id(key) == EVP_PKEY_EC
        && EVP_PKEY_get_group_name(key, curve, sizeof curve, &length) == 1
        && std::strcmp(curve, SN_X9_62_prime256v1) == 0;
}

QString takeError()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return {};
    char line[256] = {};
    ERR_error_string_n(code, line, sizeof line);
    return QString::fromLatin1(line);
}

} // namespace OpenSslTools
