#include "app/stopsignals.h"

#include <cerrno>
#include <csignal>
#include <iterator>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The signals are turned into bytes on a pipe, which a thread of its own reads and answers
// with stop(): a handler may do little, and the thread that gets the signal may be any of the
// process's.
int signalPipe[2] = {-1, -1};

void onTerminationSignal(int signal)
{
    const int saved = errno;
    const char byte = char(signal);
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

constexpr int TerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};

} // namespace

struct StopSignals::Watch
{
    struct sigaction previous[std::size(TerminationSignals)];
    std::thread watcher;
};

StopSignals::StopSignals(std::function<void()> stop) : watch(std::make_unique<Watch>())
{
    std::signal(SIGPIPE, SIG_IGN);
    if (::pipe2(signalPipe, O_CLOEXEC) != 0)
        return;
    watch->watcher = std::thread([stop = std::move(stop)] {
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
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(TerminationSignals); ++i)
        ::sigaction(TerminationSignals[i], &action, &watch->previous[i]);
}

StopSignals::~StopSignals()
{
    if (!watch->watcher.joinable())
        return;
    for (size_t i = 0; i < std::size(TerminationSignals); ++i)
        ::sigaction(TerminationSignals[i], &watch->previous[i], nullptr);
    const char done = 0;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &done, 1);
    watch->watcher.join();
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
}
