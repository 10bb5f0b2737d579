/*
 * Writes a pair offer as JSON and reads a peer's offer back under strict checks. decode gives a
 * whole offer or nothing, so a caller never sees one that is half filled.
 */
#include "core/wire/pairdocument.h"

#include "core/wire/protocol.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

const QLatin1String CertificateKey("certificate");
const QLatin1String MachineKey("machine");
const QLatin1String NameKey("name");
// Compared with QString::size, which counts UTF-16 units: a character outside the basic plane
// counts as two.
constexpr qsizetype LongestText = 256;

} // namespace

namespace PairDocument {

QByteArray encode(const PairOffer &offer)
{
    const QJsonObject document{
        {CertificateKey, QString::fromLatin1(offer.certificateDer.toBase64())},
        {MachineKey, offer.machineId},
        {NameKey, offer.name},
    };
    return QJsonDocument(document).toJson(QJsonDocument::Compact);
}

std::optional<PairOffer> decode(const QByteArray &document)
{
    // Checked before parsing, so an oversized document costs no JSON work.
    if (u64(document.size()) > Protocol::MaxPairDocumentSize)
        return std::nullopt;
    const QJsonObject top = QJsonDocument::fromJson(document).object();
    const QJsonValue certificate = top.value(CertificateKey);
    const QJsonValue machine = top.value(MachineKey);
    const QJsonValue name = top.value(NameKey);
    if (!certificate.isString() || !machine.isString() || !name.isString())
        return std::nullopt;
    // Without the abort option Qt skips foreign characters and a damaged text would still decode.
    // Characters beyond Latin-1 become '?' in toLatin1, which is not base64 either and fails here.
    const auto der =
        QByteArray::fromBase64Encoding(certificate.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    PairOffer offer{machine.toString(), name.toString(), der.decoded};
    if (!der || offer.certificateDer.isEmpty() || offer.machineId.isEmpty() || offer.machineId.size() > LongestText
        || offer.name.size() > LongestText)
        return std::nullopt;
    return offer;
}

} // namespace PairDocument
