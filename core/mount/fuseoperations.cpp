#include "core/mount/fuseoperations.h"

#include "base/logging.h"
#include "core/client/fuseclient.h"
#include "core/mount/mountcontext.h"
#include "core/wire/protocol.h"

#include <QDebug>
#include <QLoggingCategory>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fcntl.h>

namespace {

// create always asks for a regular file with rw-r--r-- (0100644), opened write-only,
// created exclusively, large-file (O_WRONLY | O_CREAT | O_EXCL | O_LARGEFILE as Linux
// numbers them): the peer decides nothing from the caller's own mode and flags.
constexpr quint32 CreateMode = 0x81A4;
constexpr u64 CreateFlags = 0x80C1;
constexpr FuseMode RootMode = 0x41FF;

MountContext &mountOf(const char *operation)
{
    fuse_context *context = fuse_get_context();
    auto *mount = context ? static_cast<MountContext *>(context->private_data) : nullptr;
    if (!mount)
        qFatal("client && \"[%s] FUSEClient not found\"", operation);
    return *mount;
}

// Every call but a write waits for the writes to its path (or beneath it) sent before it,
// so that what it reads, lists or changes comes after them, as it would had each write gone
// through at once.
FUSEClient *settledClient(const char *operation, const char *path)
{
    MountContext &mount = mountOf(operation);
    mount.writes.settle(QByteArray(path));
    return &mount.client;
}

// An open file: what the peer refused of its writes, until told.
WriteBehind::File &openFile(const fuse_file_info *fi)
{
    return *reinterpret_cast<WriteBehind::File *>(fi->fh);
}

// Statuses travel with the peers' shared error numbers; libfuse wants this host's, and
// takes nothing but 0 or an error from a call that answers no count: whatever else a peer
// says there is an I/O error.
int nativeStatus(qint32 status)
{
    if (status == 0)
        return 0;
    return -Protocol::nativeErrno(status < 0 && status != INT_MIN ? -status : Protocol::EIO_);
}

// A write answers the bytes it took, never more than it was given.
int writtenStatus(qint32 status, size_t size)
{
    if (status >= 0 && size_t(status) <= size)
        return status;
    return nativeStatus(status >= 0 ? -Protocol::EIO_ : status);
}

// The wire knows folders, regular files and links. The kernel fails a whole listing, and
// any lookup, over a type it does not know or a negative size; a fifo or a device from a
// peer would be opened on this side, never on the peer's.
bool isUsableType(quint32 mode)
{
    const quint32 type = mode & FuseTypeBits;
    return type == FuseFolder || type == FuseFile || type == FuseLink;
}

// A peer's nanoseconds outside a second would reach every program that reads the time
// and every tool that copies it on; the whole second stays.
timespec timeOf(qint64 seconds, qint64 nanoseconds)
{
    return {seconds, nanoseconds >= 0 && nanoseconds < 1000000000 ? long(nanoseconds) : 0};
}

// The kernel refuses a whole listing when one name is unusable, so such names from a peer
// are left out instead; so are names longer than this system lets any path component be,
// which could be listed but never opened.
bool isListableName(const QByteArray &name)
{
    return !name.isEmpty() && name.size() <= FuseNameMax && name != "." && name != ".." && !name.contains('/');
}

int kf_getattr(const char *path, FuseStat *st, fuse_file_info *)
{
    qCDebug(detailLog) << "[kf_getattr] path:" << path;
    const GetattrResultPtr r = settledClient("kf_getattr", path)->KF_getattr(path);
    if (r->status != 0)
        return nativeStatus(r->status);
    const StatRecord &s = r->stat;
    const bool root = std::strcmp(path, "/") == 0;
    if ((!root && !isUsableType(s.st_mode)) || s.st_size < 0)
        return -EIO;
    st->st_dev = s.st_dev;
    st->st_ino = s.st_ino;
    st->st_nlink = s.st_nlink;
    st->st_mode = s.st_mode;
    st->st_uid = s.st_uid;
    st->st_gid = s.st_gid;
    st->st_rdev = s.st_rdev;
    st->st_size = s.st_size;
    st->st_blksize = s.st_blksize;
    st->st_blocks = s.st_blocks;
    st->st_atim = timeOf(s.atimeSec, s.atimeNsec);
    st->st_mtim = timeOf(s.mtimeSec, s.mtimeNsec);
    st->st_ctim = timeOf(s.ctimeSec, s.ctimeNsec);
    if (root)
        st->st_mode = RootMode;
    qCDebug(detailLog) << "\tst_atimespec" << st->st_atim.tv_sec << st->st_atim.tv_nsec << "\tst_mtimespec"
                       << st->st_mtim.tv_sec << st->st_mtim.tv_nsec << "\tst_ctimespec" << st->st_ctim.tv_sec
                       << st->st_ctim.tv_nsec << "\tst_blksize" << st->st_blksize << "\tst_blocks" << st->st_blocks
                       << "\tst_dev" << st->st_dev << "\tst_gid" << st->st_gid << "\tst_ino" << st->st_ino
                       << "\tst_mode" << st->st_mode << "\tst_nlink" << st->st_nlink << "\tst_rdev" << st->st_rdev
                       << "\tst_size" << st->st_size << "\tst_uid" << st->st_uid << "\t";
    return 0;
}

int kf_readlink(const char *path, char *buffer, size_t size)
{
    qCDebug(detailLog) << "[kf_readlink] path: " << path;
    if (size == 0)
        return -EINVAL;
    const ReadlinkResultPtr r = settledClient("kf_readlink", path)->KF_readlink(path, size);
    if (r->status != 0)
        return nativeStatus(r->status);
    const size_t length = std::min<size_t>(size, size_t(r->data.size()));
    std::memcpy(buffer, r->data.constData(), length);
    // The target must end inside the caller's buffer whatever the peer sent.
    std::memset(buffer + length, 0, size - length);
    buffer[size - 1] = '\0';
    return 0;
}

int kf_mkdir(const char *path, FuseMode mode)
{
    qCDebug(detailLog) << "[kf_mkdir] path: " << path;
    return nativeStatus(settledClient("kf_mkdir", path)->KF_mkdir(path, mode)->status);
}

int kf_unlink(const char *path)
{
    qCDebug(detailLog) << "[kf_unlink] path: " << path;
    return nativeStatus(settledClient("kf_unlink", path)->KF_unlink(path)->status);
}

int kf_rmdir(const char *path)
{
    qCDebug(detailLog) << "[kf_rmdir] path: " << path;
    return nativeStatus(settledClient("kf_rmdir", path)->KF_rmdir(path)->status);
}

int kf_rename(const char *from, const char *to, unsigned int flags)
{
    qCDebug(detailLog) << "[kf_rename] from: " << from << "to:" << to;
    MountContext &mount = mountOf("kf_rename");
    mount.writes.settle(QByteArray(from));
    mount.writes.settle(QByteArray(to));
    if (flags != 0)
        return -EINVAL;
    return nativeStatus(mount.client.KF_rename(from, to)->status);
}

int kf_truncate(const char *path, FuseOff size, fuse_file_info *)
{
    qCDebug(detailLog) << "[kf_truncate] path: " << path << "size:" << size;
    return nativeStatus(settledClient("kf_truncate", path)->KF_truncate(path, u64(size))->status);
}

// A file opened only for reading writes nothing that its close would have to report, so the
// kernel is told to close it without a flush: one request fewer for every file read.
int kf_open(const char *path, fuse_file_info *fi)
{
    qCDebug(detailLog) << "[kf_open] path: " << path;
    fi->fh = reinterpret_cast<uint64_t>(new WriteBehind::File);
    fi->noflush = (fi->flags & (O_WRONLY | O_RDWR)) == 0;
    return 0;
}

int kf_read(const char *path, char *buffer, size_t size, FuseOff offset, fuse_file_info *)
{
    const qint32 r = settledClient("kf_read", path)->KF_read(path, buffer, size, u64(offset));
    const size_t placed = r > 0 ? size_t(r) : 0;
    std::memset(buffer + placed, 0, size - placed);
    return r > 0 ? r : nativeStatus(r);
}

int kf_write(const char *path, const char *buffer, size_t size, FuseOff offset, fuse_file_info *fi)
{
    qCDebug(detailLog) << "[kf_write] path: " << path;
    const qint32 status = mountOf("kf_write").writes.write(openFile(fi), path, buffer, size, u64(offset));
    qCDebug(detailLog) << "[kf_write] incoming result status:" << status;
    return writtenStatus(status, size);
}

int kf_statfs(const char *path, FuseStatvfs *stats)
{
    qCDebug(detailLog) << "[kf_statfs] path: " << path;
    const StatfsResultPtr r = settledClient("kf_statfs", path)->KF_statfs(path);
    if (r->status != 0)
        return nativeStatus(r->status);
    stats->f_bsize = r->f_bsize;
    stats->f_frsize = r->f_frsize;
    stats->f_blocks = r->f_blocks;
    stats->f_bfree = r->f_bfree;
    stats->f_bavail = r->f_bavail;
    stats->f_files = r->f_files;
    stats->f_ffree = r->f_ffree;
    stats->f_favail = r->f_favail;
    stats->f_fsid = r->f_fsid;
    stats->f_flag = r->f_flag;
    stats->f_namemax = r->f_namemax;
    return 0;
}

// An open folder keeps the peer's answer to the listing that began at offset 0 and hands it
// to the kernel in as many slices as its buffers take, each entry with its attributes, so
// that listing a folder and looking at every entry (ls -l, file managers) costs one request
// instead of one more per entry.
struct OpenFolder
{
    ReaddirResultPtr listing;
};

int kf_opendir(const char *path, fuse_file_info *fi)
{
    qCDebug(detailLog) << "[kf_opendir] path: " << path;
    fi->fh = reinterpret_cast<uint64_t>(new OpenFolder);
    return 0;
}

int kf_releasedir(const char *, fuse_file_info *fi)
{
    delete reinterpret_cast<OpenFolder *>(fi->fh);
    return 0;
}

int kf_readdir(const char *path, void *buffer, fuse_fill_dir_t filler, FuseOff offset, fuse_file_info *fi,
               fuse_readdir_flags)
{
    qCDebug(detailLog) << "[kf_readdir] path: " << path;
    auto *folder = reinterpret_cast<OpenFolder *>(fi->fh);
    if (offset == 0 || !folder->listing)
        folder->listing = settledClient("kf_readdir", path)->KF_readdir(path);
    const ReaddirResult &r = *folder->listing;
    if (r.status != 0)
        return nativeStatus(r.status);
    // The lines of every entry are built only when they are written: a large listing would
    // otherwise format thousands of discarded lines on each slice.
    const bool detailed = QLoggingCategory::defaultCategory()->isDebugEnabled();
    const FUSEClient &client = mountOf("kf_readdir").client;
    const size_t count = std::min<size_t>(r.count, r.entries.size());
    for (size_t i = size_t(offset); i < count; ++i) {
        const DirEntry &entry = r.entries[i];
        const QByteArray name = entry.nameBytes();
        if (detailed) {
            qCDebug(detailLog) << "[kf_readdir] incoming findData name:" << name;
            qCDebug(detailLog) << "[kf_readdir] incoming findData st_ino:" << entry.inode;
            qCDebug(detailLog) << "[kf_readdir] incoming findData st_mode:" << entry.mode;
        }
        if (!isListableName(name) || !isUsableType(entry.mode) || entry.size < 0)
            continue;
        FuseStat st{};
        st.st_ino = entry.inode;
        st.st_mode = entry.mode;
        st.st_nlink = 1;
        st.st_size = entry.size;
        st.st_blocks = client.blocksOf(entry.size);
        st.st_atim = timeOf(entry.atimeSec, entry.atimeNsec);
        st.st_mtim = timeOf(entry.mtimeSec, entry.mtimeNsec);
        st.st_ctim = timeOf(entry.ctimeSec, entry.ctimeNsec);
        // The offset is where the next call resumes; a full buffer ends this slice.
        if (filler(buffer, name.constData(), &st, FuseOff(i + 1), FUSE_FILL_DIR_PLUS) != 0)
            break;
    }
    return 0;
}

int kf_create(const char *path, FuseMode mode, fuse_file_info *fi)
{
    qCDebug(detailLog) << "[kf_create] path: " << path;
    qCDebug(detailLog) << "[kf_create] flags:" << fi->flags;
    qCDebug(detailLog) << "[kf_create] mode:" << mode;
    const StatusResultPtr r = settledClient("kf_create", path)->KF_create(path, CreateMode, CreateFlags);
    qCDebug(detailLog) << "[kf_create] status: " << r->status;
    if (r->status == 0)
        fi->fh = reinterpret_cast<uint64_t>(new WriteBehind::File);
    return nativeStatus(r->status);
}

// Every listing carries the entries' attributes (see OpenFolder), not only the first one
// after an entry was looked up, which is what the kernel does by default.
//
// The kernel keeps names, missing names and attributes as long as the request client keeps
// its answers: a change through this mount updates both at once, and a change made on the
// peer by someone else shows within two such spans at most.
//
// An open that empties a file reaches us as a truncate and then the open, as on Windows:
// kf_open asks the peer nothing, so a truncating open left to it would empty nothing.
//
// No write-back cache in the kernel: it would hand us writes long after the program made
// them, from its own threads, so a refusal could no longer reach the program that wrote.
// Writes are answered once sent instead (see WriteBehind), and the peer's refusal reaches
// the program at that file's next write, flush (close) or fsync. (Over Dokan a close
// reports nothing, so there each write waits for its own answer.)
void *kf_init(fuse_conn_info *conn, fuse_config *config)
{
    conn->want &= ~(FUSE_CAP_READDIRPLUS_AUTO | FUSE_CAP_ATOMIC_O_TRUNC);
    config->entry_timeout = FUSEClient::CacheSeconds;
    config->attr_timeout = FUSEClient::CacheSeconds;
    config->negative_timeout = FUSEClient::CacheSeconds;
    return fuse_get_context()->private_data;
}

// The peer keeps no owners, permissions or times that a caller could set; answering these
// with success (and no change) lets touch, cp -p and rsync -a work as they do on any other
// drive.
int kf_chmod(const char *, FuseMode, fuse_file_info *)
{
    return 0;
}
int kf_chown(const char *, FuseUid, FuseGid, fuse_file_info *)
{
    return 0;
}
int kf_utimens(const char *, const timespec[2], fuse_file_info *)
{
    return 0;
}

// Close and fsync return once the file's earlier writes are with the peer, with what the
// peer refused of them. The peer writes each one as it comes, so there is nothing more to
// make durable.
int kf_flush(const char *path, fuse_file_info *fi)
{
    return nativeStatus(mountOf("kf_flush").writes.flush(openFile(fi), QByteArray(path)));
}

int kf_fsync(const char *path, int, fuse_file_info *fi)
{
    return nativeStatus(mountOf("kf_fsync").writes.flush(openFile(fi), QByteArray(path)));
}

// Every close has flushed the file before; the kernel gives nothing of this answer to anyone.
int kf_release(const char *path, fuse_file_info *fi)
{
    WriteBehind::File &file = openFile(fi);
    mountOf("kf_release").writes.flush(file, QByteArray(path));
    delete &file;
    return 0;
}

// The protocol cannot make a second name for a file. The kernel turns "not implemented"
// into EPERM for link(2) on some versions and not on others; answering it here gives the
// same error everywhere. Symbolic links stay unimplemented (ENOSYS).
int kf_link(const char *, const char *)
{
    return -EPERM;
}

fuse_operations makeTable()
{
    fuse_operations ops{};
    ops.getattr = kf_getattr;
    ops.readlink = kf_readlink;
    ops.mkdir = kf_mkdir;
    ops.unlink = kf_unlink;
    ops.rmdir = kf_rmdir;
    ops.rename = kf_rename;
    ops.link = kf_link;
    ops.chmod = kf_chmod;
    ops.chown = kf_chown;
    ops.truncate = kf_truncate;
    ops.open = kf_open;
    ops.read = kf_read;
    ops.write = kf_write;
    ops.statfs = kf_statfs;
    ops.flush = kf_flush;
    ops.release = kf_release;
    ops.fsync = kf_fsync;
    ops.opendir = kf_opendir;
    ops.readdir = kf_readdir;
    ops.releasedir = kf_releasedir;
    ops.create = kf_create;
    ops.init = kf_init;
    ops.utimens = kf_utimens;
    return ops;
}

} // namespace

namespace FuseOperations {

const fuse_operations &table()
{
    static const fuse_operations ops = makeTable();
    return ops;
}

struct fuse *newFuse(Arguments &arguments, const fuse_operations &operations, MountContext *mount)
{
    arguments.argv.clear();
    for (QByteArray &text : arguments.texts)
        arguments.argv.push_back(text.data());
    arguments.argv.push_back(nullptr);
    arguments.args = fuse_args{int(arguments.texts.size()), arguments.argv.data(), 0};
    struct fuse *instance = fuse_new(&arguments.args, &operations, sizeof(fuse_operations), mount);
    if (!instance) {
        qWarning() << "[Start] fuse_new failed";
        fuse_opt_free_args(&arguments.args);
    }
    return instance;
}

} // namespace FuseOperations
