#pragma once

// The client's half of a TLS 1.3 session, worked on bytes alone: ciphertext from the peer goes
// in, ciphertext for the peer comes out, and whoever holds it moves the bytes over its own
// connection. The server is accepted by the fingerprint it was paired with, never by an
// authority. Not thread-safe: one caller at a time.

#include <QByteArray>
#include <QString>

#include <memory>

class MachineIdentity;
struct bio_st;
struct ssl_ctx_st;
struct ssl_session_st;
struct ssl_st;
struct x509_store_ctx_st;

class TlsSession
{
public:
    enum class Result {
        Done,
        WantRead, // more ciphertext from the peer first
        Closed, // the peer ended the session in order
        PeerIdentityChanged, // the server's certificate is not the pinned one
        Refused, // the server sent an alert or ended the session: it did not take ours
        Failed
    };

    // A session that shows `own` and accepts only a server whose certificate's SHA-256 is
    // `pinnedPeer`. Null with a sentence in `error` when it cannot be set up.
    static std::unique_ptr<TlsSession> client(const MachineIdentity &own, const QByteArray &pinnedPeer, QString *error);
    ~TlsSession();
    TlsSession(const TlsSession &) = delete;
    TlsSession &operator=(const TlsSession &) = delete;

    // One step of the handshake: Done once our side of it is all out (see outgoing).
    Result handshake();
    // After the handshake, the server's first word: it checks our certificate only once our
    // last handshake message came. Done once it sent anything that keeps the session (a
    // session ticket, data), Refused on its alert or its close, WantRead while it said nothing.
    Result verdict();
    // Ciphertext that came from the peer.
    bool receive(const char *data, qint64 size);
    // The connection under the session ended: before the server's verdict that is a refusal.
    Result connectionEnded();
    // Plaintext to go; its ciphertext waits among the outgoing bytes.
    bool send(const char *data, qint64 size);
    bool hasOutgoing() const;
    // Appends every outgoing byte to `into`, in the order they must go.
    void takeOutgoing(QByteArray &into);
    // Decrypts into `buffer`: Done with `got` > 0, WantRead when every received byte is used.
    Result read(char *buffer, qint64 size, qint64 &got);
    // Bytes it holds that a read may turn into plaintext without more ciphertext; an upper
    // bound of what it can give.
    qint64 held() const;
    QString errorString() const { return m_error; }

private:
    TlsSession() = default;
    // What a failed call of the session means, by its error code.
    Result failure(int code);
    // Whether the handshake is over and the server has shown that it kept the session.
    bool settled() const;
    Result refused();
    // Failed, with OpenSSL's reason as the sentence.
    Result failed();
    static int checkPeer(x509_store_ctx_st *store, void *);
    static int sessionArrived(ssl_st *ssl, ssl_session_st *);
    static void watch(const ssl_st *ssl, int where, int value);

    ssl_ctx_st *m_context = nullptr;
    ssl_st *m_ssl = nullptr;
    bio_st *m_incoming = nullptr; // owned by m_ssl, as is m_outgoing
    bio_st *m_outgoing = nullptr;
    QByteArray m_pin;
    bool m_pinMismatch = false;
    bool m_alertReceived = false;
    bool m_serverSpoke = false;
    QString m_error;
};
