// Keys on Windows: owner-only files as Windows checks them (the file's own DACL, read back with
// GetSecurityInfo), and the cross-built static OpenSSL doing what the program's identity and
// encryption ask of it, both under Wine.

#include "base/privatefile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <windows.h>

#include <aclapi.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Checks two things private keys depend on: files that only their owner can open, and the
// cryptography itself. The file tests call writePrivateFile in temporary folders, then compare
// content, access list and folder listing; checkOwnerOnly matches the entries with the account
// that initTestCase stored in m_user. The cryptography tests build keys and certificates with the
// helpers below and run both ends of a TLS connection in one thread over memory. OpenSSL objects
// live in unique_ptr aliases whose deleter names the matching free function as a template
// argument, so an early return from a failed check releases them.
template<typename T, void (*Free)(T *)>
struct Freer
{
    // unique_ptr calls this for non-null pointers only.
    void operator()(T *p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Context = std::unique_ptr<SSL_CTX, Freer<SSL_CTX, SSL_CTX_free>>;
using Session = std::unique_ptr<SSL, Freer<SSL, SSL_free>>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX, EVP_MD_CTX_free>>;

bool underWine()
{
    // Wine's ntdll exports this function and the one in Windows does not. ntdll is loaded in every
    // process, so the handle is there.
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::wstring native(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

// The process token's user, as a TOKEN_USER in a heap block.
std::vector<char> tokenUser()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    DWORD size = 0;
    // With no buffer this call fails as intended and only reports the size needed.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    // The block is larger than the structure: the SID lies behind it, and User.Sid points into the
    // same block.
    std::vector<char> user(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size))
        user.clear();
    // Reached whether or not the query worked, so the token handle is closed once it has been
    // opened.
    CloseHandle(token);
    return user;
}

PSID sidOf(std::vector<char> &user)
{
    // The block must not be empty, which initTestCase checks for m_user. The SID belongs to the
    // block and is valid only as long as it is.
    return reinterpret_cast<TOKEN_USER *>(user.data())->User.Sid;
}

// Gives everyone full access to `folder` and to whatever is made in it from now on, as an
// inheritable entry on a folder would.
bool openToEveryone(const QString &folder)
{
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone))
        return false;
    EXPLICIT_ACCESSW entry = {};
    entry.grfAccessPermissions = GENERIC_ALL;
    entry.grfAccessMode = GRANT_ACCESS;
    // Passes the entry on to files and subfolders, which is what would let everyone into a new key
    // file that did not shut inheritance off.
    entry.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    // With TRUSTEE_IS_SID the name field carries the SID pointer, not text.
    entry.Trustee.ptstrName = static_cast<LPWSTR>(everyone);
    PACL acl = nullptr;
    // No old list is given, so the new one holds this entry alone.
    bool done = SetEntriesInAclW(1, &entry, nullptr, &acl) == ERROR_SUCCESS;
    std::wstring path = native(folder);
    // Skipped when the list could not be built, so the folder is never given a null list.
    done = done
        && SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, acl, nullptr)
            == ERROR_SUCCESS;
    // The list was allocated by SetEntriesInAclW and needs LocalFree, which accepts null; the SID
    // has a release function of its own.
    LocalFree(acl);
    FreeSid(everyone);
    return done;
}

// Key generation, signing and a TLS 1.3 handshake all draw on the system's randomness.
Key newKey()
{
    // The result is empty when generation fails.
    return Key(EVP_EC_gen("P-256"));
}

QByteArray sign(EVP_PKEY *key, const QByteArray &message)
{
    DigestContext context(EVP_MD_CTX_new());
    size_t size = 0;
    const auto *data = reinterpret_cast<const unsigned char *>(message.constData());
    // The call without a buffer only asks for the largest size a signature can have; the second
    // one signs.
    if (EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1
        || EVP_DigestSign(context.get(), nullptr, &size, data, size_t(message.size())) != 1)
        return {};
    QByteArray signature(qsizetype(size), '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &size, data,
                       size_t(message.size()))
        != 1)
        return {};
    // An ECDSA signature varies in length: for P-256 the bound is 72 bytes and the real one is
    // often 70 or 71. The unused tail must go, or it would be taken as part of the signature.
    signature.truncate(qsizetype(size));
    return signature;
}

// Returns 1 for a match, 0 for a signature that does not fit, and a negative number for other
// errors. The tests compare with exactly 0, so an error does not pass as a refusal.
int verify(EVP_PKEY *key, const QByteArray &message, const QByteArray &signature)
{
    DigestContext context(EVP_MD_CTX_new());
    if (EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1)
        return -1;
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                            size_t(signature.size()), reinterpret_cast<const unsigned char *>(message.constData()),
                            size_t(message.size()));
}

// A self-signed certificate for `key`, as a machine's identity is.
Certificate selfSigned(EVP_PKEY *key, const char *name)
{
    Certificate certificate(X509_new());
    X509_set_version(certificate.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    // Valid from a day before now to a day after, 86400 seconds each way.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -86400);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
    // Points into the certificate and must not be freed.
    X509_NAME *subject = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(name), -1, -1, 0);
    // Issuer and subject being the same is what makes it self-signed, together with the signature
    // by its own key.
    X509_set_issuer_name(certificate.get(), subject);
    X509_set_pubkey(certificate.get(), key);
    // Signing comes last because the signature covers the fields set above.
    if (X509_sign(certificate.get(), key, EVP_sha256()) <= 0)
        return nullptr;
    return certificate;
}

} // namespace

class TestWinSecurity : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void privateFileIsOwnerOnly_data();
    void privateFileIsOwnerOnly();
    void privateFileFailureLeavesNothing_data();
    void privateFileFailureLeavesNothing();
    void ecKeySignsAndVerifies();
    void tls13Handshake();

private:
    void checkOwnerOnly(const QString &path);

    // The TOKEN_USER block of this account. Its SID pointer leads into the block itself, so a copy
    // of the vector would still point at the original; moving it in, as initTestCase does, keeps
    // the pointer right.
    std::vector<char> m_user;
};

void TestWinSecurity::initTestCase()
{
    m_user = tokenUser();
    QVERIFY(!m_user.empty());
}

// The file's DACL, as Windows checks it: one entry, allowing this account to read and write,
// protected from what the folder passes on. Wine keeps no DACL of a file: it shows one made
// from the Unix permissions, never protected and always letting the system in too, so there
// the check is that nobody else is let in.
void TestWinSecurity::checkOwnerOnly(const QString &path)
{
    // READ_CONTROL is enough to read the access list; the content is not opened.
    HANDLE file = CreateFileW(native(path).c_str(), READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    QVERIFY2(file != INVALID_HANDLE_VALUE, qPrintable(qt_error_string(int(GetLastError()))));
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD code =
        GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &descriptor);
    // Closed before the first check that could return, so the handle does not leak.
    CloseHandle(file);
    QCOMPARE(code, DWORD(ERROR_SUCCESS));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    BYTE system[SECURITY_MAX_SID_SIZE];
    DWORD systemSize = sizeof(system);
    CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize);
    // A null list means no restriction at all, not an empty list. It becomes -1, so the loop does
    // not run and the count of user entries below fails.
    const int entries = dacl ? dacl->AceCount : -1;
    int forUser = 0;
    int forSystem = 0;
    ACCESS_MASK userMask = 0;
    for (int index = 0; index < entries; ++index) {
        void *ace = nullptr;
        GetAce(dacl, DWORD(index), &ace);
        auto *entry = static_cast<ACCESS_ALLOWED_ACE *>(ace);
        // The SID is read only from plain allow entries, whose layout the cast assumes. Other
        // kinds are passed over here but still count in entries, so the totals below fail on them.
        if (entry->Header.AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        if (EqualSid(&entry->SidStart, sidOf(m_user))) {
            ++forUser;
            userMask = entry->Mask;
        } else if (EqualSid(&entry->SidStart, system)) {
            ++forSystem;
        }
    }
    // The list lies inside the descriptor, so it must not be used from here on. Freeing before the
    // checks keeps a failed one from leaking it.
    LocalFree(descriptor);
    QCOMPARE(forUser, 1);
    const ACCESS_MASK readWrite = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
    // Both rights must be there in full; further rights in the mask do not fail this.
    QCOMPARE(userMask & readWrite, readWrite);
    if (underWine()) {
        // One entry for the user plus those for the system: with one system entry the list must
        // hold exactly two.
        QCOMPARE(entries, 1 + forSystem);
    } else {
        // The protected flag is what keeps the folder's inheritable entries out, now and when they
        // change later.
        QVERIFY(control & SE_DACL_PROTECTED);
        QCOMPARE(entries, 1);
    }
}

void TestWinSecurity::privateFileIsOwnerOnly_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");
    QTest::newRow("short then longer") << QByteArray("key one") << QByteArray("a longer key two");
    // 3 MiB replaced by five bytes would show any remainder of the old content.
    QTest::newRow("long then short") << QByteArray(3 << 20, 'k') << QByteArray("short");
    QTest::newRow("to empty") << QByteArray("key") << QByteArray();
}

// Written twice into a folder whose entries everyone inherits: each time the content is whole,
// nothing of the folder's reached the file, and no temporary file stays behind.
void TestWinSecurity::privateFileIsOwnerOnly()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    QTemporaryDir temporary;
    // German and Cyrillic letters together: a path sent through a one-byte code page would lose
    // some of them.
    const QString folder = temporary.path() + QStringLiteral("/Schl\u00fcssel \u043a\u043b\u044e\u0447");
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(openToEveryone(folder));
    const QString path = folder + "/identity.key";
    // The first pass creates the file and the second replaces it, so both ways are checked for
    // content and access.
    for (const QByteArray &bytes : {first, second}) {
        QString error;
        QVERIFY2(writePrivateFile(path, bytes, &error), qPrintable(error));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), bytes);
        file.close();
        checkOwnerOnly(path);
        // A failed check inside checkOwnerOnly returns from that function only, so the failure has
        // to be looked up here to stop the test.
        if (QTest::currentTestFailed())
            return;
        // Hidden files are listed too, so a temporary file with that attribute would be seen.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"identity.key"});
    }
}

void TestWinSecurity::privateFileFailureLeavesNothing_data()
{
    QTest::addColumn<QString>("name");
    // The first row has no folder to write into, the second a folder where the file should go.
    QTest::newRow("folder missing") << QStringLiteral("missing/identity.key");
    QTest::newRow("a folder in the way") << QStringLiteral("taken");
}

// A write that cannot be made says why and leaves the folder as it was.
void TestWinSecurity::privateFileFailureLeavesNothing()
{
    QFETCH(QString, name);
    QTemporaryDir temporary;
    // The inner folder makes "taken" non-empty, and its survival is checked at the end.
    QVERIFY(QDir(temporary.path()).mkpath("taken/inside"));
    const QStringList before = QDir(temporary.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    QString error;
    QVERIFY(!writePrivateFile(temporary.path() + "/" + name, "key", &error));
    // The message must name the path with forward slashes, as it was passed in.
    QVERIFY(error.contains(name));
    // Also shows that the missing folder was not created along the way.
    QCOMPARE(QDir(temporary.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
    QVERIFY(QDir(temporary.path() + "/taken/inside").exists());
}

void TestWinSecurity::ecKeySignsAndVerifies()
{
    const Key key = newKey();
    QVERIFY(key);
    QCOMPARE(EVP_PKEY_get_bits(key.get()), 256);
    const QByteArray message("the certificate of another machine");
    const QByteArray signature = sign(key.get(), message);
    QVERIFY(!signature.isEmpty());
    QCOMPARE(verify(key.get(), message, signature), 1);
    QByteArray altered = message;
    // Writing to the copy detaches it, so message keeps its text for the check with the other key.
    altered[0] = 'T';
    QCOMPARE(verify(key.get(), altered, signature), 0);
    // A fresh key each time: the randomness is not stuck.
    const Key other = newKey();
    QVERIFY(other);
    QCOMPARE(verify(other.get(), message, signature), 0);
}

// Two ends in memory, each presenting its self-signed certificate, agree on TLS 1.3 and carry
// a message; an end that allows TLS 1.3 only is refused by one that stops at 1.2.
void TestWinSecurity::tls13Handshake()
{
    const Key serverKey = newKey();
    const Key clientKey = newKey();
    const Certificate serverCertificate = selfSigned(serverKey.get(), "server");
    const Certificate clientCertificate = selfSigned(clientKey.get(), "client");
    QVERIFY(serverCertificate && clientCertificate);
    const auto context = [](EVP_PKEY *key, X509 *certificate) {
        Context made(SSL_CTX_new(TLS_method()));
        // Using a certificate and key takes references of the context's own; the caller's pointers
        // keep theirs.
        if (!made || SSL_CTX_set_min_proto_version(made.get(), TLS1_3_VERSION) != 1
            || SSL_CTX_use_certificate(made.get(), certificate) != 1 || SSL_CTX_use_PrivateKey(made.get(), key) != 1)
            return Context();
        // Pins are checked by the caller, not by an authority: accept any certificate here.
        SSL_CTX_set_verify(made.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                           [](int, X509_STORE_CTX *) { return 1; });
        return made;
    };
    const Context serverContext = context(serverKey.get(), serverCertificate.get());
    const Context clientContext = context(clientKey.get(), clientCertificate.get());
    QVERIFY(serverContext && clientContext);
    QCOMPARE(SSL_CTX_get_min_proto_version(serverContext.get()), TLS1_3_VERSION);

    const auto handshake = [](SSL_CTX *serverSide, SSL_CTX *clientSide, Session &server, Session &client) {
        // Replacing the sessions lets the same pair of variables serve a second handshake.
        server.reset(SSL_new(serverSide));
        client.reset(SSL_new(clientSide));
        BIO *serverEnd = nullptr;
        BIO *clientEnd = nullptr;
        // Joins two memory buffers so that what one end writes the other reads; 0 picks the
        // default size.
        BIO_new_bio_pair(&serverEnd, 0, &clientEnd, 0);
        // Hands the BIO to the session, for reading and writing alike, so it is not freed here.
        SSL_set_bio(server.get(), serverEnd, serverEnd);
        SSL_set_bio(client.get(), clientEnd, clientEnd);
        SSL_set_accept_state(server.get());
        SSL_set_connect_state(client.get());
        bool serverDone = false;
        bool clientDone = false;
        // An end that waits for the other returns without success and is tried again. Round 0
        // sends the client's hello, round 1 brings the server's answer and finishes the client,
        // round 2 finishes the server. The limit of 20 ends a handshake that cannot succeed.
        for (int round = 0; round < 20 && !(serverDone && clientDone); ++round) {
            serverDone = serverDone || SSL_do_handshake(server.get()) == 1;
            clientDone = clientDone || SSL_do_handshake(client.get()) == 1;
        }
        return serverDone && clientDone;
    };
    Session server;
    Session client;
    QVERIFY(handshake(serverContext.get(), clientContext.get(), server, client));
    QCOMPARE(SSL_version(client.get()), TLS1_3_VERSION);
    // get1 returns a reference the caller owns, hence the owning type.
    const Certificate seenByClient(SSL_get1_peer_certificate(client.get()));
    const Certificate seenByServer(SSL_get1_peer_certificate(server.get()));
    QVERIFY(seenByClient && seenByServer);
    QCOMPARE(X509_cmp(seenByClient.get(), serverCertificate.get()), 0);
    QCOMPARE(X509_cmp(seenByServer.get(), clientCertificate.get()), 0);
    const QByteArray message("hello over TLS 1.3");
    QCOMPARE(SSL_write(client.get(), message.constData(), int(message.size())), int(message.size()));
    // The message is 18 bytes, so 64 leave room to spare and the result is cut to what was read.
    QByteArray received(64, '\0');
    const int got = SSL_read(server.get(), received.data(), int(received.size()));
    QCOMPARE(received.left(got), message);

    const Context oldClient = context(clientKey.get(), clientCertificate.get());
    QVERIFY(oldClient);
    // The helper set 1.3 as the minimum; lowering it and capping the maximum leaves 1.2 as the one
    // version this client offers.
    QVERIFY(SSL_CTX_set_min_proto_version(oldClient.get(), TLS1_2_VERSION) == 1
            && SSL_CTX_set_max_proto_version(oldClient.get(), TLS1_2_VERSION) == 1);
    // The server's minimum is still 1.3, so no common version exists and the handshake must report
    // false.
    QVERIFY(!handshake(serverContext.get(), oldClient.get(), server, client));
}

QTEST_GUILESS_MAIN(TestWinSecurity)
#include "tst_winsecurity.moc"
