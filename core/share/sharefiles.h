#pragma once

// The shared root's files as the shared-folder operations use them, carried out by each
// platform's file over its own file layer (PosixFs). A platform's file keeps to what only it can
// tell: where a path lands, what the share withholds and peers' mounts (refused with -13 and
// left out of listings), links that would lead out of the root, and the edge of the root's
// file system. The rules every platform keeps alike (read-only shares, "..", dot-files, the
// answers' records) are localops.h's.
//
// Paths are request paths as received, never with a ".." component (the caller refuses
// those). Every call answers 0 or more (a byte count where it moves bytes), a negated wire
// error number, or LeftRootFileSystem where a call kept to the root's file system would have
// had to go further. An object serves one operation on one thread.

#include "core/share/localops.h"

class ShareFiles
{
public:
    // One member of a listing; `attributes` (size and times) only where `described`.
    struct Member
    {
        QByteArray name;
        u64 inode = 0;
        int type = 0; // 4 directory, 8 regular file, 10 symbolic link
        bool described = false;
        StatRecord attributes;
    };
    // Takes the members one by one; false stops the listing.
    using MemberSink = std::function<bool(const Member &member)>;

    ShareFiles(const Share &share, Reach reach);

    // Every member as the folder is read ("." and ".." as the system gives them). `complete`
    // is set when nothing was left out, the folder was read to its end and `take` never
    // stopped the listing.
    qint32 list(const QByteArray &path, const MemberSink &take, bool &complete) const;
    qint32 read(const QByteArray &path, char *buffer, u64 size, u64 offset) const;
    // The file must exist.
    qint32 write(const QByteArray &path, const char *data, u64 length, u64 offset) const;
    // Stores at most `capacity` bytes of the target, no terminator; capacity 0 is refused.
    qint32 readlink(const QByteArray &path, char *buffer, size_t capacity) const;
    // Fills the volume's figures; of the flags, only the wire's read-only and no-set-id bits.
    qint32 statfs(const QByteArray &path, StatfsResult &volume) const;
    // Describes the entry itself (a link is not followed); `type` as a listing's.
    qint32 stat(const QByteArray &path, StatRecord &attributes, int &type) const;
    // Creates a missing file with `mode`; an existing one is opened and left as it is.
    qint32 create(const QByteArray &path, quint32 mode) const;
    qint32 unlink(const QByteArray &path) const;
    // Replaces an existing target.
    qint32 rename(const QByteArray &source, const QByteArray &target) const;
    qint32 mkdir(const QByteArray &path, quint32 mode) const;
    qint32 rmdir(const QByteArray &path) const;
    // Shortens or lengthens the file.
    qint32 truncate(const QByteArray &path, u64 length) const;

    // See LocalKF_looksAreLocal.
    static bool looksAreLocal(const Share &share);

private:
    // The figures of a statvfs record, which every file layer names alike.
    template<typename Figures>
    static void takeVolumeFigures(const Figures &st, StatfsResult &volume)
    {
        volume.f_bsize = st.f_bsize;
        volume.f_frsize = st.f_frsize;
        volume.f_blocks = st.f_blocks;
        volume.f_bfree = st.f_bfree;
        volume.f_bavail = st.f_bavail;
        volume.f_files = st.f_files;
        volume.f_ffree = st.f_ffree;
        volume.f_favail = st.f_favail;
        volume.f_fsid = st.f_fsid;
        volume.f_flag = st.f_flag;
        volume.f_namemax = st.f_namemax;
    }

    const Share &m_share;
    const Reach m_reach;
};
