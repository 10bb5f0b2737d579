/*
 * Carries out POSIX-style file calls on Win32: opening, reads and writes at an offset, listings,
 * attributes, links and renames. A path arrives as UTF-8 and passes through toLongPath, which
 * yields the prefixed UTF-16 form the Win32 calls receive; names, link targets and real paths go
 * back as UTF-8. The file calls report failure through errno, derived from the last Win32 error,
 * so that error must be read before another call can replace it. Apart from the shared inode
 * generator, what lasts between calls is held in the Handle or Dir the caller owns, to be given
 * back through close or closedir.
 */
#include "core/share/posixfs_win.h"

#include <windows.h>
#include <winioctl.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <random>

namespace {

constexpr DWORD SymlinkTag = 0xA000000C;
constexpr DWORD MountPointTag = 0xA0000003;
constexpr size_t MaxReparseData = 16384; // the largest reparse data there is
// Sharing for deletion lets others rename or remove a file while a handle from here is still open
// on it.
constexpr DWORD AllSharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD ReadOnlyVolume = 0x00080000;
// File type bits joined with 0x1FF, which is octal 0777: Windows access rights are not translated,
// so each mode shows all nine permission bits set.
constexpr uint32_t DirectoryMode = 0x41FF;
constexpr uint32_t RegularMode = 0x81FF;
constexpr uint32_t LinkMode = 0xA1FF;

// The -1 widens unchanged to int64_t or Handle, so functions of each of these return types can end
// with this call.
int failWith(int error)
{
    errno = error;
    return -1;
}

// Has to follow the failed call directly: any Win32 call in between, even one that cleans up, may
// replace the last error.
int failWithLastError()
{
    return failWith(PosixFs::errnoFromWin32(GetLastError()));
}

// The path as the Win32 calls want it; an empty conversion is a missing file.
bool longPath(const char *path, std::wstring &wide)
{
    wide = PosixFs::toLongPath(path);
    if (!wide.empty())
        return true;
    errno = ENOENT;
    return false;
}

// Inode numbers mean nothing on Windows; a fresh one each time keeps a caller from trusting
// one. One generator for the process, behind a lock, so pool threads can share it.
uint64_t randomInode()
{
    static std::mutex lock;
    static std::mt19937_64 generator{std::random_device{}()};
    std::lock_guard guard(lock);
    return generator();
}

uint64_t joined(DWORD high, DWORD low)
{
    return uint64_t(high) << 32 | low;
}

uint64_t fileTimeValue(const FILETIME &time)
{
    return joined(time.dwHighDateTime, time.dwLowDateTime);
}

// UTF-16 to UTF-8; false when the text is not valid UTF-16.
bool toUtf8(const wchar_t *text, int length, std::string &utf8)
{
    utf8.clear();
    // WideCharToMultiByte treats a length of 0 as an error, so empty text is answered before it is
    // asked.
    if (length == 0)
        return true;
    // The first call only measures, the second fills. With an explicit length no terminator is
    // counted, so `size` is exactly the length of the string.
    const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return false;
    utf8.resize(size_t(size));
    return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, utf8.data(), size, nullptr, nullptr)
        == size;
}

uint8_t memberType(const WIN32_FIND_DATAW &data)
{
    // dwReserved0 holds the reparse tag only when the reparse attribute is set, hence the double
    // test. It comes before the directory test because a link to a folder carries the directory
    // attribute too; a mount point, with its other tag, falls through and counts as a directory.
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && data.dwReserved0 == SymlinkTag)
        return PosixFs::TypeLink;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return PosixFs::TypeDirectory;
    return PosixFs::TypeRegular;
}

// Little-endian and byte by byte, so `p` needs no alignment.
uint16_t readU16(const unsigned char *p)
{
    return uint16_t(p[0] | p[1] << 8);
}

uint32_t readU32(const unsigned char *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

// FindFirstFileW opens the search and delivers the first member in one step; `pending` keeps that
// member for the first readdir. `member` is reused, so a pointer from readdir holds only until the
// next readdir or closedir on the same Dir. There is no destructor that ends the search: closedir
// does that.
struct PosixFs::Dir
{
    HANDLE search = INVALID_HANDLE_VALUE;
    bool pending = false; // `data` holds a member not yet returned
    WIN32_FIND_DATAW data{};
    Member member;
};

// The third argument, the creation mode, is ignored; a new file gets the default security of its
// folder.
PosixFs::Handle PosixFs::open(const char *path, int flags, int)
{
    std::wstring wide;
    if (!longPath(path, wide))
        return -1;
    DWORD access = GENERIC_READ;
    // The low two bits are one value, not two flags, so they are compared as a whole; anything but
    // WriteOnly and ReadWrite leaves read access.
    if ((flags & 3) == WriteOnly)
        access = GENERIC_WRITE;
    else if ((flags & 3) == ReadWrite)
        access = GENERIC_READ | GENERIC_WRITE;
    if (flags & Append)
        access |= FILE_APPEND_DATA;
    DWORD disposition;
    // Exclusive outranks Truncate and counts only together with Create. Create with Truncate gives
    // CREATE_ALWAYS, which empties an existing file; Create alone opens it as it is.
    if (flags & Create)
        disposition = (flags & Exclusive) ? CREATE_NEW : (flags & Truncate) ? CREATE_ALWAYS : OPEN_ALWAYS;
    else
        disposition = (flags & Truncate) ? TRUNCATE_EXISTING : OPEN_EXISTING;
    // Other openers are never locked out, and backup semantics opens folders too.
    const HANDLE h = CreateFileW(wide.c_str(), access, AllSharing, nullptr, disposition,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return failWithLastError();
    return Handle(h);
}

int PosixFs::close(Handle handle)
{
    // -1 is also the handle of the calling process itself, which CloseHandle accepts.
    if (handle == -1)
        return failWith(EBADF);
    return CloseHandle(HANDLE(handle)) ? 0 : failWithLastError();
}

int64_t PosixFs::pread(Handle handle, void *buffer, size_t count, uint64_t offset)
{
    // On a handle opened without FILE_FLAG_OVERLAPPED this structure only supplies the position,
    // and the call still waits for its result. The offset is split in halves: 0x100000005 becomes
    // Offset 5 and OffsetHigh 1.
    OVERLAPPED at{};
    at.Offset = DWORD(offset);
    at.OffsetHigh = DWORD(offset >> 32);
    DWORD done = 0;
    // ReadFile takes a 32-bit count. A larger request is cut down rather than refused, so the
    // caller must go by the returned count and ask again for the rest.
    const DWORD wanted = count > MAXDWORD ? MAXDWORD : DWORD(count);
    if (ReadFile(HANDLE(handle), buffer, wanted, &done, &at))
        return done;
    // With a position given, a read starting at or past the end fails with this code instead of
    // succeeding with 0 bytes; callers expect 0 there.
    if (GetLastError() == ERROR_HANDLE_EOF)
        return 0;
    return failWithLastError();
}

int64_t PosixFs::pwrite(Handle handle, const void *buffer, size_t count, uint64_t offset)
{
    OVERLAPPED at{};
    at.Offset = DWORD(offset);
    at.OffsetHigh = DWORD(offset >> 32);
    DWORD done = 0;
    // Cut down as in pread, so a very large write may be stored only in part and the returned
    // count tells how much.
    const DWORD wanted = count > MAXDWORD ? MAXDWORD : DWORD(count);
    if (WriteFile(HANDLE(handle), buffer, wanted, &done, &at))
        return done;
    return failWithLastError();
}

PosixFs::Dir *PosixFs::opendir(const char *path)
{
    std::wstring pattern;
    if (!longPath(path, pattern))
        return nullptr;
    // The root of a drive already ends in a backslash, and after the long-path prefix Windows
    // would not fold a doubled one.
    if (pattern.back() != L'\\')
        pattern += L'\\';
    pattern += L'*';
    std::unique_ptr<Dir> dir(new (std::nothrow) Dir);
    if (!dir) {
        errno = ENOMEM;
        return nullptr;
    }
    dir->search = FindFirstFileW(pattern.c_str(), &dir->data);
    // The unique_ptr frees the Dir on this way out; there is no search to close yet.
    if (dir->search == INVALID_HANDLE_VALUE) {
        failWithLastError();
        return nullptr;
    }
    dir->pending = true;
    return dir.release();
}

// A null return means the end when errno is 0 and a read error otherwise. Members that cannot be
// shown are skipped without a sign to the caller.
const PosixFs::Member *PosixFs::readdir(Dir *dir)
{
    for (;;) {
        if (dir->pending) {
            dir->pending = false;
        } else if (!FindNextFileW(dir->search, &dir->data)) {
            const DWORD code = GetLastError();
            errno = code == ERROR_NO_MORE_FILES ? 0 : errnoFromWin32(code);
            return nullptr;
        }
        // Hidden members are left out of listings only; stat and open still reach them by name.
        if (dir->data.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN)
            continue;
        std::string name;
        // A name of exactly MaxNameBytes is refused too, since the copy below adds a terminator.
        // Names that are not valid UTF-16 are passed over because no UTF-8 path could lead back to
        // them.
        if (!toUtf8(dir->data.cFileName, int(wcslen(dir->data.cFileName)), name) || name.size() >= MaxNameBytes)
            continue;
        Member &m = dir->member;
        std::memcpy(m.name, name.c_str(), name.size() + 1);
        m.type = memberType(dir->data);
        m.inode = randomInode();
        return &m;
    }
}

// `dir` must come from opendir and not be null; the last member returned goes with it.
int PosixFs::closedir(Dir *dir)
{
    if (dir->search != INVALID_HANDLE_VALUE)
        FindClose(dir->search);
    delete dir;
    return 0;
}

PosixFs::TimeSpec PosixFs::timeFromFileTime(uint64_t fileTime)
{
    // A FILETIME counts 100-nanosecond steps from 1601, and 11644473600 seconds lie between that
    // and 1970. So 116444736000000005 gives 0 seconds and 500 nanoseconds. The remainder is taken
    // before the shift, so times before 1970 have negative seconds but nanoseconds that still
    // count forward.
    return {int64_t(fileTime / 10000000) - 11644473600LL, int64_t(fileTime % 10000000) * 100};
}

int PosixFs::stat(const char *path, Stat *record)
{
    if (!record)
        return failWith(EFAULT);
    std::wstring wide;
    if (!longPath(path, wide))
        return -1;
    WIN32_FILE_ATTRIBUTE_DATA info;
    // Describes the entry itself: a link is not followed, so size and times are the link's own.
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &info))
        return failWithLastError();
    const bool directory = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    uint32_t mode = directory ? DirectoryMode : RegularMode;
    // The attribute says only that there is some reparse data; the tag that tells a symbolic link
    // from other kinds comes with the find data. If that look fails, the mode chosen from the
    // directory attribute stays.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        WIN32_FIND_DATAW data;
        const HANDLE search = FindFirstFileW(wide.c_str(), &data);
        if (search != INVALID_HANDLE_VALUE) {
            FindClose(search);
            if (data.dwReserved0 == SymlinkTag)
                mode = LinkMode;
        }
    }
    *record = Stat{};
    // Filled only once nothing can fail any more, so a failed call leaves the caller's record as
    // it was.
    record->mode = mode;
    record->nlink = 1;
    record->size = int64_t(joined(info.nFileSizeHigh, info.nFileSizeLow));
    record->atim = timeFromFileTime(fileTimeValue(info.ftLastAccessTime));
    record->mtim = timeFromFileTime(fileTimeValue(info.ftLastWriteTime));
    // The attributes queried here carry no separate change time, so the last write stands in.
    record->ctim = record->mtim;
    record->birthtim = timeFromFileTime(fileTimeValue(info.ftCreationTime));
    record->ino = randomInode();
    record->blksize = 4096;
    // Rounded up to 512-byte units, plus one: size 0 gives 1, size 1000 gives 2 + 1 = 3.
    record->blocks = (record->size + 511) / 512 + 1;
    return 0;
}

int PosixFs::statvfs(const char *path, Statvfs *record)
{
    if (!record)
        return failWith(EFAULT);
    std::wstring wide;
    if (!longPath(path, wide))
        return -1;
    wchar_t volume[MAX_PATH + 1] = {};
    // Finds the mount point of the volume holding the path, because the queries below want a
    // volume root and not any file.
    if (!GetVolumePathNameW(wide.c_str(), volume, MAX_PATH))
        return failWithLastError();
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
    ULARGE_INTEGER available, total, totalFree;
    DWORD serial = 0, longestName = 0, flags = 0;
    // The chain stops at the first failure, so the last error is that of the call that failed.
    if (!GetDiskFreeSpaceW(volume, &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters)
        || !GetDiskFreeSpaceExW(volume, &available, &total, &totalFree)
        || !GetVolumeInformationW(volume, nullptr, 0, &serial, &longestName, &flags, nullptr, 0))
        return failWithLastError();
    // Widened before multiplying, so the product cannot wrap at 32 bits. With 8 sectors of 512
    // bytes the unit is 4096.
    const uint64_t unit = uint64_t(sectorsPerCluster) * bytesPerSector;
    if (unit == 0)
        return failWith(EIO);
    *record = Statvfs{};
    record->f_bsize = record->f_frsize = unit;
    // Counted from the 64-bit byte totals, not from the 32-bit cluster counts. f_bavail is what
    // the calling user may still use, which a quota can make smaller than f_bfree.
    record->f_blocks = total.QuadPart / unit;
    record->f_bfree = totalFree.QuadPart / unit;
    record->f_bavail = available.QuadPart / unit;
    record->f_fsid = serial;
    record->f_flag = (flags & ReadOnlyVolume) ? 3 : 2;
    record->f_namemax = longestName;
    return 0;
}

int64_t PosixFs::readlink(const char *path, char *buffer, size_t capacity)
{
    if (capacity == 0)
        return failWith(EINVAL);
    std::wstring wide;
    if (!longPath(path, wide))
        return -1;
    // The entry itself, never what it points to.
    const HANDLE h = CreateFileW(wide.c_str(), 0, AllSharing, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return failWithLastError();
    std::unique_ptr<unsigned char[]> data(new (std::nothrow) unsigned char[MaxReparseData]);
    if (!data) {
        CloseHandle(h);
        return failWith(ENOMEM);
    }
    DWORD size = 0;
    const bool read =
        DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, data.get(), MaxReparseData, &size, nullptr);
    // Taken before CloseHandle, which may replace it; it means something only when `read` is
    // false.
    const DWORD code = GetLastError();
    CloseHandle(h);
    if (!read)
        return failWith(errnoFromWin32(code));
    return linkTargetFromReparseData(data.get(), size, buffer, capacity);
}

// Layout: tag (u32), data length (u16), reserved (u16), then the substitute name's offset and
// length and the print name's offset and length (u16 each, in bytes, from the start of the
// path buffer); a symbolic link has 4 bytes of flags before its path buffer.
int64_t PosixFs::linkTargetFromReparseData(const unsigned char *data, size_t size, char *buffer, size_t capacity)
{
    // 16 bytes cover the header and the four name fields, so the fixed reads at 8 to 15 stay
    // inside the data.
    if (capacity == 0 || size < 16)
        return failWith(EINVAL);
    const uint32_t tag = readU32(data);
    size_t pathBuffer;
    if (tag == SymlinkTag)
        pathBuffer = 20;
    else if (tag == MountPointTag)
        pathBuffer = 16;
    else
        return failWith(EINVAL);
    if (size < pathBuffer)
        return failWith(EINVAL);
    // Reads one offset and length pair and checks that the name lies within `size`. An odd length
    // is rounded down to whole UTF-16 units. For a symbolic link with offset 0 and length 6, the
    // name starts at byte 20 and at least 26 bytes are needed.
    const auto nameAt = [&](size_t field, size_t &offset, size_t &bytes) {
        offset = pathBuffer + readU16(data + field);
        bytes = readU16(data + field + 2) & ~1u;
        return bytes >= 2 && offset + bytes <= size;
    };
    size_t offset, bytes;
    // The print name, at 12, is preferred; the substitute name, at 8, serves when the first is
    // empty or out of bounds.
    if (!nameAt(12, offset, bytes) && !nameAt(8, offset, bytes))
        return failWith(EINVAL);
    // The bytes may sit at any alignment; copied out before they are read as UTF-16.
    std::wstring name(bytes / 2, L'\0');
    std::memcpy(name.data(), data + offset, bytes);
    std::string target;
    if (!toUtf8(name.data(), int(name.size()), target))
        return failWith(EILSEQ);
    // A longer target is cut without an error or a terminator, possibly inside a UTF-8 character.
    // A result equal to `capacity` may therefore be incomplete.
    const size_t stored = target.size() < capacity ? target.size() : capacity;
    std::memcpy(buffer, target.data(), stored);
    return int64_t(stored);
}

// The mode is ignored. An existing entry of that name is a failure, EEXIST.
int PosixFs::mkdir(const char *path, int)
{
    std::wstring wide;
    if (!longPath(path, wide))
        return -1;
    return CreateDirectoryW(wide.c_str(), nullptr) ? 0 : failWithLastError();
}

int PosixFs::rmdir(const char *path)
{
    std::wstring wide;
    if (!longPath(path, wide))
        return -1;
    return RemoveDirectoryW(wide.c_str()) ? 0 : failWithLastError();
}

// DeleteFileW does not remove folders; those go through rmdir.
int PosixFs::unlink(const char *path)
{
    std::wstring wide;
    if (!longPath(path, wide))
        return -1;
    return DeleteFileW(wide.c_str()) ? 0 : failWithLastError();
}

int PosixFs::rename(const char *source, const char *target)
{
    std::wstring from, to;
    if (!longPath(source, from) || !longPath(target, to))
        return -1;
    // Copying is not allowed as a fallback, so a move to another volume fails with EXDEV instead
    // of turning into a slow copy. An existing file is replaced, an existing folder is not.
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : failWithLastError();
}

int PosixFs::truncate(const char *path, uint64_t length)
{
    std::wstring wide;
    if (!longPath(path, wide))
        return -1;
    // OPEN_EXISTING keeps a missing file missing: truncate never creates one.
    const HANDLE h = CreateFileW(wide.c_str(), FILE_WRITE_DATA, AllSharing, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return failWithLastError();
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = LONGLONG(length);
    // Sets the end directly, without moving a file position first; a length beyond the present end
    // makes the file grow.
    const bool done = SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end);
    const DWORD code = GetLastError();
    CloseHandle(h);
    return done ? 0 : failWith(errnoFromWin32(code));
}

std::wstring PosixFs::toLongPath(const char *path)
{
    if (!path || !*path)
        return {};
    const auto isSeparator = [](char c) { return c == '/' || c == '\\'; };
    std::wstring result = L"\\\\?\\";
    const char *rest = path;
    // The path is not empty, so rest[1] is at worst its terminator.
    if (isSeparator(rest[0]) && isSeparator(rest[1])) {
        rest += 2;
        result += L"UNC\\";
    }
    const size_t prefix = result.size();
    const int length = int(std::strlen(rest));
    if (length > 0) {
        const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, rest, length, nullptr, 0);
        if (size <= 0)
            return {};
        std::wstring wide(size_t(size), L'\0');
        if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, rest, length, wide.data(), size) != size)
            return {};
        bool inRun = false;
        for (const wchar_t c : wide) {
            const bool separator = c == L'/' || c == L'\\';
            if (!separator)
                result += c;
            else if (!inRun)
                result += L'\\';
            inRun = separator;
        }
    }
    // Nothing but separators names no file.
    if (result.size() == prefix || (result.size() == prefix + 1 && result.back() == L'\\'))
        return {};
    // "C:" alone would name the drive's device after this prefix; with the backslash it names the
    // root folder.
    if (result.size() - prefix == 2 && result.back() == L':')
        result += L'\\';
    return result;
}

// Resolves the longest leading part that can be opened, links followed, and appends the remainder
// unresolved, so a path not made yet has an answer too. If C:\a links to D:\b and holds no `new`,
// "C:/a/new/f" fails twice, `rest` grows to \new\f, and the result is "D:/b/new/f". Empty on
// failure.
std::string PosixFs::realPath(const char *path)
{
    constexpr size_t Prefix = 4; // \\?\, which every long path starts with
    std::wstring existing = toLongPath(path);
    std::wstring rest;
    while (existing.size() > Prefix) {
        const HANDLE h =
            CreateFileW(existing.c_str(), 0, AllSharing, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            std::wstring final(MAX_PATH, L'\0');
            DWORD length = GetFinalPathNameByHandleW(h, final.data(), DWORD(final.size()), FILE_NAME_NORMALIZED);
            // When the buffer is too small the length returned includes the terminator, on success
            // it does not. A path of 300 characters answers 301 first; after the resize the second
            // call answers 300, below the buffer's size.
            if (length >= final.size()) {
                final.resize(length);
                length = GetFinalPathNameByHandleW(h, final.data(), DWORD(final.size()), FILE_NAME_NORMALIZED);
            }
            CloseHandle(h);
            // Still too long means the path grew between the two calls.
            if (length == 0 || length >= final.size())
                return {};
            final.resize(length);
            if (!rest.empty() && final.back() == L'\\')
                final.pop_back(); // the root of a drive ends in its separator
            final += rest;
            // Back to the form callers compare: no long-path prefix, slashes.
            if (final.compare(0, 8, L"\\\\?\\UNC\\") == 0)
                final.replace(0, 8, L"\\\\");
            else if (final.compare(0, Prefix, L"\\\\?\\") == 0)
                final.erase(0, Prefix);
            // More than 3 characters, so that "C:\" keeps the separator that makes it a root.
            if (!final.empty() && final.back() == L'\\' && final.size() > 3)
                final.pop_back();
            for (wchar_t &c : final)
                c = c == L'\\' ? L'/' : c;
            std::string utf8;
            return toUtf8(final.data(), int(final.size()), utf8) ? utf8 : std::string();
        }
        const size_t cut = existing.find_last_of(L'\\');
        if (cut == std::wstring::npos || cut < Prefix || cut + 1 == existing.size())
            return {};
        // The backslash moves over with the component, so `rest` begins with a separator whenever
        // it is not empty.
        rest.insert(0, existing, cut, std::wstring::npos);
        existing.erase(cut);
        // A bare drive names the current folder on it; its root is what is meant.
        if (existing.back() == L':')
            existing += L'\\';
    }
    return {};
}

// Maps system error codes to the errno values callers test for; several codes share one value, and
// a code not listed here, 0 included, becomes EIO.
int PosixFs::errnoFromWin32(unsigned long code)
{
    switch (code) {
    case 1:
    case 87:
    case 131:
    case 4390: return EINVAL;
    case 2:
    case 3:
    case 15:
    case 18:
    case 53:
    case 67:
    case 123:
    case 161:
    case 206: return ENOENT;
    case 4: return EMFILE;
    case 5:
    case 16:
    case 65:
    case 82: return EACCES;
    case 6:
    case 114: return EBADF;
    case 8:
    case 14:
    case 1816: return ENOMEM;
    case 17: return EXDEV;
    case 19: return EROFS;
    case 32:
    case 33: return EBUSY;
    case 39:
    case 112: return ENOSPC;
    case 80:
    case 183: return EEXIST;
    case 109: return EPIPE;
    case 145: return ENOTEMPTY;
    case 1784: return EFAULT;
    default: return EIO;
    }
}
