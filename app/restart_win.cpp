#include "app/restart.h"

#include <QProcess>

namespace Restart {

bool startAgain(const QString &program, const QStringList &arguments)
{
    // A process cannot be replaced here: the new copy starts beside this one, which is ending.
    return QProcess::startDetached(program, arguments);
}

} // namespace Restart
