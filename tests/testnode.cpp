// A node for tests on separate hosts: the same node the program runs, with its signals
// printed on standard output as "@" lines, commands read from standard input, and the
// worst stall of its thread measured by a heartbeat timer.
//
// Options: "--most-peers N", "--mount-burst N", "--mounts-per-second N", "--give-up-after-ms N"
// set the node's mount limits in place of its defaults, "--connections-per-address N" its
// server's bound.
//
// Commands, one a line: "retry ID", "connect ADDRESS PORT", "endpoint", "heartbeat" (prints
// the worst gap since the last "heartbeat" and starts again), "quit" (orderly shutdown,
// then "@down").

#include "base/logging.h"
#include "base/settings.h"
#include "core/node/localnode.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <memory>

#include <unistd.h>

namespace {

constexpr int HeartbeatMs = 5;

void say(const QString &line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

class Heartbeat : public QObject
{
public:
    Heartbeat()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            m_worst = qMax(m_worst, m_clock.restart());
            ++m_beats;
        });
        m_clock.start();
        m_timer.start(HeartbeatMs);
    }
    // The longest time between two beats since the last report, and the number of beats.
    QString report()
    {
        const QString line = QStringLiteral("@heartbeat %1 %2").arg(m_worst).arg(m_beats);
        m_worst = 0;
        m_beats = 0;
        return line;
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_worst = 0;
    qint64 m_beats = 0;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication::setOrganizationName(QStringLiteral("Kestrelfen"));
    QCoreApplication::setApplicationName(QStringLiteral("Kestrelfen"));
    setupLogging(QStringLiteral("kestrelfen"), detailedLogging());
    QCoreApplication app(argc, argv);

    NodeConfig config = NodeConfig::fromSettings();
    const QStringList arguments = QCoreApplication::arguments();
    for (qsizetype i = 1; i + 1 < arguments.size(); i += 2) {
        const int value = arguments.at(i + 1).toInt();
        if (arguments.at(i) == QLatin1String("--most-peers"))
            config.mounts.mostPeers = value;
        else if (arguments.at(i) == QLatin1String("--mount-burst"))
            config.mounts.burst = value;
        else if (arguments.at(i) == QLatin1String("--mounts-per-second"))
            config.mounts.perSecond = value;
        else if (arguments.at(i) == QLatin1String("--give-up-after-ms"))
            config.mounts.giveUpAfterMs = value;
        else if (arguments.at(i) == QLatin1String("--connections-per-address"))
            config.connectionsPerAddress = value;
    }
    auto node = std::make_unique<LocalNode>(config);
    LocalNode *n = node.get();
    QObject::connect(n, &LocalNode::manualConnectFailed, [](const QString &address, const QString &reason) {
        say(QStringLiteral("@manualConnectFailed %1 %2").arg(address, reason));
    });
    QObject::connect(n, &LocalNode::peerAdded, [](const Connection &conn) {
        say(QStringLiteral("@peerAdded %1 %2 %3 %4").arg(conn.machineId, conn.name, conn.address).arg(conn.port));
    });
    QObject::connect(n, &LocalNode::peerMounted, [](const QString &id, const QString &mountPoint) {
        say(QStringLiteral("@peerMounted %1 %2").arg(id, mountPoint));
    });
    QObject::connect(n, &LocalNode::peerMountFailed, [](const QString &id, const QString &reason) {
        say(QStringLiteral("@peerMountFailed %1 %2").arg(id, reason));
    });
    QObject::connect(n, &LocalNode::peerNotResponding,
                     [](const QString &id) { say(QStringLiteral("@peerNotResponding %1").arg(id)); });
    QObject::connect(n, &LocalNode::peerResponding,
                     [](const QString &id) { say(QStringLiteral("@peerResponding %1").arg(id)); });
    QObject::connect(n, &LocalNode::peerRemoved,
                     [](const QString &id) { say(QStringLiteral("@peerRemoved %1").arg(id)); });

    Heartbeat heartbeat;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            input.setEnabled(false);
            return;
        }
        pending.append(buffer, got);
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QStringList words = QString::fromUtf8(pending.left(end)).split(QLatin1Char(' '));
            pending.remove(0, end + 1);
            const QString command = words.value(0);
            if (command == QLatin1String("retry"))
                n->retryMount(words.value(1));
            else if (command == QLatin1String("connect"))
                n->connectManually(words.value(1), words.value(2).toInt());
            else if (command == QLatin1String("endpoint"))
                say(QStringLiteral("@endpoint %1").arg(n->endpointText()));
            else if (command == QLatin1String("heartbeat"))
                say(heartbeat.report());
            else if (command == QLatin1String("quit"))
                app.quit();
        }
    });

    const int status = app.exec();
    node.reset();
    say(QStringLiteral("@down"));
    return status;
}
