#pragma once

// Starting the desktop program again after it has ended in order, for a change that only a new
// start takes up. The old copy has closed its single-instance guard by then, so the new one
// becomes the running copy.

#include <QString>
#include <QStringList>

namespace Restart {

// Runs `program` with `arguments` (without the program's own name) in place of this one. Where
// the platform can, the process itself is replaced and keeps its id and standard streams, and
// this returns only on failure; elsewhere a new process is started and this one goes on to end.
// False when nothing could be started.
bool startAgain(const QString &program, const QStringList &arguments);

} // namespace Restart
