/*
 * Writes and reads the hello document in its two shapes, a machine's introduction and a mount
 * connection's greeting. One decode serves both: it reads whatever members are there and reports
 * the shape through `greeting`.
 */
#include "core/wire/hellodocument.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

const QLatin1String CapabilitiesKey("capabilities");
const QLatin1String ConnectionKey("connection");
const QLatin1String MountConnection("mount");

} // namespace

namespace HelloDocument {

QByteArray encode(const Connection &machine)
{
    const QJsonObject fields{
        {QStringLiteral("id"), machine.machineId},
        {QStringLiteral("name"), machine.name},
        {QStringLiteral("os"), machine.os},
        {QStringLiteral("port"), machine.port},
    };
    QJsonObject document{{QStringLiteral("machine"), fields}};
    // Without capabilities the member is absent rather than an empty array, so the document has
    // the plain protocol's shape.
    if (machine.capabilities)
        document.insert(CapabilitiesKey, CapabilityNames::encode(machine.capabilities));
    return QJsonDocument(document).toJson(QJsonDocument::Compact);
}

Connection decode(const QByteArray &document, bool *greeting)
{
    // Nothing is checked for errors because Qt's defaults carry through: broken JSON gives an
    // empty object, and each lookup in it an empty string, 0 or no capabilities.
    const QJsonObject top = QJsonDocument::fromJson(document).object();
    const QJsonObject fields = top.value(QLatin1String("machine")).toObject();
    Connection machine;
    machine.machineId = fields.value(QLatin1String("id")).toString();
    machine.name = fields.value(QLatin1String("name")).toString();
    machine.os = fields.value(QLatin1String("os")).toString();
    machine.port = fields.value(QLatin1String("port")).toInteger();
    machine.capabilities = CapabilityNames::decode(top.value(CapabilitiesKey));
    // Written in both cases, so the caller need not initialise it.
    if (greeting)
        *greeting = top.value(ConnectionKey).toString() == MountConnection;
    return machine;
}

QByteArray encodeGreeting(Capabilities capabilities)
{
    // With no "machine" member, decode returns an empty machineId for this. Unlike in encode, the
    // capabilities member is there even when it is empty.
    const QJsonObject document{
        {CapabilitiesKey, CapabilityNames::encode(capabilities)},
        {ConnectionKey, QString(MountConnection)},
    };
    return QJsonDocument(document).toJson(QJsonDocument::Compact);
}

} // namespace HelloDocument
