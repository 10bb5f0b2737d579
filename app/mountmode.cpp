#include "app/mountmode.h"

#include "app/stopsignals.h"

#include "base/heapmemory.h"
#include "base/logging.h"
#include "base/privatefile.h"
#include "base/settings.h"
#include "core/client/fuseclient.h"
#include "core/mount/virtdisk.h"
#include "core/trust/machineidentity.h"
#include "core/wire/connection.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

constexpr qint64 StatsIntervalMs = 250;

void printLine(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

QByteArray statsLine(u64 uploaded, u64 downloaded)
{
    return "@stats " + QByteArray::number(uploaded) + ' ' + QByteArray::number(downloaded) + '\n';
}

// The run on this thread, reporting "@" lines on standard output; SIGINT, SIGTERM and SIGHUP
// end it in order. Returns the exit status (always 0).
int runReporting(VirtDisk &disk)
{
    std::atomic<u64> uploaded{0};
    std::atomic<u64> downloaded{0};
    std::mutex printLock;
    QElapsedTimer timer;
    timer.start();

    const auto report = [&] {
        std::lock_guard guard(printLock);
        if (timer.elapsed() < StatsIntervalMs)
            return;
        timer.restart();
        printLine(statsLine(uploaded, downloaded));
    };
    // Direct connections: this thread sits in the FUSE loop while files move, so the totals
    // are taken on the threads that move them.
    FUSEClient *client = disk.requestClient();
    QObject::connect(
        client, &FUSEClient::uploadedChanged, &disk,
        [&](u64 total) {
            uploaded = total;
            report();
        },
        Qt::DirectConnection);
    QObject::connect(
        client, &FUSEClient::downloadedChanged, &disk,
        [&](u64 total) {
            downloaded = total;
            report();
        },
        Qt::DirectConnection);
    QObject::connect(
        &disk, &VirtDisk::mounted, &disk,
        [&](const QString &mountPoint) {
            std::lock_guard guard(printLock);
            printLine("@mounted " + mountPoint.toUtf8() + '\n');
        },
        Qt::DirectConnection);
    // The log tells when it answers again; the "@stats" lines then go on.
    QObject::connect(
        &disk, &VirtDisk::notResponding, &disk,
        [&] {
            std::lock_guard guard(printLock);
            printLine("@notresponding\n");
        },
        Qt::DirectConnection);
    QObject::connect(
        &disk, &VirtDisk::stopped, &disk,
        [&](const QString &reason) {
            if (reason.isEmpty())
                return;
            std::lock_guard guard(printLock);
            printLine("@failed " + reason.toUtf8() + '\n');
        },
        Qt::DirectConnection);

    {
        // A launcher that goes away must not end this process (a write to its closed pipe)
        // while the folder is still mounted; the signals that ask it to end unmount first.
        const StopSignals stopOnSignal([&disk] { disk.stop(); });
        disk.run();
    }
    QObject::disconnect(client, nullptr, &disk, nullptr);
    std::lock_guard guard(printLock);
    timer.restart();
    printLine(statsLine(uploaded, downloaded));
    return 0;
}

} // namespace

namespace MountMode {

bool isMountCommand(int argc, char *argv[])
{
    return argc == 6 && std::strcmp(argv[1], "--mount") == 0;
}

QString logName(const QString &peerName)
{
    QString name;
    name.reserve(peerName.size());
    for (const QChar c : peerName) {
        const char16_t unit = c.unicode();
        const bool asciiKept =
            (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z') || (unit >= u'0' && unit <= u'9');
        const bool kept = unit <= 127 ? asciiKept : c.isLetterOrNumber();
        name.append(kept ? c : QChar(u'_'));
    }
    return QStringLiteral("mount-") + (name.isEmpty() ? QStringLiteral("peer") : name);
}

int run(int argc, char *argv[])
{
    HeapMemory::shareOneHeap();
    QCoreApplication app(argc, argv);
    Connection peer;
    peer.machineId = QString::fromUtf8(argv[2]);
    peer.name = QString::fromUtf8(argv[3]);
    peer.address = QString::fromUtf8(argv[4]);
    bool ok = false;
    const qint64 port = QString::fromUtf8(argv[5]).toLongLong(&ok, 10);
    peer.port = ok ? port : 0;
    setupLogging(logName(peer.name), detailedLogging());
    VirtDisk disk(peer);
    // A device paired in the settings is never used in the clear, here as in the window.
    if (const QByteArray pin = pairedDevices().value(peer.machineId); !pin.isEmpty()) {
        // Made by this machine's node when it first started, as every pairing was.
        std::optional<MachineIdentity> own = MachineIdentity::load(privateFolder());
        if (!own)
            qWarning() << "[MountMode] this machine has no identity to show the paired device";
        disk.requireEncryption(own ? std::make_shared<const MachineIdentity>(std::move(*own)) : nullptr, pin);
    }
    return runReporting(disk);
}

} // namespace MountMode
