#include "base/folderuse.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSet>

namespace FolderUse {

namespace {

bool isInside(const QString &path, const QString &folder)
{
    return path == folder || path.startsWith(folder.endsWith(u'/') ? folder : folder + u'/');
}

} // namespace

QStringList foldersInUse(const QStringList &folders)
{
    // Only the names the kernel keeps for each process's working folder and open files are
    // read, never the files: a mount whose peer hangs must not hang the question too.
    QSet<QString> held;
    const QString self = QString::number(QCoreApplication::applicationPid());
    const QStringList processes = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : processes) {
        bool numeric = false;
        pid.toLongLong(&numeric);
        if (!numeric || pid == self)
            continue;
        const QString base = QStringLiteral("/proc/") + pid;
        QStringList paths{QFile::symLinkTarget(base + QStringLiteral("/cwd"))};
        const QDir fds(base + QStringLiteral("/fd"));
        for (const QString &fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
            paths << QFile::symLinkTarget(fds.filePath(fd));
        for (const QString &path : std::as_const(paths)) {
            for (const QString &folder : folders) {
                if (!path.isEmpty() && isInside(path, folder))
                    held.insert(folder);
            }
        }
    }
    QStringList ordered;
    for (const QString &folder : folders) {
        if (held.contains(folder))
            ordered << folder;
    }
    return ordered;
}

} // namespace FolderUse
