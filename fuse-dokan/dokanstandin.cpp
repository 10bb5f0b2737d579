/*
 * Implements the Dokan calls inside the process and lets the DokanStandIn functions play the
 * driver by calling a volume's callbacks directly. Volumes sit in one map under a normalised mount
 * point, guarded by a single mutex that is not held while a callback runs. DokanInit must come
 * before DokanCreateFileSystem; DokanRemoveMountPoint ends a volume and wakes its waiters, and
 * DokanCloseHandle frees it. create, find and close share the caller's DOKAN_FILE_INFO, whose
 * options pointer leads back to the volume.
 */
#include "fuse-dokan/dokanstandin.h"

#include <condition_variable>
#include <cstdlib>
#include <cwctype>
#include <map>
#include <mutex>

// A mounted file system: what DokanCreateFileSystem was given, until its handle is closed.
struct DokanVolume
{
    std::wstring mountPoint;
    DOKAN_OPTIONS options{};
    DOKAN_OPERATIONS operations{};
    bool closed = false;
    std::condition_variable closedChanged;
};

namespace {

// Kernel create dispositions and rights, as the driver receives a request.
constexpr ULONG FileSupersede = 0, FileOpen = 1, FileCreate = 2, FileOpenIf = 3, FileOverwrite = 4, FileOverwriteIf = 5;
constexpr ULONG FileDeleteOnCloseOption = 0x1000;

// Guards the map, the counters and each volume's closed flag.
std::mutex lock;
// The map does not own the volumes; DokanCloseHandle deletes them.
std::map<std::wstring, DokanVolume *> mounted; // by upper-case mount point
int inits = 0;
int shutdowns = 0;
int removalsToFail = 0;

// Both "m:" and "M:\" become "M:\", so either spelling finds the same volume.
std::wstring key(const std::wstring &mountPoint)
{
    std::wstring k = mountPoint;
    for (wchar_t &c : k)
        c = wchar_t(std::towupper(c));
    if (k.size() == 2 && k[1] == L':')
        k += L'\\';
    return k;
}

bool isDriveLetter(const std::wstring &k)
{
    return k.size() == 3 && k[0] >= L'A' && k[0] <= L'Z' && k[1] == L':' && k[2] == L'\\';
}

// The volume an open belongs to: the one whose options it carries.
const DOKAN_OPERATIONS &operationsOf(const DOKAN_FILE_INFO &info)
{
    // The reference returned outlives this lock, so the volume's handle must stay open while it is
    // used. A removed volume is no longer found here, so its opens have to be closed before the
    // removal.
    std::lock_guard guard(lock);
    for (const auto &[mountPoint, volume] : mounted) {
        if (&volume->options == info.DokanOptions)
            return volume->operations;
    }
    std::abort(); // an open of a volume that is not mounted: a test's own mistake
}

// The fill callback has no parameter for a target, so find leaves it here. Being per thread, it is
// seen only if readdir fills on the thread that called find.
thread_local std::vector<WIN32_FIND_DATAW> *collecting = nullptr;
thread_local size_t collectRoom = 0;

int WINAPI collect(PWIN32_FIND_DATAW data, PDOKAN_FILE_INFO)
{
    // The entry that no longer fits is refused, not stored: with room for 2, the third call
    // returns 1.
    if (collecting->size() >= collectRoom)
        return 1;
    collecting->push_back(*data);
    return 0;
}

wchar_t folded(wchar_t c, bool ignoreCase)
{
    return ignoreCase ? wchar_t(std::towupper(c)) : c;
}

// * any run, ? one character; the DOS forms: < as *, > as ?, " as a dot.
bool matches(const wchar_t *e, const wchar_t *n, bool ignoreCase)
{
    for (; *e; ++e) {
        if (*e == L'*' || *e == L'<') {
            // Tries the rest of the expression at each position, the end of the name included:
            // "*.txt" on "a.txt" fails at "a" and succeeds at ".txt".
            for (const wchar_t *rest = n;; ++rest) {
                if (matches(e + 1, rest, ignoreCase))
                    return true;
                if (!*rest)
                    return false;
            }
        }
        // Once the name is used up, > may still stand for no character, but ? may not: "a>" fits
        // "a", "a?" does not.
        if (!*n)
            return *e == L'>' && matches(e + 1, n, ignoreCase);
        if (*e == L'?' || *e == L'>' || (*e == L'"' && *n == L'.')) {
            ++n;
            continue;
        }
        if (folded(*e, ignoreCase) != folded(*n, ignoreCase))
            return false;
        ++n;
    }
    return !*n;
}

} // namespace

void WINAPI DokanInit()
{
    std::lock_guard guard(lock);
    ++inits;
}

void WINAPI DokanShutdown()
{
    std::lock_guard guard(lock);
    ++shutdowns;
}

// Refused as the driver refuses: without the library initialised, a mount point that is no
// drive letter and no folder path, a letter that a drive of the system or another volume
// already has.
int WINAPI DokanCreateFileSystem(PDOKAN_OPTIONS options, PDOKAN_OPERATIONS operations, DOKAN_HANDLE *handle)
{
    if (!options || !operations || !handle || !options->MountPoint || !*options->MountPoint)
        return DOKAN_MOUNT_POINT_ERROR;
    if (options->Version != DOKAN_VERSION)
        return DOKAN_VERSION_ERROR;
    const std::wstring k = key(options->MountPoint);
    const bool folder = k.size() > 3 && k[0] >= L'A' && k[0] <= L'Z' && k[1] == L':' && k[2] == L'\\';
    if (!isDriveLetter(k) && !folder)
        return DOKAN_MOUNT_POINT_ERROR;
    std::lock_guard guard(lock);
    // Calls are counted, so there must have been more initialisations than shutdowns.
    if (inits <= shutdowns)
        return DOKAN_START_ERROR;
    // GetLogicalDrives has bit 0 for A, so M is bit 12. A folder is checked against the mounted
    // volumes only.
    if (mounted.count(k) || (isDriveLetter(k) && (GetLogicalDrives() & (1u << (k[0] - L'A')))))
        return DOKAN_MOUNT_ERROR;
    auto *volume = new DokanVolume;
    volume->mountPoint = k;
    // The copy is shallow: strings such as MountPoint stay the caller's and must live as long as a
    // callback may read them.
    volume->options = *options;
    volume->operations = *operations;
    mounted[k] = volume;
    *handle = volume;
    return DOKAN_SUCCESS;
}

DWORD WINAPI DokanWaitForFileSystemClosed(DOKAN_HANDLE handle, DWORD milliseconds)
{
    std::unique_lock guard(lock);
    // The flag is tested before waiting, so a wait begun after the removal returns at once.
    const auto closed = [&] { return handle->closed; };
    if (milliseconds == INFINITE)
        handle->closedChanged.wait(guard, closed);
    else if (!handle->closedChanged.wait_for(guard, std::chrono::milliseconds(milliseconds), closed))
        return WAIT_TIMEOUT;
    return WAIT_OBJECT_0;
}

void WINAPI DokanCloseHandle(DOKAN_HANDLE handle)
{
    {
        std::lock_guard guard(lock);
        const auto it = mounted.find(handle->mountPoint);
        // After a removal the same mount point may already belong to another volume, whose entry
        // must stay.
        if (it != mounted.end() && it->second == handle)
            mounted.erase(it);
    }
    delete handle;
}

BOOL WINAPI DokanRemoveMountPoint(LPCWSTR mountPoint)
{
    std::lock_guard guard(lock);
    // After failRemovals(2), two calls fail here and the third is carried out.
    if (removalsToFail > 0) {
        --removalsToFail;
        return FALSE;
    }
    const auto it = mounted.find(key(mountPoint ? mountPoint : L""));
    if (it == mounted.end())
        return FALSE;
    // All under one lock: a woken waiter may go on to delete the volume, but it cannot leave its
    // wait until this function has released the lock.
    it->second->closed = true;
    it->second->closedChanged.notify_all();
    mounted.erase(it);
    return TRUE;
}

void WINAPI DokanMapKernelToUserCreateFileFlags(ACCESS_MASK desiredAccess, ULONG fileAttributes, ULONG createOptions,
                                                ULONG createDisposition, ACCESS_MASK *outDesiredAccess,
                                                DWORD *outFileAttributesAndFlags, DWORD *outCreationDisposition)
{
    if (outDesiredAccess) {
        ACCESS_MASK access = desiredAccess;
        const auto generic = [&](ACCESS_MASK specific, ACCESS_MASK genericRight) {
            if ((access & specific) == specific) {
                access &= ~specific;
                access |= genericRight;
            }
        };
        // The widest set comes first because it contains the others. A set that is replaced has
        // its bits cleared, so it is not matched again.
        generic(FILE_ALL_ACCESS, GENERIC_ALL);
        generic(FILE_GENERIC_READ, GENERIC_READ);
        generic(FILE_GENERIC_WRITE, GENERIC_WRITE);
        generic(FILE_GENERIC_EXECUTE, GENERIC_EXECUTE);
        *outDesiredAccess = access;
    }
    if (outFileAttributesAndFlags)
        *outFileAttributesAndFlags =
            fileAttributes | ((createOptions & FileDeleteOnCloseOption) ? FILE_FLAG_DELETE_ON_CLOSE : 0);
    if (outCreationDisposition) {
        switch (createDisposition) {
        case FileCreate: *outCreationDisposition = CREATE_NEW; break;
        case FileOpen: *outCreationDisposition = OPEN_EXISTING; break;
        case FileOpenIf: *outCreationDisposition = OPEN_ALWAYS; break;
        case FileOverwrite: *outCreationDisposition = TRUNCATE_EXISTING; break;
        case FileSupersede:
        case FileOverwriteIf: *outCreationDisposition = CREATE_ALWAYS; break;
        // 0 is no Win32 disposition; opening a file with it ends in the default case of
        // zwCreateFile.
        default: *outCreationDisposition = 0; break;
        }
    }
}

BOOL WINAPI DokanIsNameInExpression(LPCWSTR expression, LPCWSTR name, BOOL ignoreCase)
{
    return expression && name && matches(expression, name, ignoreCase);
}

int DokanStandIn::initCalls()
{
    std::lock_guard guard(lock);
    return inits;
}

int DokanStandIn::shutdownCalls()
{
    std::lock_guard guard(lock);
    return shutdowns;
}

void DokanStandIn::failRemovals(int count)
{
    std::lock_guard guard(lock);
    removalsToFail = count;
}

const DOKAN_OPTIONS *DokanStandIn::options(const std::wstring &mountPoint)
{
    std::lock_guard guard(lock);
    const auto it = mounted.find(key(mountPoint));
    // Points at the volume's own copy, valid until its handle is closed.
    return it == mounted.end() ? nullptr : &it->second->options;
}

const DOKAN_OPERATIONS &DokanStandIn::operations(const std::wstring &mountPoint)
{
    std::lock_guard guard(lock);
    // Throws std::out_of_range if nothing is mounted there.
    return mounted.at(key(mountPoint))->operations;
}

NTSTATUS DokanStandIn::create(const std::wstring &mountPoint, const std::wstring &name, ACCESS_MASK access,
                              DWORD disposition, ULONG createOptions, DOKAN_FILE_INFO &info)
{
    DokanVolume *volume;
    {
        // Covers only the lookup: the mutex is not recursive, so a callback that came back into
        // one of these functions would otherwise deadlock.
        std::lock_guard guard(lock);
        volume = mounted.at(key(mountPoint));
    }
    // What the I/O manager makes of a program's request before the driver sees it.
    ACCESS_MASK kernelAccess = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (access & GENERIC_READ)
        kernelAccess |= FILE_GENERIC_READ;
    if (access & GENERIC_WRITE)
        kernelAccess |= FILE_GENERIC_WRITE;
    if (access & GENERIC_EXECUTE)
        kernelAccess |= FILE_GENERIC_EXECUTE;
    if (access & GENERIC_ALL)
        kernelAccess |= FILE_ALL_ACCESS;
    ULONG kernelDisposition;
    switch (disposition) {
    case CREATE_NEW: kernelDisposition = FileCreate; break;
    case CREATE_ALWAYS: kernelDisposition = FileOverwriteIf; break;
    case OPEN_EXISTING: kernelDisposition = FileOpen; break;
    case OPEN_ALWAYS: kernelDisposition = FileOpenIf; break;
    case TRUNCATE_EXISTING: kernelDisposition = FileOverwrite; break;
    // Other values pass unchanged, so 0 arrives as FileSupersede and is later mapped to
    // CREATE_ALWAYS.
    default: kernelDisposition = disposition; break;
    }
    // Earlier contents are wiped. The caller keeps the record for find and close, which need the
    // options pointer and what the callback stored.
    info = DOKAN_FILE_INFO{};
    info.DokanOptions = &volume->options;
    info.ProcessId = GetCurrentProcessId();
    return volume->operations.ZwCreateFile(name.c_str(), nullptr, kernelAccess, FILE_ATTRIBUTE_NORMAL,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, kernelDisposition,
                                           createOptions, &info);
}

void DokanStandIn::close(const std::wstring &name, DOKAN_FILE_INFO &info)
{
    const DOKAN_OPERATIONS &ops = operationsOf(info);
    // Cleanup flushes and deletes while the handle is still valid; CloseFile gives the handle
    // back, so it has to come second.
    ops.Cleanup(name.c_str(), &info);
    ops.CloseFile(name.c_str(), &info);
}

NTSTATUS DokanStandIn::find(const std::wstring &name, const wchar_t *pattern, DOKAN_FILE_INFO &info,
                            std::vector<WIN32_FIND_DATAW> &found, size_t room)
{
    const DOKAN_OPERATIONS &ops = operationsOf(info);
    found.clear();
    collecting = &found;
    collectRoom = room;
    const NTSTATUS status = pattern ? ops.FindFilesWithPattern(name.c_str(), pattern, collect, &info)
                                    : ops.FindFiles(name.c_str(), collect, &info);
    collecting = nullptr;
    return status;
}
