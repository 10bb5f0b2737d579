#pragma once

// Where a request path lands inside the shared root, and whether it tries to climb out of it.
// Plain bytes and no Qt: the Windows file layer, built and tested without Qt, relies on
// exactly the same rules as every other host.

#include <string>
#include <string_view>

namespace SharePath {

// The request path relative to the root: it ends at its first NUL (as it does for the
// system), and a drive prefix such as "C:" and every leading slash or backslash are dropped.
std::string_view relative(std::string_view path);
// The root and the relative path joined with one "/" (none when the root already ends in a
// separator or either side is empty).
std::string join(std::string_view root, std::string_view path);
// True when a component of the whole path, separated by "/" or "\", is ".." (after a
// drive prefix, so "C:..\x" climbs like "..\x").
bool hasParentComponent(std::string_view path);

} // namespace SharePath
