#pragma once

// The FUSE 3 high-level interface on Windows, as much of it as this program uses, served over
// Dokan by this folder. Names are libfuse's; the records have the widths of the Windows
// runtime (the stat record is fuse_stat, the statistics record fuse_statvfs, offsets 64-bit,
// error numbers and open flags the runtime's own: ENOENT 2, ENOSYS 40, O_WRONLY 1 ...).

#include <cstddef>
#include <cstdint>
#include <ctime>

using fuse_off_t = int64_t;
using fuse_mode_t = uint32_t;

// File types and permission bits of fuse_stat::st_mode (the runtime has no S_IFLNK).
constexpr fuse_mode_t FUSE_S_IFMT = 0170000;
constexpr fuse_mode_t FUSE_S_IFDIR = 0040000;
constexpr fuse_mode_t FUSE_S_IFREG = 0100000;
constexpr fuse_mode_t FUSE_S_IFLNK = 0120000;
constexpr fuse_mode_t FUSE_S_IWUSR = 0200;

// A time pair that tells utimens to leave that time as it is.
constexpr long FUSE_UTIME_OMIT = 0x3FFFFFFE;

struct fuse;
struct fuse_session;

struct fuse_args
{
    int argc;
    char **argv;
    int allocated;
};

struct fuse_file_info
{
    int flags;
    // Set by open when the file's close needs no flush; this layer keeps nothing of an open but
    // its handle, so it flushes at every close.
    uint32_t noflush : 1;
    uint32_t bits : 31; // libfuse's other bit fields (writepage, direct_io, keep_cache ...), all 0 here
    uint32_t reserved;
    uint64_t fh;
    uint64_t lock_owner;
    uint32_t poll_events;
};

struct fuse_context
{
    struct fuse *fuse;
    uint32_t uid;
    uint32_t gid;
    uint32_t pid;
    void *private_data;
};

struct fuse_stat
{
    uint32_t st_dev;
    uint64_t st_ino;
    fuse_mode_t st_mode;
    uint16_t st_nlink;
    uint32_t st_uid;
    uint32_t st_gid;
    uint32_t st_rdev;
    int64_t st_size;
    struct timespec st_atim;
    struct timespec st_mtim;
    struct timespec st_ctim;
    uint32_t st_blksize;
    int64_t st_blocks;
    struct timespec st_birthtim;
};

struct fuse_statvfs
{
    uint32_t f_bsize;
    uint32_t f_frsize;
    uint64_t f_blocks;
    uint64_t f_bfree;
    uint64_t f_bavail;
    uint64_t f_files;
    uint64_t f_ffree;
    uint64_t f_favail;
    uint32_t f_fsid;
    uint32_t f_flag;
    uint32_t f_namemax;
};

// What init may ask of the connection and the kernel's caches. Dokan has no such caches: the
// layer never calls init, so a file system's choices here change nothing on Windows.
constexpr uint32_t FUSE_CAP_ATOMIC_O_TRUNC = 1 << 3;
constexpr uint32_t FUSE_CAP_READDIRPLUS_AUTO = 1 << 14;

struct fuse_conn_info
{
    uint32_t want;
};

struct fuse_config
{
    double entry_timeout;
    double negative_timeout;
    double attr_timeout;
};

enum fuse_readdir_flags {
    FUSE_READDIR_PLUS = 1
};
enum fuse_fill_dir_flags {
    FUSE_FILL_DIR_PLUS = 2
};

// Offers one member of a listing; 1 when the caller's buffer is full.
using fuse_fill_dir_t = int (*)(void *buffer, const char *name, const struct fuse_stat *st, fuse_off_t offset,
                                enum fuse_fill_dir_flags flags);

// libfuse 3's table, entry for entry. Entries this layer never calls keep their place with
// plain pointer types.
struct fuse_operations
{
    int (*getattr)(const char *, struct fuse_stat *, struct fuse_file_info *);
    int (*readlink)(const char *, char *, size_t);
    int (*mknod)(const char *, fuse_mode_t, uint32_t);
    int (*mkdir)(const char *, fuse_mode_t);
    int (*unlink)(const char *);
    int (*rmdir)(const char *);
    int (*symlink)(const char *, const char *);
    int (*rename)(const char *, const char *, unsigned int);
    int (*link)(const char *, const char *);
    int (*chmod)(const char *, fuse_mode_t, struct fuse_file_info *);
    int (*chown)(const char *, uint32_t, uint32_t, struct fuse_file_info *);
    int (*truncate)(const char *, fuse_off_t, struct fuse_file_info *);
    int (*open)(const char *, struct fuse_file_info *);
    int (*read)(const char *, char *, size_t, fuse_off_t, struct fuse_file_info *);
    int (*write)(const char *, const char *, size_t, fuse_off_t, struct fuse_file_info *);
    int (*statfs)(const char *, struct fuse_statvfs *);
    int (*flush)(const char *, struct fuse_file_info *);
    int (*release)(const char *, struct fuse_file_info *);
    int (*fsync)(const char *, int, struct fuse_file_info *);
    int (*setxattr)(const char *, const char *, const char *, size_t, int);
    int (*getxattr)(const char *, const char *, char *, size_t);
    int (*listxattr)(const char *, char *, size_t);
    int (*removexattr)(const char *, const char *);
    int (*opendir)(const char *, struct fuse_file_info *);
    int (*readdir)(const char *, void *, fuse_fill_dir_t, fuse_off_t, struct fuse_file_info *, enum fuse_readdir_flags);
    int (*releasedir)(const char *, struct fuse_file_info *);
    int (*fsyncdir)(const char *, int, struct fuse_file_info *);
    void *(*init)(struct fuse_conn_info *, struct fuse_config *);
    void (*destroy)(void *);
    int (*access)(const char *, int);
    int (*create)(const char *, fuse_mode_t, struct fuse_file_info *);
    void *lock;
    int (*utimens)(const char *, const struct timespec tv[2], struct fuse_file_info *);
    void *bmap;
    void *ioctl;
    void *poll;
    void *write_buf;
    void *read_buf;
    void *flock;
    void *fallocate;
    void *copy_file_range;
    void *lseek;
};
static_assert(sizeof(fuse_operations) == 336, "the 42-entry table");

struct fuse *fuse_new(struct fuse_args *args, const struct fuse_operations *operations, size_t size, void *privateData);
struct fuse_session *fuse_get_session(struct fuse *f);
int fuse_set_signal_handlers(struct fuse_session *session);
void fuse_remove_signal_handlers(struct fuse_session *session);
int fuse_mount(struct fuse *f, const char *mountPoint);
int fuse_loop(struct fuse *f);
void fuse_exit(struct fuse *f);
void fuse_unmount(struct fuse *f);
void fuse_destroy(struct fuse *f);
void fuse_opt_free_args(struct fuse_args *args);
struct fuse_context *fuse_get_context(void);
