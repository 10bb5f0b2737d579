#pragma once

// SIGINT and SIGTERM (a terminal's Ctrl+C, a signing-out session, a service manager) end the
// event loop instead of the process, so that the node shuts down in its own order on the main
// thread and no mount is left behind.

#include <QString>

class QCoreApplication;

// `prefix` opens the log line that names the signal ("[Headless]"). False when the signals
// cannot be watched.
bool watchTerminationSignals(QCoreApplication &app, const QString &prefix);
