#pragma once

// For a thread that sits in a loop outside Qt's event loop (the mount mode): while a
// StopSignals lives, the signals that ask the process to end (SIGINT, SIGTERM and SIGHUP; on
// Windows Ctrl+C, Ctrl+Break, a closed console, signing out and shutdown) call `stop` on a
// thread of its own, once per signal, and a launcher that closes our output pipe cannot end
// the process by a write to it. The previous handling comes back at destruction.

#include <functional>
#include <memory>

class StopSignals
{
public:
    explicit StopSignals(std::function<void()> stop);
    ~StopSignals();

    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

private:
    struct Watch;
    std::unique_ptr<Watch> watch;
};
