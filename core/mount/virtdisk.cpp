#include "core/mount/virtdisk.h"

#include "core/client/fuseclient.h"
#include "core/client/peersocket.h"
#include "core/mount/mountcontext.h"
#include "core/mount/mountfolder.h"
#include "core/wire/protocol.h"

#include <QDebug>

namespace {

constexpr int ConnectTimeoutMs = 30000;
constexpr int KeepAliveSeconds = 3;
constexpr int KeepAliveProbes = 3;

} // namespace

VirtDisk::VirtDisk(const Connection &connection)
    : connection(connection)
    , client(new FUSEClient(this->connection))
    , context(std::make_unique<MountContext>(*client))
    , folder(this->connection.name)
{
}

VirtDisk::~VirtDisk()
{
    unmountAndJoin();
    context.reset();
    delete client;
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
// the flag keeps the run from going on to mount. Once there is a file system, its loop is
// woken, and once mounted the folder is detached at once, so nothing new enters the file
// system while it winds down.
void VirtDisk::endRun()
{
    std::lock_guard guard(lock);
    stopRequested = true;
    if (!fileSystem) {
        if (socket && !closing)
            socket->abort();
        return;
    }
    backend.wake();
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

    // Nothing is mounted, or reported, for a host that takes the connection and never
    // answers: its folder would hang every caller for the reply time-out. The answer also
    // says whether the share takes changes.
    const u64 receivedBefore = client->downloaded();
    const StatfsResultPtr root = client->KF_statfs("/");
    if (stopWanted())
        return {};
    if (root->status != 0 && client->downloaded() == receivedBefore) {
        qWarning() << "[Start] the peer did not answer";
        return tr("%1 took the connection on port %2 but did not answer.")
            .arg(connection.address, QString::number(connection.port));
    }
    const bool readOnly = root->status == 0 && (root->f_flag & StatfsResult::ReadOnly);
    if (readOnly)
        qInfo() << "[Start] the peer shares its folder read-only: mounted read-only";

    if (!backend.create(connection.name, context.get(), readOnly))
        return tr("Could not create the file system for this device.");
    const auto destroy = [&] {
        {
            std::lock_guard guard(lock);
            fileSystem = false;
        }
        backend.destroy();
    };
    {
        std::lock_guard guard(lock);
        fileSystem = true;
    }
    if (stopWanted()) {
        destroy();
        return {};
    }

    const MountFolder::Claim claim = folder.claim();
    if (claim == MountFolder::Claim::NoFreeName) {
        qWarning() << MountFolder::noFreeNameLog();
        destroy();
        return tr(MountFolder::noFreeNameReason());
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
    QString mountError;
    const bool mountedOk = backend.mount(mountPoint, mountError);
    bool run;
    {
        std::lock_guard guard(lock);
        folder.unlock();
        run = mountedOk && !stopRequested;
        isMounted = run;
    }
    if (!mountedOk) {
        destroy();
        releaseFolder();
        return tr("Could not mount %1. %2")
            .arg(folder.path(), mountError.isEmpty() ? tr("The system refused the mount.") : mountError);
    }
    if (run) {
        const int result = backend.serve([this] { emit mounted(folder.path()); });
        qInfo() << "[Start] fuse_loop returned" << result;
    }
    {
        std::lock_guard guard(lock);
        isMounted = false;
        folder.lock();
    }
    // Whatever ended the loop, the mount goes with it: a loop that ended by itself must not
    // leave a folder behind whose every access hangs.
    backend.unmount();
    destroy();
    releaseFolder();
    return {};
}

void VirtDisk::run()
{
    mountMain();
}
