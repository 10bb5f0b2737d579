#pragma once

// Owning handles for the OpenSSL objects this library makes, and the few conversions every
// part of it needs. Only the library's own files include this header: nothing above it sees
// OpenSSL.

#include <QByteArray>
#include <QString>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace OpenSslTools {

template<auto Free>
struct Freer
{
    template<typename T>
    void operator()(T *object) const
    {
        Free(object);
    }
};

using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Freer<X509_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO_free_all>>;
using Context = std::unique_ptr<SSL_CTX, Freer<SSL_CTX_free>>;
using Session = std::unique_ptr<SSL, Freer<SSL_free>>;

// Everything still in a memory BIO.
QByteArray drain(BIO *bio);
// A certificate's DER form; empty when it has none.
QByteArray der(X509 *certificate);
// The certificate or key a PEM text holds; null when it holds none.
Certificate certificateFromPem(const QByteArray &pem);
Key keyFromPem(const QByteArray &pem);
// Whether the key is on the P-256 curve, the only one a machine's identity uses.
bool isP256(EVP_PKEY *key);
// The oldest error OpenSSL queued on this thread as a readable line, and the queue emptied.
QString takeError();

} // namespace OpenSslTools
