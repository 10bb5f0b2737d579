#include "core/mount/virtdisk.h"

#include "core/client/fuseclient.h"
#include "core/client/peersocket.h"
#include "core/client/tlsupgrade.h"
#include "core/mount/mountcontext.h"
#include "core/mount/mountfolder.h"
#include "core/wire/protocol.h"

#include <QDebug>

namespace {

constexpr int ConnectTimeoutMs = 30000;
constexpr int KeepAliveSeconds = 3;
constexpr int KeepAliveProbes = 3;
constexpr int ByeWaitMs = 1000;
// How often the watcher looks at the connection and at whether the peer answers.
constexpr int WatchEveryMs = 250;

} // namespace

VirtDisk::VirtDisk(const Connection &connection, int giveUpAfterMs)
    : m_connection(connection)
    , m_giveUpAfter(giveUpAfterMs)
    , m_client(new FUSEClient(this->m_connection))
    , m_context(std::make_unique<MountContext>(*m_client))
    , m_folder(this->m_connection.name)
{
    m_client->watchAnswering([this](bool answering) { onAnswering(answering); });
}

VirtDisk::~VirtDisk()
{
    unmountAndJoin();
    m_context.reset();
    delete m_client;
}

void VirtDisk::requireEncryption(std::shared_ptr<const MachineIdentity> own, const QByteArray &pinnedFingerprint)
{
    m_identity = std::move(own);
    m_pinnedFingerprint = pinnedFingerprint;
}

void VirtDisk::startMount()
{
    m_thread = std::thread([this] { mountMain(); });
}

QByteArray VirtDisk::mountPoint() const
{
    std::lock_guard guard(m_lock);
    return m_mountFolder;
}

void VirtDisk::stop(bool staying)
{
    qInfo() << "[VirtDisk::stop] asking the fuse loop to exit";
    if (staying) {
        std::lock_guard guard(m_lock);
        m_staying = true;
    }
    endRun();
}

QString VirtDisk::encrypt()
{
    QString why;
    const TlsUpgrade::Outcome outcome = m_identity
        ? TlsUpgrade::run(*m_socket, *m_identity, m_pinnedFingerprint, ConnectTimeoutMs, &why)
        : TlsUpgrade::Outcome::Refused;
    switch (outcome) {
    case TlsUpgrade::Outcome::Encrypted:
        qInfo() << "[Start] the connection to" << m_connection.name << "is encrypted";
        emit protectionKnown(Protection::Encrypted);
        return {};
    case TlsUpgrade::Outcome::IdentityChanged:
        qWarning() << "[Start] identity changed:" << m_connection.name << why;
        emit protectionKnown(Protection::IdentityChanged);
        return tr("%1 could not prove that it is the device you paired with. Pair again if it was set up anew.")
            .arg(m_connection.name);
    case TlsUpgrade::Outcome::Refused:
        qWarning() << "[Start] not taken as paired:" << m_connection.name << why;
        emit protectionKnown(Protection::Refused);
        return tr("%1 no longer counts this device as paired. Pair again.").arg(m_connection.name);
    case TlsUpgrade::Outcome::Failed: break;
    }
    qWarning() << "[Start] could not encrypt the connection:" << why;
    return tr("Could not set up an encrypted connection to %1.").arg(m_connection.name);
}

void VirtDisk::onSocketDisconnected()
{
    qInfo() << "[VirtDisk::onSocketDisconnected] disconnect socket";
    unmountAndJoin();
}

void VirtDisk::unmountAndJoin()
{
    endRun();
    if (m_thread.joinable())
        m_thread.join();
    qInfo() << "unmounted";
}

// While connecting there is no file system yet: closing the socket ends the attempt, and
// the flag keeps the run from going on to mount. Once there is a file system, its loop is
// woken, and once mounted the folder is detached at once, so nothing new enters the file
// system while it winds down.
void VirtDisk::endRun()
{
    std::lock_guard guard(m_lock);
    m_stopRequested = true;
    if (!m_fileSystem) {
        if (m_socket && !m_closing)
            m_socket->abort();
        return;
    }
    m_backend.wake();
    if (m_isMounted) {
        m_folder.lock();
        MountFolder::detach(m_folder.path());
    }
}

bool VirtDisk::stopWanted()
{
    std::lock_guard guard(m_lock);
    return m_stopRequested;
}

void VirtDisk::mountMain()
{
    const QString reason = Start();
    bool staying;
    {
        std::lock_guard guard(m_lock);
        staying = m_staying;
    }
    closeConnection(!reason.isEmpty() || staying);
    emit stopped(reason);
}

void VirtDisk::closeConnection(bool sayBye)
{
    PeerSocket *s;
    {
        std::lock_guard guard(m_lock);
        s = m_socket;
        m_closing = true;
    }
    if (!s)
        return;
    // A peer that has stopped reading must not hold the run up.
    if (sayBye && s->isConnected())
        s->writeAll(buildFrame(0, MessageType::Request, OpBye, {}), {}, ByeWaitMs);
    s->abort();
    if (m_watcher.joinable())
        m_watcher.join();
    m_client->setSocket(nullptr);
    std::lock_guard guard(m_lock);
    delete m_socket;
    m_socket = nullptr;
    m_closing = false;
}

// Stands in for the socket's disconnected signal: the thread that owns the disk may be the
// one blocked in the FUSE loop, so a lost connection has to be noticed on a thread of its own.
// Between looks it keeps an eye on whether the peer still answers.
void VirtDisk::watchConnection()
{
    while (!m_socket->waitForDisconnected(WatchEveryMs)) {
        if (watchPeer())
            return;
    }
    {
        std::lock_guard guard(m_lock);
        if (m_closing)
            return;
        // A stop asked for closes the socket itself.
        m_connectionLost = !m_stopRequested;
        // A peer that had stopped answering has not left: the client reset the connection
        // after a change went unanswered. It is given up like one that stays silent, with Retry.
        if (m_connectionLost && m_announced && !m_answering && !m_givenUp) {
            m_givenUp = true;
            qInfo() << "[VirtDisk::watchConnection] giving up on" << m_connection.name
                    << ": its connection ended while it did not answer";
        }
    }
    qInfo() << "[Start] socket disconnected";
    endRun();
}

bool VirtDisk::watchPeer()
{
    {
        std::lock_guard guard(m_lock);
        if (!m_announced)
            return false;
        const Clock::duration silent = Clock::now() - m_silentSince;
        if (!m_answering && silent >= m_giveUpAfter) {
            m_givenUp = true;
            qInfo() << "[VirtDisk::watchPeer] giving up on" << m_connection.name << "after"
                    << std::chrono::duration_cast<std::chrono::seconds>(silent).count() << "s without an answer";
        }
    }
    if (!m_givenUp) {
        // Not under the lock: the request may wait for room on the connection.
        m_client->pingWhenQuiet();
        return false;
    }
    endRun();
    return true;
}

// From the client, on whichever thread saw the change, in order.
void VirtDisk::onAnswering(bool answering)
{
    std::lock_guard guard(m_lock);
    m_answering = answering;
    if (!answering)
        m_silentSince = Clock::now();
    if (m_announced && !m_givenUp)
        tellAnswering();
}

// With the lock held.
void VirtDisk::tellAnswering()
{
    if (m_answering) {
        qInfo() << "[VirtDisk::onAnswering] responding again:" << m_connection.name;
        emit responding();
    } else {
        qInfo() << "[VirtDisk::onAnswering] not responding:" << m_connection.name;
        emit notResponding();
    }
}

QString VirtDisk::Start()
{
    {
        std::lock_guard guard(m_lock);
        if (m_stopRequested)
            return {};
        m_socket = new PeerSocket;
    }
    qInfo() << "[Start] try to connect";
    const bool portValid = m_connection.port > 0 && m_connection.port <= 65535;
    const bool connected =
        portValid && m_socket->connectToHost(m_connection.address, quint16(m_connection.port), ConnectTimeoutMs);
    if (stopWanted())
        return {};
    if (!connected) {
        const QString error = portValid ? m_socket->errorString() : tr("The port number is not valid.");
        qWarning() << "[Start] socket connection error:" << error;
        return tr("Could not reach %1 on port %2. %3")
            .arg(m_connection.address, QString::number(m_connection.port), error);
    }
    qInfo() << "[Start] socket connected";
    if (!m_socket->setKeepAlive(KeepAliveSeconds, KeepAliveSeconds, KeepAliveProbes))
        qWarning() << "[Start] failed to configure TCP keepalive";
    m_socket->setLowDelay(true);
    if (!m_pinnedFingerprint.isEmpty()) {
        if (const QString refused = encrypt(); !refused.isEmpty())
            return stopWanted() ? QString() : refused;
    } else {
        emit protectionKnown(Protection::Plain);
    }
    m_client->setSocket(m_socket);
    m_watcher = std::thread([this] { watchConnection(); });

    // Nothing is mounted, or reported, for a host that takes the connection and never
    // answers: its folder would hang every caller for the reply time-out. Bytes that are no
    // answer (an echo, another protocol's greeting) do not count, and a close before any
    // answer is no orderly end. The answer also says whether the share takes changes.
    const StatfsResultPtr root = m_client->KF_statfs("/");
    if (!m_client->hasAnswered()) {
        {
            std::lock_guard guard(m_lock);
            if (m_stopRequested && !m_connectionLost)
                return {};
        }
        qWarning() << "[Start] the peer did not answer";
        return tr("%1 took the connection on port %2 but did not answer.")
            .arg(m_connection.address, QString::number(m_connection.port));
    }
    if (stopWanted())
        return {};
    const bool readOnly = root->status == 0 && (root->f_flag & StatfsResult::ReadOnly);
    if (readOnly)
        qInfo() << "[Start] the peer shares its folder read-only: mounted read-only";

    if (!m_backend.create(m_connection.name, m_context.get(), readOnly))
        return tr("Could not create the file system for this device.");
    const auto destroy = [&] {
        {
            std::lock_guard guard(m_lock);
            m_fileSystem = false;
        }
        m_backend.destroy();
    };
    {
        std::lock_guard guard(m_lock);
        m_fileSystem = true;
    }
    if (stopWanted()) {
        destroy();
        return {};
    }

    const MountFolder::Claim claim = m_folder.claim();
    if (claim == MountFolder::Claim::NoFreeName) {
        qWarning() << MountFolder::noFreeNameLog();
        destroy();
        return tr(MountFolder::noFreeNameReason());
    }
    if (claim == MountFolder::Claim::Failed) {
        qWarning() << "[Start] can't make the folder" << m_folder.path() << m_folder.errorString();
        destroy();
        return tr("Could not mount %1. %2").arg(m_folder.path(), m_folder.errorString());
    }
    const QByteArray mountPoint = m_folder.path().toUtf8();
    {
        std::lock_guard guard(m_lock);
        m_mountFolder = mountPoint;
    }
    const auto releaseFolder = [&] {
        std::lock_guard guard(m_lock);
        m_folder.release();
    };
    {
        QDebug line = qInfo();
        line << "[Start] mounting" << m_connection.name << "on" << m_folder.path();
        if (const QString note = MountFolder::inUseNote(); !note.isEmpty())
            line.noquote() << note;
    }
    QString mountError;
    const bool mountedOk = m_backend.mount(mountPoint, mountError);
    bool run;
    {
        std::lock_guard guard(m_lock);
        m_folder.unlock();
        run = mountedOk && !m_stopRequested;
        m_isMounted = run;
    }
    if (!mountedOk) {
        destroy();
        releaseFolder();
        return tr("Could not mount %1. %2")
            .arg(m_folder.path(), mountError.isEmpty() ? tr("The system refused the mount.") : mountError);
    }
    if (run) {
        const int result = m_backend.serve([this] {
            // Under the lock, so a change in whether the peer answers is told after this.
            std::lock_guard guard(m_lock);
            m_announced = true;
            emit mounted(m_folder.path());
            if (!m_answering)
                tellAnswering();
        });
        qInfo() << "[Start] fuse_loop returned" << result;
    }
    {
        std::lock_guard guard(m_lock);
        m_isMounted = false;
        m_folder.lock();
    }
    // Whatever ended the loop, the mount goes with it: a loop that ended by itself must not
    // leave a folder behind whose every access hangs.
    m_backend.unmount();
    destroy();
    releaseFolder();
    std::lock_guard guard(m_lock);
    if (m_givenUp)
        return tr("%1 stopped answering. Its folder was closed; Retry once it is back.").arg(m_connection.name);
    return {};
}

void VirtDisk::run()
{
    mountMain();
}
