#pragma once

// The document of a pair offer, request and answer alike: who the sender is and its
// certificate, as compact JSON {"certificate": base64 DER, "machine": id, "name": name}.
// What a peer sends here is only a claim: the certificate is checked before anything is
// shown (core/trust), and a document longer than Protocol::MaxPairDocumentSize is refused.

#include <QByteArray>
#include <QString>

#include <optional>

struct PairOffer
{
    QString machineId;
    QString name;
    QByteArray certificateDer;
};

namespace PairDocument {

QByteArray encode(const PairOffer &offer);
// Nothing when the document is too long, no JSON object, or lacks a member: the certificate
// as non-empty base64, the machine id as a non-empty text of at most 256 characters, the
// name as a text of at most 256.
std::optional<PairOffer> decode(const QByteArray &document);

} // namespace PairDocument
