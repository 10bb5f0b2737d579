#pragma once

// The signals that ask the process to end: SIGINT and SIGTERM (a terminal's Ctrl+C, a
// signing-out session, a service manager), and on Windows the console's Ctrl+C, Ctrl+Break,
// close, sign-out and shutdown events. Each platform's file answers both ways of ending below.

#include <QString>

#include <functional>
#include <memory>

class QCoreApplication;

// For a thread that sits in a loop outside Qt's event loop (the mount mode): while a
// StopSignals lives, those signals and SIGHUP call `stop` on a thread of its own, once per
// signal, and a launcher that closes our output pipe cannot end the process by a write to it.
// The previous handling comes back at destruction.
class StopSignals
{
public:
    explicit StopSignals(std::function<void()> stop);
    ~StopSignals();

    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

private:
    struct Watch;
    std::unique_ptr<Watch> m_watch;
};

// For Qt's event loop: the signals end the event loop instead of the process, so that the
// node shuts down in its own order on the main thread and no mount is left behind. `prefix`
// opens the log line that names the signal ("[Headless]"). False when the signals cannot be
// watched.
bool watchTerminationSignals(QCoreApplication &app, const QString &prefix);
