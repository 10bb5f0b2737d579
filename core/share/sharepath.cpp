/*
 * Reduces a request path to its part beneath a root, joins the two, and tells when a path tries to
 * climb. Joining goes through the same reduction, so an absolute path also lands under the root.
 * Both leave ".." components in place; only the separate test reports those.
 */
#include "core/share/sharepath.h"

namespace {

bool isSeparator(char c)
{
    return c == '/' || c == '\\';
}

// A drive prefix names no place outside the root; it is simply dropped.
std::string_view withoutDrive(std::string_view path)
{
    if (path.size() < 2 || path[1] != ':')
        return path;
    const char c = path[0];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
        return path.substr(2);
    return path;
}

} // namespace

namespace SharePath {

std::string_view relative(std::string_view path)
{
    const size_t nul = path.find('\0');
    // The drive goes before the separators: "C:\dir/a" becomes "\dir/a", then "dir/a".
    std::string_view rest = withoutDrive(nul == std::string_view::npos ? path : path.substr(0, nul));
    size_t start = 0;
    while (start < rest.size() && isSeparator(rest[start]))
        ++start;
    return rest.substr(start);
}

std::string join(std::string_view root, std::string_view path)
{
    const std::string_view rest = relative(path);
    std::string joined(root);
    if (!root.empty() && !isSeparator(root.back()) && !rest.empty())
        joined += '/';
    joined += rest;
    return joined;
}

bool hasParentComponent(std::string_view path)
{
    const std::string_view rest = withoutDrive(path);
    size_t start = 0;
    for (size_t i = 0; i <= rest.size(); ++i) {
        // The end of the path closes the last component like a separator, so "a/.." is caught at i
        // = 4 with start = 2.
        if (i == rest.size() || isSeparator(rest[i])) {
            if (i - start == 2 && rest[start] == '.' && rest[start + 1] == '.')
                return true;
            start = i + 1;
        }
    }
    return false;
}

} // namespace SharePath
