#include "core/share/localops.h"

#include "core/share/posixfs_win.h"
#include "core/share/localresults.h"
#include "core/share/sharepath.h"

#include <algorithm>
#include <cerrno>

#include <windows.h>

// On Windows the file layer's error numbers are the wire's own (the Windows runtime's
// numbering), so a failure travels as -errno unchanged.

namespace {

std::string joined(const Share &share, const QByteArray &path)
{
    return SharePath::join(std::string_view(share.root().constData(), size_t(share.root().size())),
                           std::string_view(path.constData(), size_t(path.size())));
}

qint32 lastError()
{
    return -qint32(errno);
}

// Whatever the share withholds (the node's own configuration) is refused like a climb out.
bool isWithheld(const Share &share, const std::string &path)
{
    return share.withholdsAnything() && share.isWithheld(Share::realPathOf(QByteArray::fromStdString(path)));
}

// An entry on the way to a withheld place is neither renamed, removed nor renamed onto, so
// that no place can be moved aside and back (see Share). The entry itself is not followed.
bool isOnWayToWithheld(const Share &share, const std::string &path)
{
    if (!share.withholdsAnything())
        return false;
    QByteArray entry = QByteArray::fromStdString(path);
    while (entry.endsWith('/') || entry.endsWith('\\'))
        entry.chop(1);
    const qsizetype cut = std::max(entry.lastIndexOf('/'), entry.lastIndexOf('\\'));
    if (cut < 0)
        return false;
    const QByteArray folder = Share::realPathOf(entry.left(cut));
    return share.isOnWayToWithheld(folder + (folder.endsWith('/') ? "" : "/") + entry.mid(cut + 1));
}

// The file layer's way to fail: -1 with errno set.
int refused()
{
    errno = EACCES;
    return -1;
}

quint32 wireMode(quint32 fileType)
{
    return fileType << 12 | 0777;
}

// Windows tells where a path crosses onto another volume only by walking it component by
// component: a call kept to the root's own volume is not made here at all, and its caller
// makes it again where waiting does no harm.
template<typename Result>
std::shared_ptr<Result> leftRootFileSystem()
{
    auto r = std::make_shared<Result>();
    r->status = LeftRootFileSystem;
    return r;
}

// The shape of the single-path operations that answer a status only: `op` returns 0 or -1
// with errno set, like the file layer. All of them change the share.
template<typename Op>
StatusResultPtr statusOperation(const Share &share, const QByteArray &path, Reach reach, Op op)
{
    if (reach == Reach::RootFileSystem)
        return leftRootFileSystem<StatusResult>();
    if (share.isReadOnly())
        return statusResult(-Protocol::EROFS_);
    const std::string full = joined(share, path);
    if (hasParentComponent(path) || isWithheld(share, full))
        return statusResult(-Protocol::EACCES_);
    return statusResult(op(full.c_str()) == 0 ? 0 : lastError());
}

void copyTimes(const PosixFs::Stat &st, qint64 &aSec, qint64 &aNsec, qint64 &mSec, qint64 &mNsec, qint64 &cSec,
               qint64 &cNsec)
{
    aSec = st.atim.sec;
    aNsec = st.atim.nsec;
    mSec = st.mtim.sec;
    mNsec = st.mtim.nsec;
    cSec = st.ctim.sec;
    cNsec = st.ctim.nsec;
}

} // namespace

bool LocalKF_looksAreLocal(const Share &share)
{
    const std::wstring root = PosixFs::toLongPath(share.root().constData());
    wchar_t volume[MAX_PATH + 1];
    return !root.empty() && GetVolumePathNameW(root.c_str(), volume, MAX_PATH + 1)
        && GetDriveTypeW(volume) != DRIVE_REMOTE;
}

qint32 LocalKF_readdir(const Share &share, const QByteArray &path, const ListingSink &add,
                       bool &whole)
{
    // Hidden members are left out whatever their names, so no listing here is whole.
    whole = false;
    const std::string full = joined(share, path);
    if (hasParentComponent(path) || isWithheld(share, full))
        return -Protocol::EACCES_;
    PosixFs::Dir *dir = PosixFs::opendir(full.c_str());
    if (!dir)
        return lastError();
    const std::string prefix = full.empty() || full.back() == '/' || full.back() == '\\' ? full : full + '/';
    // A read error ends the listing like its end does: what was read is still worth sending.
    while (const PosixFs::Member *member = PosixFs::readdir(dir)) {
        DirEntry entry;
        const QByteArray name(member->name);
        const std::string memberPath = prefix + member->name;
        if (name.startsWith('.') || !entry.setName(name) || isWithheld(share, memberPath))
            continue;
        entry.inode = member->inode;
        entry.mode = quint16(wireMode(member->type));
        PosixFs::Stat st;
        if (PosixFs::stat(memberPath.c_str(), &st) == 0) {
            entry.size = st.size;
            copyTimes(st, entry.atimeSec, entry.atimeNsec, entry.mtimeSec, entry.mtimeNsec, entry.ctimeSec,
                      entry.ctimeNsec);
        }
        if (!add(entry))
            break;
    }
    PosixFs::closedir(dir);
    return 0;
}

ReadResultPtr LocalKF_read(const Share &share, const QByteArray &path, u64 size, u64 offset, Reach reach)
{
    if (reach == Reach::RootFileSystem)
        return leftRootFileSystem<ReadResult>();
    auto r = dataResult<ReadResult>(size);
    if (r->status != 0)
        return r;
    const std::string full = joined(share, path);
    if (hasParentComponent(path) || isWithheld(share, full)) {
        r->status = -Protocol::EACCES_;
        return r;
    }
    const PosixFs::Handle h = PosixFs::open(full.c_str(), PosixFs::ReadOnly);
    if (h == -1) {
        r->status = lastError();
        return r;
    }
    const int64_t n = PosixFs::pread(h, r->data.data(), size_t(size), offset);
    r->status = n < 0 ? lastError() : qint32(n);
    PosixFs::close(h);
    return r;
}

StatusResultPtr LocalKF_write(const Share &share, const QByteArray &path, const char *data, u64 length, u64 offset,
                              Reach reach)
{
    if (reach == Reach::RootFileSystem)
        return leftRootFileSystem<StatusResult>();
    if (share.isReadOnly())
        return statusResult(-Protocol::EROFS_);
    // The byte count must fit the status; no frame carries more than this anyway.
    if (length > Protocol::MaxDataSize)
        return statusResult(-Protocol::EINVAL_);
    const std::string full = joined(share, path);
    if (hasParentComponent(path) || isWithheld(share, full))
        return statusResult(-Protocol::EACCES_);
    const PosixFs::Handle h = PosixFs::open(full.c_str(), PosixFs::WriteOnly);
    if (h == -1)
        return statusResult(lastError());
    const int64_t n = PosixFs::pwrite(h, data, size_t(length), offset);
    const qint32 status = n < 0 ? lastError() : qint32(n);
    PosixFs::close(h);
    return statusResult(status);
}

ReadlinkResultPtr LocalKF_readlink(const Share &share, const QByteArray &path, u64 size, Reach reach)
{
    if (reach == Reach::RootFileSystem)
        return leftRootFileSystem<ReadlinkResult>();
    auto r = dataResult<ReadlinkResult>(size);
    if (r->status != 0)
        return r;
    const std::string full = joined(share, path);
    if (hasParentComponent(path) || isWithheld(share, full)) {
        r->status = -Protocol::EACCES_;
        return r;
    }
    if (size == 0) {
        r->status = -Protocol::EINVAL_;
        return r;
    }
    // Room for the terminator is kept; the zero-filled buffer supplies it.
    const int64_t n = PosixFs::readlink(full.c_str(), r->data.data(), size_t(size - 1));
    r->status = n < 0 ? lastError() : 0;
    return r;
}

StatfsResultPtr LocalKF_statfs(const Share &share, const QByteArray &path, Reach reach)
{
    if (reach == Reach::RootFileSystem)
        return leftRootFileSystem<StatfsResult>();
    auto r = std::make_shared<StatfsResult>();
    const std::string full = joined(share, path);
    if (hasParentComponent(path) || isWithheld(share, full)) {
        r->status = -Protocol::EACCES_;
        return r;
    }
    PosixFs::Statvfs st;
    if (PosixFs::statvfs(full.c_str(), &st) != 0) {
        r->status = lastError();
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
    // 1 is read-only; a read-only share says so whatever its volume is.
    r->f_flag = st.f_flag | (share.isReadOnly() ? StatfsResult::ReadOnly : 0);
    r->f_namemax = st.f_namemax;
    return r;
}

GetattrResultPtr LocalKF_getattr(const Share &share, const QByteArray &path, Reach reach)
{
    if (reach == Reach::RootFileSystem)
        return leftRootFileSystem<GetattrResult>();
    auto r = std::make_shared<GetattrResult>();
    const std::string full = joined(share, path);
    if (hasParentComponent(path) || isWithheld(share, full)) {
        r->status = -Protocol::EACCES_;
        return r;
    }
    PosixFs::Stat st;
    if (PosixFs::stat(full.c_str(), &st) != 0) {
        r->status = lastError();
        return r;
    }
    StatRecord &s = r->stat;
    s.st_dev = st.dev;
    s.st_ino = st.ino;
    s.st_nlink = st.nlink;
    s.st_mode = st.mode | 0777;
    s.st_uid = st.uid;
    s.st_gid = st.gid;
    s.st_rdev = st.rdev;
    s.st_size = st.size;
    s.st_blksize = st.blksize;
    s.st_blocks = st.blocks;
    copyTimes(st, s.atimeSec, s.atimeNsec, s.mtimeSec, s.mtimeNsec, s.ctimeSec, s.ctimeNsec);
    return r;
}

StatusResultPtr LocalKF_create(const Share &share, const QByteArray &path, quint32 mode, Reach reach)
{
    return statusOperation(share, path, reach, [mode](const char *full) {
        // Without truncate or exclusive: an existing file is opened and left as it is.
        const PosixFs::Handle h = PosixFs::open(full, PosixFs::WriteOnly | PosixFs::Create, int(mode & 0777));
        return h == -1 ? -1 : PosixFs::close(h);
    });
}

StatusResultPtr LocalKF_unlink(const Share &share, const QByteArray &path, Reach reach)
{
    return statusOperation(share, path, reach, [&share](const char *full) {
        return isOnWayToWithheld(share, full) ? refused() : PosixFs::unlink(full);
    });
}

StatusResultPtr LocalKF_rename(const Share &share, const QByteArray &source, const QByteArray &target, Reach reach)
{
    if (reach == Reach::RootFileSystem)
        return leftRootFileSystem<StatusResult>();
    if (share.isReadOnly())
        return statusResult(-Protocol::EROFS_);
    const std::string from = joined(share, source);
    const std::string to = joined(share, target);
    if (hasParentComponent(source) || hasParentComponent(target) || isWithheld(share, from) || isWithheld(share, to)
        || isOnWayToWithheld(share, from) || isOnWayToWithheld(share, to))
        return statusResult(-Protocol::EACCES_);
    return statusResult(PosixFs::rename(from.c_str(), to.c_str()) == 0 ? 0 : lastError());
}

StatusResultPtr LocalKF_mkdir(const Share &share, const QByteArray &path, quint32 mode, Reach reach)
{
    return statusOperation(share, path, reach, [mode](const char *full) { return PosixFs::mkdir(full, int(mode)); });
}

StatusResultPtr LocalKF_rmdir(const Share &share, const QByteArray &path, Reach reach)
{
    return statusOperation(share, path, reach, [&share](const char *full) {
        return isOnWayToWithheld(share, full) ? refused() : PosixFs::rmdir(full);
    });
}

StatusResultPtr LocalKF_truncate(const Share &share, const QByteArray &path, u64 length, Reach reach)
{
    return statusOperation(share, path, reach, [length](const char *full) { return PosixFs::truncate(full, length); });
}
