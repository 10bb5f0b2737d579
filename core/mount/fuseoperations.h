#pragma once

// The file system a mounted peer shows: every operation becomes one request to the peer
// through the mount's request client; fuse_new receives the mount's context (mountcontext.h)
// as its private data.

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 312
#endif
#include <fuse.h>

#include <QByteArray>
#include <QList>

#include <climits>
#include <vector>

struct MountContext;

// The records, numbers and limits the operations use, named once for both FUSE interfaces: libfuse
// passes the system's own; FUSE over Dokan (fuse-dokan/fuse.h) has its own records with the
// Windows runtime's widths, whose own stat and mode_t are too narrow for a peer's values.
#ifdef _WIN32
using FuseStat = fuse_stat;
using FuseStatvfs = fuse_statvfs;
using FuseOff = fuse_off_t;
using FuseMode = fuse_mode_t;
using FuseUid = uint32_t;
using FuseGid = uint32_t;
constexpr FuseMode FuseTypeBits = FUSE_S_IFMT, FuseFolder = FUSE_S_IFDIR, FuseFile = FUSE_S_IFREG,
                   FuseLink = FUSE_S_IFLNK;
// 255 UTF-16 units, each at most three bytes of UTF-8.
constexpr int FuseNameMax = 255 * 3;
#else
using FuseStat = struct stat;
using FuseStatvfs = struct statvfs;
using FuseOff = off_t;
using FuseMode = mode_t;
using FuseUid = uid_t;
using FuseGid = gid_t;
constexpr FuseMode FuseTypeBits = S_IFMT, FuseFolder = S_IFDIR, FuseFile = S_IFREG, FuseLink = S_IFLNK;
constexpr int FuseNameMax = NAME_MAX;
#endif

namespace FuseOperations {

// The operations table to hand to fuse_new, with sizeof(fuse_operations).
const fuse_operations &table();

// A mount's command line as fuse_new takes it: `texts` is what `args` points into, so it
// lives as long as the file system does. Free `args` with fuse_opt_free_args after
// fuse_destroy: fuse_new may replace the list with one of its own.
struct Arguments
{
    QList<QByteArray> texts;
    std::vector<char *> argv;
    fuse_args args{0, nullptr, 0};
};

// The file system of one mount, with `mount` as its private data; null, logged, when it
// cannot be made.
struct fuse *newFuse(Arguments &arguments, const fuse_operations &operations, MountContext *mount);

} // namespace FuseOperations
