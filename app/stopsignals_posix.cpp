#include "app/stopsignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QtDebug>

#include <cerrno>
#include <csignal>
#include <initializer_list>
#include <iterator>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The signals are turned into bytes on a pipe, which a thread or the event loop reads and
// answers: a handler may do little, and the thread that gets the signal may be any of the
// process's. One process watches in one way at a time.
int signalPipe[2] = {-1, -1};

void onTerminationSignal(int signal)
{
    const int saved = errno;
    const char byte = char(signal);
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

// Sends each signal of `which` to the pipe; `previous`, where given, keeps what each had before.
bool catchSignals(std::initializer_list<int> which, int flags, struct sigaction *previous)
{
    struct sigaction action
    { };
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    bool caught = true;
    for (const int signal : which)
        caught = ::sigaction(signal, &action, previous ? previous++ : nullptr) == 0 && caught;
    return caught;
}

constexpr std::initializer_list<int> StopSignalList = {SIGINT, SIGTERM, SIGHUP};

} // namespace

struct StopSignals::Watch
{
    struct sigaction previous[std::size(StopSignalList)];
    std::thread watcher;
};

StopSignals::StopSignals(std::function<void()> stop)
    : m_watch(std::make_unique<Watch>())
{
    std::signal(SIGPIPE, SIG_IGN);
    if (::pipe2(signalPipe, O_CLOEXEC) != 0)
        return;
    m_watch->watcher = std::thread([stop = std::move(stop)] {
        // The signal may be handled on this very thread, which interrupts the read.
        for (;;) {
            char byte;
            const ssize_t n = ::read(signalPipe[0], &byte, 1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n != 1 || byte == 0)
                return;
            stop();
        }
    });
    catchSignals(StopSignalList, 0, m_watch->previous);
}

StopSignals::~StopSignals()
{
    if (!m_watch->watcher.joinable())
        return;
    const struct sigaction *previous = m_watch->previous;
    for (const int signal : StopSignalList)
        ::sigaction(signal, previous++, nullptr);
    const char done = 0;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &done, 1);
    m_watch->watcher.join();
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
}

bool watchTerminationSignals(QCoreApplication &app, const QString &prefix)
{
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app, prefix] {
        unsigned char signo = 0;
        while (::read(signalPipe[0], &signo, 1) == 1)
            qInfo().noquote() << prefix << "stopping on signal" << signo;
        app.quit();
    });
    return catchSignals({SIGINT, SIGTERM}, SA_RESTART, nullptr);
}
