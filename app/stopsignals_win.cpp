#include "app/stopsignals.h"

#include <mutex>

#include <windows.h>

namespace {

// Windows calls console handlers on a thread of its own, which may call stop() itself.
std::mutex stopLock;
std::function<void()> *currentStop = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
        std::lock_guard guard(stopLock);
        if (!currentStop)
            return FALSE;
        (*currentStop)();
        return TRUE;
    }
    default:
        return FALSE;
    }
}

} // namespace

struct StopSignals::Watch
{
    std::function<void()> stop;
};

// A closed pipe gives a failed write on Windows, never a signal: nothing to ignore.
StopSignals::StopSignals(std::function<void()> stop)
    : watch(std::make_unique<Watch>(Watch{std::move(stop)}))
{
    std::lock_guard guard(stopLock);
    currentStop = &watch->stop;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

StopSignals::~StopSignals()
{
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    std::lock_guard guard(stopLock);
    currentStop = nullptr;
}
