#include "core/mount/fuseoperations.h"
#include "core/mount/virtdisk.h"

#include "core/client/fuseclient.h"
#include "core/client/peersocket.h"
#include "core/mount/mountfolder.h"
#include "core/share/peermounts.h"
#include "core/wire/protocol.h"

#include <QDebug>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr int ConnectTimeoutMs = 30000;
constexpr int KeepAliveSeconds = 3;
constexpr int KeepAliveProbes = 3;
// Read requests then carry 1 MiB (the most one may carry) instead of 128 KiB, and the next
// ones are fetched while the reader works on the last.
constexpr int ReadAheadKiB = 4096;

// The FUSE arguments: the peer's name as the file system's source (what mount, df and the
// file managers show), a subtype naming this program, the kernel page cache kept while a
// file's size and time stay the same, and files shown as the mounting user's own.
QList<QByteArray> mountArguments(const QString &peerName)
{
    QByteArray source = peerName.toUtf8();
    // fuse_opt splits on commas and takes a backslash as an escape.
    source.replace('\\', "\\\\").replace(',', "\\,");
    return {
        "Kestrelfen",
        "-o", "fsname=" + source,
        "-o", "subtype=kestrelfen",
        "-o", "auto_cache",
        "-o", QByteArray("uid=") + QByteArray::number(::getuid()) + ",gid=" + QByteArray::number(::getgid()),
    };
}

// The kernel proposes the mount's read-ahead in its INIT request and keeps the smaller of that
// and the answer, so a larger one can only be set after INIT has been answered: the loop is
// given INIT on its own first. Needs the right to write the setting (root); without it the
// mount keeps the kernel's default.
void answerInitAndRaiseReadAhead(struct fuse *f, const QString &mountPoint)
{
    fuse_session *session = fuse_get_session(f);
    fuse_buf buffer {};
    if (fuse_session_receive_buf(session, &buffer) > 0)
        fuse_session_process_buf(session, &buffer);
    std::free(buffer.mem);

    const QByteArray device = MountFolder::mountedDevice(mountPoint);
    QFile setting(QStringLiteral("/sys/class/bdi/%1/read_ahead_kb").arg(QString::fromLatin1(device)));
    if (device.isEmpty() || !setting.open(QIODevice::WriteOnly)
        || setting.write(QByteArray::number(ReadAheadKiB)) < 0)
        qDebug() << "[Start] read-ahead left at the kernel's default for" << mountPoint;
}

// The session's own loop waits in read() on the device, which only a request or the end of
// the file system wakes. Detaching the folder ends the file system only when no other mount
// namespace holds a copy of the mount (one made meanwhile by a service, a container, a
// sandbox), so this loop also waits on `wake`, which a request to stop signals.
int serveUntilWoken(struct fuse *f, int wake)
{
    fuse_session *session = fuse_get_session(f);
    fuse_buf buffer {};
    int result = 0;
    while (!fuse_session_exited(session)) {
        pollfd watched[] = {{fuse_session_fd(session), POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            result = -errno;
            break;
        }
        if (watched[1].revents != 0)
            break;
        const int received = fuse_session_receive_buf(session, &buffer);
        if (received == -EINTR)
            continue;
        if (received <= 0) { // 0: the file system has gone (unmounted, or its connection aborted)
            result = received;
            break;
        }
        fuse_session_process_buf(session, &buffer);
    }
    std::free(buffer.mem);
    return result;
}

// The device of the file system mounted on path. Nothing is asked of that file system (no
// attribute wanted, cached ones would do): its loop may not be running yet.
bool mountDevice(const QByteArray &path, dev_t &device)
{
    struct statx stx;
    if (::statx(AT_FDCWD, path.constData(), AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC, 0, &stx) != 0)
        return false;
    device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    return true;
}

} // namespace

VirtDisk::VirtDisk(const Connection &connection)
    : connection(connection)
    , client(new FUSEClient(this->connection))
    , folder(this->connection.name)
    , wakeLoop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

VirtDisk::~VirtDisk()
{
    unmountAndJoin();
    delete client;
    if (wakeLoop != -1)
        ::close(wakeLoop);
}

void VirtDisk::startMount()
{
    thread = std::thread([this] { mountMain(); });
}

QByteArray VirtDisk::mountPoint() const
{
    std::lock_guard guard(lock);
    return mountFolder;
}

void VirtDisk::stop()
{
    qInfo() << "[VirtDisk::stop] asking the fuse loop to exit";
    endRun();
}

void VirtDisk::onSocketDisconnected()
{
    qInfo() << "[VirtDisk::onSocketDisconnected] disconnect socket";
    unmountAndJoin();
}

void VirtDisk::unmountAndJoin()
{
    endRun();
    if (thread.joinable())
        thread.join();
    qInfo() << "unmounted";
}

// While connecting there is no file system yet: closing the socket ends the attempt, and
// the flag keeps the run from going on to mount. Once mounted, the loop is woken (fuse_exit
// alone is seen only with the next request) and the folder is detached at once, so nothing
// new enters the file system while it winds down.
void VirtDisk::endRun()
{
    std::lock_guard guard(lock);
    stopRequested = true;
    if (!fuseInstance) {
        if (socket && !closing)
            socket->abort();
        return;
    }
    fuse_exit(fuseInstance);
    ::eventfd_write(wakeLoop, 1);
    if (isMounted) {
        folder.lock();
        MountFolder::detach(folder.path());
    }
}

bool VirtDisk::stopWanted()
{
    std::lock_guard guard(lock);
    return stopRequested;
}

void VirtDisk::mountMain()
{
    const QString reason = Start();
    closeConnection(!reason.isEmpty());
    emit stopped(reason);
}

void VirtDisk::closeConnection(bool sayBye)
{
    PeerSocket *s;
    {
        std::lock_guard guard(lock);
        s = socket;
        closing = true;
    }
    if (!s)
        return;
    if (sayBye && s->isConnected())
        s->writeAll(buildFrame(0, MessageType::Request, OpBye, {}));
    s->abort();
    if (watcher.joinable())
        watcher.join();
    client->setSocket(nullptr);
    std::lock_guard guard(lock);
    delete socket;
    socket = nullptr;
    closing = false;
}

// Stands in for the socket's disconnected signal: the thread that owns the disk may be the
// one blocked in the FUSE loop, so a lost connection has to be noticed on a thread of its own.
void VirtDisk::watchConnection()
{
    socket->waitForDisconnected(-1);
    {
        std::lock_guard guard(lock);
        if (closing)
            return;
    }
    qInfo() << "[Start] socket disconnected";
    endRun();
}

QString VirtDisk::Start()
{
    {
        std::lock_guard guard(lock);
        if (stopRequested)
            return {};
        socket = new PeerSocket;
    }
    qInfo() << "[Start] try to connect";
    const bool portValid = connection.port > 0 && connection.port <= 65535;
    const bool connected = portValid
        && socket->connectToHost(connection.address, quint16(connection.port), ConnectTimeoutMs);
    if (stopWanted())
        return {};
    if (!connected) {
        const QString error = portValid ? socket->errorString() : tr("The port number is not valid.");
        qWarning() << "[Start] socket connection error:" << error;
        return tr("Could not reach %1 on port %2. %3").arg(connection.address, QString::number(connection.port), error);
    }
    qInfo() << "[Start] socket connected";
    if (!socket->setKeepAlive(KeepAliveSeconds, KeepAliveSeconds, KeepAliveProbes))
        qWarning() << "[Start] failed to configure TCP keepalive";
    socket->setLowDelay(true);
    client->setSocket(socket);
    watcher = std::thread([this] { watchConnection(); });

    const QList<QByteArray> arguments = mountArguments(connection.name);
    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    for (const QByteArray &argument : arguments)
        fuse_opt_add_arg(&args, argument.constData());
    struct fuse *f = fuse_new(&args, &FuseOperations::table(), sizeof(fuse_operations), client);
    if (!f) {
        qWarning() << "[Start] fuse_new failed";
        fuse_opt_free_args(&args);
        return tr("Could not create the file system for this device.");
    }
    const auto destroy = [&] {
        {
            std::lock_guard guard(lock);
            fuseInstance = nullptr;
        }
        fuse_destroy(f);
        fuse_opt_free_args(&args);
    };
    {
        std::lock_guard guard(lock);
        fuseInstance = f;
    }
    if (stopWanted()) {
        destroy();
        return {};
    }

    const MountFolder::Claim claim = folder.claim();
    if (claim == MountFolder::Claim::NoFreeName) {
        qWarning() << "[Start] can't find a free folder";
        destroy();
        return tr("There is no free folder left to mount this device on.");
    }
    if (claim == MountFolder::Claim::Failed) {
        qWarning() << "[Start] can't make the folder" << folder.path() << folder.errorString();
        destroy();
        return tr("Could not mount %1. %2").arg(folder.path(), folder.errorString());
    }
    const QByteArray mountPoint = folder.path().toUtf8();
    {
        std::lock_guard guard(lock);
        mountFolder = mountPoint;
    }
    const auto releaseFolder = [&] {
        std::lock_guard guard(lock);
        folder.release();
    };
    qInfo() << "[Start] mounting" << connection.name << "on" << folder.path();
    errno = 0;
    const int code = fuse_mount(f, mountPoint.constData());
    const int mountErrno = errno;
    // Registered before anyone can be served through it: the node never serves its own
    // mounts of its peers back out.
    dev_t device = 0;
    const bool registered = code == 0 && mountDevice(mountPoint, device);
    if (registered)
        PeerMounts::add(device);
    else if (code == 0)
        qWarning() << "[Start] the mount's device is unknown:" << std::strerror(errno);
    bool run;
    {
        std::lock_guard guard(lock);
        folder.unlock();
        run = code == 0 && !stopRequested;
        isMounted = run;
    }
    if (code != 0) {
        qWarning() << "[Start] fuse_mount failed:" << code;
        destroy();
        releaseFolder();
        const QString error = mountErrno ? QString::fromLocal8Bit(std::strerror(mountErrno))
                                         : tr("The system refused the mount.");
        return tr("Could not mount %1. %2").arg(folder.path(), error);
    }
    if (run) {
        answerInitAndRaiseReadAhead(f, folder.path());
        emit mounted(folder.path());
        const int result = serveUntilWoken(f, wakeLoop);
        qInfo() << "[Start] fuse_loop returned" << result;
    }
    {
        std::lock_guard guard(lock);
        isMounted = false;
        folder.lock();
    }
    if (registered)
        PeerMounts::remove(device);
    // Whatever ended the loop, the mount goes with it: a loop that ended by itself must not
    // leave a folder behind whose every access hangs.
    fuse_unmount(f);
    destroy();
    releaseFolder();
    return {};
}

void VirtDisk::run()
{
    mountMain();
}
