// The request server alone, measured from outside: requests per second for small getattr
// and small read requests, and MiB/s for 1 MiB reads, each from 1 and from 8 connections.
// Every connection keeps one request in flight, as a mounted drive's request client does.
//
// usage: kestrelfen-serverbench PORT [SECONDS [CONNECTIONS...]]   (default 5 s, 1 and 8
// connections; a node on 127.0.0.1:PORT whose shared root holds "small", at least 4 KiB, and
// "big", at least 64 MiB; bench/server-bench sets that up)

#include "core/wire/protocol.h"
#include "frames.h"
#include "testsupport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// 64 MiB, the span the large reads cycle through; "big" must be at least this long, or reads near
// its end come back short and count as failures.
constexpr u64 BigSize = 64ull << 20;

struct Workload
{
    const char *name;
    quint32 op;
    u64 readSize; // 0 for getattr
    bool inMiB; // report MiB/s of data rather than requests/s
};

// What one connection did. Each thread writes to its own, so no lock is needed; measure() adds
// them up after the threads have ended.
struct Tally
{
    u64 requests = 0;
    u64 dataBytes = 0;
    bool failed = false;
};

// Loops because recv() may return part of what was asked for. False on an error and also when the
// peer closes early, which recv() reports as 0.
bool receiveAll(int fd, char *data, size_t length)
{
    while (length > 0) {
        const ssize_t n = ::recv(fd, data, length, 0);
        if (n <= 0)
            return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

// Without a connection there is nothing to measure, so this ends the whole program with status 2,
// even from a connection's thread.
int connectTo(quint16 port)
{
    const int fd = TestSupport::connectLoopback(port);
    if (fd < 0) {
        std::perror("connect");
        std::exit(2);
    }
    return fd;
}

// Large reads take their offset from the request id: id 1 reads at 1 MiB, id 63 at 63 MiB and id
// 64 at 0 again, so each lies wholly inside the first 64 MiB.
QByteArray requestFor(const Workload &w, u64 id)
{
    if (w.op == OpGetattr)
        return Frames::request(OpGetattr, "/small", id);
    // 1 MiB reads walk the big file; small ones read the start of the small file.
    const u64 offset = w.readSize >= (1u << 20) ? (id * w.readSize) % BigSize : 0;
    const QByteArray path = w.readSize >= (1u << 20) ? "/big" : "/small";
    return Frames::request(OpRead, Frames::read(w.readSize, offset, path), id);
}

// Sends a request and reads its whole response before the next. The clock is looked at between
// requests only, so one under way at the deadline is finished and counted.
void runConnection(quint16 port, const Workload &w, Clock::time_point until, Tally &tally)
{
    const int fd = connectTo(port);
    std::vector<char> response;
    for (u64 id = 1; Clock::now() < until; ++id) {
        const QByteArray request = requestFor(w, id);
        char header[Protocol::HeaderSize];
        if (!TestSupport::sendAll(fd, request.constData(), size_t(request.size()))
            || !receiveAll(fd, header, sizeof header)) {
            tally.failed = true;
            break;
        }
        const DatagramHeader h = DatagramHeader::decode(header);
        // The size comes from the peer and includes the header. It must leave room for the 4-byte
        // status read below, and its upper bound limits the buffer that is allocated.
        if (h.requestId != id || h.datagramSize < u64(Protocol::HeaderSize) + 4
            || h.datagramSize > Protocol::MaxDatagramSize) {
            tally.failed = true;
            break;
        }
        response.resize(size_t(h.datagramSize) - Protocol::HeaderSize);
        if (!receiveAll(fd, response.data(), response.size())) {
            tally.failed = true;
            break;
        }
        const auto status = qint32(Protocol::readU32(response.data()));
        // A negative status is a refusal; for a read, the status is the number of bytes. A short
        // read counts as a failure, as it would make the rates incomparable.
        if (status < 0 || (w.op == OpRead && u64(status) != w.readSize)) {
            tally.failed = true;
            break;
        }
        ++tally.requests;
        if (w.op == OpRead)
            tally.dataBytes += u64(status);
    }
    ::close(fd);
}

bool measure(quint16 port, const Workload &w, int connections, double seconds)
{
    // Sized before the threads start and never resized, as each thread holds a reference to its
    // element.
    std::vector<Tally> tallies(static_cast<size_t>(connections));
    std::vector<std::thread> threads;
    const Clock::time_point start = Clock::now();
    const Clock::time_point until =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (int i = 0; i < connections; ++i)
        threads.emplace_back(runConnection, port, std::cref(w), until, std::ref(tallies[size_t(i)]));
    for (std::thread &t : threads)
        t.join();
    // Taken after the joins, so the time spent finishing the last requests is in the divisor along
    // with their data.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    Tally total;
    for (const Tally &t : tallies) {
        total.requests += t.requests;
        total.dataBytes += t.dataBytes;
        total.failed = total.failed || t.failed;
    }
    // One failed connection voids the whole measurement, since the others then ran under a lighter
    // load than the one named.
    if (total.failed) {
        std::printf("%-16s %2d connection(s): FAILED (a request was refused or answered wrongly)\n", w.name,
                    connections);
        return false;
    }
    const double rate = double(total.requests) / elapsed;
    if (w.inMiB)
        std::printf("%-16s %2d connection(s): %10.1f MiB/s   (%.0f requests/s)\n", w.name, connections,
                    double(total.dataBytes) / elapsed / (1 << 20), rate);
    else
        std::printf("%-16s %2d connection(s): %10.0f requests/s\n", w.name, connections, rate);
    // Shows each result as it comes, also when the output goes to a pipe or a file.
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT [SECONDS [CONNECTIONS...]]\n", argv[0]);
        return 2;
    }
    const auto port = quint16(std::atoi(argv[1]));
    const double seconds = argc >= 3 ? std::atof(argv[2]) : 5.0;
    std::vector<int> counts;
    // A count of 0, or text that is no number, becomes 1.
    for (int i = 3; i < argc; ++i)
        counts.push_back(std::max(1, std::atoi(argv[i])));
    if (counts.empty())
        counts = {1, 8};

    const Workload workloads[] = {
        {"getattr", OpGetattr, 0, false},
        {"read 4 KiB", OpRead, 4096, false},
        {"read 1 MiB", OpRead, 1u << 20, true},
    };
    bool ok = true;
    for (const Workload &w : workloads) {
        // measure() stands left of && so that it still runs after an earlier failure; the other
        // order would skip the remaining workloads.
        for (int connections : counts)
            ok = measure(port, w, connections, seconds) && ok;
    }
    return ok ? 0 : 1;
}
