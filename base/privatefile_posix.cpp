#include "base/privatefile.h"

#include "base/settings.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool failed(QString *error, const char *text, const QString &path, int code)
{
    if (error)
        *error = QCoreApplication::translate("PrivateFile", text).arg(path, qt_error_string(code));
    return false;
}

bool writeEvery(int fd, const QByteArray &bytes)
{
    const char *at = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, at, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        left -= n;
    }
    return true;
}

} // namespace

// A temporary file beside the target, made owner-only before a byte goes in, then renamed
// over it: rename replaces in one step, so no reader sees half a key.
bool writePrivateFile(const QString &path, const QByteArray &bytes, QString *error)
{
    const QByteArray target = QFile::encodeName(path);
    QByteArray temporary = target + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return failed(error, QT_TRANSLATE_NOOP("PrivateFile", "Cannot create a file beside %1: %2"), path, errno);
    // mkostemp's mode passes through the umask; this one does not.
    const bool written = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && writeEvery(fd, bytes) && ::fsync(fd) == 0;
    const int code = errno;
    if (::close(fd) != 0 || !written) {
        ::unlink(temporary.constData());
        return failed(error, QT_TRANSLATE_NOOP("PrivateFile", "Cannot write %1: %2"), path, written ? errno : code);
    }
    if (::rename(temporary.constData(), target.constData()) != 0) {
        const int renameCode = errno;
        ::unlink(temporary.constData());
        return failed(error, QT_TRANSLATE_NOOP("PrivateFile", "Cannot replace %1: %2"), path, renameCode);
    }
    // The rename itself lasts only once the folder is on disk.
    const int folder =
        ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return true;
}

QString privateFolder()
{
    return QFileInfo(settingsFilePath()).absolutePath();
}
