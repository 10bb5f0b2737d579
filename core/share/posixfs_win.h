#pragma once

// The file layer under the shared-folder operations on Windows: a small POSIX-shaped API over
// the Win32 file functions. Paths are UTF-8 with slashes or backslashes; every call goes
// through an extended-length path (\\?\), so long names and names the classic path rules
// would rewrite (trailing dots and blanks, reserved device names) reach the file system as
// written. Failures are -1 (or a null result) with errno set in the wire's numbering, which
// is the Windows runtime's own. No Qt: this layer is built and tested on its own.
//
// The calls keep no state between them apart from the random source of the inode numbers,
// so any number of threads may use them at once.

#include <cstddef>
#include <cstdint>
#include <string>

class PosixFs
{
public:
    // Open flags, in this layer's numbering.
    enum : int {
        ReadOnly = 0,
        WriteOnly = 1,
        ReadWrite = 2,
        Append = 0x8,
        Create = 0x100,
        Truncate = 0x200,
        Exclusive = 0x400,
    };
    // Member types, as the peers number them.
    enum : uint8_t {
        TypeDirectory = 4,
        TypeRegular = 8,
        TypeLink = 10
    };
    static constexpr size_t MaxNameBytes = 768; // a member's UTF-8 name, terminator included

    struct TimeSpec
    {
        int64_t sec = 0;
        int64_t nsec = 0;
    };
    struct Stat
    {
        uint64_t dev = 0;
        uint64_t ino = 0;
        uint32_t mode = 0;
        uint64_t nlink = 0;
        uint32_t uid = 0;
        uint32_t gid = 0;
        uint64_t rdev = 0;
        int64_t size = 0;
        TimeSpec atim;
        TimeSpec mtim;
        TimeSpec ctim;
        int64_t blksize = 0;
        int64_t blocks = 0;
        TimeSpec birthtim;
    };
    struct Statvfs
    {
        uint64_t f_bsize = 0;
        uint64_t f_frsize = 0;
        uint64_t f_blocks = 0;
        uint64_t f_bfree = 0;
        uint64_t f_bavail = 0;
        uint64_t f_files = 0;
        uint64_t f_ffree = 0;
        uint64_t f_favail = 0;
        uint64_t f_fsid = 0;
        uint64_t f_flag = 0;
        uint64_t f_namemax = 0;
    };
    struct Member
    {
        uint64_t inode = 0;
        uint8_t type = 0;
        char name[MaxNameBytes] = {};
    };
    struct Dir; // an open listing

    using Handle = intptr_t; // -1 is no handle

    // `mode` is accepted and has no effect here.
    static Handle open(const char *path, int flags, int mode = 0);
    static int close(Handle handle);
    // One call at the given offset; the handle's own position is neither used nor moved.
    // 0 at or past the end of the file.
    static int64_t pread(Handle handle, void *buffer, size_t count, uint64_t offset);
    static int64_t pwrite(Handle handle, const void *buffer, size_t count, uint64_t offset);

    static Dir *opendir(const char *path);
    // The next member, hidden ones left out; null at the end (errno 0) or on failure. The
    // member lives until the next call on the listing.
    static const Member *readdir(Dir *dir);
    static int closedir(Dir *dir);

    // Derived values: permission bits 0777, link count 1, status-change time = modification
    // time, a fresh random inode number on every call, one 512-byte block more than the
    // size needs. A symbolic link is described, not followed.
    static int stat(const char *path, Stat *record);
    static int statvfs(const char *path, Statvfs *record);
    // The target of a symbolic link or junction; stores at most `capacity` bytes, no
    // terminator. Capacity 0 is EINVAL.
    static int64_t readlink(const char *path, char *buffer, size_t capacity);
    // readlink's work on reparse data already read (`size` bytes of it), which is checked
    // before anything in it is believed.
    static int64_t linkTargetFromReparseData(const unsigned char *data, size_t size, char *buffer, size_t capacity);
    static int mkdir(const char *path, int mode);
    static int rmdir(const char *path);
    static int unlink(const char *path);
    // Replaces an existing target.
    static int rename(const char *source, const char *target);
    static int truncate(const char *path, uint64_t length);

    // "\\?\" + the path with every run of separators as one backslash ("\\?\UNC\" for a path
    // that begins with two separators); a bare drive gets its backslash. Empty for an absent
    // or empty path, one of nothing but separators, or one that is not UTF-8.
    static std::wstring toLongPath(const char *path);
    // What the path names with the links and junctions of its existing part followed and
    // that part's names as the volume spells them, in slashes: "C:/Users/me/x"
    // ("//server/share/x" across the network). The part beneath that does not exist yet is
    // kept as written. Empty when not even the drive or share can be opened, or the path is
    // not usable.
    static std::string realPath(const char *path);
    static int errnoFromWin32(unsigned long code);
    // Seconds and nanoseconds since 1970 for a count of 100 ns since 1601.
    static TimeSpec timeFromFileTime(uint64_t fileTime);
};
