// How long the node's thread is ever kept from its event loop while peers mount and files
// move. Two hosts on a private bridge: host 1 runs the node with a 5 ms heartbeat timer in
// its thread, host 2 runs the program. The worst gap between two beats is printed for each
// phase: mounting, reading through host 1's mount (host 1 as client), and reading and
// writing through host 2's mount of host 1 (host 1 as server).
//
// Run it as root; it re-executes itself in a loopback-only network namespace first, so the
// nodes and their broadcasts never reach a real network. Argument: size of the file in MiB
// (default 256).

#include "testhosts.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace {

const char *const InsideMark = "KF_BENCH_INSIDE_NETNS";

[[noreturn]] void fail(const QString &why)
{
    std::fprintf(stderr, "[nodeheartbeat] %s\n", qPrintable(why));
    std::exit(2);
}

// Asks the node on host 0 for its worst gap since the last question.
qint64 worstGap(TestHosts &hosts)
{
    const int before = int(hosts.log(0).count("@heartbeat "));
    hosts.write(0, "heartbeat\n");
    if (!hosts.waitForLog(0, "@heartbeat ", 10000, before + 1))
        fail(QStringLiteral("the node does not answer"));
    const QByteArray log = hosts.log(0);
    const qsizetype at = log.lastIndexOf("@heartbeat ") + 11;
    return log.mid(at, log.indexOf(' ', at) - at).toLongLong();
}

void timed(TestHosts &hosts, int host, const char *what, const QString &script, qint64 bytes)
{
    worstGap(hosts);
    QElapsedTimer timer;
    timer.start();
    const TestHosts::Result done = hosts.run(host, {QStringLiteral("sh"), QStringLiteral("-c"), script}, 600000);
    const qint64 ms = qMax<qint64>(1, timer.elapsed());
    if (!done.ok())
        fail(QStringLiteral("%1 failed: %2").arg(QLatin1String(what), QString::fromUtf8(done.err)));
    std::printf("%-44s %8.1f MiB/s   worst gap %4lld ms\n", what,
                double(bytes) / (1024.0 * 1024.0) / (double(ms) / 1000.0), worstGap(hosts));
}

} // namespace

int main(int argc, char *argv[])
{
    if (!qEnvironmentVariableIsSet(InsideMark)) {
        ::setenv(InsideMark, "1", 1);
        ::execlp("unshare", "unshare", "-n", "--", "sh", "-c", "ip link set lo up && exec \"$@\"", "nodeheartbeat",
                 argv[0], argc > 1 ? argv[1] : nullptr, nullptr);
        fail(QStringLiteral("cannot enter a network namespace of its own"));
    }
    QCoreApplication app(argc, argv);
    const qint64 mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 256;
    const qint64 bytes = mib * 1024 * 1024;
    if (mib <= 0)
        fail(QStringLiteral("the size is a number of MiB"));
    if (const QString why = TestHosts::unavailableReason(); !why.isEmpty())
        fail(why);
    qputenv("KESTRELFEN_BIN", KESTRELFEN_BIN_PATH);

    TestHosts hosts;
    if (!hosts.create(2))
        fail(hosts.error());
    if (!hosts.start(0, {QStringLiteral(TESTNODE_PATH)}))
        fail(hosts.error());
    if (!hosts.waitForLog(0, "[Server] Started on port:", 10000))
        fail(QStringLiteral("node 1 does not start"));
    worstGap(hosts);

    // Mounting: host 2 comes up, each admits and mounts the other.
    QElapsedTimer timer;
    timer.start();
    if (!hosts.start(1))
        fail(hosts.error());
    const QString mountOf2 = hosts.mountFolder(0, hosts.name(1));
    const QString mountOf1 = hosts.mountFolder(1, hosts.name(0));
    if (!hosts.waitForLog(0, "@peerMounted ", 20000))
        fail(QStringLiteral("host 1 does not mount host 2"));
    const auto mountedBy2 = [&] {
        QFile mounts(QStringLiteral("/proc/%1/mounts").arg(hosts.pid(1)));
        return mounts.open(QIODevice::ReadOnly) && mounts.readAll().contains(' ' + mountOf1.toUtf8() + ' ');
    };
    if (!QTest::qWaitFor(mountedBy2, 20000))
        fail(QStringLiteral("host 2 does not mount host 1"));
    std::printf("%-44s %8lld ms       worst gap %4lld ms\n", "both mounts up", timer.elapsed(), worstGap(hosts));

    for (int host = 0; host < 2; ++host) {
        QFile big(hosts.sharedRoot(host) + QStringLiteral("/big.bin"));
        if (!big.open(QIODevice::WriteOnly) || !big.resize(bytes))
            fail(QStringLiteral("cannot make the test file"));
    }
    timed(hosts, 0, "read via host 1's mount (node is client)",
          QStringLiteral("cat '%1/big.bin' > /dev/null").arg(mountOf2), bytes);
    timed(hosts, 1, "read via host 2's mount (node serves)",
          QStringLiteral("cat '%1/big.bin' > /dev/null").arg(mountOf1), bytes);
    timed(hosts, 1, "write via host 2's mount (node serves)",
          QStringLiteral("dd if=/dev/zero of='%1/written.bin' bs=1M count=%2 status=none").arg(mountOf1).arg(mib),
          bytes);
    return 0;
}
