#include "app/mounthandover.h"

#include <climits>
#include <string>

#include <unistd.h>

namespace MountHandover {

void replaceProcess(char *argv[])
{
    // Found from where this executable really lies, not from argv[0] or PATH, so a build tree
    // and an installed copy each start their own mount-only program.
    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return;
    std::string program(self, size_t(length));
    program.erase(program.rfind('/') + 1);
    program += KESTRELFEN_MOUNT_PROGRAM;
    ::execv(program.c_str(), argv);
}

} // namespace MountHandover
