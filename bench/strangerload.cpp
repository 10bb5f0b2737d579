// What strangers' connections cost a node, measured from outside: its memory while each of
// N connections holds an unfinished 64 MiB write (a header and all but the last byte), or
// its descriptors, processor time and answers while N connections sit idle. A peer that
// connected before the strangers asks the node a question afterwards, and so does a new one.
//
// usage: kestrelfen-strangerload PID PORT frames|idle N [STOP_AT_MIB]
// The node (process PID, on 127.0.0.1:PORT) shares a folder holding "small". Strangers come
// from 127.0.1.1 on, 20 a source address. "frames" stops adding strangers once the node holds
// STOP_AT_MIB (default 8192) of memory, so that a node without a bound cannot take the
// machine down. bench/stranger-load sets it all up.

#include "core/wire/protocol.h"
#include "frames.h"
#include "testsupport.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int PerSourceAddress = 20;

QByteArray procFile(int pid, const char *name)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

qint64 statusMiB(int pid, const char *field)
{
    const qint64 kib = TestSupport::statusKiB(pid, field);
    return kib < 0 ? -1 : kib / 1024;
}

qint64 cpuTicks(int pid)
{
    const QByteArray stat = procFile(pid, "stat");
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return fields.value(11).toLongLong() + fields.value(12).toLongLong();
}

QByteArray softLimit(int pid)
{
    for (const QByteArray &line : procFile(pid, "limits").split('\n')) {
        if (line.startsWith("Max open files"))
            return line.simplified().split(' ').value(3);
    }
    return "?";
}

// Strangers come from many addresses of 127/8, a few connections from each.
int connectFrom(int index, quint16 port)
{
    const int source = index / PerSourceAddress;
    const QByteArray from =
        QByteArrayLiteral("127.") + QByteArray::number(1 + source / 250) + ".1." + QByteArray::number(1 + source % 250);
    return TestSupport::connectLoopback(port, from.constData());
}

struct Answer
{
    qint64 ms = -1; // -1: none within five seconds, -2: the connection was closed
    qint32 status = 0;
};

// How a request is answered on `fd`.
Answer ask(int fd, const QByteArray &request)
{
    const auto start = Clock::now();
    if (fd < 0 || !TestSupport::sendAll(fd, request.constData(), size_t(request.size())))
        return {};
    QByteArray buffer;
    QByteArray frame;
    while (!Frames::takeFrame(buffer, frame)) {
        const auto left = std::chrono::seconds(5) - (Clock::now() - start);
        pollfd p{fd, POLLIN, 0};
        if (left <= decltype(left)::zero()
            || ::poll(&p, 1, int(std::chrono::duration_cast<std::chrono::milliseconds>(left).count())) <= 0)
            return {};
        char chunk[8192];
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0)
            return {-2, 0};
        buffer.append(chunk, got);
    }
    return {std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
            Frames::statusOf(frame)};
}

QByteArray getattr()
{
    return Frames::request(OpGetattr, "/small", 1);
}

// A read needs a descriptor of the node's own.
QByteArray read()
{
    return Frames::request(OpRead, Frames::read(4096, 0, "/small"), 2);
}

std::string said(const Answer &answer)
{
    if (answer.ms == -2)
        return "closed by the node unanswered";
    if (answer.ms < 0)
        return "no answer within 5 s";
    return "answered in " + std::to_string(answer.ms) + " ms, status " + std::to_string(answer.status);
}

// How many of the descriptors the far end has closed.
int closedByNode(const std::vector<int> &fds)
{
    std::vector<pollfd> polls;
    for (int fd : fds)
        polls.push_back({fd, POLLIN, 0});
    ::poll(polls.data(), polls.size(), 0);
    int closed = 0;
    for (const pollfd &p : polls) {
        char byte;
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) && ::recv(p.fd, &byte, 1, MSG_DONTWAIT) <= 0)
            ++closed;
    }
    return closed;
}

void report(int pid, quint16 port, int peer, const std::vector<int> &strangers)
{
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const qint64 before = cpuTicks(pid);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double cpu = double(cpuTicks(pid) - before) * 100.0 / double(sysconf(_SC_CLK_TCK)) / 5.0;
    std::printf("node: %lld MiB resident (peak %lld MiB), %d descriptors open (soft limit %s), "
                "%.1f %% of a core over 5 s idle\n",
                statusMiB(pid, "VmRSS"), statusMiB(pid, "VmHWM"), TestSupport::openDescriptors(pid),
                softLimit(pid).constData(), cpu);
    std::printf("strangers: %zu connected, %d of them closed by the node\n", strangers.size(), closedByNode(strangers));
    std::printf("a peer connected before: getattr %s; read of 4 KiB %s\n", said(ask(peer, getattr())).c_str(),
                said(ask(peer, read())).c_str());
    const int fd = connectFrom(0, port);
    std::printf("a new connection: getattr %s\n", said(ask(fd, getattr())).c_str());
    if (fd >= 0)
        ::close(fd);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 5 || (std::strcmp(argv[3], "frames") != 0 && std::strcmp(argv[3], "idle") != 0)) {
        std::fprintf(stderr, "usage: %s PID PORT frames|idle N [STOP_AT_MIB]\n", argv[0]);
        return 2;
    }
    const int pid = std::atoi(argv[1]);
    const auto port = quint16(std::atoi(argv[2]));
    const bool frames = std::strcmp(argv[3], "frames") == 0;
    const int count = std::atoi(argv[4]);
    const qint64 stopAtMiB = argc > 5 ? std::atoll(argv[5]) : 8192;

    const int peer = connectFrom(PerSourceAddress * 250 * 4, port); // an address of its own
    if (ask(peer, getattr()).ms < 0) {
        std::fprintf(stderr, "the node does not answer on port %u\n", port);
        return 1;
    }
    std::printf("node at start: %lld MiB resident, %d descriptors open\n", statusMiB(pid, "VmRSS"),
                TestSupport::openDescriptors(pid));

    QByteArray unfinished;
    if (frames) {
        unfinished =
            Frames::header(Protocol::MaxDatagramSize, 1, quint32(MessageType::Request), Protocol::Version, OpWrite);
        unfinished.append(QByteArray(qsizetype(Protocol::MaxDatagramSize) - Protocol::HeaderSize - 1, 's'));
    }
    std::vector<int> strangers;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const int fd = connectFrom(i, port);
        if (fd < 0) {
            std::printf("connection %d could not be made: %s\n", i, std::strerror(errno));
            break;
        }
        strangers.push_back(fd);
        // A node that closes the connection midway makes the send fail; the next one goes on.
        if (frames)
            TestSupport::sendAll(fd, unfinished.constData(), size_t(unfinished.size()));
        if (frames && statusMiB(pid, "VmRSS") > stopAtMiB) {
            std::printf("stopped after %d strangers: the node holds more than %lld MiB\n", i + 1, stopAtMiB);
            break;
        }
    }
    std::printf("%zu strangers in %.1f s\n", strangers.size(),
                std::chrono::duration<double>(Clock::now() - start).count());
    report(pid, port, peer, strangers);
    for (int fd : strangers)
        ::close(fd);
    ::close(peer);
    return 0;
}
