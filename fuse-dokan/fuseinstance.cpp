/*
 * Runs a FUSE instance's life on top of Dokan, from parsing its options through mounting and
 * waiting to tearing it down. A caller goes through fuse_new, fuse_mount, fuse_loop and
 * fuse_destroy in that order, while fuse_exit may come from another thread before the loop ends.
 * The mount puts the instance's address into the Dokan options, and instanceOf gets it back from
 * there for a callback. A process-wide count of instances decides when Dokan starts and stops.
 */
#include "fuse-dokan/fuseinstance.h"

#include "fuse-dokan/conversions.h"
#include "fuse-dokan/dokancallbacks.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace {

// Held across DokanInit and DokanShutdown as well, so a second fuse_new cannot return before the
// first has finished initialising.
std::mutex usersLock;
int users = 0; // instances alive; Dokan is initialised while there is one

// libfuse's "-o" lists: pieces split at commas, a later one overriding an earlier one.
void applyOption(fuse &f, std::string_view piece)
{
    const auto valueOf = [&](std::string_view key, std::string_view &value) {
        // A piece shorter than the key compares unequal, so "uid" alone is ignored, while "uid=5"
        // leaves "5" in value.
        if (piece.substr(0, key.size()) != key)
            return false;
        value = piece.substr(key.size());
        return true;
    };
    std::string_view value;
    // Unknown pieces are ignored, and a uid or gid that does not start with a number becomes 0.
    if (piece == "ro" || piece == "rdonly")
        f.readOnly = true;
    else if (valueOf("volname=", value))
        f.volumeName = toWide(std::string(value).c_str());
    else if (valueOf("fsname=", value))
        f.fileSystemName = toWide(std::string(value).c_str());
    else if (valueOf("uid=", value))
        f.uid = int32_t(std::strtol(std::string(value).c_str(), nullptr, 10));
    else if (valueOf("gid=", value))
        f.gid = int32_t(std::strtol(std::string(value).c_str(), nullptr, 10));
}

void parseArguments(fuse &f, const fuse_args *args)
{
    if (!args || !args->argv)
        return;
    for (int i = 0; i < args->argc; ++i) {
        // Only a separate "-o" followed by its list counts; a joined form such as "-oro" is
        // skipped.
        if (!args->argv[i] || std::strcmp(args->argv[i], "-o") != 0 || i + 1 >= args->argc || !args->argv[i + 1])
            continue;
        std::string_view options(args->argv[++i]);
        while (!options.empty()) {
            const size_t comma = options.find(',');
            const std::string_view piece = options.substr(0, comma);
            if (!piece.empty())
                applyOption(f, piece);
            // The last piece must empty the list explicitly: npos + 1 wraps to 0, so substr would
            // return the same text forever. "ro,,uid=5" gives "ro", an empty piece that is
            // skipped, and "uid=5".
            options = comma == std::string_view::npos ? std::string_view() : options.substr(comma + 1);
        }
    }
}

// Takes the mount point away from Windows once, however many callers ask; a failure leaves
// the next caller to try again. Removing it ends the wait in fuse_loop.
void removeMountPoint(fuse *f)
{
    {
        std::lock_guard guard(f->stateLock);
        if (f->mountPointRemoved)
            return;
    }
    if (!DokanRemoveMountPoint(f->mountPointWide.c_str()))
        return;
    std::lock_guard guard(f->stateLock);
    f->mountPointRemoved = true;
}

} // namespace

struct fuse *fuse_new(struct fuse_args *args, const struct fuse_operations *operations, size_t size, void *privateData)
{
    if (!operations)
        return nullptr;
    fuse *f = new (std::nothrow) fuse;
    if (!f)
        return nullptr;
    // A shorter table leaves the remaining entries null, and a longer one is cut to the entries
    // known here.
    std::memcpy(&f->operations, operations, size < sizeof(fuse_operations) ? size : sizeof(fuse_operations));
    f->privateData = privateData;
    parseArguments(*f, args);
    std::lock_guard guard(usersLock);
    if (users++ == 0)
        DokanInit();
    return f;
}

struct fuse_session *fuse_get_session(struct fuse *f)
{
    return reinterpret_cast<fuse_session *>(f);
}

int fuse_set_signal_handlers(struct fuse_session *)
{
    return 0;
}

void fuse_remove_signal_handlers(struct fuse_session *)
{ }

int fuse_mount(struct fuse *f, const char *mountPoint)
{
    if (!f || !mountPoint || !*mountPoint)
        return -1;
    f->mountPoint = mountPoint;
    f->mountPointWide = toWide(mountPoint);
    if (f->mountPointWide.size() == 2 && f->mountPointWide[1] == L':')
        f->mountPointWide += L'\\';
    if (f->mountPointWide.empty())
        return -1;

    f->dokanOptions = DOKAN_OPTIONS{};
    f->dokanOptions.Version = DOKAN_VERSION;
    f->dokanOptions.SingleThread = FALSE;
    f->dokanOptions.Options = f->readOnly ? DOKAN_OPTION_WRITE_PROTECT : 0;
    f->dokanOptions.GlobalContext = ULONG64(reinterpret_cast<uintptr_t>(f));
    // Points into the instance's own string, so mountPointWide must have its final value before
    // this line and outlive the options.
    f->dokanOptions.MountPoint = f->mountPointWide.c_str();
    f->dokanOperations = DokanCallbacks::operations();

    DOKAN_HANDLE handle = nullptr;
    const int status = DokanCreateFileSystem(&f->dokanOptions, &f->dokanOperations, &handle);
    if (status != DOKAN_SUCCESS)
        return status;
    bool exitRequested;
    {
        // Storing the handle and reading exitRequested under one lock leaves no gap: fuse_exit
        // either sees the handle and removes the mount point itself, or has already set the flag
        // read here.
        std::lock_guard guard(f->stateLock);
        f->dokanHandle = handle;
        exitRequested = f->exitRequested;
    }
    // A fuse_exit that came while mounting found nothing to remove yet.
    if (exitRequested)
        removeMountPoint(f);
    return 0;
}

int fuse_loop(struct fuse *f)
{
    if (!f)
        return -1;
    DOKAN_HANDLE handle;
    {
        std::lock_guard guard(f->stateLock);
        handle = f->dokanHandle;
    }
    if (!handle)
        return 0;
    DokanWaitForFileSystemClosed(handle, INFINITE);
    {
        // Cleared before the handle is closed, so a later fuse_exit finds nothing running and
        // leaves the mount point alone.
        std::lock_guard guard(f->stateLock);
        f->dokanHandle = nullptr;
    }
    DokanCloseHandle(handle);
    return 0;
}

void fuse_exit(struct fuse *f)
{
    if (!f)
        return;
    bool running;
    {
        std::lock_guard guard(f->stateLock);
        running = f->dokanHandle != nullptr;
        f->exitRequested = true;
    }
    if (running)
        removeMountPoint(f);
}

// Only asks for the end; waiting for the volume to close is left to fuse_loop.
void fuse_unmount(struct fuse *f)
{
    fuse_exit(f);
}

void fuse_destroy(struct fuse *f)
{
    if (!f)
        return;
    {
        std::lock_guard guard(usersLock);
        if (--users == 0)
            DokanShutdown();
    }
    delete f;
}

// Resets the record without freeing memory, so argv and its strings stay with the caller.
void fuse_opt_free_args(struct fuse_args *args)
{
    if (!args)
        return;
    args->argc = 0;
    args->argv = nullptr;
    args->allocated = 0;
}

const char *mountErrorText(int code)
{
    switch (code) {
    case DOKAN_SUCCESS: return "";
    case DOKAN_DRIVE_LETTER_ERROR: return "That drive letter cannot be used.";
    case DOKAN_DRIVER_INSTALL_ERROR: return "The Dokany driver could not be installed.";
    case DOKAN_START_ERROR: return "The Dokany driver would not start.";
    case DOKAN_MOUNT_ERROR: return "That drive letter is already taken by another volume.";
    case DOKAN_MOUNT_POINT_ERROR: return "The mount point is not a valid one.";
    case DOKAN_VERSION_ERROR: return "The installed Dokany driver is a version this build cannot use.";
    default: return "Dokany could not mount the drive. Check that Dokany is installed.";
    }
}

// Reverses the cast made in fuse_mount; the result is valid only until fuse_destroy deletes the
// instance.
fuse *instanceOf(PDOKAN_FILE_INFO info)
{
    if (!info || !info->DokanOptions || !info->DokanOptions->GlobalContext)
        return nullptr;
    return reinterpret_cast<fuse *>(uintptr_t(info->DokanOptions->GlobalContext));
}
