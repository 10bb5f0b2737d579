/*
 * Translates between the forms Windows file calls use and those of a FUSE file system: paths and
 * text, error results, file modes and timestamps. The functions keep no state and can be called in
 * any order. Timestamps meet in one unit, 100 ns ticks counted from 1601, which both directions
 * derive from the same two constants.
 */
#include "fuse-dokan/conversions.h"

#include <cstring>
#include <cwchar>

namespace {

constexpr int64_t EpochIn1601 = 116444736000000000LL; // 1970-01-01 in 100 ns since 1601
constexpr int64_t TicksPerSecond = 10000000;

} // namespace

std::string toFusePath(LPCWSTR path)
{
    if (!path || !*path)
        return "/";
    const int length = int(std::wcslen(path));
    // The length is passed explicitly, so the size counts no terminator and the string holds just
    // the path's bytes.
    const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, path, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return "/";
    std::string utf8(size_t(size), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, path, length, utf8.data(), size, nullptr, nullptr) != size)
        return "/";
    // Replacing single bytes after the conversion cannot damage a character: UTF-8 uses values
    // below 0x80 for ASCII alone.
    for (char &c : utf8) {
        if (c == '\\')
            c = '/';
    }
    return utf8;
}

// Null, empty and malformed UTF-8 all give an empty string, so a caller cannot tell them apart.
std::wstring toWide(const char *text)
{
    if (!text || !*text)
        return {};
    const int length = int(std::strlen(text));
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, length, nullptr, 0);
    if (size <= 0)
        return {};
    std::wstring wide(size_t(size), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, length, wide.data(), size) != size)
        return {};
    return wide;
}

NTSTATUS ntStatusFromErrno(int result)
{
    if (result >= 0)
        return STATUS_SUCCESS;
    // Widened before negating, since the lowest int has no positive counterpart. The cases are
    // literal numbers, not the host's errno macros: -41 gives STATUS_DIRECTORY_NOT_EMPTY.
    switch (-int64_t(result)) {
    case 1: return STATUS_ACCESS_DENIED; // EPERM
    case 2: return STATUS_OBJECT_NAME_NOT_FOUND; // ENOENT
    case 5: return STATUS_UNEXPECTED_IO_ERROR; // EIO
    case 12: return STATUS_INSUFFICIENT_RESOURCES; // ENOMEM
    case 13: return STATUS_ACCESS_DENIED; // EACCES
    case 16: return STATUS_DEVICE_BUSY; // EBUSY
    case 17: return STATUS_OBJECT_NAME_COLLISION; // EEXIST
    case 18: return STATUS_NOT_SAME_DEVICE; // EXDEV
    case 20: return STATUS_NOT_A_DIRECTORY; // ENOTDIR
    case 21: return STATUS_FILE_IS_A_DIRECTORY; // EISDIR
    case 22: return STATUS_INVALID_PARAMETER; // EINVAL
    case 28: return STATUS_DISK_FULL; // ENOSPC
    case 30: return STATUS_MEDIA_WRITE_PROTECTED; // EROFS
    case 38: return STATUS_NAME_TOO_LONG; // ENAMETOOLONG
    case 40: return STATUS_NOT_IMPLEMENTED; // ENOSYS
    case 41: return STATUS_DIRECTORY_NOT_EMPTY; // ENOTEMPTY
    case 106: return STATUS_CONNECTION_ABORTED; // ECONNABORTED
    case 138: return STATUS_IO_TIMEOUT; // ETIMEDOUT
    default: return STATUS_UNSUCCESSFUL;
    }
}

DWORD fileAttributesFromMode(fuse_mode_t mode)
{
    const DWORD readOnly = (mode & FUSE_S_IWUSR) ? 0 : FILE_ATTRIBUTE_READONLY;
    switch (mode & FUSE_S_IFMT) {
    case FUSE_S_IFDIR: return FILE_ATTRIBUTE_DIRECTORY | readOnly;
    case FUSE_S_IFLNK: return FILE_ATTRIBUTE_REPARSE_POINT | readOnly;
    // FILE_ATTRIBUTE_NORMAL is valid only on its own, so it stands in just when no other attribute
    // applies: 0644 gives NORMAL, 0444 gives READONLY.
    default: return readOnly ? readOnly : FILE_ATTRIBUTE_NORMAL;
    }
}

int64_t toFileTime(int64_t seconds, int64_t nanoseconds)
{
    // Anything under 100 ns is dropped: 1 s and 250 ns become 10000002 ticks past the 1970 offset.
    // Times before 1601 are clamped to 0.
    const int64_t time = seconds * TicksPerSecond + nanoseconds / 100 + EpochIn1601;
    return time < 0 ? 0 : time;
}

FILETIME toFILETIME(const struct timespec &time)
{
    const uint64_t value = uint64_t(toFileTime(time.tv_sec, time.tv_nsec));
    return FILETIME{DWORD(value), DWORD(value >> 32)};
}

struct timespec fromFileTime(const FILETIME *time)
{
    // Null, all zeros and all ones mean the caller sets no time here; FUSE_UTIME_OMIT keeps the
    // stored one.
    if (!time || (time->dwLowDateTime == 0 && time->dwHighDateTime == 0)
        || (time->dwLowDateTime == 0xFFFFFFFF && time->dwHighDateTime == 0xFFFFFFFF))
        return {0, FUSE_UTIME_OMIT};
    const int64_t value = int64_t(uint64_t(time->dwHighDateTime) << 32 | time->dwLowDateTime);
    const int64_t since1970 = value - EpochIn1601;
    return {since1970 / TicksPerSecond, long(since1970 % TicksPerSecond * 100)};
}

// A birth time of 0 seconds counts as not provided, and the change time takes its place. The
// reference points into `st`, which must outlive it.
const struct timespec &creationTime(const fuse_stat &st)
{
    return st.st_birthtim.tv_sec != 0 ? st.st_birthtim : st.st_ctim;
}
