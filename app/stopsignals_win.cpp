#include "app/stopsignals.h"

#include <QCoreApplication>
#include <QPointer>
#include <QtDebug>

#include <mutex>

#include <windows.h>

// Windows calls console handlers on a thread of its own. A closed pipe gives a failed write
// there, never a signal: nothing to ignore.

namespace {

bool asksToEnd(DWORD event)
{
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT
        || event == CTRL_SHUTDOWN_EVENT;
}

// The handler may call stop() itself.
std::mutex stopLock;
std::function<void()> *currentStop = nullptr;

BOOL WINAPI onStopEvent(DWORD event)
{
    if (!asksToEnd(event))
        return FALSE;
    std::lock_guard guard(stopLock);
    if (!currentStop)
        return FALSE;
    (*currentStop)();
    return TRUE;
}

// The quit is posted to the event loop.
QPointer<QCoreApplication> watchedApp;
QString logPrefix;

BOOL WINAPI onTerminationEvent(DWORD event)
{
    if (!asksToEnd(event))
        return FALSE;
    QCoreApplication *app = watchedApp.data();
    if (!app)
        return FALSE;
    QMetaObject::invokeMethod(
        app,
        [app, event] {
            qInfo().noquote() << logPrefix << "stopping on console event" << event;
            app->quit();
        },
        Qt::QueuedConnection);
    return TRUE;
}

} // namespace

struct StopSignals::Watch
{
    std::function<void()> stop;
};

StopSignals::StopSignals(std::function<void()> stop)
    : m_watch(std::make_unique<Watch>(Watch{std::move(stop)}))
{
    std::lock_guard guard(stopLock);
    currentStop = &m_watch->stop;
    SetConsoleCtrlHandler(onStopEvent, TRUE);
}

StopSignals::~StopSignals()
{
    SetConsoleCtrlHandler(onStopEvent, FALSE);
    std::lock_guard guard(stopLock);
    currentStop = nullptr;
}

bool watchTerminationSignals(QCoreApplication &app, const QString &prefix)
{
    watchedApp = &app;
    logPrefix = prefix;
    return SetConsoleCtrlHandler(onTerminationEvent, TRUE) != 0;
}
