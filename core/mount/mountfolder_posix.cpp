/*
 * Chooses, makes and gives back the mount folder, and inspects or detaches what is mounted on a
 * path. claim() first takes a flock on the base folder, then tries candidate names in order: those
 * in the process-wide set are skipped, the others are put to usable(). On success it returns with
 * the flock still held, so the caller must call unlock() once the mount stands. release() takes
 * the flock again, removes the folder and only then drops the name from the set.
 */
#include "core/mount/mountfolder.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QSet>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr int MaxCandidates = 99;
// NAME_MAX is 255 bytes; the rest leaves room for " (99)".
constexpr int MaxNameBytes = 240;

std::mutex reservedMutex;
// Hold reservedMutex for every access; the set is shared by the mounts of all threads.
QSet<QString> &reservedFolders()
{
    static QSet<QString> folders;
    return folders;
}

QString errnoText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// A folder that cannot be opened counts as not empty, so usable() leaves it alone.
bool isEmptyDirectory(const QByteArray &path)
{
    DIR *dir = ::opendir(path.constData());
    if (!dir)
        return false;
    bool empty = true;
    while (const dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    return empty;
}

// A mount point as /proc/self/mountinfo writes it: blank, tab, line end and backslash octal.
QByteArray unescapeMountField(const QByteArray &field)
{
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        // Three characters must follow the backslash. "\040" is octal for 32, a blank: i moves on
        // by 3 and the loop adds 1, passing all four. Anything not octal is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int code = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                out.append(char(code));
                i += 3;
                continue;
            }
        }
        out.append(field[i]);
    }
    return out;
}

// Blocks until the lock is free. Returns the descriptor that holds it, or -1 with errno set.
// O_CLOEXEC keeps the descriptor out of the helper detach() spawns, which would otherwise share
// the lock.
int lockFolder(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // close() may change errno, which claim() turns into its error text.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

} // namespace

MountFolder::MountFolder(const QString &peerName)
    : m_name(safeName(peerName))
{ }

MountFolder::~MountFolder()
{
    release();
}

const char *MountFolder::noFreeNameLog()
{
    return "[Start] can't find a free folder";
}

const char *MountFolder::noFreeNameReason()
{
    return QT_TRANSLATE_NOOP("VirtDisk", "There is no free folder left to mount this device on.");
}

// A folder's name is chosen among the folders beside it; nothing else is in the way.
QString MountFolder::inUseNote()
{
    return {};
}

QString MountFolder::baseFolder()
{
    return QDir::homePath() + QStringLiteral("/Kestrelfen");
}

QString MountFolder::safeName(const QString &peerName)
{
    QString result;
    result.reserve(peerName.size());
    for (const QChar c : peerName.trimmed())
        result.append(c == u'/' || c.unicode() < 0x20 || c.unicode() == 0x7f ? QChar(u'_') : c);
    // The limit is in UTF-8 bytes but the cut is in UTF-16 units: 100 three-byte characters are
    // 300 bytes and are cut to 80. When half of a surrogate pair goes, the other half must go too.
    while (result.toUtf8().size() > MaxNameBytes) {
        result.chop(1);
        if (!result.isEmpty() && result.back().isHighSurrogate())
            result.chop(1);
    }
    // The cut may have left a blank at the end. "." and ".." would name the base folder or its
    // parent.
    result = result.trimmed();
    if (result.isEmpty() || result == u"." || result == u"..")
        return QStringLiteral("peer");
    return result;
}

QByteArray MountFolder::mountedDevice(const QString &path)
{
    QFile mountInfo(QStringLiteral("/proc/self/mountinfo"));
    if (!mountInfo.open(QIODevice::ReadOnly))
        return {};
    const QByteArray wanted = QFile::encodeName(path);
    QByteArray device;
    for (const QByteArray &line : mountInfo.readAll().split('\n')) {
        // Field 2 is the device, field 4 the mount point. Later lines overwrite earlier ones, so
        // the topmost mount wins. The match is byte for byte: a trailing slash in path finds
        // nothing.
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() > 4 && unescapeMountField(fields[4]) == wanted)
            device = fields[2];
    }
    return device;
}

bool MountFolder::isStaleMount(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) != 0 && errno == ENOTCONN;
}

bool MountFolder::detach(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    if (::umount2(native.constData(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0)
        return true;
    if (errno != EPERM)
        return false;
    // Without the right to unmount, the set-uid helper unmounts the user's own FUSE mounts.
    char program[] = "fusermount3";
    char unmount[] = "-uqz";
    char *argv[] = {program, unmount, const_cast<char *>(native.constData()), nullptr};
    pid_t pid;
    if (::posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0)
        return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

MountFolder::Claim MountFolder::claim()
{
    m_base = baseFolder();
    m_folder = m_base;
    // mkpath() reports only success or failure, so errno is cleared to keep an older error out of
    // the message; if it stays 0, EACCES stands in.
    errno = 0;
    if (!QDir().mkpath(m_base)) {
        m_error = errnoText(errno ? errno : EACCES);
        return Claim::Failed;
    }
    m_lockFd = lockFolder(m_base);
    struct stat baseStat;
    if (m_lockFd < 0 || ::fstat(m_lockFd, &baseStat) != 0) {
        m_error = errnoText(errno);
        unlock();
        return Claim::Failed;
    }
    for (int k = 1; k <= MaxCandidates; ++k) {
        const QString candidate =
            m_base + u'/' + (k == 1 ? m_name : QStringLiteral("%1 (%2)").arg(m_name, QString::number(k)));
        {
            // Checked before usable(), so this process's own mounts are not touched by lstat,
            // which their file systems would have to answer.
            std::lock_guard guard(reservedMutex);
            if (reservedFolders().contains(candidate))
                continue;
        }
        if (!usable(candidate, quint64(baseStat.st_dev))) {
            // An empty m_error means the name is taken and the next is tried; otherwise mkdir
            // failed and the search ends.
            if (!m_error.isEmpty()) {
                m_folder = candidate;
                unlock();
                return Claim::Failed;
            }
            continue;
        }
        std::lock_guard guard(reservedMutex);
        reservedFolders().insert(candidate);
        m_reserved = true;
        m_folder = candidate;
        return Claim::Claimed;
    }
    m_folder.clear();
    unlock();
    return Claim::NoFreeName;
}

// Free means: nothing there (the folder is made now), an empty folder left behind, or a
// stale mount left by a run that crashed (cleared first). A live mount (another process's),
// a file or a folder with something in it belongs to someone else. Sets `error` only when
// the folder cannot be made.
bool MountFolder::usable(const QString &candidate, quint64 baseDevice)
{
    const QByteArray native = QFile::encodeName(candidate);
    struct stat st;
    int rc = ::lstat(native.constData(), &st);
    // Crashed runs may have left more than one mount on the folder.
    for (int stale = 0; rc != 0 && errno == ENOTCONN && stale < MaxCandidates; ++stale) {
        qInfo() << "[MountFolder::claim] clearing a stale mount on" << candidate;
        if (!detach(candidate))
            return false;
        // Each detach uncovers what lay beneath, possibly another stale mount, so the look is
        // repeated.
        rc = ::lstat(native.constData(), &st);
    }
    if (rc != 0) {
        if (errno != ENOENT)
            return false;
        if (::mkdir(native.constData(), 0755) == 0)
            return true;
        m_error = errnoText(errno);
        return false;
    }
    // A live mount shows a device other than the base folder's and is refused before it is opened.
    // lstat does not follow links, so a symbolic link is refused as well.
    return S_ISDIR(st.st_mode) && quint64(st.st_dev) == baseDevice && isEmptyDirectory(native);
}

void MountFolder::lock()
{
    // m_base is empty until claim() has run, so there is nothing to lock before that.
    if (m_lockFd < 0 && !m_base.isEmpty())
        m_lockFd = lockFolder(m_base);
}

void MountFolder::unlock()
{
    if (m_lockFd >= 0)
        ::close(m_lockFd);
    m_lockFd = -1;
}

void MountFolder::release()
{
    if (!m_reserved) {
        unlock();
        return;
    }
    // rmdir removes only an empty folder that is no longer a mount point. The name is freed last,
    // so no other mount in this process can choose it while the folder is being removed.
    lock();
    ::rmdir(QFile::encodeName(m_folder).constData());
    unlock();
    std::lock_guard guard(reservedMutex);
    reservedFolders().remove(m_folder);
    m_reserved = false;
}
