#include "app/terminationsignals.h"

#include <QCoreApplication>
#include <QPointer>
#include <QtDebug>

#include <windows.h>

namespace {

// Windows calls console handlers on a thread of its own: the quit is posted to the event loop.
QPointer<QCoreApplication> watchedApp;
QString logPrefix;

BOOL WINAPI onConsoleEvent(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT
        && event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT)
        return FALSE;
    QCoreApplication *app = watchedApp.data();
    if (!app)
        return FALSE;
    QMetaObject::invokeMethod(app, [app, event] {
        qInfo().noquote() << logPrefix << "stopping on console event" << event;
        app->quit();
    }, Qt::QueuedConnection);
    return TRUE;
}

} // namespace

bool watchTerminationSignals(QCoreApplication &app, const QString &prefix)
{
    watchedApp = &app;
    logPrefix = prefix;
    return SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
}
