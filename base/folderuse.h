#pragma once

// Which folders other programs are using: a file open inside one, or a working folder there.
// Quitting unmounts every mount folder, and a program using one would lose its files without
// warning, so the person is asked first.

#include <QStringList>

namespace FolderUse {

// Those of `folders` (absolute paths) that another process has a file open in, or works in,
// in the order given. This process is left out. Where the platform cannot tell, none.
QStringList foldersInUse(const QStringList &folders);

} // namespace FolderUse
