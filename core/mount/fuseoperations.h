#pragma once

// The file system a mounted peer shows: every operation becomes one request to the peer
// through the mount's request client, which fuse_new receives as its private data.

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 312
#endif
#include <fuse.h>

namespace FuseOperations {

// The operations table to hand to fuse_new, with sizeof(fuse_operations).
const fuse_operations &table();

} // namespace FuseOperations
