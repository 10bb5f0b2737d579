#include "core/mount/fusebackend.h"

#include "core/mount/fuseoperations.h"
#include "core/mount/mountfolder.h"
#include "core/share/peermounts.h"
#include "core/share/posixfs.h"

#include <QDebug>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <mutex>
#include <thread>
#include <utility>
#include <vector>
#include <sys/epoll.h>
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
        std::unique_lock guard(lock);
        if (!freed.wait_for(guard, Patience, [this] { return inUse < Most; }))
            return false;
        ++inUse;
        return true;
    }
    void giveBack()
    {
        {
            std::lock_guard guard(lock);
            --inUse;
        }
        freed.notify_one();
    }

private:
    std::mutex lock;
    std::condition_variable freed;
    int inUse = 0;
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

// The session's own loop waits in read() on the device, which only a request or the end of
// the file system wakes. Detaching the folder ends the file system only when no other mount
// namespace holds a copy of the mount (one made meanwhile by a service, a container, a
// sandbox), so the workers also wait on `wake`, which a request to stop signals and nobody
// reads, so it stays readable for every worker.
//
// Several workers serve at once, so one slow call (a large listing, a read waiting for the
// peer) holds back only its own caller, and the kernel's read-ahead overlaps the network. A
// worker is started only when every one before it is busy, so an idle mount keeps one
// thread and one request buffer.
//
// Each worker receives into a mapping of its own that it keeps for its whole life. libfuse
// reads its whole session buffer size (256 pages and a header page in libfuse 3) into
// whatever it is handed, so the room is twice that, but only the pages requests have filled
// are resident: a worker that has seen only lookups and reads holds a page or two. From the
// shared heap the same room came as blocks other threads had filled with data, a mebibyte
// resident per worker.
//
// A burst of work (writes filling the rooms, reads' buffers on the heap) leaves its memory
// with the process, where the next burst reuses it without faulting it in again. Once no
// request has come for a moment, a worker gives back what its room holds beyond a request's
// header, and the last worker to go quiet trims the heap, so an idle mount keeps only what
// it needs to wait.
class Workers
{
public:
    static constexpr int Most = 8;
    static constexpr size_t RequestRoom = 2 << 20;
    // Far longer than the gaps within a stream of reads or writes (milliseconds), and what a
    // room costs to fault in again (a fraction of a millisecond) is small beside it.
    static constexpr int QuietMs = 250;

    Workers(struct fuse *f, int wake)
        : session(fuse_get_session(f))
        , wake(wake)
    {
        // Several threads wait on one device: a request taken by another must not leave a
        // worker blocked in read(), deaf to `wake`.
        const int fd = fuse_session_fd(session);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }

    int run()
    {
        {
            std::lock_guard guard(lock);
            start();
        }
        const int result = serve();
        // Whoever ends first ends the others: wake is never read, so they all see it.
        ::eventfd_write(wake, 1);
        std::unique_lock guard(lock);
        while (!threads.empty()) {
            std::thread t = std::move(threads.back());
            threads.pop_back();
            guard.unlock();
            t.join();
            guard.lock();
        }
        return ended ? endResult : result;
    }

private:
    // With `lock` held.
    void start()
    {
        ++idle;
        if (started++ > 0)
            threads.emplace_back([this] {
                const int result = serve();
                ::eventfd_write(wake, 1);
                std::lock_guard guard(lock);
                if (!ended && result != 0) {
                    ended = true;
                    endResult = result;
                }
            });
    }

    int serve()
    {
        // Each worker waits in an epoll set of its own, in which the device is exclusive: a
        // request wakes one idle worker rather than all of them, which on a mount that
        // once had eight busy workers cost seven needless wake-ups per request.
        const PosixFs::Fd waiter(::epoll_create1(EPOLL_CLOEXEC));
        epoll_event device {};
        device.events = EPOLLIN | EPOLLEXCLUSIVE;
        device.data.fd = fuse_session_fd(session);
        epoll_event stop {};
        stop.events = EPOLLIN;
        stop.data.fd = wake;
        if (!waiter.isValid()
            || ::epoll_ctl(waiter.get(), EPOLL_CTL_ADD, device.data.fd, &device) != 0
            || ::epoll_ctl(waiter.get(), EPOLL_CTL_ADD, wake, &stop) != 0)
            return -errno;
        void *const room = ::mmap(nullptr, RequestRoom, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (room == MAP_FAILED)
            return -errno;
        const size_t page = size_t(::sysconf(_SC_PAGESIZE));
        fuse_buf buffer {};
        int result = 0;
        bool served = false; // since this worker last went quiet
        size_t filled = 0; // of the room, since it was last given back
        while (!fuse_session_exited(session)) {
            epoll_event ready[2];
            const int count = ::epoll_wait(waiter.get(), ready, 2, served ? QuietMs : -1);
            if (count < 0) {
                if (errno == EINTR)
                    continue;
                result = -errno;
                break;
            }
            if (count == 0) {
                served = false;
                if (filled > page)
                    ::madvise(static_cast<char *>(room) + page, filled - page, MADV_DONTNEED);
                filled = 0;
                trimWhenAllQuiet();
                continue;
            }
            if (std::any_of(ready, ready + count, [this](const epoll_event &e) { return e.data.fd == wake; }))
                break;
            // A request spliced into a pipe leaves its marks on the record; each starts afresh.
            buffer = fuse_buf {};
            buffer.mem = room;
            buffer.size = RequestRoom;
            const int received = fuse_session_receive_buf(session, &buffer);
            if (received == -EINTR || received == -EAGAIN)
                continue;
            if (received <= 0) { // 0: the file system has gone (unmounted, or its connection aborted)
                result = received;
                break;
            }
            {
                std::lock_guard guard(lock);
                if (--idle == 0 && started < Most)
                    start();
                heapTrimmed = false;
            }
            served = true;
            filled = std::max(filled, size_t(received));
            fuse_session_process_buf(session, &buffer);
            // Answered, and a read's buffer freed with its reply.
            giveBackReadRoom();
            std::lock_guard guard(lock);
            ++idle;
        }
        ::munmap(room, RequestRoom);
        return result;
    }

    // Once per quiet spell, by the worker that finds every other idle as well.
    void trimWhenAllQuiet()
    {
        {
            std::lock_guard guard(lock);
            if (heapTrimmed || idle != started)
                return;
            heapTrimmed = true;
        }
#ifdef __GLIBC__
        malloc_trim(0);
#endif
    }

    fuse_session *const session;
    const int wake;
    std::mutex lock; // guards everything below
    std::vector<std::thread> threads;
    int started = 0;
    int idle = 0;
    bool heapTrimmed = true;
    bool ended = false;
    int endResult = 0;
};

int serveUntilWoken(struct fuse *f, int wake)
{
    return Workers(f, wake).run();
}

// A worker's room stays filled by the largest request it took until it goes quiet (see
// Workers), so writes of a mebibyte left up to eight rooms of a mebibyte in a stream of
// parallel writes. At half that the kernel sends one request more per mebibyte, which cost
// no throughput: four writers ran faster, the mount took 2.5 MiB less.
constexpr unsigned MaxWrite = 512 << 10;

void *initWithSmallerWrites(fuse_conn_info *conn, fuse_config *config)
{
    void *const data = FuseOperations::table().init(conn, config);
    conn->max_write = MaxWrite;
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
    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    struct fuse *instance = nullptr;
    QString mountPoint;
    dev_t device = 0;
    bool registered = false;
    // Written by wake: ends the wait of the serving loop.
    const int wakeLoop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
};

FuseBackend::FuseBackend()
    : state(std::make_unique<State>())
{
}

FuseBackend::~FuseBackend()
{
    if (state->wakeLoop != -1)
        ::close(state->wakeLoop);
}

bool FuseBackend::create(const QString &peerName, FUSEClient *client)
{
    const QList<QByteArray> arguments = mountArguments(peerName);
    for (const QByteArray &argument : arguments)
        fuse_opt_add_arg(&state->args, argument.constData());
    state->instance = fuse_new(&state->args, &operationsWithRooms(), sizeof(fuse_operations), client);
    if (state->instance)
        return true;
    qWarning() << "[Start] fuse_new failed";
    fuse_opt_free_args(&state->args);
    return false;
}

bool FuseBackend::mount(const QByteArray &mountPoint, QString &error)
{
    state->mountPoint = QString::fromUtf8(mountPoint);
    errno = 0;
    const int code = fuse_mount(state->instance, mountPoint.constData());
    const int errorNumber = errno;
    error = code != 0 && errorNumber ? QString::fromLocal8Bit(std::strerror(errorNumber)) : QString();
    // Registered before anyone can be served through it: the node never serves its own
    // mounts of its peers back out.
    state->registered = code == 0 && mountDevice(mountPoint, state->device);
    if (state->registered)
        PeerMounts::add(state->device);
    else if (code == 0)
        qWarning() << "[Start] the mount's device is unknown:" << std::strerror(errno);
    if (code != 0)
        qWarning() << "[Start] fuse_mount failed:" << code;
    return code == 0;
}

int FuseBackend::serve(const std::function<void()> &ready)
{
    answerInitAndRaiseReadAhead(state->instance, state->mountPoint);
    ready();
    return serveUntilWoken(state->instance, state->wakeLoop);
}

// fuse_exit alone is seen only with the next request, hence the wake-up of the loop's wait.
void FuseBackend::wake()
{
    fuse_exit(state->instance);
    ::eventfd_write(state->wakeLoop, 1);
}

void FuseBackend::unmount()
{
    if (state->registered)
        PeerMounts::remove(state->device);
    state->registered = false;
    fuse_unmount(state->instance);
}

void FuseBackend::destroy()
{
    fuse_destroy(state->instance);
    state->instance = nullptr;
    fuse_opt_free_args(&state->args);
}
