#include "core/share/localops.h"

#include <QScopeGuard>

#include "core/share/posixfs.h"
#include "core/share/localresults.h"
#include "core/share/sharepath.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The request path relative to the root, as the file layer takes it.
QByteArray shareRelativePath(const QByteArray &path)
{
    const std::string_view rest = SharePath::relative(std::string_view(path.constData(), size_t(path.size())));
    return QByteArray(rest.data(), qsizetype(rest.size()));
}

// A stream of writes would otherwise sit in the page cache until the kernel's flusher wakes
// (half a minute later, or under memory pressure), and the writer's closing fsync would pay
// for all of it at once. A write that completes a stretch starts the disk on it, and on the
// stretch before it for writes that came in out of order, without waiting: the disk then
// works while the stream still arrives and fsync finds little left. Small files never reach
// a stretch's end and cost nothing more.
constexpr u64 WriteBackStretch = 4 << 20;

void startWriteBack(int fd, u64 offset, u64 written)
{
    const u64 boundary = (offset + written) / WriteBackStretch * WriteBackStretch;
    if (written == 0 || boundary <= offset)
        return;
    const u64 from = boundary > 2 * WriteBackStretch ? boundary - 2 * WriteBackStretch : 0;
    // Only a hint: a failure changes nothing the write answered, and fsync reports the rest.
    ::sync_file_range(fd, off_t(from), off_t(boundary - from), SYNC_FILE_RANGE_WRITE);
}

// A call kept to the root's file system fails with EXDEV where it would go further (see
// PosixFs); any other call's EXDEV (a rename between file systems) changed nothing either.
qint32 lastError(Reach reach = Reach::Anywhere)
{
    return reach == Reach::RootFileSystem && errno == EXDEV ? LeftRootFileSystem
                                                            : -Protocol::wireErrno(errno);
}

quint32 wireMode(int fileType)
{
    return quint32(fileType) << 12 | 0777;
}

// The shape of the single-path operations that answer a status only: `op` returns 0 or
// -1 with errno set, like the file layer. All of them change the share.
template<typename Op>
StatusResultPtr statusOperation(const Share &share, const QByteArray &path, Reach reach, Op op)
{
    if (share.isReadOnly())
        return statusResult(-Protocol::EROFS_);
    if (hasParentComponent(path))
        return statusResult(-Protocol::EACCES_);
    const PosixFs fs(share, reach);
    return statusResult(op(fs, shareRelativePath(path)) == 0 ? 0 : lastError(reach));
}

} // namespace

bool LocalKF_looksAreLocal(const Share &share)
{
    const PosixFs::Fd root(::open(share.root().constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return root.isValid() && !PosixFs::isRemote(root.get());
}

qint32 LocalKF_readdir(const Share &share, const QByteArray &path, const ListingSink &add,
                       bool &whole)
{
    whole = false;
    if (hasParentComponent(path))
        return -Protocol::EACCES_;
    const PosixFs fs(share);
    PosixFs::Dir dir = fs.opendir(shareRelativePath(path));
    if (!dir.isValid())
        return lastError();
    // A read error ends the listing like its end does: what was read is still worth sending.
    bool skipped = false;
    PosixFs::Dir::Member member;
    while (dir.next(member)) {
        DirEntry entry;
        if (member.name.startsWith('.'))
            continue;
        if (!entry.setName(member.name)) {
            skipped = true;
            continue;
        }
        entry.inode = member.inode;
        entry.mode = quint16(wireMode(member.type));
        if (member.described) {
            const struct stat &st = member.st;
            entry.size = st.st_size;
            entry.atimeSec = st.st_atim.tv_sec;
            entry.atimeNsec = st.st_atim.tv_nsec;
            entry.mtimeSec = st.st_mtim.tv_sec;
            entry.mtimeNsec = st.st_mtim.tv_nsec;
            entry.ctimeSec = st.st_ctim.tv_sec;
            entry.ctimeNsec = st.st_ctim.tv_nsec;
        }
        if (!add(entry))
            return 0;
    }
    whole = errno == 0 && !skipped && !dir.hasLeftOut();
    return 0;
}

ReadResultPtr LocalKF_read(const Share &share, const QByteArray &path, u64 size, u64 offset,
                           Reach reach)
{
    auto r = std::make_shared<ReadResult>();
    if (size > Protocol::MaxDataSize) {
        r->status = -Protocol::EINVAL_;
        return r;
    }
    r->size = size;
    // A mebibyte is not zeroed only to be read over: the read fills it, and whatever it
    // leaves, on every way out, is zeroed here.
    r->data = QByteArray(qsizetype(size), Qt::Uninitialized);
    ssize_t n = 0;
    const auto zeroRest = qScopeGuard([&] {
        const qsizetype filled = qsizetype(std::max<ssize_t>(n, 0));
        std::memset(r->data.data() + filled, 0, size_t(r->data.size() - filled));
    });
    if (hasParentComponent(path)) {
        r->status = -Protocol::EACCES_;
        return r;
    }
    const PosixFs fs(share, reach);
    const PosixFs::Fd fd = fs.open(shareRelativePath(path), O_RDONLY);
    if (!fd.isValid()) {
        r->status = lastError(reach);
        return r;
    }
    // An offset beyond off_t's range turns negative here, which pread refuses (EINVAL).
    n = ::pread(fd.get(), r->data.data(), size_t(size), off_t(offset));
    r->status = n < 0 ? lastError() : qint32(n);
    return r;
}

StatusResultPtr LocalKF_write(const Share &share, const QByteArray &path, const char *data,
                              u64 length, u64 offset, Reach reach)
{
    if (share.isReadOnly())
        return statusResult(-Protocol::EROFS_);
    // The byte count must fit the status; no frame carries more than this anyway.
    if (length > Protocol::MaxDataSize)
        return statusResult(-Protocol::EINVAL_);
    if (hasParentComponent(path))
        return statusResult(-Protocol::EACCES_);
    const PosixFs fs(share, reach);
    const PosixFs::Fd fd = fs.open(shareRelativePath(path), O_WRONLY);
    if (!fd.isValid())
        return statusResult(lastError(reach));
    const ssize_t n = ::pwrite(fd.get(), data, size_t(length), off_t(offset));
    if (n < 0)
        return statusResult(lastError());
    startWriteBack(fd.get(), offset, u64(n));
    return statusResult(qint32(n));
}

ReadlinkResultPtr LocalKF_readlink(const Share &share, const QByteArray &path, u64 size, Reach reach)
{
    auto r = dataResult<ReadlinkResult>(size);
    if (r->status != 0)
        return r;
    if (hasParentComponent(path)) {
        r->status = -Protocol::EACCES_;
        return r;
    }
    if (size == 0) {
        r->status = -Protocol::EINVAL_;
        return r;
    }
    // Room for the terminator is kept; the zero-filled buffer supplies it.
    const PosixFs fs(share, reach);
    const qint64 n = fs.readlink(shareRelativePath(path), r->data.data(), size_t(size - 1));
    r->status = n < 0 ? lastError(reach) : 0;
    return r;
}

StatfsResultPtr LocalKF_statfs(const Share &share, const QByteArray &path, Reach reach)
{
    auto r = std::make_shared<StatfsResult>();
    if (hasParentComponent(path)) {
        r->status = -Protocol::EACCES_;
        return r;
    }
    const PosixFs fs(share, reach);
    struct statvfs st;
    if (fs.statvfs(shareRelativePath(path), st) != 0) {
        r->status = lastError(reach);
        return r;
    }
    r->f_bsize = st.f_bsize;
    r->f_frsize = st.f_frsize;
    r->f_blocks = st.f_blocks;
    r->f_bfree = st.f_bfree;
    r->f_bavail = st.f_bavail;
    r->f_files = st.f_files;
    r->f_ffree = st.f_ffree;
    r->f_favail = st.f_favail;
    r->f_fsid = st.f_fsid;
    // The wire defines only these two mount flags; the host's others mean nothing to a peer.
    r->f_flag = st.f_flag & (ST_RDONLY | ST_NOSUID);
    if (share.isReadOnly())
        r->f_flag |= ST_RDONLY;
    r->f_namemax = st.f_namemax;
    return r;
}

GetattrResultPtr LocalKF_getattr(const Share &share, const QByteArray &path, Reach reach)
{
    auto r = std::make_shared<GetattrResult>();
    if (hasParentComponent(path)) {
        r->status = -Protocol::EACCES_;
        return r;
    }
    const PosixFs fs(share, reach);
    struct stat st;
    if (fs.stat(shareRelativePath(path), st) != 0) {
        r->status = lastError(reach);
        return r;
    }
    // The host's own values travel: a stable inode lets a client's cache and tools (du,
    // find, rsync) recognise a file from call to call, and real block counts and change
    // times are more use to them than made-up ones. Only the mode is the wire's own: one of
    // three types with 0777, so no set-id or sticky bit ever reaches a peer.
    StatRecord &s = r->stat;
    s.st_dev = st.st_dev;
    s.st_ino = st.st_ino;
    s.st_nlink = st.st_nlink;
    s.st_mode = wireMode(PosixFs::fileType(st.st_mode));
    s.st_uid = st.st_uid;
    s.st_gid = st.st_gid;
    s.st_rdev = st.st_rdev;
    s.st_size = st.st_size;
    s.st_blksize = st.st_blksize;
    s.st_blocks = st.st_blocks;
    s.atimeSec = st.st_atim.tv_sec;
    s.atimeNsec = st.st_atim.tv_nsec;
    s.mtimeSec = st.st_mtim.tv_sec;
    s.mtimeNsec = st.st_mtim.tv_nsec;
    s.ctimeSec = st.st_ctim.tv_sec;
    s.ctimeNsec = st.st_ctim.tv_nsec;
    return r;
}

StatusResultPtr LocalKF_create(const Share &share, const QByteArray &path, quint32 mode, Reach reach)
{
    return statusOperation(share, path, reach, [mode](const PosixFs &fs, const QByteArray &relative) {
        // Without O_TRUNC or O_EXCL: an existing file is opened and left as it is.
        return fs.open(relative, O_WRONLY | O_CREAT, mode_t(mode & 0777)).isValid() ? 0 : -1;
    });
}

StatusResultPtr LocalKF_unlink(const Share &share, const QByteArray &path, Reach reach)
{
    return statusOperation(share, path, reach, [](const PosixFs &fs, const QByteArray &relative) {
        return fs.unlink(relative);
    });
}

StatusResultPtr LocalKF_rename(const Share &share, const QByteArray &source,
                               const QByteArray &target, Reach reach)
{
    if (share.isReadOnly())
        return statusResult(-Protocol::EROFS_);
    if (hasParentComponent(source) || hasParentComponent(target))
        return statusResult(-Protocol::EACCES_);
    const PosixFs fs(share, reach);
    return statusResult(fs.rename(shareRelativePath(source), shareRelativePath(target)) == 0
                                ? 0
                                : lastError(reach));
}

StatusResultPtr LocalKF_mkdir(const Share &share, const QByteArray &path, quint32 mode, Reach reach)
{
    return statusOperation(share, path, reach, [mode](const PosixFs &fs, const QByteArray &relative) {
        return fs.mkdir(relative, mode_t(mode));
    });
}

StatusResultPtr LocalKF_rmdir(const Share &share, const QByteArray &path, Reach reach)
{
    return statusOperation(share, path, reach, [](const PosixFs &fs, const QByteArray &relative) {
        return fs.rmdir(relative);
    });
}

StatusResultPtr LocalKF_truncate(const Share &share, const QByteArray &path, u64 length, Reach reach)
{
    return statusOperation(share, path, reach, [length](const PosixFs &fs, const QByteArray &relative) {
        return fs.truncate(relative, length);
    });
}
