#include "core/share/share.h"

#include "core/share/posixfs_win.h"

#include <QString>

// The file layer resolves it by the handle of what exists, after its own path rules.
QByteArray Share::realPathOf(const QByteArray &path)
{
    const std::string real = PosixFs::realPath(path.constData());
    return real.empty() ? path : QByteArray::fromStdString(real);
}

// NTFS and FAT match names without regard to letter case.
QByteArray Share::comparable(const QByteArray &path)
{
    return QString::fromUtf8(path).toCaseFolded().toUtf8();
}
