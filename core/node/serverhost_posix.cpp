#include "core/node/serverhost.h"

#include <cerrno>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

namespace ServerHost {

std::int64_t raiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    // An unlimited table still ends somewhere; this is more than the server ever keeps.
    constexpr std::int64_t Plenty = std::int64_t(1) << 30;
    return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > rlim_t(Plenty) ? Plenty : std::int64_t(limit.rlim_cur);
}

bool wasResetByPeer(std::intptr_t descriptor)
{
    // A reset takes the socket straight to CLOSE while it is still open here; a peer's FIN
    // leaves it in CLOSE_WAIT.
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(int(descriptor), IPPROTO_TCP, TCP_INFO, &info, &size) != 0
        || size < socklen_t(sizeof info.tcpi_state) || info.tcpi_state != TCP_CLOSE)
        return false;
    // A peer that closed in order also resets once an answer reaches it afterwards; the
    // system then reports EPIPE rather than ECONNRESET. Reading the error clears it, which
    // the caller, closing the connection at the first reset, never misses.
    int error = 0;
    size = sizeof error;
    if (getsockopt(int(descriptor), SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        return false;
    return error == ECONNRESET || error == ETIMEDOUT;
}

} // namespace ServerHost
