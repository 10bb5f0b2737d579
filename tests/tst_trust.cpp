#include "base/privatefile.h"
#include "core/client/peersocket.h"
#include "core/trust/certificatecheck.h"
#include "core/trust/fingerprints.h"
#include "core/trust/machineidentity.h"
#include "core/trust/pairingcode.h"
#include "core/trust/tlssettings.h"
#include "testsupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int TlsTimeoutMs = 10000;
// The plain words before the handshake, as the start-TLS request and its answer stand in the
// real protocol: the client asks, the server answers, and the client then speaks first.
const QByteArray StartWord = "start\n";
const QByteArray GoWord = "go\n";

int modeOf(const QString &path)
{
    struct stat info
    { };
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

MachineIdentity identityIn(const QString &folder, const QString &machineId)
{
    QString error;
    std::optional<MachineIdentity> identity = MachineIdentity::loadOrCreate(folder, machineId, &error);
    if (!identity)
        qFatal("no identity in %s: %s", qPrintable(folder), qPrintable(error));
    return *identity;
}

// A certificate made the way a hostile peer likes: any key, any names, signed by any key.
struct MadeCertificate
{
    enum class KeyKind {
        P256,
        P384,
        Rsa
    };
    KeyKind key = KeyKind::P256;
    QList<QByteArray> commonNames = {"machine"};
    bool signedByOtherKey = false;

    static EVP_PKEY *newKey(KeyKind kind)
    {
        switch (kind) {
        case KeyKind::P256: return EVP_EC_gen("prime256v1");
        case KeyKind::P384: return EVP_EC_gen("secp384r1");
        case KeyKind::Rsa: return EVP_RSA_gen(2048);
        }
        return nullptr;
    }

    QByteArray der() const
    {
        EVP_PKEY *own = newKey(key);
        EVP_PKEY *signer = signedByOtherKey ? newKey(KeyKind::P256) : own;
        X509 *x = X509_new();
        X509_set_version(x, X509_VERSION_3);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600);
        X509_NAME *name = X509_get_subject_name(x);
        for (const QByteArray &cn : commonNames)
            // A plain string type, which skips OpenSSL's own length bound for names.
            X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                                       reinterpret_cast<const unsigned char *>(cn.constData()), int(cn.size()), -1, 0);
        X509_set_issuer_name(x, name);
        X509_set_pubkey(x, own);
        X509_sign(x, signer, EVP_sha256());
        QByteArray bytes(i2d_X509(x, nullptr), Qt::Uninitialized);
        auto *at = reinterpret_cast<unsigned char *>(bytes.data());
        i2d_X509(x, &at);
        X509_free(x);
        if (signer != own)
            EVP_PKEY_free(signer);
        EVP_PKEY_free(own);
        return bytes;
    }
};

QByteArray pattern(qsizetype size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

// A TLS server on loopback in a thread of its own, for PeerSocket's blocking calls to talk to:
// after the plain start word it answers "go" and starts TLS with TlsSettings::server. It keeps
// a client whose certificate it was paired with (the check a node makes in encrypted()) and
// echoes what it hears; any other client it aborts.
class TlsServer : public QTcpServer
{
public:
    enum class Behaviour {
        Serve, // answers, shakes hands, echoes
        Mute, // accepts, then says nothing
        RelayStart, // a man in the middle: takes the plain part to `upstream`, the TLS part itself
    };

    TlsServer(const MachineIdentity &own, Behaviour behaviour)
        : m_settings(TlsSettings::server(own))
        , m_behaviour(behaviour)
    { }

    void pair(const QByteArray &fingerprint)
    {
        std::lock_guard guard(m_lock);
        m_pins.append(fingerprint);
    }
    void setUpstream(quint16 port) { m_upstream = port; }
    // The fingerprints of the clients it saw in encrypted(), kept or not.
    QList<QByteArray> seen() const
    {
        std::lock_guard guard(m_lock);
        return m_seen;
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QSslSocket(this);
        socket->setSocketDescriptor(descriptor);
        socket->setSslConfiguration(m_settings);
        if (m_behaviour == Behaviour::Mute)
            return;
        connect(socket, &QSslSocket::encrypted, socket, [this, socket] {
            const QByteArray fingerprint = Fingerprints::of(socket->peerCertificate().toDer());
            std::lock_guard guard(m_lock);
            m_seen.append(fingerprint);
            if (!m_pins.contains(fingerprint))
                socket->abort();
        });
        connect(socket, &QSslSocket::readyRead, socket, [this, socket] {
            if (socket->isEncrypted()) {
                socket->write(socket->readAll());
                return;
            }
            if (socket->bytesAvailable() < StartWord.size() || socket->mode() != QSslSocket::UnencryptedMode)
                return;
            if (socket->read(StartWord.size()) != StartWord) {
                socket->abort();
                return;
            }
            if (m_behaviour == Behaviour::RelayStart && !relayedStart())
                return;
            socket->write(GoWord);
            socket->startServerEncryption();
        });
    }

private:
    // The real server's answer to the start word, in the clear.
    bool relayedStart() const
    {
        QTcpSocket upstream;
        upstream.connectToHost(QHostAddress::LocalHost, m_upstream);
        if (!upstream.waitForConnected(TlsTimeoutMs))
            return false;
        upstream.write(StartWord);
        while (upstream.bytesAvailable() < GoWord.size())
            if (!upstream.waitForReadyRead(TlsTimeoutMs))
                return false;
        return upstream.read(GoWord.size()) == GoWord;
    }

    QSslConfiguration m_settings;
    Behaviour m_behaviour;
    quint16 m_upstream = 0;
    mutable std::mutex m_lock;
    QList<QByteArray> m_pins;
    QList<QByteArray> m_seen;
};

// The thread a TlsServer lives and listens in, with its event loop; ends with the test.
class ServerThread
{
public:
    ServerThread(const MachineIdentity &own, TlsServer::Behaviour behaviour)
    {
        m_thread.start();
        m_server = new TlsServer(own, behaviour);
        m_server->moveToThread(&m_thread);
        QMetaObject::invokeMethod(
            m_server, [this] { m_server->listen(QHostAddress::LocalHost); }, Qt::BlockingQueuedConnection);
    }
    ~ServerThread()
    {
        QMetaObject::invokeMethod(
            m_server, [this] { delete m_server; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    TlsServer *get() const { return m_server; }
    TlsServer *operator->() const { return m_server; }
    quint16 port() const { return m_server->serverPort(); }

private:
    QThread m_thread;
    TlsServer *m_server = nullptr;
};

// A TLS 1.3 server that sends no session ticket, as some TLS libraries do, so that it says
// nothing after the handshake until it is spoken to: OpenSSL itself on a blocking socket, for
// one client, which it echoes.
class TicketlessServer
{
public:
    explicit TicketlessServer(const MachineIdentity &own)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), length) != 0 || ::listen(m_listener, 1) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            qFatal("no listening socket");
        m_port = ntohs(address.sin_port);
        m_thread = std::thread(
            [this, certificate = own.certificatePem(), key = own.privateKeyPem()] { serve(certificate, key); });
    }
    ~TicketlessServer()
    {
        ::shutdown(m_listener, SHUT_RDWR); // ends a wait for a client that never came
        m_thread.join();
        ::close(m_listener);
    }
    quint16 port() const { return m_port; }

private:
    void serve(const QByteArray &certificatePem, const QByteArray &keyPem)
    {
        const int fd = ::accept(m_listener, nullptr, nullptr);
        if (fd < 0)
            return;
        QByteArray start(StartWord.size(), '\0');
        if (::recv(fd, start.data(), size_t(start.size()), MSG_WAITALL) == start.size() && start == StartWord
            && TestSupport::sendAll(fd, GoWord)) {
            SSL_CTX *context = SSL_CTX_new(TLS_server_method());
            SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
            SSL_CTX_set_num_tickets(context, 0);
            BIO *certificateText = BIO_new_mem_buf(certificatePem.constData(), int(certificatePem.size()));
            BIO *keyText = BIO_new_mem_buf(keyPem.constData(), int(keyPem.size()));
            X509 *certificate = PEM_read_bio_X509(certificateText, nullptr, nullptr, nullptr);
            EVP_PKEY *key = PEM_read_bio_PrivateKey(keyText, nullptr, nullptr, nullptr);
            SSL_CTX_use_certificate(context, certificate);
            SSL_CTX_use_PrivateKey(context, key);
            // Any client certificate will do here; the test is about the silence.
            SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                               [](int, X509_STORE_CTX *) { return 1; });
            SSL *ssl = SSL_new(context);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                char buffer[4096];
                for (int n; (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;)
                    SSL_write(ssl, buffer, n);
            }
            SSL_free(ssl);
            EVP_PKEY_free(key);
            X509_free(certificate);
            BIO_free(keyText);
            BIO_free(certificateText);
            SSL_CTX_free(context);
        }
        ::close(fd);
    }

    int m_listener = -1;
    quint16 m_port = 0;
    std::thread m_thread;
};

// A client connected to `port` that has asked for TLS and got the answer, in the clear.
bool askForTls(PeerSocket &socket, quint16 port)
{
    if (!socket.connectToHost(QStringLiteral("127.0.0.1"), port, TlsTimeoutMs)
        || !socket.writeAll(StartWord, {}, TlsTimeoutMs))
        return false;
    // Exactly the answer, so that nothing of the handshake is taken with it.
    QByteArray answer(GoWord.size(), '\0');
    qsizetype got = 0;
    while (got < answer.size()) {
        if (!socket.waitForReadyRead(TlsTimeoutMs))
            return false;
        const qint64 n = socket.read(answer.data() + got, answer.size() - got);
        if (n <= 0)
            return false;
        got += n;
    }
    return answer == GoWord;
}

// `size` bytes from the socket, blocking.
QByteArray readExactly(PeerSocket &socket, qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    qsizetype got = 0;
    while (got < size) {
        const qint64 n = socket.read(bytes.data() + got, size - got);
        if (n > 0) {
            got += n;
            continue;
        }
        if (n == 0 || !socket.waitForReadyRead(TlsTimeoutMs))
            break;
    }
    bytes.truncate(got);
    return bytes;
}

} // namespace

class TestTrust : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void identityIsMadeOnceAndKept();
    void identityFilesAreOwnerOnly();
    void damagedIdentityIsReplaced_data();
    void damagedIdentityIsReplaced();
    void privateFileReplacesWhole();
    void fingerprintForms();
    void fingerprintFromHexRefusesMalformed_data();
    void fingerprintFromHexRefusesMalformed();
    void pairingCodeVectors_data();
    void pairingCodeVectors();
    void pairingCodeIsSymmetric();
    void machineIdOfHostileBytes_data();
    void machineIdOfHostileBytes();
    void tlsCarriesDataBothWays();
    void tlsOutcomes_data();
    void tlsOutcomes();
    void tlsPeerClosesInOrder();
    void serverWithoutTicketsIsTakenAfterTheWait();
    void abortWakesAnEncryptedReader();
    void abortEndsAStuckHandshake();
    void handshakeTimesOut();

private:
    QString folder(const QString &name) const { return m_dir.filePath(name); }

    QTemporaryDir m_dir;
};

void TestTrust::initTestCase()
{
    TestSupport::isolateUserFolders();
    QVERIFY(m_dir.isValid());
    QVERIFY(TlsSettings::available());
}

void TestTrust::identityIsMadeOnceAndKept()
{
    const QString where = folder(QStringLiteral("kept"));
    const QString id = QStringLiteral("4f1c2a9be07d4c55a1d2c3e4f5061728");
    const MachineIdentity first = identityIn(where, id);
    QCOMPARE(first.machineId(), id);
    QCOMPARE(first.fingerprint().size(), 32);
    QCOMPARE(first.fingerprint(), Fingerprints::of(first.certificateDer()));
    QCOMPARE(CertificateCheck::machineIdOf(first.certificateDer()), id);
    QVERIFY(first.privateKeyPem().startsWith("-----BEGIN PRIVATE KEY-----"));

    const QSslCertificate certificate = TlsSettings::certificate(first);
    QVERIFY(!certificate.isNull());
    QCOMPARE(certificate.subjectInfo(QSslCertificate::CommonName), QStringList{id});
    QVERIFY(certificate.isSelfSigned());
    QCOMPARE(certificate.version(), QByteArray("3"));
    QCOMPARE(certificate.serialNumber().split(':').size(), 16);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QVERIFY(certificate.effectiveDate() <= now.addSecs(-23 * 3600));
    QVERIFY(certificate.expiryDate() >= now.addYears(99));
    QCOMPARE(certificate.publicKey().algorithm(), QSsl::Ec);
    QVERIFY(!TlsSettings::privateKey(first).isNull());
    QCOMPARE(TlsSettings::privateKey(first).algorithm(), QSsl::Ec);

    const MachineIdentity again = identityIn(where, id);
    QCOMPARE(again.fingerprint(), first.fingerprint());
    QCOMPARE(again.certificatePem(), first.certificatePem());
    QCOMPARE(again.privateKeyPem(), first.privateKeyPem());
    QCOMPARE(QDir(where).entryList(QDir::Files), QStringList({"identity.crt", "identity.key"}));

    // Two machines never share a key.
    QVERIFY(identityIn(folder(QStringLiteral("kept-other")), id).fingerprint() != first.fingerprint());
}

void TestTrust::identityFilesAreOwnerOnly()
{
    // Neither a permissive umask nor one that takes the owner's writing away.
    for (const mode_t mask : {mode_t(0), mode_t(0277)}) {
        const mode_t before = ::umask(mask);
        const QString where = folder(QStringLiteral("umask-%1").arg(mask));
        identityIn(where, QStringLiteral("umask-machine"));
        ::umask(before);
        QCOMPARE(modeOf(QDir(where).filePath("identity.key")), 0600);
        QCOMPARE(modeOf(QDir(where).filePath("identity.crt")), 0600);
    }
}

void TestTrust::damagedIdentityIsReplaced_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("key missing") << "key missing";
    QTest::newRow("certificate missing") << "certificate missing";
    QTest::newRow("key garbage") << "key garbage";
    QTest::newRow("certificate truncated") << "certificate truncated";
    QTest::newRow("key of another pair") << "key of another pair";
    QTest::newRow("certificate of another machine") << "certificate of another machine";
}

void TestTrust::damagedIdentityIsReplaced()
{
    QFETCH(QString, damage);
    const QString id = QStringLiteral("damaged-machine");
    const QString where = folder(QStringLiteral("damaged-") + QString(damage).replace(' ', '-'));
    const QString keyPath = QDir(where).filePath("identity.key");
    const QString certificatePath = QDir(where).filePath("identity.crt");
    const MachineIdentity old = identityIn(where, id);
    const MachineIdentity stranger =
        identityIn(where + QStringLiteral("-stranger"), damage.contains("machine") ? QStringLiteral("other") : id);

    if (damage == "key missing")
        QVERIFY(QFile::remove(keyPath));
    else if (damage == "certificate missing")
        QVERIFY(QFile::remove(certificatePath));
    else if (damage == "key garbage")
        TestSupport::writeFile(keyPath, "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
    else if (damage == "certificate truncated")
        TestSupport::writeFile(certificatePath, old.certificatePem().left(old.certificatePem().size() / 2));
    else if (damage == "key of another pair")
        TestSupport::writeFile(keyPath, stranger.privateKeyPem());
    else {
        TestSupport::writeFile(keyPath, stranger.privateKeyPem());
        TestSupport::writeFile(certificatePath, stranger.certificatePem());
    }

    const MachineIdentity made = identityIn(where, id);
    QVERIFY(made.fingerprint() != old.fingerprint());
    QVERIFY(made.fingerprint() != stranger.fingerprint());
    QCOMPARE(CertificateCheck::machineIdOf(made.certificateDer()), id);
    QCOMPARE(modeOf(keyPath), 0600);
    QCOMPARE(TestSupport::readFile(keyPath), made.privateKeyPem());
    QCOMPARE(identityIn(where, id).fingerprint(), made.fingerprint());
}

void TestTrust::privateFileReplacesWhole()
{
    const QString path = folder(QStringLiteral("private/file"));
    QVERIFY(QDir().mkpath(folder(QStringLiteral("private"))));
    TestSupport::writeFile(path, "old, readable by all");
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    QString error;
    QVERIFY2(writePrivateFile(path, "new", &error), qPrintable(error));
    QCOMPARE(TestSupport::readFile(path), QByteArray("new"));
    QCOMPARE(modeOf(path), 0600);
    QVERIFY(writePrivateFile(path, {}, &error));
    QCOMPARE(TestSupport::readFile(path), QByteArray());

    // A failure is told, and leaves nothing behind.
    QVERIFY(!writePrivateFile(folder(QStringLiteral("private/absent/file")), "x", &error));
    QVERIFY(error.contains("absent"));
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
    const QString target = folder(QStringLiteral("private/folder"));
    QVERIFY(QDir().mkpath(target + QStringLiteral("/inside")));
    error.clear();
    QVERIFY(!writePrivateFile(target, "x", &error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(QDir(folder(QStringLiteral("private"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList({"file", "folder"}));
}

void TestTrust::fingerprintForms()
{
    QByteArray bytes;
    for (int i = 0; i < 32; ++i)
        bytes.append(char(i * 8 + 1));
    const QString text = Fingerprints::text(bytes);
    QCOMPARE(text, QStringLiteral("0109 1119 2129 3139 4149 5159 6169 7179 8189 9199 A1A9 B1B9 C1C9 D1D9 E1E9 F1F9"));
    QCOMPARE(Fingerprints::hex(bytes),
             QStringLiteral("0109111921293139414951596169717981899199a1a9b1b9c1c9d1d9e1e9f1f9"));
    QCOMPARE(Fingerprints::fromHex(Fingerprints::hex(bytes)), bytes);
    QCOMPARE(Fingerprints::fromHex(Fingerprints::hex(bytes).toUpper()), bytes);
    QCOMPARE(Fingerprints::text(bytes.left(31)), QString());
    QCOMPARE(Fingerprints::hex(bytes + 'x'), QString());
    QCOMPARE(Fingerprints::of("abc").toHex(),
             QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

void TestTrust::fingerprintFromHexRefusesMalformed_data()
{
    QTest::addColumn<QString>("text");
    const QString good = QString(64, QLatin1Char('a'));
    QTest::newRow("empty") << QString();
    QTest::newRow("63 digits") << good.left(63);
    QTest::newRow("65 digits") << good + QLatin1Char('a');
    QTest::newRow("not hex") << good.left(63) + QLatin1Char('g');
    QTest::newRow("blank inside") << good.left(31) + QLatin1Char(' ') + good.left(32);
    QTest::newRow("text form") << Fingerprints::text(QByteArray(32, '\x11'));
    QTest::newRow("non-ascii digit") << good.left(63) + QChar(0x0661);
}

void TestTrust::fingerprintFromHexRefusesMalformed()
{
    QFETCH(QString, text);
    QCOMPARE(Fingerprints::fromHex(text), QByteArray());
}

void TestTrust::pairingCodeVectors_data()
{
    QTest::addColumn<QString>("idA");
    QTest::addColumn<QByteArray>("derA");
    QTest::addColumn<QString>("idB");
    QTest::addColumn<QByteArray>("derB");
    QTest::addColumn<QString>("code");
    QByteArray up, down;
    for (int i = 0; i < 256; ++i) {
        up.append(char(i));
        down.append(char(255 - i));
    }
    // Worked out apart from this code: the SHA-256 of the two DER texts, the smaller id's first.
    QTest::newRow("in order") << "a" << QByteArray("A") << "b" << QByteArray("B") << "195 251";
    QTest::newRow("ids swapped") << "b" << QByteArray("A") << "a" << QByteArray("B") << "418 231";
    QTest::newRow("empty certificates") << "m1" << QByteArray() << "m2" << QByteArray() << "261 652";
    QTest::newRow("equal ids") << "same" << QByteArray("x") << "same" << QByteArray("y") << "542 172";
    QTest::newRow("long") << "0123456789abcdef" << up << "fedcba9876543210" << down << "432 759";
    QTest::newRow("leading zeros") << "a" << QByteArray("pad134") << "b" << QByteArray("B") << "001 751";
}

void TestTrust::pairingCodeVectors()
{
    QFETCH(QString, idA);
    QFETCH(QByteArray, derA);
    QFETCH(QString, idB);
    QFETCH(QByteArray, derB);
    QFETCH(QString, code);
    QCOMPARE(PairingCode::compute(idA, derA, idB, derB), code);
    QCOMPARE(PairingCode::compute(idB, derB, idA, derA), code);
}

void TestTrust::pairingCodeIsSymmetric()
{
    const MachineIdentity a = identityIn(folder(QStringLiteral("pair-a")), QStringLiteral("aaaa"));
    const MachineIdentity b = identityIn(folder(QStringLiteral("pair-b")), QStringLiteral("bbbb"));
    const MachineIdentity m = identityIn(folder(QStringLiteral("pair-m")), QStringLiteral("bbbb"));
    const QString onA = PairingCode::compute(a.machineId(), a.certificateDer(), b.machineId(), b.certificateDer());
    const QString onB = PairingCode::compute(b.machineId(), b.certificateDer(), a.machineId(), a.certificateDer());
    QCOMPARE(onA, onB);
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9]{3} [0-9]{3}$")).match(onA).hasMatch());
    // A machine in the middle that took b's id still has its own certificate.
    QVERIFY(PairingCode::compute(a.machineId(), a.certificateDer(), m.machineId(), m.certificateDer()) != onA);
}

void TestTrust::machineIdOfHostileBytes_data()
{
    QTest::addColumn<QByteArray>("der");
    QTest::addColumn<QString>("machineId");
    using Kind = MadeCertificate::KeyKind;
    const QByteArray good = MadeCertificate{}.der();
    QTest::newRow("good") << good << "machine";
    QTest::newRow("empty") << QByteArray() << "";
    QTest::newRow("garbage") << pattern(1000, 7) << "";
    QTest::newRow("truncated") << good.left(good.size() - 1) << "";
    QTest::newRow("trailing byte") << good + '\0' << "";
    QTest::newRow("two certificates") << good + good << "";
    QTest::newRow("huge") << good + pattern(CertificateCheck::MaxCertificateSize, 8) << "";
    QTest::newRow("pem, not der") << identityIn(folder(QStringLiteral("pem")), "pem").certificatePem() << "";
    QTest::newRow("rsa key") << MadeCertificate{Kind::Rsa}.der() << "";
    QTest::newRow("p-384 key") << MadeCertificate{Kind::P384}.der() << "";
    QTest::newRow("signed by another key") << MadeCertificate{Kind::P256, {"machine"}, true}.der() << "";
    QTest::newRow("no common name") << MadeCertificate{Kind::P256, {}}.der() << "";
    QTest::newRow("two common names") << MadeCertificate{Kind::P256, {"one", "two"}}.der() << "";
    QTest::newRow("empty common name") << MadeCertificate{Kind::P256, {""}}.der() << "";
    QTest::newRow("control character") << MadeCertificate{Kind::P256, {"machine\nid"}}.der() << "";
    QTest::newRow("nul inside") << MadeCertificate{Kind::P256, {QByteArray("machine\0id", 10)}}.der() << "";
    QTest::newRow("too long") << MadeCertificate{Kind::P256, {QByteArray(65, 'm')}}.der() << "";
    QTest::newRow("longest") << MadeCertificate{Kind::P256, {QByteArray(64, 'm')}}.der() << QString(64, 'm');
    QTest::newRow("utf-8") << MadeCertificate{Kind::P256, {"m\xc3\xa4schine"}}.der()
                           << QString::fromUtf8("m\xc3\xa4schine");
}

void TestTrust::machineIdOfHostileBytes()
{
    QFETCH(QByteArray, der);
    QFETCH(QString, machineId);
    QCOMPARE(CertificateCheck::machineIdOf(der), machineId);
}

void TestTrust::tlsCarriesDataBothWays()
{
    const MachineIdentity client = identityIn(folder(QStringLiteral("tls-client")), QStringLiteral("client"));
    const MachineIdentity server = identityIn(folder(QStringLiteral("tls-server")), QStringLiteral("server"));
    ServerThread tls(server, TlsServer::Behaviour::Serve);
    tls->pair(client.fingerprint());

    PeerSocket socket;
    QVERIFY(askForTls(socket, tls.port()));
    QCOMPARE(socket.startClientEncryption(client, server.fingerprint(), TlsTimeoutMs), PeerSocket::TlsOutcome::Ok);
    QVERIFY(socket.isConnected());
    QCOMPARE(tls->seen(), QList<QByteArray>{client.fingerprint()});

    // A small exchange first: a frame's head and tail in one write, the answer in pieces.
    QVERIFY(socket.writeAll("head", "tail", TlsTimeoutMs));
    QVERIFY(socket.waitForReadyRead(TlsTimeoutMs));
    QVERIFY(socket.bytesAvailable() > 0);
    QCOMPARE(readExactly(socket, 2), QByteArray("he"));
    // The rest may all be decrypted already, with nothing left on the socket.
    QVERIFY(socket.bytesAvailable() >= 2);
    QVERIFY(socket.waitForReadyRead(0));
    QCOMPARE(readExactly(socket, 6), QByteArray("adtail"));

    // Then 8 MiB and more each way at once, written by one thread while another reads, in
    // writes of every size, the echo read into large and odd-sized buffers.
    const QByteArray sent = pattern(8 * 1024 * 1024 + 12345, 42);
    auto writer = std::async(std::launch::async, [&] {
        qsizetype at = 0;
        for (qsizetype step = 1; at < sent.size(); step = step * 3 % 1000003 + 1) {
            const qsizetype head = std::min<qsizetype>(step / 2, sent.size() - at);
            const qsizetype tail = std::min<qsizetype>(step - step / 2, sent.size() - at - head);
            if (!socket.writeAll(sent.mid(at, head), sent.mid(at + head, tail), TlsTimeoutMs))
                return false;
            at += head + tail;
        }
        return true;
    });
    QByteArray echoed;
    for (qsizetype room = 1; echoed.size() < sent.size(); room = room * 7 % 300007 + 1)
        echoed += readExactly(socket, std::min<qsizetype>(room, sent.size() - echoed.size()));
    QVERIFY(writer.get());
    QCOMPARE(echoed.size(), sent.size());
    QVERIFY(echoed == sent);
}

void TestTrust::tlsOutcomes_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<int>("outcome");
    using Outcome = PeerSocket::TlsOutcome;
    // Our pin is not the certificate the server shows.
    QTest::newRow("wrong pin") << "wrong pin" << int(Outcome::PeerIdentityChanged);
    // The server has not paired with us: it aborts after checking our certificate.
    QTest::newRow("not paired") << "not paired" << int(Outcome::Refused);
    // A machine that took the server's id, alone or between us and the real server.
    QTest::newRow("impostor") << "impostor" << int(Outcome::PeerIdentityChanged);
    QTest::newRow("man in the middle") << "man in the middle" << int(Outcome::PeerIdentityChanged);
}

void TestTrust::tlsOutcomes()
{
    QFETCH(QString, server);
    QFETCH(int, outcome);
    const MachineIdentity client = identityIn(folder(QStringLiteral("outcome-client")), QStringLiteral("client"));
    const MachineIdentity real = identityIn(folder(QStringLiteral("outcome-server")), QStringLiteral("server"));
    const MachineIdentity impostor = identityIn(folder(QStringLiteral("outcome-impostor")), QStringLiteral("server"));
    ServerThread genuine(real, TlsServer::Behaviour::Serve);
    if (server != "not paired")
        genuine->pair(client.fingerprint());
    ServerThread middle(impostor,
                        server == "man in the middle" ? TlsServer::Behaviour::RelayStart : TlsServer::Behaviour::Serve);
    middle->pair(client.fingerprint());
    middle->setUpstream(genuine.port());
    const bool throughImpostor = server == "impostor" || server == "man in the middle";
    const QByteArray pin = server == "wrong pin" ? impostor.fingerprint() : real.fingerprint();

    PeerSocket socket;
    QVERIFY(askForTls(socket, throughImpostor ? middle.port() : genuine.port()));
    QCOMPARE(int(socket.startClientEncryption(client, pin, TlsTimeoutMs)), outcome);
    QVERIFY(!socket.isConnected());
    QVERIFY(!socket.errorString().isEmpty());
    QVERIFY(!socket.writeAll("request", {}, TlsTimeoutMs));
    // A refused client was seen and turned away; one that refused the server never showed it
    // its certificate.
    QCOMPARE(genuine->seen().size() + middle->seen().size(), server == "not paired" ? 1 : 0);
}

void TestTrust::tlsPeerClosesInOrder()
{
    const MachineIdentity client = identityIn(folder(QStringLiteral("close-client")), QStringLiteral("client"));
    const MachineIdentity server = identityIn(folder(QStringLiteral("close-server")), QStringLiteral("server"));
    ServerThread tls(server, TlsServer::Behaviour::Serve);
    tls->pair(client.fingerprint());
    PeerSocket socket;
    QVERIFY(askForTls(socket, tls.port()));
    QCOMPARE(socket.startClientEncryption(client, server.fingerprint(), TlsTimeoutMs), PeerSocket::TlsOutcome::Ok);
    QCOMPARE(socket.startClientEncryption(client, server.fingerprint(), TlsTimeoutMs), PeerSocket::TlsOutcome::Failed);
    QVERIFY(socket.isConnected());
    QVERIFY(socket.writeAll("last words", {}, TlsTimeoutMs));
    QCOMPARE(readExactly(socket, 10), QByteArray("last words"));
    // The server closes every connection as it goes: close_notify, then the end of the stream.
    QMetaObject::invokeMethod(
        tls.get(),
        [&] {
            for (QSslSocket *connection : tls->findChildren<QSslSocket *>())
                connection->disconnectFromHost();
        },
        Qt::BlockingQueuedConnection);
    char byte = 0;
    qint64 n = -1;
    while (n < 0 && socket.waitForReadyRead(TlsTimeoutMs))
        n = socket.read(&byte, 1);
    QCOMPARE(n, qint64(0));
    QVERIFY(!socket.isConnected());
    QVERIFY(socket.waitForDisconnected(TlsTimeoutMs));
}

void TestTrust::serverWithoutTicketsIsTakenAfterTheWait()
{
    const MachineIdentity client = identityIn(folder(QStringLiteral("quiet-client")), QStringLiteral("client"));
    const MachineIdentity server = identityIn(folder(QStringLiteral("quiet-server")), QStringLiteral("server"));
    TicketlessServer quiet(server);
    PeerSocket socket;
    QVERIFY(askForTls(socket, quiet.port()));
    QCOMPARE(socket.startClientEncryption(client, server.fingerprint(), 500), PeerSocket::TlsOutcome::Ok);
    QVERIFY(socket.writeAll("still there?", {}, TlsTimeoutMs));
    QCOMPARE(readExactly(socket, 12), QByteArray("still there?"));
}

void TestTrust::abortWakesAnEncryptedReader()
{
    const MachineIdentity client = identityIn(folder(QStringLiteral("wake-client")), QStringLiteral("client"));
    const MachineIdentity server = identityIn(folder(QStringLiteral("wake-server")), QStringLiteral("server"));
    ServerThread tls(server, TlsServer::Behaviour::Serve);
    tls->pair(client.fingerprint());
    PeerSocket socket;
    QVERIFY(askForTls(socket, tls.port()));
    QCOMPARE(socket.startClientEncryption(client, server.fingerprint(), TlsTimeoutMs), PeerSocket::TlsOutcome::Ok);
    auto reader = std::async(std::launch::async, [&] { return socket.waitForReadyRead(600000); });
    QVERIFY(reader.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout);
    socket.abort();
    QVERIFY(reader.wait_for(std::chrono::seconds(30)) == std::future_status::ready);
    QVERIFY(!reader.get());
    QVERIFY(!socket.writeAll("late", {}, TlsTimeoutMs));
    char byte = 0;
    QCOMPARE(socket.read(&byte, 1), qint64(-1));
}

void TestTrust::abortEndsAStuckHandshake()
{
    const MachineIdentity client = identityIn(folder(QStringLiteral("stuck-client")), QStringLiteral("client"));
    const MachineIdentity server = identityIn(folder(QStringLiteral("stuck-server")), QStringLiteral("server"));
    ServerThread mute(server, TlsServer::Behaviour::Mute);
    PeerSocket socket;
    QVERIFY(socket.connectToHost(QStringLiteral("127.0.0.1"), mute.port(), TlsTimeoutMs));
    auto handshake = std::async(std::launch::async,
                                [&] { return socket.startClientEncryption(client, server.fingerprint(), 600000); });
    QVERIFY(handshake.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout);
    socket.abort();
    // Far sooner than the handshake's own limit.
    QVERIFY(handshake.wait_for(std::chrono::seconds(30)) == std::future_status::ready);
    QCOMPARE(handshake.get(), PeerSocket::TlsOutcome::Failed);
    QVERIFY(!socket.isConnected());
    QCOMPARE(socket.errorString(), QStringLiteral("Connection aborted"));
}

void TestTrust::handshakeTimesOut()
{
    const MachineIdentity client = identityIn(folder(QStringLiteral("slow-client")), QStringLiteral("client"));
    const MachineIdentity server = identityIn(folder(QStringLiteral("slow-server")), QStringLiteral("server"));
    ServerThread mute(server, TlsServer::Behaviour::Mute);
    PeerSocket socket;
    QVERIFY(socket.connectToHost(QStringLiteral("127.0.0.1"), mute.port(), TlsTimeoutMs));
    QCOMPARE(socket.startClientEncryption(client, server.fingerprint(), 300), PeerSocket::TlsOutcome::Failed);
    QVERIFY(!socket.isConnected());
    QCOMPARE(socket.errorString(), QStringLiteral("Socket operation timed out"));
}

QTEST_GUILESS_MAIN(TestTrust)
#include "tst_trust.moc"
