#include "core/share/sharefiles.h"

#include "core/share/posixfs_win.h"
#include "core/share/sharepath.h"

#include <algorithm>
#include <cerrno>

#include <windows.h>

// On Windows the file layer's error numbers are the wire's own (the Windows runtime's
// numbering), so a failure travels as -errno unchanged. What the share withholds is looked at
// here, by the real path of what a call names, before the call.

namespace {

qint32 lastError()
{
    return -qint32(errno);
}

qint32 resultOf(int layerResult)
{
    return layerResult == 0 ? 0 : lastError();
}

// Whatever the share withholds (the node's own configuration, the account's keys and start-up
// places) is refused like a climb out.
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

// Opens the file, moves its bytes with `move` (the layer's pread or pwrite) and closes it.
template<typename Move>
qint32 transfer(const std::string &full, int flags, Move move)
{
    const PosixFs::Handle h = PosixFs::open(full.c_str(), flags);
    if (h == -1)
        return lastError();
    const int64_t n = move(h);
    const qint32 status = n < 0 ? lastError() : qint32(n);
    PosixFs::close(h);
    return status;
}

// The layer's record in the wire's, but for the mode, which the caller makes.
StatRecord recordOf(const PosixFs::Stat &st)
{
    return {st.dev,      st.ino,       st.nlink,    0,           st.uid,      st.gid,
            st.rdev,     st.size,      st.blksize,  st.blocks,   st.atim.sec, st.atim.nsec,
            st.mtim.sec, st.mtim.nsec, st.ctim.sec, st.ctim.nsec};
}

// Whether the call acts on what the last name leads to or on that entry itself.
enum class Last {
    Followed,
    Itself
};

// Windows follows links and junctions wherever a path passes one, with nothing like a lookup
// kept beneath a folder: so the place a path reaches, its existing part resolved, is looked at
// before the call, and one that lies outside the root is refused as any climb out is. For a
// call on the entry itself (a link may lead anywhere) it is the folder holding it that counts.
// `real` is `full` resolved.
bool leadsOut(const Share &share, const QByteArray &path, const std::string &full, const QByteArray &real, Last last)
{
    if (last == Last::Followed || SharePath::relative(std::string_view(path.constData(), size_t(path.size()))).empty())
        return !share.isInRoot(real);
    std::string folder = full;
    while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\'))
        folder.pop_back();
    folder.erase(std::min(folder.size(), folder.find_last_of("/\\")));
    return !share.isInRoot(Share::realPathOf(QByteArray::fromStdString(folder)));
}

// The path a request names, joined to the root, where a call may go: Windows tells where a
// path crosses onto another volume only by walking it component by component, so a call kept
// to the root's own volume is not made here at all, and its caller makes it again where
// waiting does no harm. 0, or the call's answer.
qint32 reachable(const Share &share, Reach reach, const QByteArray &path, std::string &full, Last last = Last::Followed)
{
    if (reach == Reach::RootFileSystem)
        return LeftRootFileSystem;
    full = SharePath::join(std::string_view(share.root().constData(), size_t(share.root().size())),
                           std::string_view(path.constData(), size_t(path.size())));
    // One resolution serves both looks: where the path leads and whether that is withheld.
    const QByteArray real = Share::realPathOf(QByteArray::fromStdString(full));
    if (leadsOut(share, path, full, real, last))
        return -Protocol::EACCES_;
    return share.withholdsAnything() && share.isWithheld(real) ? -Protocol::EACCES_ : 0;
}

} // namespace

ShareFiles::ShareFiles(const Share &share, Reach reach)
    : m_share(share)
    , m_reach(reach)
{ }

bool ShareFiles::looksAreLocal(const Share &share)
{
    const std::wstring root = PosixFs::toLongPath(share.root().constData());
    wchar_t volume[MAX_PATH + 1];
    return !root.empty() && GetVolumePathNameW(root.c_str(), volume, MAX_PATH + 1)
        && GetDriveTypeW(volume) != DRIVE_REMOTE;
}

// Hidden members are left out whatever their names, so no listing here is complete.
qint32 ShareFiles::list(const QByteArray &path, const MemberSink &take, bool &complete) const
{
    complete = false;
    std::string full;
    if (const qint32 refused = reachable(m_share, m_reach, path, full))
        return refused;
    PosixFs::Dir *dir = PosixFs::opendir(full.c_str());
    if (!dir)
        return lastError();
    const std::string prefix = full.empty() || full.back() == '/' || full.back() == '\\' ? full : full + '/';
    Member member;
    while (const PosixFs::Member *found = PosixFs::readdir(dir)) {
        const std::string memberPath = prefix + found->name;
        if (isWithheld(m_share, memberPath))
            continue;
        member.name = QByteArray(found->name);
        member.inode = found->inode;
        member.type = found->type;
        PosixFs::Stat st;
        member.described = PosixFs::stat(memberPath.c_str(), &st) == 0;
        member.attributes = member.described ? recordOf(st) : StatRecord();
        if (!take(member))
            break;
    }
    PosixFs::closedir(dir);
    return 0;
}

qint32 ShareFiles::read(const QByteArray &path, char *buffer, u64 size, u64 offset) const
{
    std::string full;
    if (const qint32 refused = reachable(m_share, m_reach, path, full))
        return refused;
    return transfer(full, PosixFs::ReadOnly,
                    [&](PosixFs::Handle h) { return PosixFs::pread(h, buffer, size_t(size), offset); });
}

qint32 ShareFiles::write(const QByteArray &path, const char *data, u64 length, u64 offset) const
{
    std::string full;
    if (const qint32 refused = reachable(m_share, m_reach, path, full))
        return refused;
    return transfer(full, PosixFs::WriteOnly,
                    [&](PosixFs::Handle h) { return PosixFs::pwrite(h, data, size_t(length), offset); });
}

qint32 ShareFiles::readlink(const QByteArray &path, char *buffer, size_t capacity) const
{
    std::string full;
    if (const qint32 refused = reachable(m_share, m_reach, path, full, Last::Itself))
        return refused;
    const int64_t n = PosixFs::readlink(full.c_str(), buffer, capacity);
    return n < 0 ? lastError() : qint32(n);
}

qint32 ShareFiles::statfs(const QByteArray &path, StatfsResult &volume) const
{
    std::string full;
    if (const qint32 refused = reachable(m_share, m_reach, path, full))
        return refused;
    PosixFs::Statvfs st;
    if (PosixFs::statvfs(full.c_str(), &st) != 0)
        return lastError();
    takeVolumeFigures(st, volume);
    return 0;
}

qint32 ShareFiles::stat(const QByteArray &path, StatRecord &attributes, int &type) const
{
    std::string full;
    if (const qint32 refused = reachable(m_share, m_reach, path, full, Last::Itself))
        return refused;
    PosixFs::Stat st;
    if (PosixFs::stat(full.c_str(), &st) != 0)
        return lastError();
    attributes = recordOf(st);
    type = int(st.mode >> 12);
    return 0;
}

qint32 ShareFiles::create(const QByteArray &path, quint32 mode) const
{
    std::string full;
    if (const qint32 refused = reachable(m_share, m_reach, path, full))
        return refused;
    // Without truncate or exclusive: an existing file is opened and left as it is.
    const PosixFs::Handle h = PosixFs::open(full.c_str(), PosixFs::WriteOnly | PosixFs::Create, int(mode));
    return h == -1 ? lastError() : resultOf(PosixFs::close(h));
}

qint32 ShareFiles::unlink(const QByteArray &path) const
{
    std::string full;
    if (const qint32 refused = reachable(m_share, m_reach, path, full, Last::Itself))
        return refused;
    return isOnWayToWithheld(m_share, full) ? -Protocol::EACCES_ : resultOf(PosixFs::unlink(full.c_str()));
}

qint32 ShareFiles::rename(const QByteArray &source, const QByteArray &target) const
{
    std::string from, to;
    if (const qint32 refused = reachable(m_share, m_reach, source, from, Last::Itself))
        return refused;
    if (const qint32 refused = reachable(m_share, m_reach, target, to, Last::Itself))
        return refused;
    if (isOnWayToWithheld(m_share, from) || isOnWayToWithheld(m_share, to))
        return -Protocol::EACCES_;
    return resultOf(PosixFs::rename(from.c_str(), to.c_str()));
}

qint32 ShareFiles::mkdir(const QByteArray &path, quint32 mode) const
{
    std::string full;
    if (const qint32 refused = reachable(m_share, m_reach, path, full))
        return refused;
    return resultOf(PosixFs::mkdir(full.c_str(), int(mode)));
}

qint32 ShareFiles::rmdir(const QByteArray &path) const
{
    std::string full;
    if (const qint32 refused = reachable(m_share, m_reach, path, full, Last::Itself))
        return refused;
    return isOnWayToWithheld(m_share, full) ? -Protocol::EACCES_ : resultOf(PosixFs::rmdir(full.c_str()));
}

qint32 ShareFiles::truncate(const QByteArray &path, u64 length) const
{
    std::string full;
    if (const qint32 refused = reachable(m_share, m_reach, path, full))
        return refused;
    return resultOf(PosixFs::truncate(full.c_str(), length));
}
