#include "core/share/sharefiles.h"

#include "core/share/posixfs_posix.h"
#include "core/share/sharepath.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The request path relative to the root, as the file layer takes it.
QByteArray relative(const QByteArray &path)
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
    return reach == Reach::RootFileSystem && errno == EXDEV ? LeftRootFileSystem : -Protocol::wireErrno(errno);
}

void copyAttributes(const struct stat &st, StatRecord &s)
{
    s.st_dev = st.st_dev;
    s.st_ino = st.st_ino;
    s.st_nlink = st.st_nlink;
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
}

} // namespace

ShareFiles::ShareFiles(const Share &share, Reach reach)
    : m_share(share)
    , m_reach(reach)
{ }

bool ShareFiles::looksAreLocal(const Share &share)
{
    const PosixFs::Fd root(::open(share.root().constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return root.isValid() && !PosixFs::isRemote(root.get());
}

qint32 ShareFiles::list(const QByteArray &path, const MemberSink &take, bool &complete) const
{
    complete = false;
    const PosixFs fs(m_share, m_reach);
    PosixFs::Dir dir = fs.opendir(relative(path));
    if (!dir.isValid())
        return lastError(m_reach);
    PosixFs::Dir::Member found;
    Member member;
    while (dir.next(found)) {
        member.name = found.name;
        member.inode = found.inode;
        member.type = found.type;
        member.described = found.described;
        member.attributes = StatRecord();
        // The host's own values travel: a stable inode lets a client's cache and tools (du,
        // find, rsync) recognise a file from call to call.
        if (found.described)
            copyAttributes(found.st, member.attributes);
        if (!take(member))
            return 0;
    }
    complete = errno == 0 && !dir.hasLeftOut();
    return 0;
}

qint32 ShareFiles::read(const QByteArray &path, char *buffer, u64 size, u64 offset) const
{
    const PosixFs fs(m_share, m_reach);
    const PosixFs::Fd fd = fs.open(relative(path), O_RDONLY);
    if (!fd.isValid())
        return lastError(m_reach);
    // An offset beyond off_t's range turns negative here, which pread refuses (EINVAL).
    const ssize_t n = ::pread(fd.get(), buffer, size_t(size), off_t(offset));
    return n < 0 ? lastError() : qint32(n);
}

qint32 ShareFiles::write(const QByteArray &path, const char *data, u64 length, u64 offset) const
{
    const PosixFs fs(m_share, m_reach);
    const PosixFs::Fd fd = fs.open(relative(path), O_WRONLY);
    if (!fd.isValid())
        return lastError(m_reach);
    const ssize_t n = ::pwrite(fd.get(), data, size_t(length), off_t(offset));
    if (n < 0)
        return lastError();
    startWriteBack(fd.get(), offset, u64(n));
    return qint32(n);
}

qint32 ShareFiles::readlink(const QByteArray &path, char *buffer, size_t capacity) const
{
    const PosixFs fs(m_share, m_reach);
    const qint64 n = fs.readlink(relative(path), buffer, capacity);
    return n < 0 ? lastError(m_reach) : qint32(n);
}

qint32 ShareFiles::statfs(const QByteArray &path, StatfsResult &volume) const
{
    const PosixFs fs(m_share, m_reach);
    struct statvfs st;
    if (fs.statvfs(relative(path), st) != 0)
        return lastError(m_reach);
    takeVolumeFigures(st, volume);
    // The wire defines only these two mount flags; the host's others mean nothing to a peer.
    volume.f_flag &= ST_RDONLY | ST_NOSUID;
    return 0;
}

qint32 ShareFiles::stat(const QByteArray &path, StatRecord &attributes, int &type) const
{
    const PosixFs fs(m_share, m_reach);
    struct stat st;
    if (fs.stat(relative(path), st) != 0)
        return lastError(m_reach);
    // The host's own values travel: real block counts and change times are more use to a
    // client than made-up ones.
    copyAttributes(st, attributes);
    type = PosixFs::fileType(st.st_mode);
    return 0;
}

qint32 ShareFiles::create(const QByteArray &path, quint32 mode) const
{
    // Without O_TRUNC or O_EXCL: an existing file is opened and left as it is.
    const PosixFs fs(m_share, m_reach);
    return fs.open(relative(path), O_WRONLY | O_CREAT, mode_t(mode)).isValid() ? 0 : lastError(m_reach);
}

qint32 ShareFiles::unlink(const QByteArray &path) const
{
    const PosixFs fs(m_share, m_reach);
    return fs.unlink(relative(path)) == 0 ? 0 : lastError(m_reach);
}

qint32 ShareFiles::rename(const QByteArray &source, const QByteArray &target) const
{
    const PosixFs fs(m_share, m_reach);
    return fs.rename(relative(source), relative(target)) == 0 ? 0 : lastError(m_reach);
}

qint32 ShareFiles::mkdir(const QByteArray &path, quint32 mode) const
{
    const PosixFs fs(m_share, m_reach);
    return fs.mkdir(relative(path), mode_t(mode)) == 0 ? 0 : lastError(m_reach);
}

qint32 ShareFiles::rmdir(const QByteArray &path) const
{
    const PosixFs fs(m_share, m_reach);
    return fs.rmdir(relative(path)) == 0 ? 0 : lastError(m_reach);
}

qint32 ShareFiles::truncate(const QByteArray &path, u64 length) const
{
    const PosixFs fs(m_share, m_reach);
    return fs.truncate(relative(path), length) == 0 ? 0 : lastError(m_reach);
}
