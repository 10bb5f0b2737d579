/*
 * SIGINT and SIGTERM handlers write the signal number into a pipe, and a notifier on the event
 * loop reads it back, logs it and quits the application.
 */
#include "app/terminationsignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QtDebug>

#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int signo)
{
    const unsigned char byte = static_cast<unsigned char>(signo);
    // Nothing else is safe in a signal handler; the event loop reads the byte.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

} // namespace

bool watchTerminationSignals(QCoreApplication &app, const QString &prefix)
{
    // Both ends are non-blocking: a full pipe cannot stall the handler, and the read loop below
    // ends once the pipe is empty.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app, prefix] {
        unsigned char signo = 0;
        while (::read(signalPipe[0], &signo, 1) == 1)
            qInfo().noquote() << prefix << "stopping on signal" << signo;
        app.quit();
    });
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // System calls that can be restarted resume after the handler instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &action, nullptr) == 0
        && ::sigaction(SIGTERM, &action, nullptr) == 0;
}
