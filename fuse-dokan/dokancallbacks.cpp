/*
 * Answers Windows file requests on a mounted volume by running the FUSE operations of the instance
 * a request belongs to. A typical callback finds that instance from the file information, converts
 * the name, calls the operation inside an OperationScope and turns the result into a status.
 * zwCreateFile starts an open and stores its handle in Context; later callbacks rebuild a
 * fuse_file_info from it, cleanup flushes and deletes, and closeFile releases. IsDirectory decides
 * which family of operations gets the handle.
 */
#include "fuse-dokan/dokancallbacks.h"

#include "fuse-dokan/conversions.h"
#include "fuse-dokan/fuseinstance.h"
#include "fuse-dokan/operationscope.h"

#include <fcntl.h>

#include <cstring>
#include <cwchar>

namespace {

// Specific rights are tested beside the generic ones, since the mapping gives a generic right only
// where its full set was asked for. FILE_APPEND_DATA alone keeps its bit and still counts as
// writing.
constexpr ACCESS_MASK WriteAccess = GENERIC_WRITE | GENERIC_ALL | FILE_APPEND_DATA | FILE_WRITE_DATA;
constexpr ACCESS_MASK ReadAccess = GENERIC_READ | GENERIC_ALL | FILE_READ_DATA;
constexpr DWORD VolumeSerial = 0x4B460000;
constexpr DWORD LongestName = 255;
constexpr size_t MaxFindName = 259; // UTF-16 units that fit WIN32_FIND_DATAW's name
// Octal 0222: write for owner, group and others.
constexpr fuse_mode_t WriteBits = 0x92; // the low eight bits' write permissions
constexpr fuse_mode_t LowBits = 0xFF;

// What the operations get for an open: nothing but its handle.
fuse_file_info fileInfoOf(PDOKAN_FILE_INFO info)
{
    fuse_file_info fi{};
    // Built anew for each callback: flags are 0 after the open, and whatever an operation changes
    // in it is dropped.
    fi.fh = info->Context;
    return fi;
}

bool isDirectory(const fuse_stat &st)
{
    return (st.st_mode & FUSE_S_IFMT) == FUSE_S_IFDIR;
}

// Travels through readdir as its opaque buffer, so that offerMember can reach the driver's fill
// function. It lives on list's stack and must not be kept after readdir returns.
struct FindFilesContext
{
    fuse *instance;
    PFillFindData fill;
    PDOKAN_FILE_INFO info;
    std::string directory;
    LPCWSTR pattern; // null: every name
};

// The filler that list gives to readdir. A 0 asks for the next entry, also after a skipped one;
// the 1 of a full driver buffer is handed back to make readdir stop.
int offerMember(void *buffer, const char *name, const fuse_stat *st, fuse_off_t, fuse_fill_dir_flags)
{
    auto *context = static_cast<FindFilesContext *>(buffer);
    const std::wstring wide = toWide(name);
    // A name that does not convert comes back empty and is left out. 259 units and a terminator
    // fill the 260 of cFileName, so the wcscpy below relies on this check.
    if (wide.empty() || wide.size() > MaxFindName)
        return 0;
    if (context->pattern && !DokanIsNameInExpression(context->pattern, wide.c_str(), TRUE))
        return 0;
    fuse_stat looked{};
    // A file system may list names without attributes, which are then looked up here. If the
    // lookup fails, only this entry is dropped and the listing goes on.
    if (!st) {
        const auto getattr = context->instance->operations.getattr;
        if (!getattr)
            return 0;
        std::string path = context->directory;
        // The root already ends in a slash: "/" gives "/a.txt", while "/docs" gives "/docs/a.txt".
        if (path.empty() || path.back() != '/')
            path += '/';
        path += name;
        if (getattr(path.c_str(), &looked, nullptr) != 0)
            return 0;
        st = &looked;
    }
    WIN32_FIND_DATAW data{};
    data.dwFileAttributes = fileAttributesFromMode(st->st_mode);
    data.ftCreationTime = toFILETIME(creationTime(*st));
    data.ftLastAccessTime = toFILETIME(st->st_atim);
    data.ftLastWriteTime = toFILETIME(st->st_mtim);
    // The size goes out in two halves: 5 GiB, 0x140000000, becomes high 1 and low 0x40000000.
    data.nFileSizeHigh = DWORD(uint64_t(st->st_size) >> 32);
    data.nFileSizeLow = DWORD(st->st_size);
    wcscpy(data.cFileName, wide.c_str());
    return context->fill(&data, context->info);
}

// Serves both find callbacks. The status is readdir's own result, so entries offered before a
// failure have already gone to the driver.
NTSTATUS list(LPCWSTR pathName, LPCWSTR pattern, PFillFindData fill, PDOKAN_FILE_INFO info)
{
    fuse *f = instanceOf(info);
    if (!f || !f->operations.readdir)
        return STATUS_NOT_IMPLEMENTED;
    OperationScope scope(f, info);
    FindFilesContext context{f, fill, info, toFusePath(pathName), pattern};
    fuse_file_info fi = fileInfoOf(info);
    return ntStatusFromErrno(
        f->operations.readdir(context.directory.c_str(), &context, offerMember, 0, &fi, fuse_readdir_flags(0)));
}

// Counts what a folder holds besides its own two dot entries; stops at the first.
int countMember(void *buffer, const char *name, const fuse_stat *, fuse_off_t, fuse_fill_dir_flags)
{
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return 0;
    ++*static_cast<int *>(buffer);
    return 1;
}

// Looks the path up first, then branches: an existing folder is opened, a missing one may be made,
// and anything else becomes a create or an open with POSIX flags. The handle is stored only on the
// paths that succeed, so a refused request leaves none in the record.
NTSTATUS WINAPI zwCreateFile(LPCWSTR fileName, PDOKAN_IO_SECURITY_CONTEXT, ACCESS_MASK desiredAccess,
                             ULONG fileAttributes, ULONG, ULONG createDisposition, ULONG createOptions,
                             PDOKAN_FILE_INFO info)
{
    fuse *f = instanceOf(info);
    if (!f)
        return STATUS_INVALID_DEVICE_REQUEST;
    const fuse_operations &ops = f->operations;
    OperationScope scope(f, info);
    const std::string path = toFusePath(fileName);
    ACCESS_MASK access = 0;
    DWORD attributesAndFlags = 0;
    DWORD disposition = 0;
    // Rights and disposition are compared below in their Win32 form; createOptions is still read
    // in its kernel form.
    DokanMapKernelToUserCreateFileFlags(desiredAccess, fileAttributes, createOptions, createDisposition, &access,
                                        &attributesAndFlags, &disposition);
    const bool wantsWrite = access & WriteAccess;
    const bool wantsRead = access & ReadAccess;
    if (wantsWrite && f->readOnly)
        return STATUS_MEDIA_WRITE_PROTECTED;
    const bool wantsDirectory = createOptions & FILE_DIRECTORY_FILE;
    const bool deleteOnClose = createOptions & FILE_DELETE_ON_CLOSE;

    fuse_stat st{};
    // Only a result of 0 counts as existing; without getattr every path is taken as missing.
    const bool exists = ops.getattr && ops.getattr(path.c_str(), &st, nullptr) == 0;
    // A folder is opened as libfuse opens one, so that one table serves both systems: its
    // listings, its fsyncdir and its releasedir get the handle its opendir gave.
    const auto openedAsDirectory = [&]() -> NTSTATUS {
        fuse_file_info fi{};
        if (ops.opendir) {
            const int r = ops.opendir(path.c_str(), &fi);
            if (r < 0)
                return ntStatusFromErrno(r);
        }
        // Set only once opendir has agreed, or is absent and leaves the handle 0. IsDirectory then
        // steers later callbacks to releasedir, fsyncdir and rmdir.
        info->Context = fi.fh;
        info->IsDirectory = TRUE;
        if (deleteOnClose)
            info->DeleteOnClose = TRUE;
        return STATUS_SUCCESS;
    };
    // An existing folder is opened whether or not the request asked for one; only CREATE_NEW
    // refuses it. The checks after this line therefore never meet an existing folder.
    if (exists && isDirectory(st))
        return disposition == CREATE_NEW ? STATUS_OBJECT_NAME_COLLISION : openedAsDirectory();
    if (exists && wantsDirectory)
        return STATUS_NOT_A_DIRECTORY;
    if (wantsDirectory) {
        if (disposition != CREATE_NEW && disposition != CREATE_ALWAYS && disposition != OPEN_ALWAYS)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        if (!ops.mkdir)
            return STATUS_NOT_IMPLEMENTED;
        // The request carries no Unix mode, so a folder is asked for with 0777 and a file below
        // with 0666. The new folder still goes through opendir to get its handle.
        const int r = ops.mkdir(path.c_str(), 0777);
        return r == 0 ? openedAsDirectory() : ntStatusFromErrno(r);
    }

    // A request for neither data right, such as one for attributes alone, opens as O_RDONLY.
    int flags = wantsRead && wantsWrite ? O_RDWR : wantsWrite ? O_WRONLY : O_RDONLY;
    // FILE_APPEND_DATA alone gives O_WRONLY | O_APPEND; together with FILE_WRITE_DATA the caller
    // may write anywhere, so O_APPEND would be wrong.
    if ((access & FILE_APPEND_DATA) && !(access & FILE_WRITE_DATA))
        flags |= O_APPEND;
    bool create = false;
    bool truncateFirst = false;
    // Settles the flags the operation sees, whether create or open is called, and whether old
    // content is cut first. CREATE_ALWAYS on an existing file means O_CREAT | O_TRUNC, a truncate
    // to 0 and an open; on a missing file the same flags go to create.
    switch (disposition) {
    case CREATE_NEW:
        if (exists)
            return STATUS_OBJECT_NAME_COLLISION;
        flags |= O_CREAT | O_EXCL;
        create = true;
        break;
    case CREATE_ALWAYS:
        flags |= O_CREAT | O_TRUNC;
        create = !exists;
        truncateFirst = exists;
        break;
    case OPEN_EXISTING:
        if (!exists)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        break;
    case OPEN_ALWAYS:
        flags |= O_CREAT;
        create = !exists;
        break;
    case TRUNCATE_EXISTING:
        if (!exists)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        flags |= O_TRUNC;
        truncateFirst = true;
        break;
    default: return STATUS_INVALID_PARAMETER;
    }

    fuse_file_info fi{};
    fi.flags = flags;
    if (create) {
        if (!ops.create)
            return STATUS_NOT_IMPLEMENTED;
        const int r = ops.create(path.c_str(), 0666, &fi);
        if (r != 0)
            return ntStatusFromErrno(r);
    } else {
        // The cut comes before the open, so there is no handle to pass yet. A table without
        // truncate has only O_TRUNC in the flags to go by.
        if (truncateFirst && ops.truncate) {
            const int r = ops.truncate(path.c_str(), 0, nullptr);
            if (r != 0)
                return ntStatusFromErrno(r);
        }
        if (ops.open) {
            const int r = ops.open(path.c_str(), &fi);
            if (r != 0)
                return ntStatusFromErrno(r);
        }
    }
    // Stored before either answer below, because the file is open in both cases. The CREATE_NEW
    // refusal above returns the same collision status, but with no handle stored.
    info->Context = fi.fh;
    if (deleteOnClose)
        info->DeleteOnClose = TRUE;
    // Dokan's sign that an existing file was opened or overwritten.
    if (exists && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS))
        return STATUS_OBJECT_NAME_COLLISION;
    return STATUS_SUCCESS;
}

// A program's close: a file is flushed, as libfuse flushes at every close, and the deletion
// asked for at create or by DeleteFile and DeleteDirectory happens now, when the open that
// asked for it ends. Dokan takes no answer here, so nothing is reported: a file system that
// must tell a refusal tells it at the write itself.
void WINAPI cleanup(LPCWSTR fileName, PDOKAN_FILE_INFO info)
{
    fuse *f = instanceOf(info);
    if (!f)
        return;
    const fuse_operations &ops = f->operations;
    // With nothing to flush and nothing to delete, neither the path conversion nor the scope is
    // needed.
    const bool flushes = !info->IsDirectory && ops.flush;
    if (!flushes && !info->DeleteOnClose)
        return;
    OperationScope scope(f, info);
    const std::string path = toFusePath(fileName);
    if (flushes) {
        fuse_file_info fi = fileInfoOf(info);
        ops.flush(path.c_str(), &fi);
    }
    if (!info->DeleteOnClose)
        return;
    // The handle is not released until closeFile, so the file system sees this deletion while the
    // open still exists.
    if (info->IsDirectory) {
        if (ops.rmdir)
            ops.rmdir(path.c_str());
    } else if (ops.unlink) {
        ops.unlink(path.c_str());
    }
}

// The last of an open: its handle goes back to the operations that gave it.
void WINAPI closeFile(LPCWSTR fileName, PDOKAN_FILE_INFO info)
{
    fuse *f = instanceOf(info);
    if (!f)
        return;
    // The family that gave the handle must take it back: releasedir for opendir's, release for
    // that of create or open.
    const auto release = info->IsDirectory ? f->operations.releasedir : f->operations.release;
    if (release) {
        OperationScope scope(f, info);
        fuse_file_info fi = fileInfoOf(info);
        release(toFusePath(fileName).c_str(), &fi);
    }
    info->Context = 0;
}

NTSTATUS WINAPI readFile(LPCWSTR fileName, LPVOID buffer, DWORD length, LPDWORD readLength, LONGLONG offset,
                         PDOKAN_FILE_INFO info)
{
    fuse *f = instanceOf(info);
    if (!f || !f->operations.read)
        return STATUS_NOT_IMPLEMENTED;
    // The handle of a folder is opendir's, which a file's operations must never be given.
    if (info->IsDirectory)
        return STATUS_INVALID_DEVICE_REQUEST;
    OperationScope scope(f, info);
    fuse_file_info fi = fileInfoOf(info);
    const int r = f->operations.read(toFusePath(fileName).c_str(), static_cast<char *>(buffer), length, offset, &fi);
    if (r < 0)
        return ntStatusFromErrno(r);
    // Capped at the buffer's size: with a length of 4096, a result of 5000 is reported as 4096. A
    // result of 0 is a success with no bytes.
    if (readLength)
        *readLength = DWORD(r) < length ? DWORD(r) : length;
    return STATUS_SUCCESS;
}

NTSTATUS WINAPI writeFile(LPCWSTR fileName, LPCVOID buffer, DWORD length, LPDWORD written, LONGLONG offset,
                          PDOKAN_FILE_INFO info)
{
    fuse *f = instanceOf(info);
    if (!f || !f->operations.write)
        return STATUS_NOT_IMPLEMENTED;
    if (info->IsDirectory)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (f->readOnly)
        return STATUS_MEDIA_WRITE_PROTECTED;
    OperationScope scope(f, info);
    const std::string path = toFusePath(fileName);
    // The offset in the request is ignored for an append: with a size of 300 the data goes to
    // offset 300. Without getattr the end is unknown and the write is refused.
    if (info->WriteToEndOfFile) {
        if (!f->operations.getattr)
            return STATUS_NOT_IMPLEMENTED;
        fuse_stat st{};
        const int r = f->operations.getattr(path.c_str(), &st, nullptr);
        if (r != 0)
            return ntStatusFromErrno(r);
        offset = st.st_size;
    }
    fuse_file_info fi = fileInfoOf(info);
    const int r = f->operations.write(path.c_str(), static_cast<const char *>(buffer), length, offset, &fi);
    if (r < 0)
        return ntStatusFromErrno(r);
    if (written)
        *written = DWORD(r);
    return STATUS_SUCCESS;
}

// A folder's handle is opendir's, never fsync's to take.
NTSTATUS WINAPI flushFileBuffers(LPCWSTR fileName, PDOKAN_FILE_INFO info)
{
    fuse *f = instanceOf(info);
    if (!f)
        return STATUS_INVALID_DEVICE_REQUEST;
    const auto fsync = info->IsDirectory ? f->operations.fsyncdir : f->operations.fsync;
    // A file system without the operation has nothing to synchronise, so a program's flush
    // succeeds instead of failing.
    if (!fsync)
        return STATUS_SUCCESS;
    OperationScope scope(f, info);
    fuse_file_info fi = fileInfoOf(info);
    // The 0 asks for metadata to be written as well as data.
    return ntStatusFromErrno(fsync(toFusePath(fileName).c_str(), 0, &fi));
}

// Asks getattr by path, not by the open's handle. The record is cleared first, so fields that are
// not filled in here are 0.
NTSTATUS WINAPI getFileInformation(LPCWSTR fileName, LPBY_HANDLE_FILE_INFORMATION record, PDOKAN_FILE_INFO info)
{
    fuse *f = instanceOf(info);
    if (!f || !f->operations.getattr)
        return STATUS_NOT_IMPLEMENTED;
    OperationScope scope(f, info);
    fuse_stat st{};
    const int r = f->operations.getattr(toFusePath(fileName).c_str(), &st, nullptr);
    if (r != 0)
        return ntStatusFromErrno(r);
    *record = BY_HANDLE_FILE_INFORMATION{};
    record->dwFileAttributes = fileAttributesFromMode(st.st_mode);
    record->ftCreationTime = toFILETIME(creationTime(st));
    record->ftLastAccessTime = toFILETIME(st.st_atim);
    record->ftLastWriteTime = toFILETIME(st.st_mtim);
    record->nFileSizeHigh = DWORD(uint64_t(st.st_size) >> 32);
    record->nFileSizeLow = DWORD(st.st_size);
    record->nNumberOfLinks = st.st_nlink ? st.st_nlink : 1;
    // The inode number, in two halves, becomes the file index by which Windows programs can tell
    // that two opens are the same file.
    record->nFileIndexHigh = DWORD(st.st_ino >> 32);
    record->nFileIndexLow = DWORD(st.st_ino);
    return STATUS_SUCCESS;
}

NTSTATUS WINAPI findFiles(LPCWSTR pathName, PFillFindData fill, PDOKAN_FILE_INFO info)
{
    return list(pathName, nullptr, fill, info);
}

NTSTATUS WINAPI findFilesWithPattern(LPCWSTR pathName, LPCWSTR pattern, PFillFindData fill, PDOKAN_FILE_INFO info)
{
    // Null spares the expression check for each entry when every name is wanted anyway.
    const bool everything = !pattern || std::wcscmp(pattern, L"*") == 0;
    return list(pathName, everything ? nullptr : pattern, fill, info);
}

// Only the read-only attribute has a counterpart, in the write permissions; the others are
// accepted without effect.
NTSTATUS WINAPI setFileAttributes(LPCWSTR fileName, DWORD attributes, PDOKAN_FILE_INFO info)
{
    fuse *f = instanceOf(info);
    if (!f)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (f->readOnly)
        return STATUS_MEDIA_WRITE_PROTECTED;
    // Windows uses 0 for leaving the attributes as they are.
    if (!f->operations.chmod || attributes == 0)
        return STATUS_SUCCESS;
    OperationScope scope(f, info);
    const std::string path = toFusePath(fileName);
    fuse_stat st{};
    if (!f->operations.getattr || f->operations.getattr(path.c_str(), &st, nullptr) != 0)
        return STATUS_SUCCESS;
    const fuse_mode_t low = st.st_mode & LowBits;
    // Setting read-only drops all three write bits, while clearing it gives back only the owner's:
    // 0664 becomes 0444, and from there 0644.
    const fuse_mode_t newLow = (attributes & FILE_ATTRIBUTE_READONLY) ? low & ~WriteBits : low | FUSE_S_IWUSR;
    const fuse_mode_t mode = (st.st_mode & ~LowBits) | newLow;
    if (mode == st.st_mode)
        return STATUS_SUCCESS;
    return ntStatusFromErrno(f->operations.chmod(path.c_str(), mode, nullptr));
}

// The creation time is not passed on, as utimens has places for two times only, access first and
// modification second. A time left unset becomes UTIME_OMIT, so changing one does not disturb the
// other.
NTSTATUS WINAPI setFileTime(LPCWSTR fileName, const FILETIME *, const FILETIME *lastAccess, const FILETIME *lastWrite,
                            PDOKAN_FILE_INFO info)
{
    fuse *f = instanceOf(info);
    if (!f)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (f->readOnly)
        return STATUS_MEDIA_WRITE_PROTECTED;
    if (!f->operations.utimens)
        return STATUS_SUCCESS;
    OperationScope scope(f, info);
    const struct timespec times[2] = {fromFileTime(lastAccess), fromFileTime(lastWrite)};
    fuse_file_info fi = fileInfoOf(info);
    return ntStatusFromErrno(f->operations.utimens(toFusePath(fileName).c_str(), times, &fi));
}

// Only answers whether the deletion may go ahead; nothing is removed until cleanup finds
// DeleteOnClose set.
NTSTATUS WINAPI deleteFile(LPCWSTR, PDOKAN_FILE_INFO info)
{
    fuse *f = instanceOf(info);
    if (!f)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (f->readOnly)
        return STATUS_MEDIA_WRITE_PROTECTED;
    return f->operations.unlink ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
}

// Gives consent like deleteFile, but a folder must also be empty. That has to be answered now,
// since cleanup cannot report an rmdir that fails. Without readdir the check is left out.
NTSTATUS WINAPI deleteDirectory(LPCWSTR fileName, PDOKAN_FILE_INFO info)
{
    fuse *f = instanceOf(info);
    if (!f)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (f->readOnly)
        return STATUS_MEDIA_WRITE_PROTECTED;
    if (!f->operations.rmdir)
        return STATUS_NOT_IMPLEMENTED;
    if (!f->operations.readdir)
        return STATUS_SUCCESS;
    OperationScope scope(f, info);
    int members = 0;
    fuse_file_info fi = fileInfoOf(info);
    f->operations.readdir(toFusePath(fileName).c_str(), &members, countMember, 0, &fi, fuse_readdir_flags(0));
    return members > 0 ? STATUS_DIRECTORY_NOT_EMPTY : STATUS_SUCCESS;
}

NTSTATUS WINAPI moveFile(LPCWSTR fileName, LPCWSTR newFileName, BOOL replaceIfExisting, PDOKAN_FILE_INFO info)
{
    fuse *f = instanceOf(info);
    if (!f || !f->operations.rename)
        return STATUS_NOT_IMPLEMENTED;
    if (f->readOnly)
        return STATUS_MEDIA_WRITE_PROTECTED;
    OperationScope scope(f, info);
    const std::string from = toFusePath(fileName);
    const std::string to = toFusePath(newFileName);
    // A rename with flags 0 replaces an existing target, as POSIX rename does, so the refusal has
    // to come from this lookup beforehand.
    if (!replaceIfExisting && f->operations.getattr) {
        fuse_stat st{};
        if (f->operations.getattr(to.c_str(), &st, nullptr) == 0)
            return STATUS_OBJECT_NAME_COLLISION;
    }
    return ntStatusFromErrno(f->operations.rename(from.c_str(), to.c_str(), 0));
}

NTSTATUS WINAPI setEndOfFile(LPCWSTR fileName, LONGLONG byteOffset, PDOKAN_FILE_INFO info)
{
    fuse *f = instanceOf(info);
    if (!f || !f->operations.truncate)
        return STATUS_NOT_IMPLEMENTED;
    if (f->readOnly)
        return STATUS_MEDIA_WRITE_PROTECTED;
    OperationScope scope(f, info);
    fuse_file_info fi = fileInfoOf(info);
    // Works in both directions: the file is cut or extended to byteOffset.
    return ntStatusFromErrno(f->operations.truncate(toFusePath(fileName).c_str(), byteOffset, &fi));
}

// Windows reserves room before it writes; a file only ever grows for it.
NTSTATUS WINAPI setAllocationSize(LPCWSTR fileName, LONGLONG allocationSize, PDOKAN_FILE_INFO info)
{
    fuse *f = instanceOf(info);
    if (!f || !f->operations.truncate || !f->operations.getattr)
        return STATUS_NOT_IMPLEMENTED;
    if (f->readOnly)
        return STATUS_MEDIA_WRITE_PROTECTED;
    OperationScope scope(f, info);
    const std::string path = toFusePath(fileName);
    fuse_stat st{};
    const int r = f->operations.getattr(path.c_str(), &st, nullptr);
    if (r != 0)
        return ntStatusFromErrno(r);
    // With 4096 bytes to reserve, a file of 5000 is left alone and one of 100 is extended to 4096.
    if (st.st_size >= allocationSize)
        return STATUS_SUCCESS;
    fuse_file_info fi = fileInfoOf(info);
    return ntStatusFromErrno(f->operations.truncate(path.c_str(), allocationSize, &fi));
}

NTSTATUS WINAPI getDiskFreeSpace(PULONGLONG freeBytesAvailable, PULONGLONG totalBytes, PULONGLONG totalFreeBytes,
                                 PDOKAN_FILE_INFO info)
{
    fuse *f = instanceOf(info);
    if (!f || !f->operations.statfs)
        return STATUS_NOT_IMPLEMENTED;
    OperationScope scope(f, info);
    fuse_statvfs st{};
    const int r = f->operations.statfs("/", &st);
    if (r != 0)
        return ntStatusFromErrno(r);
    // Block counts are in units of f_frsize, with f_bsize used where that is 0. A unit of 4096 and
    // 1000 blocks give 4096000 bytes.
    const ULONGLONG unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    // f_bavail is what an ordinary caller may use; f_bfree also counts reserved blocks, so the two
    // free figures can differ.
    if (freeBytesAvailable)
        *freeBytesAvailable = unit * st.f_bavail;
    if (totalBytes)
        *totalBytes = unit * st.f_blocks;
    if (totalFreeBytes)
        *totalFreeBytes = unit * st.f_bfree;
    return STATUS_SUCCESS;
}

// Cut to the buffer Windows gives, terminator included.
void copyName(const std::wstring &name, LPWSTR buffer, DWORD size)
{
    // Also keeps size - 1 below from wrapping round when the size is 0.
    if (!buffer || size == 0)
        return;
    // The size counts characters: with 4, "Backup" becomes "Bac" and the terminator.
    const size_t n = name.size() < size - 1 ? name.size() : size - 1;
    wmemcpy(buffer, name.c_str(), n);
    buffer[n] = L'\0';
}

// Answers from the instance's own fields; as no operation is called, there is no OperationScope.
NTSTATUS WINAPI getVolumeInformation(LPWSTR volumeName, DWORD volumeNameSize, LPDWORD serialNumber,
                                     LPDWORD maximumComponentLength, LPDWORD fileSystemFlags, LPWSTR fileSystemName,
                                     DWORD fileSystemNameSize, PDOKAN_FILE_INFO info)
{
    fuse *f = instanceOf(info);
    if (!f)
        return STATUS_INVALID_DEVICE_REQUEST;
    copyName(f->volumeName, volumeName, volumeNameSize);
    copyName(f->fileSystemName, fileSystemName, fileSystemNameSize);
    if (serialNumber)
        *serialNumber = VolumeSerial;
    if (maximumComponentLength)
        *maximumComponentLength = LongestName;
    if (fileSystemFlags)
        *fileSystemFlags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK | (f->readOnly ? FILE_READ_ONLY_VOLUME : 0);
    return STATUS_SUCCESS;
}

} // namespace

namespace DokanCallbacks {

DOKAN_OPERATIONS operations()
{
    DOKAN_OPERATIONS table{};
    table.ZwCreateFile = zwCreateFile;
    table.Cleanup = cleanup;
    table.CloseFile = closeFile;
    table.ReadFile = readFile;
    table.WriteFile = writeFile;
    table.FlushFileBuffers = flushFileBuffers;
    table.GetFileInformation = getFileInformation;
    table.FindFiles = findFiles;
    table.FindFilesWithPattern = findFilesWithPattern;
    table.SetFileAttributes = setFileAttributes;
    table.SetFileTime = setFileTime;
    // windows.h defines names such as DeleteFile and MoveFile as macros. It is included before the
    // members are declared, so they expand alike there and here.
    table.DeleteFile = deleteFile;
    table.DeleteDirectory = deleteDirectory;
    table.MoveFile = moveFile;
    table.SetEndOfFile = setEndOfFile;
    table.SetAllocationSize = setAllocationSize;
    table.GetDiskFreeSpace = getDiskFreeSpace;
    table.GetVolumeInformation = getVolumeInformation;
    return table;
}

} // namespace DokanCallbacks
