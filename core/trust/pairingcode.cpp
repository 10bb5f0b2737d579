#include "core/trust/pairingcode.h"

#include <QCryptographicHash>
#include <QtEndian>

namespace PairingCode {

QString compute(const QString &machineIdA, const QByteArray &derA, const QString &machineIdB, const QByteArray &derB)
{
    // Equal ids cannot tell the order; the bytes themselves then do, so both sides still agree.
    const int order = machineIdA.compare(machineIdB);
    const bool aFirst = order < 0 || (order == 0 && derA <= derB);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(aFirst ? derA : derB);
    hash.addData(aFirst ? derB : derA);
    const quint64 number = qFromBigEndian<quint64>(hash.result().constData()) % 1000000;
    const QString digits = QStringLiteral("%1").arg(number, 6, 10, QLatin1Char('0'));
    return digits.left(3) + QLatin1Char(' ') + digits.mid(3);
}

} // namespace PairingCode
