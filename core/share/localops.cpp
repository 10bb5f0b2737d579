#include "core/share/localops.h"

#include "core/share/sharefiles.h"
#include "core/share/sharepath.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

std::string_view view(const QByteArray &bytes)
{
    return std::string_view(bytes.constData(), size_t(bytes.size()));
}

StatusResultPtr statusResult(qint32 status)
{
    auto r = std::make_shared<StatusResult>();
    r->status = status;
    return r;
}

// A read or readlink answer always carries `size` bytes; a size no frame could carry is refused
// before anything is allocated. A mebibyte is not zeroed only to be read over: the call fills
// the buffer, and zeroFrom() clears whatever it leaves.
template<typename Data>
std::shared_ptr<Data> dataResult(u64 size)
{
    auto r = std::make_shared<Data>();
    if (size > Protocol::MaxDataSize) {
        r->status = -Protocol::EINVAL_;
        return r;
    }
    r->size = size;
    r->data = QByteArray(qsizetype(size), Qt::Uninitialized);
    return r;
}

// Zeroes the buffer past the `filled` bytes a call stored (none where it failed).
void zeroFrom(QByteArray &data, qint32 filled)
{
    const qsizetype kept = std::clamp<qsizetype>(filled, 0, data.size());
    std::memset(data.data() + kept, 0, size_t(data.size() - kept));
}

quint32 wireMode(int fileType)
{
    return quint32(fileType) << 12 | 0777;
}

// The shape of the single-path operations that answer a status only. All of them change the
// share.
template<typename Op>
StatusResultPtr statusOperation(const Share &share, const QByteArray &path, Reach reach, Op op)
{
    if (share.isReadOnly())
        return statusResult(-Protocol::EROFS_);
    if (hasParentComponent(path))
        return statusResult(-Protocol::EACCES_);
    return statusResult(op(ShareFiles(share, reach)));
}

} // namespace

QByteArray joinSharePath(const QByteArray &root, const QByteArray &path)
{
    return QByteArray::fromStdString(SharePath::join(view(root), view(path)));
}

bool hasParentComponent(const QByteArray &path)
{
    return SharePath::hasParentComponent(view(path));
}

bool LocalKF_looksAreLocal(const Share &share)
{
    return ShareFiles::looksAreLocal(share);
}

qint32 LocalKF_readdir(const Share &share, const QByteArray &path, const ListingSink &add, bool &whole)
{
    whole = false;
    if (hasParentComponent(path))
        return -Protocol::EACCES_;
    // A read error ends the listing like its end does: what was read is still worth sending.
    bool skipped = false;
    bool complete = false;
    const qint32 status = ShareFiles(share, Reach::Anywhere)
                              .list(
                                  path,
                                  [&](const ShareFiles::Member &member) {
                                      DirEntry entry;
                                      if (member.name.startsWith('.'))
                                          return true;
                                      if (!entry.setName(member.name)) {
                                          skipped = true;
                                          return true;
                                      }
                                      entry.inode = member.inode;
                                      entry.mode = quint16(wireMode(member.type));
                                      if (member.described) {
                                          const StatRecord &st = member.attributes;
                                          entry.size = st.st_size;
                                          entry.atimeSec = st.atimeSec;
                                          entry.atimeNsec = st.atimeNsec;
                                          entry.mtimeSec = st.mtimeSec;
                                          entry.mtimeNsec = st.mtimeNsec;
                                          entry.ctimeSec = st.ctimeSec;
                                          entry.ctimeNsec = st.ctimeNsec;
                                      }
                                      return add(entry);
                                  },
                                  complete);
    whole = status == 0 && complete && !skipped;
    return status;
}

ReadResultPtr LocalKF_read(const Share &share, const QByteArray &path, u64 size, u64 offset, Reach reach)
{
    auto r = dataResult<ReadResult>(size);
    if (r->status != 0)
        return r;
    r->status = hasParentComponent(path) ? -Protocol::EACCES_
                                         : ShareFiles(share, reach).read(path, r->data.data(), size, offset);
    zeroFrom(r->data, r->status);
    return r;
}

StatusResultPtr LocalKF_write(const Share &share, const QByteArray &path, const char *data, u64 length, u64 offset,
                              Reach reach)
{
    if (share.isReadOnly())
        return statusResult(-Protocol::EROFS_);
    // The byte count must fit the status; no frame carries more than this anyway.
    if (length > Protocol::MaxDataSize)
        return statusResult(-Protocol::EINVAL_);
    if (hasParentComponent(path))
        return statusResult(-Protocol::EACCES_);
    return statusResult(ShareFiles(share, reach).write(path, data, length, offset));
}

ReadlinkResultPtr LocalKF_readlink(const Share &share, const QByteArray &path, u64 size, Reach reach)
{
    auto r = dataResult<ReadlinkResult>(size);
    if (r->status != 0)
        return r;
    qint32 stored = -Protocol::EINVAL_;
    if (hasParentComponent(path))
        stored = -Protocol::EACCES_;
    else if (size > 0) // room for the terminator is kept, which zeroFrom() writes
        stored = ShareFiles(share, reach).readlink(path, r->data.data(), size_t(size - 1));
    zeroFrom(r->data, stored);
    r->status = std::min<qint32>(stored, 0);
    return r;
}

StatfsResultPtr LocalKF_statfs(const Share &share, const QByteArray &path, Reach reach)
{
    auto r = std::make_shared<StatfsResult>();
    if (hasParentComponent(path)) {
        r->status = -Protocol::EACCES_;
        return r;
    }
    r->status = ShareFiles(share, reach).statfs(path, *r);
    // A read-only share says so whatever its volume is.
    if (r->status == 0 && share.isReadOnly())
        r->f_flag |= StatfsResult::ReadOnly;
    return r;
}

GetattrResultPtr LocalKF_getattr(const Share &share, const QByteArray &path, Reach reach)
{
    auto r = std::make_shared<GetattrResult>();
    if (hasParentComponent(path)) {
        r->status = -Protocol::EACCES_;
        return r;
    }
    // Only the mode is the wire's own: one of three types with 0777, so no set-id or sticky
    // bit ever reaches a peer.
    int type = 0;
    r->status = ShareFiles(share, reach).stat(path, r->stat, type);
    if (r->status == 0)
        r->stat.st_mode = wireMode(type);
    return r;
}

StatusResultPtr LocalKF_create(const Share &share, const QByteArray &path, quint32 mode, Reach reach)
{
    return statusOperation(share, path, reach,
                           [&](const ShareFiles &files) { return files.create(path, mode & 0777); });
}

StatusResultPtr LocalKF_unlink(const Share &share, const QByteArray &path, Reach reach)
{
    return statusOperation(share, path, reach, [&](const ShareFiles &files) { return files.unlink(path); });
}

StatusResultPtr LocalKF_rename(const Share &share, const QByteArray &source, const QByteArray &target, Reach reach)
{
    if (share.isReadOnly())
        return statusResult(-Protocol::EROFS_);
    if (hasParentComponent(source) || hasParentComponent(target))
        return statusResult(-Protocol::EACCES_);
    return statusResult(ShareFiles(share, reach).rename(source, target));
}

StatusResultPtr LocalKF_mkdir(const Share &share, const QByteArray &path, quint32 mode, Reach reach)
{
    return statusOperation(share, path, reach, [&](const ShareFiles &files) { return files.mkdir(path, mode); });
}

StatusResultPtr LocalKF_rmdir(const Share &share, const QByteArray &path, Reach reach)
{
    return statusOperation(share, path, reach, [&](const ShareFiles &files) { return files.rmdir(path); });
}

StatusResultPtr LocalKF_truncate(const Share &share, const QByteArray &path, u64 length, Reach reach)
{
    return statusOperation(share, path, reach, [&](const ShareFiles &files) { return files.truncate(path, length); });
}
