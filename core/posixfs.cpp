#include "posixfs.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The kernel answers EAGAIN when a rename elsewhere made it unsure that a lookup stayed
// beneath the root; asking again settles it unless someone keeps racing.
constexpr int ResolveAttempts = 8;

// A name the *at calls would look up without the kernel's beneath check: climbing to the
// parent, or a path of several components.
bool isUnsafeName(const QByteArray &name)
{
    return name == ".." || name.contains('/');
}

} // namespace

// Closing happens on the way out of a call that may just have failed: its errno must
// survive for the caller.
PosixFs::Fd::~Fd()
{
    if (m_fd >= 0) {
        const int saved = errno;
        ::close(m_fd);
        errno = saved;
    }
}

int PosixFs::Fd::release()
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

PosixFs::Dir::~Dir()
{
    if (m_dir) {
        const int saved = errno;
        ::closedir(m_dir);
        errno = saved;
    }
}

bool PosixFs::Dir::next(Member &member)
{
    errno = 0;
    const dirent *entry = ::readdir(m_dir);
    if (!entry)
        return false;
    member.inode = entry->d_ino;
    member.name = QByteArray(entry->d_name);
    switch (entry->d_type) {
    case DT_DIR: member.type = 4; break;
    case DT_LNK: member.type = 10; break;
    case DT_UNKNOWN: {
        // Some file systems do not report the type in the listing.
        struct stat st;
        member.type = stat(member.name, st) == 0 ? fileType(st.st_mode) : 8;
        break;
    }
    default: member.type = 8; break;
    }
    return true;
}

int PosixFs::Dir::stat(const QByteArray &name, struct stat &st) const
{
    if (isUnsafeName(name)) {
        errno = EACCES;
        return -1;
    }
    return ::fstatat(::dirfd(m_dir), name.constData(), &st, AT_SYMLINK_NOFOLLOW);
}

PosixFs::PosixFs(const QByteArray &root)
    : m_root(::open(root.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC))
{
    if (!m_root.isValid())
        m_rootError = errno;
}

PosixFs::Fd PosixFs::open(const QByteArray &path, int flags, mode_t mode) const
{
    if (!m_root.isValid()) {
        errno = m_rootError;
        return Fd();
    }
    open_how how{};
    // openat2 is strict: O_PATH takes no other access flags, and a mode only with O_CREAT.
    how.flags = quint64(flags | O_CLOEXEC | ((flags & O_PATH) ? 0 : O_NOCTTY | O_NONBLOCK));
    how.mode = (flags & O_CREAT) ? quint64(mode) : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const char *relative = path.isEmpty() ? "." : path.constData();
    for (int attempt = 1;; ++attempt) {
        const long fd = ::syscall(SYS_openat2, m_root.get(), relative, &how, sizeof how);
        if (fd >= 0)
            return Fd(int(fd));
        if (errno == EAGAIN && attempt < ResolveAttempts)
            continue;
        // EXDEV is the kernel's word for "this lookup would leave the root".
        if (errno == EXDEV)
            errno = EACCES;
        return Fd();
    }
}

PosixFs::Fd PosixFs::parentOf(const QByteArray &path, QByteArray &name) const
{
    QByteArray relative = path;
    while (relative.endsWith('/'))
        relative.chop(1);
    const qsizetype slash = relative.lastIndexOf('/');
    name = slash < 0 ? relative : relative.mid(slash + 1);
    if (name.isEmpty())
        name = "."; // the root itself, as an entry of itself
    if (isUnsafeName(name)) {
        errno = EACCES;
        return Fd();
    }
    return open(slash < 0 ? QByteArray() : relative.left(slash), O_PATH | O_DIRECTORY, 0);
}

PosixFs::Dir PosixFs::opendir(const QByteArray &path) const
{
    Fd fd = open(path, O_RDONLY | O_DIRECTORY, 0);
    if (!fd.isValid())
        return Dir();
    DIR *dir = ::fdopendir(fd.get());
    if (!dir)
        return Dir();
    fd.release(); // the listing owns it now
    return Dir(dir);
}

int PosixFs::stat(const QByteArray &path, struct stat &st) const
{
    QByteArray name;
    const Fd parent = parentOf(path, name);
    if (!parent.isValid())
        return -1;
    return ::fstatat(parent.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW);
}

int PosixFs::statvfs(const QByteArray &path, struct statvfs &st) const
{
    const Fd fd = open(path, O_PATH, 0);
    if (!fd.isValid())
        return -1;
    return ::fstatvfs(fd.get(), &st);
}

qint64 PosixFs::readlink(const QByteArray &path, char *buffer, size_t capacity) const
{
    if (capacity == 0) {
        errno = EINVAL;
        return -1;
    }
    QByteArray name;
    const Fd parent = parentOf(path, name);
    if (!parent.isValid())
        return -1;
    return ::readlinkat(parent.get(), name.constData(), buffer, capacity);
}

int PosixFs::mkdir(const QByteArray &path, mode_t mode) const
{
    QByteArray name;
    const Fd parent = parentOf(path, name);
    if (!parent.isValid())
        return -1;
    return ::mkdirat(parent.get(), name.constData(), mode);
}

int PosixFs::rmdir(const QByteArray &path) const
{
    QByteArray name;
    const Fd parent = parentOf(path, name);
    if (!parent.isValid())
        return -1;
    return ::unlinkat(parent.get(), name.constData(), AT_REMOVEDIR);
}

int PosixFs::unlink(const QByteArray &path) const
{
    QByteArray name;
    const Fd parent = parentOf(path, name);
    if (!parent.isValid())
        return -1;
    return ::unlinkat(parent.get(), name.constData(), 0);
}

int PosixFs::rename(const QByteArray &source, const QByteArray &target) const
{
    QByteArray sourceName, targetName;
    const Fd sourceParent = parentOf(source, sourceName);
    if (!sourceParent.isValid())
        return -1;
    const Fd targetParent = parentOf(target, targetName);
    if (!targetParent.isValid())
        return -1;
    return ::renameat(sourceParent.get(), sourceName.constData(), targetParent.get(),
                      targetName.constData());
}

int PosixFs::truncate(const QByteArray &path, quint64 length) const
{
    if (length > quint64(std::numeric_limits<off_t>::max())) {
        errno = EINVAL;
        return -1;
    }
    const Fd fd = open(path, O_WRONLY, 0);
    if (!fd.isValid())
        return -1;
    return ::ftruncate(fd.get(), off_t(length));
}

int PosixFs::fileType(mode_t mode)
{
    if (S_ISDIR(mode))
        return 4;
    if (S_ISLNK(mode))
        return 10;
    return 8;
}
