#pragma once

// The twelve file operations a node carries out inside its shared root for its peers.
// Each call is self-contained (opens, works, closes) and keeps no state, so the request
// pool may run any number of them at once. The share's root and every path are UTF-8 bytes;
// a path is the request path as received. Statuses are in the wire numbering (Protocol::Errno).
//
// Nothing outside the root is ever reached: a path with a ".." component answers -13
// (EACCES) and touches nothing, and a symbolic link that leads out of the root is refused
// with -13 wherever it would be followed; an absolute link stays inside when its target
// names the root's path. A link itself is reported (mode 0xA1FF), read, removed and renamed
// as a link.
//
// Peers' mounts inside the root (~/Kestrelfen in the default root) are not served: anything
// on or beneath one answers -13, and listings leave such a mount out (see PosixFs). What the
// share withholds (the node's own configuration, the account's keys and start-up places) is
// refused and left out the same way, and the folders and names on the way to it are neither
// renamed, removed nor renamed onto (-13).
//
// A read-only share answers -30 (EROFS) to every operation that would change something
// (write, create, unlink, rename, mkdir, rmdir, truncate) and changes nothing.
//
// The calls that take a Reach keep to the root's own file system when asked to, and answer
// LeftRootFileSystem where they would have to go further.

#include "core/share/share.h"
#include "core/wire/protocol.h"

#include <functional>
#include <limits>

// The request path inside the root, as text: a drive prefix ("C:") and leading slashes and
// backslashes dropped, joined to the root with one "/".
QByteArray joinSharePath(const QByteArray &root, const QByteArray &path);
// True when a component of the path, separated by "/" or "\", is "..".
bool hasParentComponent(const QByteArray &path);

// Whether looks at the shared root are quick enough to be made on a thread that serves other
// peers too: false where the root lies on a network (or FUSE) file system, whose looks may
// wait on its own server.
bool LocalKF_looksAreLocal(const Share &share);

// The status of a call made with Reach::RootFileSystem that would have had to go further
// (into a drive or network share mounted beneath the root, whose looks may wait on it without
// end): it asked nothing there and changed nothing, and is to be made again with
// Reach::Anywhere where waiting does no harm. Never a wire number, never sent.
constexpr qint32 LeftRootFileSystem = std::numeric_limits<qint32>::min();

// Takes the members of a listing one by one, as the folder is read; false stops the listing.
using ListingSink = std::function<bool(const DirEntry &entry)>;
// Status 0, and one entry to `add` per member whose name does not begin with "." (dot-files
// left out); a member that cannot be examined is listed with zero size and times. `whole`
// is set when nothing else was left out: no withheld place, no peer's mount, no name the
// wire cannot carry, no read error, and `add` never stopped the listing.
qint32 LocalKF_readdir(const Share &share, const QByteArray &path, const ListingSink &add, bool &whole);
// Always carries `size` bytes, zero after the status' count; status -22 and no bytes for a
// size above Protocol::MaxDataSize.
ReadResultPtr LocalKF_read(const Share &share, const QByteArray &path, u64 size, u64 offset,
                           Reach reach = Reach::Anywhere);
// The file must exist (-2 otherwise).
StatusResultPtr LocalKF_write(const Share &share, const QByteArray &path, const char *data, u64 length, u64 offset,
                              Reach reach = Reach::Anywhere);
// Always carries `size` bytes: the target cut to size - 1 bytes and NUL-terminated. Sizes 0
// and 1 leave no room and answer -22; a size above Protocol::MaxDataSize answers -22 with
// no bytes.
ReadlinkResultPtr LocalKF_readlink(const Share &share, const QByteArray &path, u64 size, Reach reach = Reach::Anywhere);
StatfsResultPtr LocalKF_statfs(const Share &share, const QByteArray &path, Reach reach = Reach::Anywhere);
// A link is described, not followed.
GetattrResultPtr LocalKF_getattr(const Share &share, const QByteArray &path, Reach reach = Reach::Anywhere);
// Creates a missing file with mode & 0777; an existing one is left as it is.
StatusResultPtr LocalKF_create(const Share &share, const QByteArray &path, quint32 mode, Reach reach = Reach::Anywhere);
StatusResultPtr LocalKF_unlink(const Share &share, const QByteArray &path, Reach reach = Reach::Anywhere);
// Replaces an existing target; a ".." in either path refuses the whole request.
StatusResultPtr LocalKF_rename(const Share &share, const QByteArray &source, const QByteArray &target,
                               Reach reach = Reach::Anywhere);
StatusResultPtr LocalKF_mkdir(const Share &share, const QByteArray &path, quint32 mode, Reach reach = Reach::Anywhere);
StatusResultPtr LocalKF_rmdir(const Share &share, const QByteArray &path, Reach reach = Reach::Anywhere);
// Shortens or lengthens the file.
StatusResultPtr LocalKF_truncate(const Share &share, const QByteArray &path, u64 length, Reach reach = Reach::Anywhere);
