/*
 * Runs OpenSSL's client over two memory BIOs, so no socket is touched here. receive fills the
 * incoming BIO, handshake, verdict and read consume it, and what they or send produce waits in the
 * outgoing BIO for takeOutgoing. The order is handshake until Done, then verdict until Done, then
 * read and send; outgoing bytes must be moved after each step, WantRead included, or both ends
 * wait. OpenSSL's callbacks find the session through its app data and leave flags there, which
 * failure weighs together with the error code.
 */
#include "core/trust/tlssession.h"
#include "core/trust/fingerprints.h"
#include "core/trust/machineidentity.h"
#include "core/trust/openssltools.h"

#include <QCoreApplication>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>

using namespace OpenSslTools;

namespace {

QString sentence(const char *text)
{
    return QCoreApplication::translate("TlsSession", text);
}

bool pinned(X509 *certificate, const QByteArray &pin)
{
    // der turns a null certificate into an empty array, so hashing before the null check does no
    // harm. A pin of another length, an empty one too, matches nothing and is never compared.
    const QByteArray fingerprint = Fingerprints::of(der(certificate));
    return certificate && pin.size() == Fingerprints::Size
        && CRYPTO_memcmp(fingerprint.constData(), pin.constData(), size_t(pin.size())) == 0;
}

} // namespace

std::unique_ptr<TlsSession> TlsSession::client(const MachineIdentity &own, const QByteArray &pinnedPeer, QString *error)
{
    // Leftovers of earlier calls on this thread would otherwise be reported by takeError as the
    // reason of this failure.
    ERR_clear_error();
    std::unique_ptr<TlsSession> session(new TlsSession);
    session->m_pin = pinnedPeer;
    const Certificate certificate = certificateFromPem(own.certificatePem());
    const Key key = keyFromPem(own.privateKeyPem());
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    session->m_context = context;
    bool ready = certificate && key && context && SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) == 1
        && SSL_CTX_use_certificate(context, certificate.get()) == 1 && SSL_CTX_use_PrivateKey(context, key.get()) == 1
        && SSL_CTX_check_private_key(context) == 1;
    if (ready) {
        // The server's certificate is judged by its pin alone, and the judging ends the
        // handshake before our own certificate goes out.
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_cert_verify_callback(context, &TlsSession::checkPeer, nullptr);
        // Session tickets are never used again; their arrival only shows that the server
        // kept the session.
        SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        // On a client OpenSSL makes this call only with SSL_SESS_CACHE_CLIENT set, so the mode
        // above is needed although nothing is stored.
        SSL_CTX_sess_set_new_cb(context, &TlsSession::sessionArrived);
        session->m_ssl = SSL_new(context);
        session->m_incoming = BIO_new(BIO_s_mem());
        session->m_outgoing = BIO_new(BIO_s_mem());
        ready = session->m_ssl && session->m_incoming && session->m_outgoing;
    }
    if (!ready) {
        if (error)
            *error = sentence(QT_TRANSLATE_NOOP("TlsSession", "Cannot set up encryption: %1")).arg(takeError());
        // No SSL owns the two BIOs yet, so they are freed by hand; the session's destructor frees
        // the rest. Null is fine for both calls.
        BIO_free(session->m_incoming);
        BIO_free(session->m_outgoing);
        return nullptr;
    }
    // An empty incoming buffer means "wait for more", not the end of the stream.
    BIO_set_mem_eof_return(session->m_incoming, -1);
    // From here m_ssl owns both BIOs, and SSL_free frees them.
    SSL_set_bio(session->m_ssl, session->m_incoming, session->m_outgoing);
    // The static callbacks reach their session through this pointer, so it must be set before the
    // first handshake step. The session lives on the heap and cannot be copied, which keeps the
    // address good.
    SSL_set_app_data(session->m_ssl, session.get());
    SSL_set_info_callback(session->m_ssl, &TlsSession::watch);
    SSL_set_connect_state(session->m_ssl);
    return session;
}

TlsSession::~TlsSession()
{
    if (m_ssl)
        SSL_free(m_ssl);
    SSL_CTX_free(m_context);
}

int TlsSession::checkPeer(X509_STORE_CTX *store, void *)
{
    auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto *session = static_cast<TlsSession *>(SSL_get_app_data(ssl));
    if (pinned(X509_STORE_CTX_get0_cert(store), session->m_pin))
        return 1;
    // The flag lets failure tell a wrong certificate from other handshake errors, which carry the
    // same SSL_ERROR_SSL.
    session->m_pinMismatch = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
}

int TlsSession::sessionArrived(SSL *ssl, SSL_SESSION *)
{
    static_cast<TlsSession *>(SSL_get_app_data(ssl))->m_serverSpoke = true;
    return 0; // not kept
}

void TlsSession::watch(const SSL *ssl, int where, int)
{
    if (where & SSL_CB_READ_ALERT)
        static_cast<TlsSession *>(SSL_get_app_data(ssl))->m_alertReceived = true;
}

TlsSession::Result TlsSession::handshake()
{
    // SSL_get_error also looks at the thread's error queue; an old entry would turn a plain
    // WANT_READ into a failure.
    ERR_clear_error();
    const int r = SSL_do_handshake(m_ssl);
    if (r != 1)
        return failure(SSL_get_error(m_ssl, r));
    // Whatever path the check took, the certificate the session ended with is the pinned one.
    if (!pinned(SSL_get0_peer_certificate(m_ssl), m_pin)) {
        m_pinMismatch = true;
        // With the flag set, any code but WANT_READ ends as PeerIdentityChanged. A session without
        // a peer certificate comes here too.
        return failure(SSL_ERROR_SSL);
    }
    return Result::Done;
}

TlsSession::Result TlsSession::verdict()
{
    ERR_clear_error();
    char first = 0;
    size_t got = 0;
    // Peeking makes OpenSSL work through waiting records, tickets included, yet leaves application
    // data for the first read.
    if (SSL_peek_ex(m_ssl, &first, 1, &got) == 1)
        return Result::Done;
    const int code = SSL_get_error(m_ssl, 0);
    // When only a ticket came, the peek finds no data and wants more, but sessionArrived has
    // already set m_serverSpoke, so the answer is Done.
    if (code == SSL_ERROR_WANT_READ)
        return m_serverSpoke ? Result::Done : Result::WantRead;
    return failure(code);
}

// The order of the tests matters: wanting more bytes is no error and leaves m_error alone, and a
// pin mismatch goes before the rest because our own rejection is what broke the handshake.
TlsSession::Result TlsSession::failure(int code)
{
    if (code == SSL_ERROR_WANT_READ)
        return Result::WantRead;
    if (m_pinMismatch) {
        m_error = sentence(QT_TRANSLATE_NOOP("TlsSession", "The peer's certificate is not the paired one"));
        ERR_clear_error();
        return Result::PeerIdentityChanged;
    }
    if (code == SSL_ERROR_ZERO_RETURN && settled())
        return Result::Closed;
    if (!settled() && (m_alertReceived || code == SSL_ERROR_ZERO_RETURN))
        return refused();
    return failed();
}

TlsSession::Result TlsSession::failed()
{
    m_error = sentence(QT_TRANSLATE_NOOP("TlsSession", "Encryption failed: %1")).arg(takeError());
    return Result::Failed;
}

bool TlsSession::settled() const
{
    return SSL_is_init_finished(m_ssl) && m_serverSpoke;
}

TlsSession::Result TlsSession::refused()
{
    m_error = sentence(QT_TRANSLATE_NOOP("TlsSession", "The peer refused this machine's certificate"));
    ERR_clear_error();
    return Result::Refused;
}

// For a connection that broke without TLS's own closing message, which OpenSSL cannot see by
// itself.
TlsSession::Result TlsSession::connectionEnded()
{
    if (settled())
        return Result::Closed;
    return refused();
}

bool TlsSession::receive(const char *data, qint64 size)
{
    // Only stores the bytes; decrypting waits for the next handshake, verdict or read. Nothing to
    // store counts as success.
    if (size <= 0 || BIO_write(m_incoming, data, int(size)) == int(size))
        return true;
    failed();
    return false;
}

bool TlsSession::send(const char *data, qint64 size)
{
    ERR_clear_error();
    size_t written = 0;
    // Partial writes are not enabled and a memory BIO grows as needed, so success means that all
    // of the data was taken and `written` needs no check.
    if (size > 0 && SSL_write_ex(m_ssl, data, size_t(size), &written) != 1) {
        failed();
        return false;
    }
    return true;
}

bool TlsSession::hasOutgoing() const
{
    return BIO_ctrl_pending(m_outgoing) > 0;
}

void TlsSession::takeOutgoing(QByteArray &into)
{
    const qsizetype start = into.size();
    const qsizetype size = qsizetype(BIO_ctrl_pending(m_outgoing));
    if (size == 0)
        return;
    // With 10 bytes in `into` and 100 pending, it grows to 110 and the read starts at offset 10;
    // the last resize drops what was not filled.
    into.resize(start + size);
    const int n = BIO_read(m_outgoing, into.data() + start, int(size));
    into.resize(start + std::max(n, 0));
}

TlsSession::Result TlsSession::read(char *buffer, qint64 size, qint64 &got)
{
    ERR_clear_error();
    size_t n = 0;
    got = 0;
    if (SSL_read_ex(m_ssl, buffer, size_t(size), &n) == 1) {
        got = qint64(n);
        return Result::Done;
    }
    return failure(SSL_get_error(m_ssl, 0));
}

qint64 TlsSession::held() const
{
    // The first term is decrypted already; the second is ciphertext with record headers and
    // perhaps an unfinished record. So this can be above 0 while read answers WantRead.
    return qint64(SSL_pending(m_ssl)) + qint64(BIO_ctrl_pending(m_incoming));
}
