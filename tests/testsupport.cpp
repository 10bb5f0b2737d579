/*
 * Redirects the process's user folders into one temporary directory kept until exit, and gathers
 * the file layer's entry-by-entry listing into a single record.
 */
#include "testsupport.h"

#include "localops.h"

#include <QDir>
#include <QFile>

#include <memory>

namespace {
std::unique_ptr<QTemporaryDir> home;
}

namespace TestSupport {

void isolateUserFolders()
{
    // A second call would replace the first folder, deleting it while paths already handed out
    // still point there.
    if (home)
        return;
    home = std::make_unique<QTemporaryDir>();
    const QString base = home->path();
    for (const char *sub : {"config", "data", "runtime"})
        QDir(base).mkpath(QString::fromLatin1(sub));
    qputenv("HOME", base.toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (base + "/config").toLocal8Bit());
    qputenv("XDG_DATA_HOME", (base + "/data").toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", (base + "/runtime").toLocal8Bit());
    // The XDG specification wants the runtime folder accessible to its owner alone, mode 0700.
    QFile::setPermissions(base + "/runtime", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QString isolatedHome()
{
    return home ? home->path() : QString();
}

ReaddirResultPtr readdirListing(const Share &share, const QByteArray &path)
{
    auto r = std::make_shared<ReaddirResult>();
    r->status = LocalKF_readdir(share, path, [&r](const DirEntry &entry) {
        r->entries.push_back(entry);
        return true;
    });
    // Both figures follow the gathered entries, whatever the status: two members give count 2 and
    // dataSize 2 * DirEntrySize.
    r->count = quint32(r->entries.size());
    r->dataSize = r->count * quint32(Protocol::DirEntrySize);
    return r;
}

} // namespace TestSupport
