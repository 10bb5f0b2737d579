#pragma once

// Between Windows' side of a request and FUSE's: paths, result codes, attributes and times.

#include "fuse-dokan/dokanapi.h"
#include "fuse-dokan/fuse.h"

#include <string>

// UTF-16 with backslashes to UTF-8 with slashes; "/" for a null, empty or unconvertible path.
std::string toFusePath(LPCWSTR path);
// UTF-8 to UTF-16; empty for null, empty or unconvertible text.
std::wstring toWide(const char *text);
// A FUSE operation's result as Windows wants it: 0 or more is success.
NTSTATUS ntStatusFromErrno(int result);

DWORD fileAttributesFromMode(fuse_mode_t mode);
// 100 ns since 1601; a time before 1601 is 0.
int64_t toFileTime(int64_t seconds, int64_t nanoseconds);
FILETIME toFILETIME(const struct timespec &time);
// The pair utimens gets; null, 0 and all ones leave that time unchanged (UTIME_OMIT).
struct timespec fromFileTime(const FILETIME *time);
// The birth time where the operation gave one, else the status-change time.
const struct timespec &creationTime(const fuse_stat &st);
