#include "core/share/localops.h"

#include "core/share/sharepath.h"

namespace {

std::string_view view(const QByteArray &bytes)
{
    return std::string_view(bytes.constData(), size_t(bytes.size()));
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
