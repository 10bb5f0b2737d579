// Plays a hostile peer against a real request client on a real loopback connection, and
// calls the mount's file-system callbacks with that client in place, the way libfuse calls
// them: everything a stranger on the network answers reaches the kernel through them.
//
// An input is a list of steps. Each step names one callback (and its arguments) and the
// bytes the peer answers its request with: either a frame built for that request, with
// some of its header fields made wrong, or raw bytes; the peer may close after them. A step
// is four bytes and then `length` bytes:
//   call     low nibble: the callback; high nibble: the path (bits 0-1) and a size or
//            second path (bits 2-3)
//   how      0x01 raw bytes, not a frame; 0x04 close after them; for a frame, 0x08 the id
//            before the request's, 0x10 the one after it, 0x20 marked a request, 0x40 another
//            operation, 0x80 only its first half
//   length   16 bits, little-endian: the payload of the frame, or the raw bytes
//
// The callback runs on a thread of its own while the harness reads the request it sends
// off the socket and only then answers, as a peer does: the client drops answers to
// requests it has not sent. A call that the bytes leave waiting (an answer to another id,
// a frame cut short, raw bytes) gets a well-formed answer of the same payload next, and
// when even that cannot reach it (it lands inside a cut frame) the peer hangs up; so no
// input waits for the client's reply time-out.
//
// What the callbacks hand back is checked against what libfuse and the kernel take: a
// status of 0 or a negative error number, a read no longer than asked, a link target that
// ends inside its buffer, listing names that are real names, attributes with a valid type,
// size and times.
//
// `fuzz_peeranswers --write-seeds=DIR` writes a few valid answers of each operation.

#include "core/client/fuseclient.h"
#include "core/client/peersocket.h"
#include "core/mount/fuseoperations.h"
#include "core/mount/mountcontext.h"
#include "core/wire/protocol.h"
#include "loopbackpeer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

struct Harness
{
    QCoreApplication *app = nullptr;
    LoopbackPeer *listener = nullptr;
    Connection peer;
};

Harness *harness = nullptr;
fuse_context context{};

void ignoreMessages(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "fuzz_peeranswers: %s\n", qPrintable(text));
        std::abort();
    }
}

[[noreturn]] void fault(const char *what, long long value = 0)
{
    std::fprintf(stderr, "fuzz_peeranswers: %s (%lld)\n", what, value);
    std::abort();
}

// The callbacks, in the order a step's first byte picks them.
enum Call {
    Getattr,
    Readdir,
    Read,
    Readlink,
    Statfs,
    Write,
    Create,
    Mkdir,
    Unlink,
    Rmdir,
    Rename,
    Truncate,
    CallCount
};

constexpr quint32 operationOf[CallCount] = {
    OpGetattr, OpReaddir, OpRead,   OpReadlink, OpStatfs, OpWrite,
    OpCreate,  OpMkdir,   OpUnlink, OpRmdir,    OpRename, OpTruncate,
};

const char *const paths[] = {"/", "/a.txt", "/dir/b.txt", "/DIR"};
// Buffer sizes as the kernel asks them: reads of a page or of its read-ahead, and small
// link buffers that a long target must be cut to.
constexpr size_t readSizes[] = {1, 7, 4096, 131072};
constexpr size_t linkSizes[] = {1, 2, 16, 4096};
constexpr size_t writeSizes[] = {0, 1, 3, 16};

bool isErrorNumber(int result)
{
    return result < 0 && result > -4096;
}

void checkStatus(const char *call, int result)
{
    if (result != 0 && !isErrorNumber(result))
        fault(call, result);
}

bool validTime(const timespec &t)
{
    return t.tv_nsec >= 0 && t.tv_nsec < 1000000000;
}

// What the kernel takes as attributes: one of the three types the wire has, a size it can
// hold, normalised times.
void checkAttributes(const char *call, const struct stat &st)
{
    const mode_t type = st.st_mode & S_IFMT;
    if (type != S_IFREG && type != S_IFDIR && type != S_IFLNK)
        fault(call, st.st_mode);
    if (st.st_size < 0)
        fault(call, st.st_size);
    if (!validTime(st.st_atim) || !validTime(st.st_mtim) || !validTime(st.st_ctim))
        fault(call, st.st_mtim.tv_nsec);
}

struct Listing
{
    int given = 0;
    int room = 0; // entries the buffer takes before it is full
    off_t lastOffset = 0; // of the last entry offered
    off_t resume = 0; // of the last entry taken, where the next slice begins
};

int checkingFiller(void *buffer, const char *name, const struct stat *st, off_t offset, fuse_fill_dir_flags)
{
    auto *listing = static_cast<Listing *>(buffer);
    if (!name)
        fault("filler: no name");
    const size_t length = std::strlen(name);
    if (length == 0 || length > NAME_MAX || std::strchr(name, '/') || std::strcmp(name, ".") == 0
        || std::strcmp(name, "..") == 0)
        fault("filler: not a name", qint64(length));
    if (offset <= listing->lastOffset)
        fault("filler: offsets go back", offset);
    listing->lastOffset = offset;
    if (st)
        checkAttributes("filler", *st);
    if (listing->given == listing->room)
        return 1;
    ++listing->given;
    listing->resume = offset;
    return 0;
}

void runCall(Call call, quint8 argument, const QByteArray &data)
{
    const fuse_operations &ops = FuseOperations::table();
    const char *path = paths[argument % std::size(paths)];
    const char *what = "";
    int result = 0;
    switch (call) {
    case Getattr: {
        struct stat st
        { };
        result = ops.getattr(path, &st, nullptr);
        checkStatus("getattr", result);
        if (result == 0)
            checkAttributes("getattr", st);
        return;
    }
    case Readdir: {
        fuse_file_info fi{};
        if (ops.opendir(path, &fi) != 0)
            fault("opendir");
        // The kernel's buffer may fill after any entry; the rest comes in the next slice.
        Listing listing;
        listing.room = argument >> 2;
        result = ops.readdir(path, &listing, checkingFiller, 0, &fi, fuse_readdir_flags(0));
        checkStatus("readdir", result);
        if (result == 0 && listing.lastOffset > listing.resume) {
            listing.room = INT_MAX;
            listing.lastOffset = listing.resume; // the refused entry comes again
            result = ops.readdir(path, &listing, checkingFiller, listing.resume, &fi, fuse_readdir_flags(0));
            checkStatus("readdir, second slice", result);
        }
        ops.releasedir(path, &fi);
        return;
    }
    case Read: {
        const size_t size = readSizes[(argument >> 2) % std::size(readSizes)];
        std::vector<char> buffer(size);
        result = ops.read(path, buffer.data(), size, 0, nullptr);
        if (result != 0 && !isErrorNumber(result) && (result < 0 || size_t(result) > size))
            fault("read", result);
        return;
    }
    case Readlink: {
        const size_t size = linkSizes[(argument >> 2) % std::size(linkSizes)];
        std::vector<char> buffer(size, 'x');
        result = ops.readlink(path, buffer.data(), size);
        checkStatus("readlink", result);
        if (result == 0 && !std::memchr(buffer.data(), '\0', size))
            fault("readlink: target without its end");
        return;
    }
    case Statfs: {
        struct statvfs stats
        { };
        result = ops.statfs(path, &stats);
        what = "statfs";
        break;
    }
    case Write: {
        // A write is answered once queued; the peer's answer to it comes out at the flush.
        const size_t size = std::min<size_t>(size_t(data.size()), writeSizes[argument >> 2]);
        fuse_file_info fi{};
        if (ops.open(path, &fi) != 0)
            fault("open");
        result = ops.write(path, data.constData(), size, 0, &fi);
        if (result != 0 && !isErrorNumber(result) && (result < 0 || size_t(result) > size))
            fault("write", result);
        result = ops.flush(path, &fi);
        ops.release(path, &fi);
        what = "flush";
        break;
    }
    case Create: {
        fuse_file_info fi{};
        result = ops.create(path, 0644, &fi);
        if (result == 0)
            ops.release(path, &fi);
        what = "create";
        break;
    }
    case Mkdir:
        result = ops.mkdir(path, 0755);
        what = "mkdir";
        break;
    case Unlink:
        result = ops.unlink(path);
        what = "unlink";
        break;
    case Rmdir:
        result = ops.rmdir(path);
        what = "rmdir";
        break;
    case Rename:
        result = ops.rename(path, paths[(argument >> 2) % std::size(paths)], 0);
        what = "rename";
        break;
    case Truncate:
        result = ops.truncate(path, off_t(argument >> 2), nullptr);
        what = "truncate";
        break;
    case CallCount: return;
    }
    checkStatus(what, result);
}

// The frame answering the request the call is about to send, with the header fields that
// `how` picks made wrong.
QByteArray frameFor(quint32 operation, u64 requestId, quint8 how, const QByteArray &payload)
{
    if (how & 0x08)
        requestId -= 1; // an answer to an exchange that already gave up
    if (how & 0x10)
        requestId += 1; // an answer to nothing asked yet
    const MessageType type = how & 0x20 ? MessageType::Request : MessageType::Response;
    if (how & 0x40)
        operation = (operation + 1) % (OpTruncate + 1);
    QByteArray frame = buildFrame(requestId, type, operation, payload);
    if (how & 0x80)
        frame.chop(frame.size() / 2); // the rest never comes
    return frame;
}

// Never blocks: of bytes for a client that stopped reading, what does not fit stays unsent.
u64 sendAll(int fd, const QByteArray &bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n =
            ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0)
            break;
        sent += n;
    }
    return u64(sent);
}

// Reads and drops the requests the client sent, so that its writes never wait.
void drain(int fd)
{
    char buffer[65536];
    while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) { }
}

// Waits until everything sent is in the client's socket, so that it reads the same bytes
// every run however the loopback device schedules them.
// Bytes the client can never count (it dropped the connection, or skipped a frame) would
// keep the wait going: it ends once nothing has arrived for a moment, which loopback, where
// a send is in the receiver's queue when it returns, never needs.
void waitForArrival(const PeerSocket &socket, const FUSEClient &client, u64 sent, bool closed)
{
    using Clock = std::chrono::steady_clock;
    u64 seen = 0;
    auto quietSince = Clock::now();
    while (socket.isConnected() && Clock::now() - quietSince < std::chrono::milliseconds(5)) {
        tcp_info state{};
        socklen_t length = sizeof state;
        const bool ended = ::getsockopt(socket.descriptor(), IPPROTO_TCP, TCP_INFO, &state, &length) == 0
            && state.tcpi_state == TCP_CLOSE_WAIT;
        const u64 arrived = client.downloaded() + u64(socket.bytesAvailable());
        if (arrived >= sent && (!closed || ended))
            return;
        if (arrived != seen) {
            seen = arrived;
            quietSince = Clock::now();
        }
        ::sched_yield();
    }
}

// The header of the request the running call sends, read off the socket with its payload;
// nothing when the call ends without sending one (answered from a cache, refused before
// asking, or on a connection already over).
std::optional<DatagramHeader> awaitRequest(int fd, const std::atomic<bool> &finished)
{
    QByteArray frame;
    char buffer[65536];
    for (;;) {
        if (frame.size() >= Protocol::HeaderSize) {
            const DatagramHeader header = DatagramHeader::decode(frame.constData());
            if (u64(frame.size()) >= header.datagramSize)
                return header;
        }
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 1) > 0) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                frame.append(buffer, qsizetype(n));
                continue;
            }
            if (n == 0)
                return std::nullopt;
        }
        if (finished && !(::poll(&ready, 1, 0) > 0))
            return std::nullopt;
    }
}

// Whether the call ended once its answer had arrived. A call whose answer the client
// took returns within microseconds; one still running after this is left waiting.
bool settled(const std::atomic<bool> &finished)
{
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::milliseconds(2);
    while (!finished && Clock::now() < until)
        ::sched_yield();
    return finished;
}

QByteArray step(Call call, quint8 argument, quint8 how, const QByteArray &bytes)
{
    QByteArray out;
    out.append(char(call | (argument << 4)));
    out.append(char(how));
    const quint16 length = quint16(bytes.size());
    out.append(char(length & 0xff)).append(char(length >> 8));
    return out + bytes;
}

void writeSeeds(const QString &folder)
{
    QDir().mkpath(folder);
    GetattrResult file;
    file.stat.st_mode = 0x81FF;
    file.stat.st_nlink = 1;
    file.stat.st_size = 5;
    file.stat.mtimeSec = 1700000000;
    file.stat.mtimeNsec = 5;
    GetattrResult missing;
    missing.status = -Protocol::ENOENT_;
    ReaddirResult listing;
    for (const char *name : {"a.txt", "dir", "link"}) {
        DirEntry entry;
        entry.setName(name);
        entry.mode = name[0] == 'd' ? 0x41FF : 0x81FF;
        entry.size = 5;
        listing.entries.push_back(entry);
    }
    StatfsResult space;
    space.f_bsize = space.f_frsize = 4096;
    space.f_blocks = 1000;
    space.f_bfree = space.f_bavail = 500;
    space.f_namemax = 255;

    const auto status = [](qint32 value) { return Protocol::encode(StatusResult{value}); };
    const QList<QPair<QString, QByteArray>> seeds = {
        {"getattr", step(Getattr, 1, 0, Protocol::encode(file))},
        {"getattr-missing", step(Getattr, 1, 0, Protocol::encode(missing))},
        {"readdir", step(Readdir, 0 | (1 << 2), 0, Protocol::encode(listing))},
        {"read", step(Read, 1 | (2 << 2), 0, Protocol::encode(ReadResult{5, 7, "hello\0\0"}))},
        {"readlink", step(Readlink, 2 | (2 << 2), 0, Protocol::encode(ReadlinkResult{0, 16, "a.txt"}))},
        {"statfs", step(Statfs, 0, 0, Protocol::encode(space))},
        {"write", step(Write, 1 | (2 << 2), 0, status(3))},
        {"create", step(Create, 1, 0, status(0))},
        {"mkdir", step(Mkdir, 3, 0, status(-Protocol::EEXIST_))},
        {"unlink", step(Unlink, 1, 0, status(0))},
        {"rmdir", step(Rmdir, 3, 0, status(-Protocol::ENOTEMPTY_))},
        {"rename", step(Rename, 1 | (2 << 2), 0, status(0))},
        {"truncate", step(Truncate, 1 | (1 << 2), 0, status(0))},
        {"late-then-answer",
         step(Getattr, 1, 0x08, Protocol::encode(file)) + step(Getattr, 2, 0, Protocol::encode(file))},
        {"cut-then-answer",
         step(Getattr, 1, 0x80, Protocol::encode(file)) + step(Statfs, 0, 0, Protocol::encode(space))},
        {"closed-mid-frame",
         step(Readdir, 0, 0x80 | 0x04, Protocol::encode(listing)) + step(Getattr, 1, 0, Protocol::encode(file))},
        {"raw", step(Getattr, 1, 0x01, buildFrame(1, MessageType::Response, OpGetattr, Protocol::encode(file)))},
    };
    for (const auto &[name, bytes] : seeds) {
        QFile out(folder + QLatin1Char('/') + name);
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
            fault("cannot write a seed");
    }
}

} // namespace

// The callbacks find their client through libfuse's context, which only a running session
// has; here the one context is this harness's.
extern "C" fuse_context *fuse_get_context(void)
{
    return &context;
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static int appArgc = 1;
    static char *appArgv[] = {(*argv)[0], nullptr};
    for (int i = 1; i < *argc; ++i) {
        const QByteArray argument((*argv)[i]);
        if (argument.startsWith("--write-seeds=")) {
            writeSeeds(QString::fromLocal8Bit(argument.mid(14)));
            std::exit(0);
        }
    }

    harness = new Harness;
    qInstallMessageHandler(ignoreMessages);
    harness->app = new QCoreApplication(appArgc, appArgv);
    harness->listener = new LoopbackPeer;
    if (!harness->listener->isListening())
        fault("cannot listen on loopback");
    harness->peer.machineId = QStringLiteral("fuzz");
    harness->peer.name = QStringLiteral("fuzz");
    harness->peer.address = QStringLiteral("127.0.0.1");
    harness->peer.port = harness->listener->port();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    PeerSocket socket;
    if (!socket.connectToHost(harness->peer.address, quint16(harness->peer.port), 5000))
        fault("cannot connect");
    const int fd = harness->listener->accept(5000);
    if (fd < 0)
        fault("cannot accept");
    FUSEClient client(harness->peer);
    // Only a backstop: every step ends its call by answering or hanging up.
    client.setReplyTimeout(5000);
    client.setSocket(&socket);
    MountContext mount(client);
    context.private_data = &mount;

    const char *p = reinterpret_cast<const char *>(data);
    const char *end = p + size;
    u64 sent = 0;
    bool closed = false;
    const auto send = [&](const QByteArray &bytes) {
        sent += sendAll(fd, bytes);
        waitForArrival(socket, client, sent, closed);
    };
    const auto hangUp = [&] {
        ::shutdown(fd, SHUT_WR);
        closed = true;
        waitForArrival(socket, client, sent, closed);
    };
    while (end - p >= 4) {
        const auto call = Call((quint8(p[0]) & 0x0f) % CallCount);
        const quint8 argument = quint8(p[0]) >> 4; // the path, and one more argument
        const quint8 how = quint8(p[1]);
        const size_t length = std::min<size_t>(quint8(p[2]) | quint8(p[3]) << 8, size_t(end - p - 4));
        const QByteArray bytes(p + 4, qsizetype(length));
        p += 4 + length;

        std::atomic<bool> finished{false};
        std::thread caller([&] {
            runCall(call, argument, bytes);
            finished = true;
        });
        const std::optional<DatagramHeader> request = closed ? std::nullopt : awaitRequest(fd, finished);
        if (request) {
            // Raw bytes go as they are; otherwise one frame answering the request.
            const quint32 operation = request->operationType;
            send((how & 0x01) ? bytes : frameFor(operation, request->requestId, how, bytes));
            if (how & 0x04)
                hangUp();
            if (!settled(finished))
                send(frameFor(operation, request->requestId, 0, bytes));
            if (!settled(finished))
                hangUp();
        }
        caller.join();
        drain(fd);
    }

    // Aborted first, so the reader ends at once rather than at its next look.
    socket.abort();
    client.setSocket(nullptr);
    context.private_data = nullptr;
    ::close(fd);
    return 0;
}