#pragma once

// The file system a mounted peer shows: every operation becomes one request to the peer
// through the mount's request client; fuse_new receives the mount's context (mountcontext.h)
// as its private data.

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 312
#endif
#include <fuse.h>

#include <climits>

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

} // namespace FuseOperations
