/*
 * Keeps a machine's identity, a P-256 key and a self-signed certificate naming the machine id, as
 * two PEM files in a folder. Stored and newly made pairs alike pass through fromPem, which checks
 * that key, certificate and machine id belong together before an object exists. Loading alone
 * takes the id from the certificate and writes nothing; the creating path is given the id and
 * replaces a pair that does not match it.
 */
#include "core/trust/machineidentity.h"
#include "base/privatefile.h"
#include "core/trust/certificatecheck.h"
#include "core/trust/fingerprints.h"
#include "core/trust/openssltools.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

using namespace OpenSslTools;

namespace {

constexpr auto KeyFileName = "identity.key";
constexpr auto CertificateFileName = "identity.crt";
constexpr int SerialBytes = 16;
constexpr long DaySeconds = 24 * 60 * 60;
constexpr int LifetimeDays = 36525; // a hundred years: the pairing, not the date, is what is trusted

// The context has to equal the one in the QT_TRANSLATE_NOOP marks, or the translation is not
// found.
QString sentence(const char *text)
{
    return QCoreApplication::translate("MachineIdentity", text);
}

// A missing, unreadable or oversized file (above 32768 bytes) comes back empty, which fromPem then
// refuses like any damaged text.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    // Anything as large is not one of ours.
    return file.open(QIODevice::ReadOnly) && file.size() <= CertificateCheck::MaxCertificateSize * 2 ? file.readAll()
                                                                                                     : QByteArray();
}

// A positive random serial of SerialBytes bytes.
bool setRandomSerial(X509 *certificate)
{
    unsigned char bytes[SerialBytes];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return false;
    // The first byte ends up between 0x40 and 0x7f: 0x9c, for example, becomes 0x1c and then 0x5c.
    // With the top bit clear, DER needs no extra leading zero byte, and the set bit rules out a
    // zero serial.
    bytes[0] = (bytes[0] & 0x7f) | 0x40; // positive, and never shorter than its size
    BIGNUM *number = BN_bin2bn(bytes, sizeof bytes, nullptr);
    ASN1_INTEGER *serial = number ? BN_to_ASN1_INTEGER(number, nullptr) : nullptr;
    const bool set = serial && X509_set_serialNumber(certificate, serial) == 1;
    // X509_set_serialNumber keeps its own copy, so both numbers are freed here on success and
    // failure; the free calls accept null.
    ASN1_INTEGER_free(serial);
    BN_free(number);
    return set;
}

bool addExtension(X509 *certificate, int nid, const char *value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate is given as issuer and subject alike, since it signs itself. The "hash"
    // value of the key identifier is computed from this certificate's public key, so the key must
    // be set before that extension is added.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    const bool added = extension && X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// A self-signed certificate for `key` that names `machineId`, as a peer's TLS checks it: a
// leaf (not an authority) for both ends of a connection. No key usage is named, since one
// without certificate signing would make it not count as signed by itself.
Certificate selfSigned(EVP_PKEY *key, const QString &machineId)
{
    Certificate certificate(X509_new());
    if (!certificate)
        return {};
    X509 *x = certificate.get();
    X509_NAME *name = X509_get_subject_name(x);
    const QByteArray commonName = machineId.toUtf8();
    // The chain stops at the first step that fails, and its order matters: the issuer is copied
    // from the subject once the name is in it, and signing comes last because the signature covers
    // everything before it. Validity begins a day back, so a peer whose clock runs some hours
    // behind still accepts it. The lifetime is passed as days because in seconds it would be
    // 3155760000, too large for a 32-bit long.
    const bool made = X509_set_version(x, X509_VERSION_3) == 1 && setRandomSerial(x)
        && X509_gmtime_adj(X509_getm_notBefore(x), -DaySeconds)
        && X509_time_adj_ex(X509_getm_notAfter(x), LifetimeDays, 0, nullptr)
        && X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char *>(commonName.constData()),
                                      int(commonName.size()), -1, 0)
            == 1
        && X509_set_issuer_name(x, name) == 1 && X509_set_pubkey(x, key) == 1
        && addExtension(x, NID_basic_constraints, "critical,CA:FALSE")
        && addExtension(x, NID_ext_key_usage, "serverAuth,clientAuth")
        && addExtension(x, NID_subject_key_identifier, "hash") && X509_sign(x, key, EVP_sha256()) > 0;
    return made ? std::move(certificate) : Certificate();
}

} // namespace

// Expects a pair that fromPem has accepted. The DER form and the fingerprint are derived here
// once, in that order, so they stay in step with the PEM text.
MachineIdentity::MachineIdentity(const QString &machineId, const QByteArray &certificatePem,
                                 const QByteArray &privateKeyPem)
    : m_machineId(machineId)
    , m_certificatePem(certificatePem)
    , m_privateKeyPem(privateKeyPem)
{
    m_certificateDer = der(certificateFromPem(certificatePem).get());
    m_fingerprint = Fingerprints::of(m_certificateDer);
}

std::optional<MachineIdentity> MachineIdentity::loadOrCreate(const QString &folder, const QString &machineId,
                                                             QString *error)
{
    if (machineId.isEmpty()) {
        if (error)
            *error = sentence(QT_TRANSLATE_NOOP("MachineIdentity", "This machine has no machine id"));
        return std::nullopt;
    }
    const QString keyPath = QDir(folder).filePath(QString::fromLatin1(KeyFileName));
    const QString certificatePath = QDir(folder).filePath(QString::fromLatin1(CertificateFileName));
    const QByteArray keyPem = readAll(keyPath);
    const QByteArray certificatePem = readAll(certificatePath);
    // Checks the stored certificate against the given machine id too, so a folder copied from
    // another machine does not pass its identity on. Missing files fail here as well, and the
    // warning below is kept for files that held something.
    if (std::optional<MachineIdentity> kept = fromPem(machineId, certificatePem, keyPem))
        return kept;
    if (!keyPem.isEmpty() || !certificatePem.isEmpty())
        qWarning() << "[MachineIdentity::loadOrCreate] the identity in" << folder
                   << "is damaged or not this machine's; making a new one";

    std::optional<MachineIdentity> made = make(machineId, error);
    if (!made)
        return std::nullopt;
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(folder)) {
        if (error)
            *error = sentence(QT_TRANSLATE_NOOP("MachineIdentity", "Cannot create the folder %1")).arg(folder);
        return std::nullopt;
    }
    // The key first: a certificate left without its key is made again at the next start.
    if (!writePrivateFile(keyPath, made->m_privateKeyPem, error)
        || !writePrivateFile(certificatePath, made->m_certificatePem, error))
        return std::nullopt;
    // Reached only once both files are written. An identity that could not be stored is not handed
    // out, since the next start would make another with a different fingerprint.
    qInfo() << "[MachineIdentity::loadOrCreate] made a new identity, fingerprint"
            << Fingerprints::text(made->m_fingerprint);
    return made;
}

// Never creates anything: without a usable pair the answer is empty. The id comes from the
// certificate itself, so the comparison in fromPem holds by construction and what it adds is the
// check of the key.
std::optional<MachineIdentity> MachineIdentity::load(const QString &folder)
{
    const QByteArray keyPem = readAll(QDir(folder).filePath(QString::fromLatin1(KeyFileName)));
    const QByteArray certificatePem = readAll(QDir(folder).filePath(QString::fromLatin1(CertificateFileName)));
    const Certificate certificate = certificateFromPem(certificatePem);
    const QString machineId = certificate ? CertificateCheck::machineIdOf(der(certificate.get())) : QString();
    takeError();
    if (machineId.isEmpty())
        return std::nullopt;
    return fromPem(machineId, certificatePem, keyPem);
}

std::optional<MachineIdentity> MachineIdentity::fromPem(const QString &machineId, const QByteArray &certificatePem,
                                                        const QByteArray &privateKeyPem)
{
    const Certificate certificate = certificateFromPem(certificatePem);
    const Key key = keyFromPem(privateKeyPem);
    // The null tests come first because the later calls use both objects. machineIdOf brings its
    // own rules, so a certificate it refuses yields an empty id, which matches no real machine id.
    const bool pair = certificate && key && isP256(key.get())
        && X509_check_private_key(certificate.get(), key.get()) == 1
        && CertificateCheck::machineIdOf(der(certificate.get())) == machineId;
    takeError();
    if (!pair)
        return std::nullopt;
    return MachineIdentity(machineId, certificatePem, privateKeyPem);
}

// Returns the new pair by way of its PEM text and fromPem, so it meets the same conditions as one
// read from disk. A machine id that machineIdOf would refuse, such as one longer than 64 bytes in
// UTF-8, therefore fails here and not at the next start.
std::optional<MachineIdentity> MachineIdentity::make(const QString &machineId, QString *error)
{
    const Key key(EVP_EC_gen(SN_X9_62_prime256v1));
    const Certificate certificate = key ? selfSigned(key.get(), machineId) : Certificate();
    const Bio keyText(BIO_new(BIO_s_mem()));
    const Bio certificateText(BIO_new(BIO_s_mem()));
    // PKCS#8, which every TLS library reads.
    const bool written = certificate && keyText && certificateText
        && PEM_write_bio_PKCS8PrivateKey(keyText.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1
        && PEM_write_bio_X509(certificateText.get(), certificate.get()) == 1;
    // Read before fromPem runs, which calls takeError itself and would lose the reason.
    const QString why = takeError();
    std::optional<MachineIdentity> identity =
        written ? fromPem(machineId, drain(certificateText.get()), drain(keyText.get())) : std::nullopt;
    // `why` can be empty, for instance when only the check in fromPem failed; the message then
    // stands without a cause.
    if (!identity && error) {
        *error =
            sentence(QT_TRANSLATE_NOOP("MachineIdentity", "Cannot make an identity for machine id %1")).arg(machineId);
        if (!why.isEmpty())
            *error += QLatin1String(": ") + why;
    }
    return identity;
}
