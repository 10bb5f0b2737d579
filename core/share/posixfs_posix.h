#pragma once

// The file layer under the shared-folder operations on a POSIX host. Paths are relative to
// the shared root and the kernel resolves them beneath it (openat2 with RESOLVE_BENEATH):
// a symbolic link, absolute or relative, never leads out of the root; trying fails with
// EACCES. An absolute link whose target names the root's path (as given or as resolved)
// leads to that place in the root. Operations on a path's last component itself (stat,
// readlink, unlink, rename, rmdir, mkdir) act on that entry in its parent directory and never
// follow it, so a link is seen, removed or renamed as a link. Only open and statvfs follow a
// last link, and only while it stays beneath the root.
//
// Nothing on a peer's mount is served (PeerMounts): the root's mounts folder would otherwise
// lead a peer's request back out to the peers. Whatever lies on one, or beneath one, answers
// EACCES and listings leave it out; the path is checked folder by folder where it leaves the
// root's file system, so the mount itself is never asked anything. Other file systems
// mounted inside the root are served like the root.
//
// What the Share withholds (the node's own configuration, the account's keys and start-up
// places) is refused the same way, by the real path of what a call reaches, so a link inside
// the root cannot lead there either. That check is only as good as the paths it compares, so
// an entry on the way to a withheld place (see Share) is neither renamed, nor removed, nor
// renamed onto. This holds against races without a lock: an entry comes onto or leaves a way
// only through a rename or removal whose source or target is itself on a way, each call looks
// at the entry in the folder it then acts on (held open), and so no call can slip such a
// change between another's look and act.
// Device and inode would not do instead: the settings file is a new file after every save,
// and a place not made yet has none.
//
// With Reach::RootFileSystem a call never goes past the edge of the root's own file system
// (mount): where it would, it fails with EXDEV, having asked nothing beyond the edge and
// changed nothing. A path that leaves the root through a link fails the same way there; the
// call made again with Reach::Anywhere then refuses it.
//
// Failures are -1 (or an invalid Fd or Dir) with errno set in the host's numbering.
// An object holds one descriptor of the root and nothing else: make one per operation,
// use it from one thread, and let it go.

#include "core/share/share.h"

#include <QByteArray>
#include <QtGlobal>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

class PosixFs
{
public:
    // An owned file descriptor, closed when it goes.
    class Fd
    {
    public:
        Fd() = default;
        explicit Fd(int fd)
            : m_fd(fd)
        { }
        Fd(Fd &&other) noexcept
            : m_fd(other.m_fd)
        {
            other.m_fd = -1;
        }
        Fd(const Fd &) = delete;
        Fd &operator=(const Fd &) = delete;
        Fd &operator=(Fd &&other) noexcept
        {
            if (this != &other) {
                const Fd previous(m_fd); // closed on the way out
                m_fd = other.release();
            }
            return *this;
        }
        ~Fd();

        bool isValid() const { return m_fd >= 0; }
        int get() const { return m_fd; }
        int release();

    private:
        int m_fd = -1;
    };

    // An open directory listing, closed when it goes.
    class Dir
    {
    public:
        struct Member
        {
            quint64 inode = 0;
            int type = 0; // fileType() numbering
            QByteArray name;
            // The member itself, a link not followed; valid only when `described`.
            struct stat st
            { };
            bool described = false;
        };

        Dir() = default;
        // `realPath` is the listed folder's, wanted only when the share withholds anything.
        // `cachedMaySlip`: the folder's file system is remote (see isRemote).
        Dir(DIR *dir, dev_t rootDevice, const Share &share, const QByteArray &realPath, dev_t folderDevice,
            bool cachedMaySlip)
            : m_dir(dir)
            , m_rootDevice(rootDevice)
            , m_share(share)
            , m_realPath(realPath)
            , m_folderDevice(folderDevice)
            , m_cachedMaySlip(cachedMaySlip)
        { }
        Dir(Dir &&other) noexcept
            : m_dir(other.m_dir)
            , m_rootDevice(other.m_rootDevice)
            , m_share(other.m_share)
            , m_realPath(other.m_realPath)
            , m_folderDevice(other.m_folderDevice)
            , m_cachedMaySlip(other.m_cachedMaySlip)
        {
            other.m_dir = nullptr;
        }
        Dir(const Dir &) = delete;
        Dir &operator=(const Dir &) = delete;
        ~Dir();

        bool isValid() const { return m_dir != nullptr; }
        // The next member ("." and ".." included, peers' mounts and withheld places left
        // out), described where it can be; false at the end (errno 0) or on a read error
        // (errno set).
        bool next(Member &member);
        // Whether next() has passed over a withheld place or a peer's mount.
        bool hasLeftOut() const { return m_leftOut; }

    private:
        bool isWithheld(const char *name) const;
        // Describes the member named `name` and tells whether it lies on a peer's mount,
        // with one look at it wherever that look can be trusted for its attributes too.
        bool describe(const char *name, Member &member) const;
        bool m_leftOut = false;

        DIR *m_dir = nullptr;
        dev_t m_rootDevice = 0;
        Share m_share{QByteArray()};
        QByteArray m_realPath;
        dev_t m_folderDevice = 0;
        bool m_cachedMaySlip = true;
    };

    // Opens the root itself (links in the root's own path are followed: the owner chose it).
    explicit PosixFs(const Share &share, Reach reach = Reach::Anywhere);

    // `flags` as for open(2); close-on-exec and no-controlling-terminal are always added,
    // and non-blocking, so that a fifo in the root can never hold the caller.
    Fd open(const QByteArray &path, int flags, mode_t mode = 0) const;
    Dir opendir(const QByteArray &path) const;
    int stat(const QByteArray &path, struct stat &st) const;
    int statvfs(const QByteArray &path, struct statvfs &st) const;
    // Stores at most `capacity` bytes of the target, no terminator; capacity 0 is EINVAL.
    qint64 readlink(const QByteArray &path, char *buffer, size_t capacity) const;
    int mkdir(const QByteArray &path, mode_t mode) const;
    int rmdir(const QByteArray &path) const;
    int unlink(const QByteArray &path) const;
    // Replaces an existing target.
    int rename(const QByteArray &source, const QByteArray &target) const;
    int truncate(const QByteArray &path, quint64 length) const;
    // Whether the file system of `fd` is a network or FUSE one (or cannot be told): such a
    // file system may answer a look that does not sync from attributes it holds, older than
    // the files, and any look of it may wait on its server.
    static bool isRemote(int fd);

    // The three kinds the peers know: 4 directory, 10 symbolic link, 8 everything else
    // (fifos, sockets and devices are offered as plain files; reading them simply fails).
    static int fileType(mode_t mode);

private:
    // open() without the look at what the share withholds.
    Fd openUnchecked(const QByteArray &path, int flags, mode_t mode) const;
    // openUnchecked() as the kernel resolves beneath the root, absolute links refused; EXDEV
    // where the path leaves the root (or, kept to the root's file system, would leave that).
    Fd openBeneath(const QByteArray &path, int flags, mode_t mode) const;
    // `path` with each link on it (the last one only if `followLast`) put in place of its
    // target, an absolute target taken for its place in the root when it names the root, as
    // given or as resolved. EXDEV where a link leads out of the root, ELOOP after too many.
    bool followLinksInRoot(const QByteArray &path, bool followLast, QByteArray &inRoot) const;
    // openat2 beneath `dirfd` (the root, or a folder found beneath it), with `extra` added to
    // the resolution flags.
    static Fd resolve(int dirfd, const char *relative, int flags, mode_t mode, quint64 extra);
    // Whether the entry `name` of dirfd ("" for dirfd itself) lies on a peer's mount.
    static bool isPeerMount(int dirfd, const char *name, dev_t rootDevice);
    // Whether opening `path` would reach a withheld place, or make one.
    bool leadsToWithheld(const QByteArray &path, int flags) const;
    // Whether the entry `name` of dirfd ("" for dirfd itself) is withheld by the share.
    bool isWithheld(int dirfd, const QByteArray &name) const;
    // False with EACCES where the entry `name` of the open folder `parent` is on the way to a
    // withheld place, so that it may not be renamed, removed or replaced.
    bool mayMoveEntry(int parent, const QByteArray &name) const;
    // The parent directory of the path's last component, and that component's name; EACCES
    // when either lies on a peer's mount or is withheld, EXDEV when the entry lies beyond
    // the reach.
    Fd parentOf(const QByteArray &path, QByteArray &name) const;
    // The path of the folder that holds the path's last component, and that component's name
    // ("." for the root itself).
    static QByteArray folderOf(const QByteArray &path, QByteArray &name);
    // Whether the entry `name` of the open folder `parent` may be reached: false with EACCES
    // where it is a peer's mount or withheld (or names no single entry), EXDEV where it lies
    // beyond the reach.
    bool mayReachEntry(int parent, const QByteArray &name) const;

    Share m_share;
    Reach m_reach = Reach::Anywhere;
    Fd m_root;
    int m_rootError = 0;
    dev_t m_rootDevice = 0;
    // Set while a path with its links put in place is opened (see openUnchecked).
    mutable bool m_followingLinks = false;
};
