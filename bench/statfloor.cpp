// The least any FUSE file system can do for a stat: answers every lookup from memory, on one
// thread waiting in read() on the device, and does nothing else. Every folder name under the
// root is a folder, every name in those a file of the size given. The benchmark stats the
// same files here as on the two real mounts, so that what the kernel's round trip alone
// costs on this machine stands beside them.
//
// usage: kestrelfen-statfloor FILE_SIZE MOUNTPOINT

#define FUSE_USE_VERSION 34
#include <fuse_lowlevel.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <sys/stat.h>

namespace {

constexpr fuse_ino_t Folder = 2;
constexpr double Seconds = 15;
off_t fileSize = 0;

void describe(fuse_ino_t ino, struct stat &st)
{
    st = {};
    st.st_ino = ino;
    st.st_nlink = 1;
    st.st_mode = ino <= Folder ? S_IFDIR | 0755 : S_IFREG | 0644;
    st.st_size = ino <= Folder ? 0 : fileSize;
}

void lookup(fuse_req_t request, fuse_ino_t parent, const char *name)
{
    if (parent > Folder) {
        fuse_reply_err(request, ENOTDIR);
        return;
    }
    fuse_entry_param entry{};
    entry.ino = parent == FUSE_ROOT_ID ? Folder : Folder + 1 + std::hash<std::string_view>{}(name) % (1ULL << 40);
    entry.attr_timeout = entry.entry_timeout = Seconds;
    describe(entry.ino, entry.attr);
    fuse_reply_entry(request, &entry);
}

void getattr(fuse_req_t request, fuse_ino_t ino, fuse_file_info *)
{
    struct stat st;
    describe(ino, st);
    fuse_reply_attr(request, &st, Seconds);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FILE_SIZE MOUNTPOINT\n", argv[0]);
        return 2;
    }
    fileSize = off_t(std::strtoll(argv[1], nullptr, 10));
    fuse_lowlevel_ops operations{};
    operations.lookup = lookup;
    operations.getattr = getattr;
    char *arguments[] = {argv[0], nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, arguments);
    fuse_session *session = fuse_session_new(&args, &operations, sizeof operations, nullptr);
    if (!session || fuse_session_mount(session, argv[2]) != 0)
        return 1;
    fuse_set_signal_handlers(session);
    const int result = fuse_session_loop(session);
    fuse_remove_signal_handlers(session);
    fuse_session_unmount(session);
    fuse_session_destroy(session);
    return result < 0 ? 1 : 0;
}
