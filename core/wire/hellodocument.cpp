#include "core/wire/hellodocument.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace HelloDocument {

QByteArray encode(const Connection &machine)
{
    const QJsonObject fields{
        {QStringLiteral("id"), machine.machineId},
        {QStringLiteral("name"), machine.name},
        {QStringLiteral("os"), machine.os},
        {QStringLiteral("port"), machine.port},
    };
    return QJsonDocument(QJsonObject{{QStringLiteral("machine"), fields}}).toJson(QJsonDocument::Compact);
}

Connection decode(const QByteArray &document)
{
    const QJsonObject fields = QJsonDocument::fromJson(document).object().value(QLatin1String("machine")).toObject();
    Connection machine;
    machine.machineId = fields.value(QLatin1String("id")).toString();
    machine.name = fields.value(QLatin1String("name")).toString();
    machine.os = fields.value(QLatin1String("os")).toString();
    machine.port = fields.value(QLatin1String("port")).toInteger();
    return machine;
}

} // namespace HelloDocument
