#include "testsupport.h"

#include <QDir>
#include <QFile>

#include <memory>

namespace {
std::unique_ptr<QTemporaryDir> home;
}

namespace TestSupport {

void isolateUserFolders()
{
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
    QFile::setPermissions(base + "/runtime", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QString isolatedHome()
{
    return home ? home->path() : QString();
}

} // namespace TestSupport
