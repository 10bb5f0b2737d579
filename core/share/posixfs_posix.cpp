#include "core/share/posixfs_posix.h"

#include "core/share/peermounts_posix.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <limits>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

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

// The kernel's mount id that is never given out again (Linux 6.8); older kernels ignore it.
constexpr unsigned StatxMountIdUnique = 0x4000U;

struct Placement
{
    dev_t device = 0;
    quint64 uniqueMountId = 0;
};

// Where the entry `name` of dirfd (or dirfd itself for "") lies, without asking its file
// system anything: no attribute is wanted and cached ones would do, so a network or FUSE
// file system answers from memory and a peer's mount never hears of it.
bool placementOf(int dirfd, const char *name, Placement &placement)
{
    struct statx stx;
    const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC | (*name ? 0 : AT_EMPTY_PATH);
    if (::statx(dirfd, name, flags, STATX_MNT_ID | StatxMountIdUnique, &stx) != 0)
        return false;
    placement.device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    placement.uniqueMountId = (stx.stx_mask & StatxMountIdUnique) ? stx.stx_mnt_id : 0;
    return true;
}

// The real path of an open descriptor, as the kernel keeps it; empty when unknown.
QByteArray realPathOfDescriptor(int fd)
{
    char path[PATH_MAX];
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
    const ssize_t n = ::readlink(link.constData(), path, sizeof path);
    return n > 0 && size_t(n) < sizeof path ? QByteArray(path, n) : QByteArray();
}

// As many links as the kernel follows in one lookup before it gives up with ELOOP.
constexpr int MaxLinks = 40;

QList<QByteArray> namesOf(const QByteArray &path)
{
    QList<QByteArray> names;
    for (const QByteArray &name : path.split('/')) {
        if (!name.isEmpty() && name != ".")
            names.append(name);
    }
    return names;
}

// Whether the absolute `path` names the absolute `root` or a place beneath it, and the rest
// after the root.
bool namesBeneath(const QByteArray &path, const QByteArray &root, QByteArray &rest)
{
    const QList<QByteArray> names = namesOf(path);
    const QList<QByteArray> rootNames = namesOf(root);
    if (!root.startsWith('/') || names.size() < rootNames.size()
        || !std::equal(rootNames.begin(), rootNames.end(), names.begin()))
        return false;
    rest = names.mid(rootNames.size()).join('/');
    return true;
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
    const dirent *entry;
    for (;;) {
        errno = 0;
        entry = ::readdir(m_dir);
        if (!entry)
            return false;
        if (!isWithheld(entry->d_name) && !describe(entry->d_name, member))
            break;
        m_leftOut = true;
    }
    member.inode = entry->d_ino;
    member.name = QByteArray(entry->d_name);
    switch (entry->d_type) {
    case DT_DIR: member.type = 4; break;
    case DT_LNK: member.type = 10; break;
    // Some file systems do not report the type in the listing.
    case DT_UNKNOWN: member.type = member.described ? fileType(member.st.st_mode) : 8; break;
    default: member.type = 8; break;
    }
    // The look may have failed for want of memory or a race; errno must still say whether
    // the listing itself went on.
    errno = 0;
    return true;
}

bool PosixFs::Dir::isWithheld(const char *name) const
{
    return m_share.withholdsAnything() && qstrcmp(name, ".") != 0 && qstrcmp(name, "..") != 0
        && m_share.isWithheld(Share::childPath(m_realPath, name));
}

bool PosixFs::Dir::describe(const char *name, Member &member) const
{
    member.described = false;
    // Not synced: a peer's mount answers from what it holds and never hears of the look.
    struct statx stx;
    const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC;
    if (::statx(::dirfd(m_dir), name, flags, STATX_BASIC_STATS | STATX_MNT_ID | StatxMountIdUnique, &stx) != 0)
        return false;
    const dev_t device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    if (device != m_rootDevice
        && PeerMounts::isPeerMount(device, (stx.stx_mask & StatxMountIdUnique) ? stx.stx_mnt_id : 0))
        return true;
    if (isUnsafeName(name))
        return false;
    // The look above holds the member's attributes as a plain stat would, unless a file
    // system may have answered it from its cache: a network folder, or another file system
    // mounted on the member. Those are asked again, in full.
    if (device != m_folderDevice || m_cachedMaySlip) {
        member.described = ::fstatat(::dirfd(m_dir), name, &member.st, AT_SYMLINK_NOFOLLOW) == 0;
        return false;
    }
    struct stat &st = member.st;
    st = {};
    st.st_dev = device;
    st.st_ino = stx.stx_ino;
    st.st_mode = stx.stx_mode;
    st.st_nlink = stx.stx_nlink;
    st.st_uid = stx.stx_uid;
    st.st_gid = stx.stx_gid;
    st.st_rdev = makedev(stx.stx_rdev_major, stx.stx_rdev_minor);
    st.st_size = off_t(stx.stx_size);
    st.st_blksize = blksize_t(stx.stx_blksize);
    st.st_blocks = blkcnt_t(stx.stx_blocks);
    st.st_atim = {stx.stx_atime.tv_sec, stx.stx_atime.tv_nsec};
    st.st_mtim = {stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec};
    st.st_ctim = {stx.stx_ctime.tv_sec, stx.stx_ctime.tv_nsec};
    member.described = true;
    return false;
}

PosixFs::PosixFs(const Share &share, Reach reach)
    : m_share(share)
    , m_reach(reach)
    , m_root(::open(share.root().constData(), O_PATH | O_DIRECTORY | O_CLOEXEC))
{
    Placement placement;
    if (!m_root.isValid()) {
        m_rootError = errno;
    } else if (placementOf(m_root.get(), "", placement)) {
        m_rootDevice = placement.device;
        // A root on a peer's mount would be nothing but the way into it. Without a lasting
        // mount id the mount table would be read for every operation: only this process's
        // own mounts are recognised then.
        if (PeerMounts::isRegistered(placement.device)
            || (placement.uniqueMountId != 0 && PeerMounts::isPeerMount(placement.device, placement.uniqueMountId))) {
            m_root = Fd();
            m_rootError = EACCES;
        } else if (isWithheld(m_root.get(), QByteArray())) {
            // A root inside the node's own configuration serves nothing.
            m_root = Fd();
            m_rootError = EACCES;
        }
    }
}

bool PosixFs::isWithheld(int dirfd, const QByteArray &name) const
{
    if (!m_share.withholdsAnything())
        return false;
    const QByteArray folder = realPathOfDescriptor(dirfd);
    // A descriptor whose path cannot be told is refused rather than guessed about.
    if (folder.isEmpty())
        return true;
    if (name.isEmpty() || name == ".")
        return m_share.isWithheld(folder);
    return m_share.isWithheld(Share::childPath(folder, name));
}

bool PosixFs::mayMoveEntry(int parent, const QByteArray &name) const
{
    if (!m_share.withholdsAnything())
        return true;
    const QByteArray folder = realPathOfDescriptor(parent);
    if (folder.isEmpty() || m_share.isOnWayToWithheld(Share::childPath(folder, name))) {
        errno = EACCES;
        return false;
    }
    return true;
}

bool PosixFs::isPeerMount(int dirfd, const char *name, dev_t rootDevice)
{
    Placement placement;
    return placementOf(dirfd, name, placement) && placement.device != rootDevice
        && PeerMounts::isPeerMount(placement.device, placement.uniqueMountId);
}

PosixFs::Fd PosixFs::resolve(int dirfd, const char *relative, int flags, mode_t mode, quint64 extra)
{
    open_how how{};
    // openat2 is strict: O_PATH takes no other access flags, and a mode only with O_CREAT.
    how.flags = quint64(flags | O_CLOEXEC | ((flags & O_PATH) ? 0 : O_NOCTTY | O_NONBLOCK));
    how.mode = (flags & O_CREAT) ? quint64(mode) : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | extra;
    for (int attempt = 1;; ++attempt) {
        const long fd = ::syscall(SYS_openat2, dirfd, relative, &how, sizeof how);
        if (fd >= 0)
            return Fd(int(fd));
        if (errno == EAGAIN && attempt < ResolveAttempts)
            continue;
        return Fd();
    }
}

PosixFs::Fd PosixFs::open(const QByteArray &path, int flags, mode_t mode) const
{
    if (!m_root.isValid()) {
        errno = m_rootError;
        return Fd();
    }
    if (leadsToWithheld(path, flags)) {
        errno = EACCES;
        return Fd();
    }
    Fd fd = openUnchecked(path, flags, mode);
    // Looked at again: a rename may have moved a withheld place under the name meanwhile.
    if (fd.isValid() && isWithheld(fd.get(), QByteArray())) {
        errno = EACCES;
        return Fd();
    }
    return fd;
}

bool PosixFs::leadsToWithheld(const QByteArray &path, int flags) const
{
    if (!m_share.withholdsAnything())
        return false;
    // Looked at before the call itself, so that its error (not a folder, is a folder, exists)
    // cannot tell a peer what lies there.
    const Fd seen = openUnchecked(path, O_PATH | (flags & O_NOFOLLOW), 0);
    if (seen.isValid())
        return isWithheld(seen.get(), QByteArray());
    // A withheld file on the way: "not a folder" would tell that it is there, and a file.
    if (errno == ENOTDIR)
        return m_share.isWithheld(Share::realPathOf(Share::childPath(m_share.root(), path)));
    if (errno != ENOENT)
        return false; // the call itself meets the same failure
    // Missing: it would be made, or named, beneath its parent.
    QByteArray name;
    return !parentOf(path, name).isValid() && errno == EACCES;
}

PosixFs::Fd PosixFs::openUnchecked(const QByteArray &path, int flags, mode_t mode) const
{
    Fd fd = openBeneath(path, flags, mode);
    if (fd.isValid() || errno != EXDEV)
        return fd;
    // The kernel refuses every absolute link, also one that names a place in the root. Such
    // links are put in place of their targets here, and the kernel resolves the result beneath
    // the root again: whatever a race swaps in meanwhile, it still cannot lead out. The opens
    // of that second pass follow no links again, so no race can make it go on and on.
    QByteArray inRoot;
    if (!m_followingLinks && followLinksInRoot(path, !(flags & (O_NOFOLLOW | O_EXCL)), inRoot)) {
        m_followingLinks = true;
        fd = openBeneath(inRoot, flags, mode);
        m_followingLinks = false;
    }
    // EXDEV is the kernel's word for "this lookup would leave the root".
    if (!fd.isValid() && errno == EXDEV && m_reach == Reach::Anywhere)
        errno = EACCES;
    return fd;
}

bool PosixFs::followLinksInRoot(const QByteArray &path, bool followLast, QByteArray &inRoot) const
{
    std::vector<QByteArray> pending; // the next name last
    const auto push = [&pending](const QByteArray &path) {
        const QList<QByteArray> names = namesOf(path);
        pending.insert(pending.end(), names.rbegin(), names.rend());
    };
    push(path);
    const QByteArray realRoot = realPathOfDescriptor(m_root.get());
    QList<QByteArray> done; // names of no link when they were looked at
    std::vector<Fd> folders; // the folder each name of `done` names, but the last
    int links = 0;
    while (!pending.empty()) {
        const QByteArray name = pending.back();
        pending.pop_back();
        if (name == "..") {
            if (done.isEmpty()) {
                errno = EXDEV;
                return false;
            }
            done.removeLast();
            folders.resize(done.size());
            continue;
        }
        const int folder = folders.empty() ? m_root.get() : folders.back().get();
        if (!mayReachEntry(folder, name))
            return false;
        char target[PATH_MAX];
        const ssize_t n =
            pending.empty() && !followLast ? -1 : ::readlinkat(folder, name.constData(), target, sizeof target);
        if (n < 0) {
            // No link, or missing: the call itself meets what is there.
            done.append(name);
            if (pending.empty())
                continue;
            Fd next = resolve(folder, name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW, 0,
                              m_reach == Reach::RootFileSystem ? RESOLVE_NO_XDEV : 0);
            if (!next.isValid())
                return false;
            folders.push_back(std::move(next));
            continue;
        }
        if (size_t(n) == sizeof target) {
            errno = ENAMETOOLONG; // perhaps cut short: what it names is not known
            return false;
        }
        if (++links > MaxLinks) {
            errno = ELOOP;
            return false;
        }
        QByteArray link(target, qsizetype(n));
        if (link.startsWith('/')) {
            QByteArray rest;
            if (!namesBeneath(link, m_share.root(), rest) && !namesBeneath(link, realRoot, rest)) {
                errno = EXDEV;
                return false;
            }
            link = rest;
            done.clear();
            folders.clear();
        }
        push(link);
    }
    inRoot = done.join('/');
    return true;
}

PosixFs::Fd PosixFs::openBeneath(const QByteArray &path, int flags, mode_t mode) const
{
    const char *relative = path.isEmpty() ? "." : path.constData();
    // Nearly every path stays on the root's own file system, where nothing needs a look.
    Fd fd = resolve(m_root.get(), relative, flags, mode, RESOLVE_NO_XDEV);
    if (fd.isValid() || errno != EXDEV || m_reach == Reach::RootFileSystem)
        return fd;
    // The path crosses into another file system (or leaves the root: the kernel says EXDEV
    // for both). Its folders are checked from the top, so that the walk stops at the edge of
    // a peer's mount and no lookup, open or create ever reaches it.
    QByteArray parent = path;
    while (parent.endsWith('/'))
        parent.chop(1);
    const qsizetype slash = parent.lastIndexOf('/');
    if (slash > 0 && !open(parent.left(slash), O_PATH | O_DIRECTORY, 0).isValid())
        return Fd();
    fd = resolve(m_root.get(), relative, O_PATH | (flags & (O_NOFOLLOW | O_DIRECTORY)), 0, 0);
    if (fd.isValid()) {
        if (isPeerMount(fd.get(), "", m_rootDevice)) {
            errno = EACCES;
            return Fd();
        }
        if (flags & O_PATH)
            return fd;
    } else if (errno != ENOENT || !(flags & O_CREAT)) {
        return Fd();
    }
    return resolve(m_root.get(), relative, flags, mode, 0);
}

QByteArray PosixFs::folderOf(const QByteArray &path, QByteArray &name)
{
    QByteArray relative = path;
    while (relative.endsWith('/'))
        relative.chop(1);
    const qsizetype slash = relative.lastIndexOf('/');
    name = slash < 0 ? relative : relative.mid(slash + 1);
    if (name.isEmpty())
        name = "."; // the root itself, as an entry of itself
    return slash < 0 ? QByteArray() : relative.left(slash);
}

PosixFs::Fd PosixFs::parentOf(const QByteArray &path, QByteArray &name) const
{
    Fd parent = open(folderOf(path, name), O_PATH | O_DIRECTORY, 0);
    if (!parent.isValid() || !mayReachEntry(parent.get(), name))
        return Fd();
    return parent;
}

bool PosixFs::mayReachEntry(int parent, const QByteArray &name) const
{
    if (isUnsafeName(name)) {
        errno = EACCES;
        return false;
    }
    if (m_reach == Reach::RootFileSystem) {
        // The entry may be another file system's root, mounted there. Looked up without
        // crossing onto it, it is never asked anything; and what lies on the root's own file
        // system is no peer's mount. A missing entry is the call's own to meet.
        const Fd entry = resolve(parent, name.constData(), O_PATH | O_NOFOLLOW, 0, RESOLVE_NO_XDEV);
        if (!entry.isValid() && errno == EXDEV)
            return false;
    } else if (isPeerMount(parent, name.constData(), m_rootDevice)) {
        // The entry may be a peer's mount itself: the kernel would answer for it (busy,
        // exists, not a link), but it is not this node's to describe, replace or remove.
        errno = EACCES;
        return false;
    }
    if (isWithheld(parent, name)) {
        errno = EACCES;
        return false;
    }
    return true;
}

PosixFs::Dir PosixFs::opendir(const QByteArray &path) const
{
    Fd fd = open(path, O_RDONLY | O_DIRECTORY, 0);
    if (!fd.isValid())
        return Dir();
    DIR *dir = ::fdopendir(fd.get());
    if (!dir)
        return Dir();
    const int descriptor = fd.release(); // the listing owns it now
    struct stat folder;
    const bool known = ::fstat(descriptor, &folder) == 0;
    return Dir(dir, m_rootDevice, m_share,
               m_share.withholdsAnything() ? realPathOfDescriptor(descriptor) : QByteArray(), known ? folder.st_dev : 0,
               !known || isRemote(descriptor));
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
    if (!parent.isValid() || !mayMoveEntry(parent.get(), name))
        return -1;
    return ::unlinkat(parent.get(), name.constData(), AT_REMOVEDIR);
}

int PosixFs::unlink(const QByteArray &path) const
{
    QByteArray name;
    const Fd parent = parentOf(path, name);
    if (!parent.isValid() || !mayMoveEntry(parent.get(), name))
        return -1;
    return ::unlinkat(parent.get(), name.constData(), 0);
}

int PosixFs::rename(const QByteArray &source, const QByteArray &target) const
{
    QByteArray sourceName, targetName;
    const Fd sourceParent = parentOf(source, sourceName);
    if (!sourceParent.isValid() || !mayMoveEntry(sourceParent.get(), sourceName))
        return -1;
    // A rename within one folder (the usual one) looks that folder up once.
    Fd targetParent;
    if (folderOf(target, targetName) == folderOf(source, sourceName)) {
        if (!mayReachEntry(sourceParent.get(), targetName))
            return -1;
    } else if (targetParent = parentOf(target, targetName); !targetParent.isValid()) {
        return -1;
    }
    const int targetFolder = targetParent.isValid() ? targetParent.get() : sourceParent.get();
    if (!mayMoveEntry(targetFolder, targetName))
        return -1;
    return ::renameat(sourceParent.get(), sourceName.constData(), targetFolder, targetName.constData());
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

bool PosixFs::isRemote(int fd)
{
    struct statfs system;
    if (::fstatfs(fd, &system) != 0)
        return true;
    switch (quint32(system.f_type)) {
    case AFS_SUPER_MAGIC:
    case CEPH_SUPER_MAGIC:
    case CODA_SUPER_MAGIC:
    case FUSE_SUPER_MAGIC:
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case V9FS_MAGIC: return true;
    default: return false;
    }
}

int PosixFs::fileType(mode_t mode)
{
    if (S_ISDIR(mode))
        return 4;
    if (S_ISLNK(mode))
        return 10;
    return 8;
}
