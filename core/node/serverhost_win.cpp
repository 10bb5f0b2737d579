// SIO_TCP_INFO and its record come with Windows 10 1703; the headers hide them from older
// targets.
#define _WIN32_WINNT 0x0A00
#define NTDDI_VERSION 0x0A000003

#include "core/node/serverhost.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

namespace ServerHost {

// Windows keeps no per-process table of socket handles to fill.
std::int64_t raiseDescriptorLimit()
{
    return 0;
}

bool wasResetByPeer(std::intptr_t descriptor)
{
    DWORD version = 0;
    TCP_INFO_v0 info{};
    DWORD returned = 0;
    if (WSAIoctl(SOCKET(descriptor), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &returned, nullptr,
                 nullptr)
        != 0)
        return false;
    return info.State == TCPSTATE_CLOSED;
}

} // namespace ServerHost
