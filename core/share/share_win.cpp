#include "core/share/share.h"

#include "core/share/posixfs_win.h"

// The file layer resolves it by the handle of what exists, after its own path rules.
QByteArray Share::realPathOf(const QByteArray &path)
{
    const std::string real = PosixFs::realPath(path.constData());
    return real.empty() ? path : QByteArray::fromStdString(real);
}
