#include "base/folderuse.h"

namespace FolderUse {

QStringList foldersInUse(const QStringList &)
{
    // A drive letter's open handles are not listed without the restart manager; until then
    // quitting does not ask.
    return {};
}

} // namespace FolderUse
