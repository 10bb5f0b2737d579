/*
 * Gives a test process a temporary home, builds node configurations, gathers directory listings,
 * opens raw loopback connections and reads process figures from /proc. isolateUserFolders() has to
 * run before nodeConfig(), which starts from whatever settings the environment leads to. The kept
 * log is shared by the whole process: keepMessage() appends to it on the thread that logs, and
 * loggedCount() and clearLog() take the same lock.
 */
#include "testsupport.h"

#include "core/share/localops.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QStringList>
#include <QTest>

#include <algorithm>
#include <cerrno>

#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

QMutex logLock;
QStringList logLines;
QtMessageHandler previousHandler = nullptr;

void keepMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        // The lock covers only the append. It is released before the previous handler runs,
        // because a handler that logs in turn would deadlock on this non-recursive mutex.
        QMutexLocker locker(&logLock);
        logLines << message;
    }
    previousHandler(type, context, message);
}
// Owns the temporary folder until the process exits, when its destructor removes the folder.
// Non-null also means that isolation has been done.
std::unique_ptr<QTemporaryDir> home;
} // namespace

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
    // The XDG rules want the runtime folder accessible to its owner alone, and Qt checks this.
    QFile::setPermissions(base + "/runtime", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QString isolatedHome()
{
    return home ? home->path() : QString();
}

NodeConfig nodeConfig(const QString &root, quint16 transferPort)
{
    NodeConfig config = NodeConfig::fromSettings();
    config.share = Share(root.toUtf8());
    config.transferPort = transferPort;
    return config;
}

void writeFile(const QString &path, const QByteArray &content)
{
    // A failed check returns from this helper only, so the calling test is marked failed but
    // carries on with its next statement.
    QVERIFY2(QDir().mkpath(QFileInfo(path).absolutePath()), qPrintable(path));
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(file.write(content), content.size());
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

ReaddirResultPtr readdirListing(const Share &share, const QByteArray &path)
{
    auto r = std::make_shared<ReaddirResult>();
    bool whole = false;
    r->status = LocalKF_readdir(
        share, path,
        [&r](const DirEntry &entry) {
            r->entries.push_back(entry);
            return true;
        },
        whole);
    r->flags = whole ? ReaddirResult::Whole : 0;
    r->count = quint32(r->entries.size());
    // Derived from the entry count, so 3 entries give 3 * DirEntrySize.
    r->dataSize = r->count * quint32(Protocol::DirEntrySize);
    return r;
}

int connectLoopback(quint16 port, const char *from)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in source = {};
    source.sin_family = AF_INET;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A null `from` skips the bind. Otherwise the source is bound before connecting, with port 0,
    // so the system still picks the port.
    if ((from
         && (::inet_pton(AF_INET, from, &source.sin_addr) != 1
             || ::bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0))
        || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        // close() may overwrite errno, so the cause of the failure is saved around it.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool sendAll(int fd, const char *data, size_t length)
{
    while (length > 0) {
        // send() may take only part: if 4 of 10 bytes go, data moves on by 4 and 6 remain.
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the test process.
        const ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        length -= size_t(sent);
    }
    return true;
}

bool sendAll(int fd, const QByteArray &bytes)
{
    return sendAll(fd, bytes.constData(), size_t(bytes.size()));
}

qint64 statusKiB(qint64 pid, const char *field)
{
    const QByteArray key = QByteArray(field) + ':';
    // For "VmRSS:   1234 kB" the key "VmRSS:" is cut off, the rest simplifies to "1234 kB", and
    // its first word gives 1234. If the process is gone, readFile() yields "<missing>", which
    // matches no key, and the result is -1.
    for (const QByteArray &line : readFile(QStringLiteral("/proc/%1/status").arg(pid)).split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).simplified().split(' ').value(0).toLongLong();
    }
    return -1;
}

int openDescriptors(qint64 pid)
{
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::System).size());
}

void captureLog()
{
    // Call this once per process: a second call would store keepMessage() as its own predecessor,
    // and it would then call itself without end.
    previousHandler = qInstallMessageHandler(keepMessage);
}

int loggedCount(const QString &needle)
{
    QMutexLocker locker(&logLock);
    return int(
        std::count_if(logLines.cbegin(), logLines.cend(), [&](const QString &line) { return line.contains(needle); }));
}

void clearLog()
{
    QMutexLocker locker(&logLock);
    logLines.clear();
}

} // namespace TestSupport
