#include "core/mount/fusebackend.h"

#include "base/heapmemory.h"
#include "core/mount/fuseoperations.h"
#include "core/mount/mountcontext.h"
#include "core/mount/mountfolder.h"
#include "core/share/peermounts_posix.h"
#include "core/share/posixfs_posix.h"

#include <QDebug>
#include <QFile>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fuse_lowlevel.h>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Read requests then carry 1 MiB (the most one may carry) instead of 128 KiB, and the next
// ones are fetched while the reader works on the last.
constexpr int ReadAheadKiB = 4096;

// The FUSE arguments: the peer's name as the file system's source (what mount, df and the
// file managers show), a subtype naming this program, the kernel page cache kept while a
// file's size and time stay the same, and files shown as the mounting user's own. A share
// that takes no changes is mounted read-only: the kernel then refuses an open for writing
// itself, where a write answered by the peer would fail only at close, which shells ignore.
QList<QByteArray> mountArguments(const QString &peerName, bool readOnly)
{
    QByteArray source = peerName.toUtf8();
    // fuse_opt splits on commas and takes a backslash as an escape.
    source.replace('\\', "\\\\").replace(',', "\\,");
    QList<QByteArray> arguments = {
        "Kestrelfen",
        "-o",
        "fsname=" + source,
        "-o",
        "subtype=kestrelfen",
        "-o",
        "auto_cache",
        "-o",
        QByteArray("uid=") + QByteArray::number(::getuid()) + ",gid=" + QByteArray::number(::getgid()),
    };
    if (readOnly)
        arguments << "-o"
                  << "ro";
    return arguments;
}

// The kernel proposes the mount's read-ahead in its INIT request and keeps the smaller of that
// and the answer, so a larger one can only be set after INIT has been answered: the loop is
// given INIT on its own first. Needs the right to write the setting (root); without it the
// mount keeps the kernel's default.
void answerInitAndRaiseReadAhead(struct fuse *f, const QString &mountPoint)
{
    fuse_session *session = fuse_get_session(f);
    fuse_buf buffer{};
    if (fuse_session_receive_buf(session, &buffer) > 0)
        fuse_session_process_buf(session, &buffer);
    std::free(buffer.mem);

    const QByteArray device = MountFolder::mountedDevice(mountPoint);
    QFile setting(QStringLiteral("/sys/class/bdi/%1/read_ahead_kb").arg(QString::fromLatin1(device)));
    if (device.isEmpty() || !setting.open(QIODevice::WriteOnly) || setting.write(QByteArray::number(ReadAheadKiB)) < 0)
        qDebug() << "[Start] read-ahead left at the kernel's default for" << mountPoint;
}

// Every read in flight holds a buffer as large as the kernel asked for (a mebibyte in a
// stream), which the answer fills and the reply takes to the kernel; libfuse frees it once
// the reply is sent, so a worker gives its room back only when the request is done (see
// Workers::serve). Four at a time keep the kernel's read-ahead of several streams going;
// eight workers reading at once held twice the memory and read no faster on a two-core
// machine. The rooms are per process, for all its mounts. A read that finds no room for this
// long goes ahead without: a peer that stopped answering holds the rooms for its time-out,
// and every call must still fail on its own clock.
class ReadRooms
{
public:
    static constexpr int Most = 4;
    static constexpr auto Patience = std::chrono::milliseconds(100);

    // Whether the read took a room (and must give it back).
    bool take()
    {
        std::unique_lock guard(m_lock);
        if (!m_freed.wait_for(guard, Patience, [this] { return m_inUse < Most; }))
            return false;
        ++m_inUse;
        return true;
    }
    void giveBack()
    {
        {
            std::lock_guard guard(m_lock);
            --m_inUse;
        }
        m_freed.notify_one();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_freed;
    int m_inUse = 0;
};

ReadRooms readRooms;
// Whether this worker's request holds a room.
thread_local bool holdsReadRoom = false;

void giveBackReadRoom()
{
    if (std::exchange(holdsReadRoom, false))
        readRooms.giveBack();
}

// The read operation as libfuse would run it, the buffer taken only once there is room.
int readInRoom(const char *path, fuse_bufvec **bufp, size_t size, off_t offset, fuse_file_info *fi)
{
    holdsReadRoom = readRooms.take();
    auto *vector = static_cast<fuse_bufvec *>(std::malloc(sizeof(fuse_bufvec)));
    void *data = std::malloc(size);
    if (!vector || !data) {
        std::free(vector);
        std::free(data);
        return -ENOMEM;
    }
    const int result = FuseOperations::table().read(path, static_cast<char *>(data), size, offset, fi);
    if (result < 0) {
        std::free(vector);
        std::free(data);
        return result;
    }
    *vector = FUSE_BUFVEC_INIT(size_t(result));
    vector->buf[0].mem = data;
    *bufp = vector;
    return 0;
}

// Several workers serve at once, so one slow call (a large listing, a read waiting for the
// peer) holds back only its own caller, and the kernel's read-ahead overlaps the network. A
// worker is started only when every one before it is busy, so an idle mount keeps one
// worker and one request buffer.
//
// A worker waits for its next request in read() on the device, as libfuse's own loop does:
// the kernel hands each request to exactly one waiting reader, and the wait costs no call of
// its own. Waiting in a poll set of each worker's own instead cost a call more per request,
// and often woke a second worker for a request the first had already taken; a cold stat
// (one request) took 8 % longer. At most two wait there at once (see OnDeviceMost).
//
// Only a request or the end of the file system ends that wait. Detaching the folder ends
// the file system only when no other mount namespace holds a copy of the mount (one made
// meanwhile by a service, a container, a sandbox), so the keeper, the loop's own thread,
// watches `wake` (which a request to stop signals and nobody reads) and then interrupts
// every worker's wait with a signal.
//
// Each worker receives into a mapping of its own that it keeps for its whole life. libfuse
// reads its whole session buffer size (256 pages and a header page in libfuse 3) into
// whatever it is handed, so the room is twice that, but only the pages requests have filled
// are resident: a worker that has seen only lookups and reads holds a page or two. From the
// shared heap the same room came as blocks other threads had filled with data, a mebibyte
// resident per worker.
//
// A burst of work (writes filling the rooms, reads' buffers on the heap) leaves its memory
// with the process, where the next burst reuses it without faulting it in again. Once a
// worker has had no request for a moment, the keeper interrupts its wait, the worker gives
// back what its room holds beyond a request's header, and the last worker to go quiet trims
// the heap, so an idle mount keeps only what it needs to wait.
class Workers
{
public:
    // Six programs each waiting on a slow call still leave none of them in line. Eight
    // served four streams no faster, and their rooms held a mebibyte more at the peak.
    static constexpr int Most = 6;
    static constexpr size_t RequestRoom = 2 << 20;
    // Far longer than the gaps within a stream of reads or writes (milliseconds), and what a
    // room costs to fault in again (a fraction of a millisecond) is small beside it.
    static constexpr auto Quiet = std::chrono::milliseconds(250);
    // How often the keeper interrupts the workers' waits again while they end: one that
    // began to wait just after it was looked at would otherwise wait on.
    static constexpr auto StopRepeat = std::chrono::milliseconds(20);
    // The kernel hands a request to the worker that has waited longest, so every worker
    // waiting on the device takes its turn, and a stream of large writes left every room
    // filled (with eight workers, 4 MiB more in a lone 512 MiB write). Two keep a lone
    // caller's next request from waiting for a wake-up. The rest wait apart, and when both
    // of the two have taken a request, the one that waited apart last goes next: its room
    // was filled last.
    static constexpr int OnDeviceMost = 2;

    Workers(struct fuse *f, int wake)
        : m_session(fuse_get_session(f))
        , m_wake(wake)
        , m_holding(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    { }

    int run()
    {
        if (!m_holding.isValid() || !interruptsWaits())
            return -errno;
        {
            std::lock_guard guard(m_lock);
            start();
        }
        keep();
        std::unique_lock guard(m_lock);
        m_stopping = true;
        for (Worker *worker : m_apart)
            worker->turn.notify_one();
        // Only waits are interrupted: a busy worker sees `stopping` before it waits again.
        while (m_running > 0) {
            for (int i = 0; i < m_started; ++i)
                if (m_workers[i].waiting)
                    ::pthread_kill(m_workers[i].thread.native_handle(), WaitInterrupt);
            m_workerEnded.wait_for(guard, StopRepeat);
        }
        guard.unlock();
        for (int i = 0; i < m_started; ++i)
            m_workers[i].thread.join();
        return m_endResult;
    }

private:
    using Clock = std::chrono::steady_clock;

    // Ends a worker's wait in read(): its handler does nothing, and without SA_RESTART the
    // read fails with EINTR. SIGURG is ignored by default and sent by nobody else here: no
    // socket of this process names an owner to send it to.
    static constexpr int WaitInterrupt = SIGURG;

    static bool interruptsWaits()
    {
        static const bool installed = [] {
            struct sigaction action
            { };
            action.sa_handler = [](int) {};
            sigemptyset(&action.sa_mask);
            return ::sigaction(WaitInterrupt, &action, nullptr) == 0;
        }();
        return installed;
    }

    struct Worker
    {
        std::thread thread;
        std::condition_variable turn; // wakes it from its wait apart
        bool called = false; // to the device, from its wait apart; guarded by `lock`
        std::atomic<bool> waiting{false}; // in read()
        std::atomic<bool> holds{false}; // served since it last gave its room back
        std::atomic<Clock::rep> lastRequest{0};
    };

    // With `lock` held.
    void start()
    {
        ++m_idle;
        ++m_running;
        Worker &worker = m_workers[m_started++];
        worker.thread = std::thread([this, &worker] {
            const int result = serve(worker);
            // Whoever ends first ends the others: wake is never read, so the keeper sees it.
            ::eventfd_write(m_wake, 1);
            std::lock_guard guard(m_lock);
            if (!m_ended && result != 0) {
                m_ended = true;
                m_endResult = result;
            }
            --m_running;
            m_workerEnded.notify_all();
        });
    }

    // The keeper: until the loop is to stop, interrupts the wait of every worker that has
    // held memory through a quiet spell.
    void keep()
    {
        bool watching = false; // a worker holds memory it has not given back
        for (;;) {
            pollfd watched[2] = {{m_wake, POLLIN, 0}, {m_holding.get(), POLLIN, 0}};
            const int timeout = watching ? int(Quiet.count()) : -1;
            if (::poll(watched, 2, timeout) < 0 && errno != EINTR)
                return;
            if ((watched[0].revents & POLLIN) || fuse_session_exited(m_session))
                return;
            eventfd_t ignored;
            ::eventfd_read(m_holding.get(), &ignored);
            watching = interruptQuietWorkers();
        }
    }

    // Whether a worker still holds memory after this.
    bool interruptQuietWorkers()
    {
        const Clock::rep quietSince = (Clock::now() - Quiet).time_since_epoch().count();
        std::lock_guard guard(m_lock);
        bool anyHolds = false;
        for (int i = 0; i < m_started; ++i) {
            Worker &worker = m_workers[i];
            if (!worker.holds)
                continue;
            anyHolds = true;
            if (worker.waiting && worker.lastRequest <= quietSince)
                ::pthread_kill(worker.thread.native_handle(), WaitInterrupt);
        }
        return anyHolds;
    }

    int serve(Worker &me)
    {
        void *const room = ::mmap(nullptr, RequestRoom, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (room == MAP_FAILED)
            return -errno;
        const size_t page = size_t(::sysconf(_SC_PAGESIZE));
        size_t filled = 0; // of the room, since it was last given back
        const auto giveBack = [&] {
            if (!me.holds.exchange(false))
                return;
            if (filled > page)
                ::madvise(static_cast<char *>(room) + page, filled - page, MADV_DONTNEED);
            filled = 0;
            trimWhenAllQuiet();
        };
        fuse_buf buffer{};
        int result = 0;
        while (awaitTurn(me, giveBack)) {
            // A request spliced into a pipe leaves its marks on the record; each starts afresh.
            buffer = fuse_buf{};
            buffer.mem = room;
            buffer.size = RequestRoom;
            me.waiting = true;
            const int received = fuse_session_receive_buf(m_session, &buffer);
            me.waiting = false;
            {
                std::lock_guard guard(m_lock);
                if (--m_onDevice == 0 && !m_apart.empty()) {
                    Worker *next = m_apart.back();
                    m_apart.pop_back();
                    next->called = true;
                    ++m_onDevice;
                    next->turn.notify_one();
                }
                if (received > 0) {
                    if (--m_idle == 0 && m_started < Most)
                        start();
                    m_heapTrimmed = false;
                }
            }
            if (received == -EINTR || received == -EAGAIN) {
                // Interrupted by the keeper: to stop, or after a quiet spell.
                giveBack();
                continue;
            }
            if (received <= 0) { // 0: the file system has gone (unmounted, or its connection aborted)
                result = received;
                break;
            }
            me.lastRequest = Clock::now().time_since_epoch().count();
            // The keeper sleeps until some worker holds memory again.
            if (!me.holds.exchange(true))
                ::eventfd_write(m_holding.get(), 1);
            filled = std::max(filled, size_t(received));
            fuse_session_process_buf(m_session, &buffer);
            // Answered, and a read's buffer freed with its reply.
            giveBackReadRoom();
            std::lock_guard guard(m_lock);
            ++m_idle;
        }
        ::munmap(room, RequestRoom);
        return result;
    }

    // Waits apart while OnDeviceMost others wait on the device, until called to it, and
    // counts this worker among them. A worker waiting apart gives its room back after a
    // quiet spell by itself. False once the loop is to stop.
    template<typename GiveBack>
    bool awaitTurn(Worker &me, const GiveBack &giveBack)
    {
        std::unique_lock guard(m_lock);
        if (!m_stopping && m_onDevice >= OnDeviceMost) {
            me.called = false;
            m_apart.push_back(&me);
            while (!m_stopping && !me.called) {
                if (!me.holds) {
                    me.turn.wait(guard);
                } else if (me.turn.wait_for(guard, Quiet) == std::cv_status::timeout) {
                    guard.unlock();
                    giveBack();
                    guard.lock();
                }
            }
            if (!me.called)
                return false;
        } else if (!m_stopping) {
            ++m_onDevice;
        }
        return !m_stopping;
    }

    // Once per quiet spell, by the worker that finds every other idle as well.
    void trimWhenAllQuiet()
    {
        {
            std::lock_guard guard(m_lock);
            if (m_heapTrimmed || m_idle != m_started)
                return;
            m_heapTrimmed = true;
        }
        HeapMemory::giveBack();
    }

    fuse_session *const m_session;
    const int m_wake;
    // Written by a worker that takes its first request after giving its room back.
    const PosixFs::Fd m_holding;
    std::atomic<bool> m_stopping{false}; // set with `lock` held
    std::mutex m_lock; // guards everything below
    std::condition_variable m_workerEnded;
    int m_onDevice = 0; // workers waiting in read(), or called to it
    std::vector<Worker *> m_apart; // the workers waiting apart, the last to come last
    std::array<Worker, Most> m_workers;
    int m_started = 0;
    int m_running = 0;
    int m_idle = 0;
    bool m_heapTrimmed = true;
    bool m_ended = false;
    int m_endResult = 0;
};

int serveUntilWoken(struct fuse *f, int wake)
{
    return Workers(f, wake).run();
}

// A worker's room stays filled by the largest request it took until it goes quiet (see
// Workers), so writes of a mebibyte left every worker's room a mebibyte in a stream of
// parallel writes. At half that the kernel sends one request more per mebibyte, which cost
// no throughput: four writers ran faster, the mount took 2.5 MiB less.
constexpr unsigned MaxWrite = 512 << 10;

void *initWithSmallerWrites(fuse_conn_info *conn, fuse_config *config)
{
    void *const data = FuseOperations::table().init(conn, config);
    conn->max_write = MaxWrite;
    static_cast<MountContext *>(data)->writes.setPieceLimit(MaxWrite);
    return data;
}

const fuse_operations &operationsWithRooms()
{
    static const fuse_operations operations = [] {
        fuse_operations o = FuseOperations::table();
        o.read_buf = readInRoom;
        o.init = initWithSmallerWrites;
        return o;
    }();
    return operations;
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

struct FuseBackend::State
{
    FuseOperations::Arguments arguments;
    struct fuse *instance = nullptr;
    QString mountPoint;
    dev_t device = 0;
    bool registered = false;
    // Written by wake: ends the wait of the serving loop.
    const int wakeLoop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
};

FuseBackend::FuseBackend()
    : m_state(std::make_unique<State>())
{ }

FuseBackend::~FuseBackend()
{
    if (m_state->wakeLoop != -1)
        ::close(m_state->wakeLoop);
}

bool FuseBackend::create(const QString &peerName, MountContext *mount, bool readOnly)
{
    m_state->arguments.texts = mountArguments(peerName, readOnly);
    m_state->instance = FuseOperations::newFuse(m_state->arguments, operationsWithRooms(), mount);
    return m_state->instance != nullptr;
}

bool FuseBackend::mount(const QByteArray &mountPoint, QString &error)
{
    m_state->mountPoint = QString::fromUtf8(mountPoint);
    errno = 0;
    const int code = fuse_mount(m_state->instance, mountPoint.constData());
    const int errorNumber = errno;
    error = code != 0 && errorNumber ? QString::fromLocal8Bit(std::strerror(errorNumber)) : QString();
    // Registered before anyone can be served through it: the node never serves its own
    // mounts of its peers back out.
    m_state->registered = code == 0 && mountDevice(mountPoint, m_state->device);
    if (m_state->registered)
        PeerMounts::add(m_state->device);
    else if (code == 0)
        qWarning() << "[Start] the mount's device is unknown:" << std::strerror(errno);
    if (code != 0)
        qWarning() << "[Start] fuse_mount failed:" << code;
    return code == 0;
}

int FuseBackend::serve(const std::function<void()> &ready)
{
    answerInitAndRaiseReadAhead(m_state->instance, m_state->mountPoint);
    ready();
    return serveUntilWoken(m_state->instance, m_state->wakeLoop);
}

// fuse_exit alone is seen only with the next request, hence the wake-up of the loop's wait.
void FuseBackend::wake()
{
    fuse_exit(m_state->instance);
    ::eventfd_write(m_state->wakeLoop, 1);
}

void FuseBackend::unmount()
{
    if (m_state->registered)
        PeerMounts::remove(m_state->device);
    m_state->registered = false;
    fuse_unmount(m_state->instance);
}

void FuseBackend::destroy()
{
    fuse_destroy(m_state->instance);
    m_state->instance = nullptr;
    fuse_opt_free_args(&m_state->arguments.args);
}
