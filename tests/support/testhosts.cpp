/*
 * Simulates several machines on one by giving each host its own home, settings, machine id and
 * mount namespace, and in Bridge mode its own network namespace joined to the others by a virtual
 * bridge. The order of use is create, then settings, then start; run, inNetwork and socketIn then
 * act from a host's point of view. The folders and the log survive kill, so a host can be started
 * again with the same state. Most failures leave their reason in m_lastError, which error returns.
 */
#include "testhosts.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>
#include <QThread>

#include <atomic>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int CommandTimeoutMs = 10000;
const QString Subnet = QStringLiteral("10.203.0.");
const QString NetnsFolder = QStringLiteral("/run/netns");
// The start script replaces whichever of these exist, and unavailableReason requires at least one.
const char *const MachineIdFiles[] = {"/var/lib/dbus/machine-id", "/etc/machine-id"};

// Programs started for a test die with it, even when the test process is killed.
void dieWithParent(QProcess &process)
{
    // This runs in the child between fork and exec, and the setting survives the exec. Linux ties
    // it to the thread that started the child, so a host started from a short-lived thread would
    // die with that thread.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

// Runs one command to its end and collects its output. The list must hold at least the program's
// name. A command that cannot be started returns with the reason in err.
TestHosts::Result runCommand(const QStringList &argv, int timeoutMs, const QByteArray &input = {})
{
    TestHosts::Result result;
    QProcess process;
    dieWithParent(process);
    process.start(argv.first(), argv.mid(1));
    if (!process.waitForStarted(CommandTimeoutMs)) {
        result.err = process.errorString().toUtf8();
        return result;
    }
    if (!input.isEmpty())
        process.write(input);
    // Closing the input lets a command that reads until the end of its input finish, even when
    // nothing was written.
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        // The second wait reaps the killed process, so the output it gave before the limit can
        // still be read below. Its exit code becomes -1, because it did not end normally.
        process.kill();
        process.waitForFinished(CommandTimeoutMs);
        result.timedOut = true;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

QByteArray randomMachineId()
{
    // 16 random bytes, filled as four 32-bit values, become the 32 lower-case hex digits a
    // machine-id file holds.
    QByteArray bytes(16, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), 4);
    return bytes.toHex();
}

// Namespaces left by test processes that no longer exist (killed before their clean-up).
void removeStaleNamespaces()
{
    // The number after "kf-" is the process id of the test that made the namespace. From
    // "kf-4242-1-br" it takes 4242, and the namespace is deleted only if /proc/4242 is gone, so
    // tests running at the same time keep theirs.
    static const QRegularExpression ours(QStringLiteral("^kf-(\\d+)-"));
    const QStringList names = QDir(NetnsFolder).entryList(QDir::Files | QDir::System);
    for (const QString &name : names) {
        const QRegularExpressionMatch match = ours.match(name);
        if (match.hasMatch() && !QFileInfo::exists(QStringLiteral("/proc/") + match.captured(1)))
            runCommand({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("del"), name}, CommandTimeoutMs);
    }
}

int freeTcpPort()
{
    // Port 0 lets the kernel choose. The probe stops listening on return, which leaves the port
    // for the host to bind; 0 comes back when listening fails.
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

} // namespace

// An empty result means hosts can be made here; otherwise the text can serve as the reason for
// skipping a test. Loopback mode needs no network namespaces, so the checks for them come last and
// are left out for it.
QString TestHosts::unavailableReason(Network network)
{
    if (::geteuid() != 0)
        return QStringLiteral("making network and mount namespaces needs root");
    for (const char *tool : {"unshare", "nsenter", "mount", "sh"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            return QStringLiteral("the tool \"%1\" is missing").arg(QLatin1String(tool));
    }
    // A bind mount needs an existing file to cover, so without either path a host could not be
    // given an id of its own.
    if (!QFileInfo::exists(QString::fromLatin1(MachineIdFiles[0]))
        && !QFileInfo::exists(QString::fromLatin1(MachineIdFiles[1])))
        return QStringLiteral("this system has no machine-id file to stand in for");
    if (network == Network::Loopback)
        return {};
    if (QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty())
        return QStringLiteral("the tool \"ip\" (iproute2) is missing");
    // Being able to run ip does not prove that namespaces can be made, so one is made and deleted.
    // The static keeps the answer, and the probe runs once per process.
    static const QString netnsProblem = [] {
        const QString probe = QStringLiteral("kf-%1-probe").arg(QCoreApplication::applicationPid());
        const Result made =
            runCommand({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("add"), probe}, CommandTimeoutMs);
        if (!made.ok())
            return QStringLiteral("\"ip netns add\" fails here: %1").arg(QString::fromLocal8Bit(made.err).trimmed());
        runCommand({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("del"), probe}, CommandTimeoutMs);
        return QString();
    }();
    return netnsProblem;
}

TestHosts::TestHosts() = default;

// The programs go first, since a process still running in a network namespace keeps it alive after
// its name is deleted.
TestHosts::~TestHosts()
{
    for (int i = 0; i < count(); ++i)
        kill(i);
    removeNamespaces();
}

bool TestHosts::create(int hostCount, Network network)
{
    // Together with the process id this keeps names apart between processes and between sets in
    // one process. The second set of process 4242 has the prefix "kf-4242-2", its first host
    // "kf-4242-2-1" and its bridge "kf-4242-2-br".
    static std::atomic<int> sets{0};
    // An object holds one set of hosts. A failed create leaves m_hosts empty, so it may be tried
    // again.
    if (!m_hosts.empty()) {
        m_lastError = QStringLiteral("these hosts exist already");
        return false;
    }
    m_mode = network;
    m_prefix = QStringLiteral("kf-%1-%2").arg(QCoreApplication::applicationPid()).arg(++sets);
    m_dir = std::make_unique<QTemporaryDir>();
    if (!m_dir->isValid()) {
        m_lastError = QStringLiteral("no temporary folder: %1").arg(m_dir->errorString());
        return false;
    }
    m_hosts.resize(size_t(hostCount));
    for (int i = 0; i < hostCount; ++i) {
        Host &host = m_hosts[size_t(i)];
        host.dir = m_dir->filePath(QStringLiteral("host%1").arg(i + 1));
        host.machineId = randomMachineId();
        if (m_mode == Network::Bridge) {
            host.netns = QStringLiteral("%1-%2").arg(m_prefix).arg(i + 1);
            host.address = Subnet + QString::number(i + 1);
            // Different on every host, so a node that dials its own port instead of the
            // one a peer announced is caught.
            host.transferPort = 6001 + i;
        } else {
            host.address = QStringLiteral("127.0.0.1");
            host.transferPort = freeTcpPort();
        }
        // Has to come after the id, folder and port are set, because it writes them into the
        // host's files.
        if (!makeHostFolders(i)) {
            m_hosts.clear();
            return false;
        }
    }
    if (m_mode == Network::Loopback)
        return true;

    removeStaleNamespaces();
    m_bridgeNetns = m_prefix + QStringLiteral("-br");
    const QString br = m_bridgeNetns;
    // The bridge lives in a namespace of its own, so the machine's own interfaces stay as they
    // are. The chain stops at the first command that fails, whose message ip has stored, and ok
    // then skips the hosts as well.
    bool ok = ip({QStringLiteral("netns"), QStringLiteral("add"), br})
        && ip({QStringLiteral("-n"), br, QStringLiteral("link"), QStringLiteral("add"), QStringLiteral("br0"),
               QStringLiteral("type"), QStringLiteral("bridge")})
        && ip({QStringLiteral("-n"), br, QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("br0"),
               QStringLiteral("up")});
    for (int i = 0; ok && i < hostCount; ++i) {
        const QString ns = m_hosts[size_t(i)].netns;
        const QString port = QStringLiteral("p%1").arg(i + 1);
        // Each host gets a pair of linked interfaces: one end joins the bridge, the other is
        // created as eth0 directly inside the host's namespace, so equal names do not clash. "brd
        // +" derives the broadcast address from the /24 prefix, matching broadcastAddress. The
        // loopback interface of a new namespace starts down and must be raised too.
        ok = ip({QStringLiteral("netns"), QStringLiteral("add"), ns})
            && ip({QStringLiteral("-n"), br, QStringLiteral("link"), QStringLiteral("add"), port,
                   QStringLiteral("type"), QStringLiteral("veth"), QStringLiteral("peer"), QStringLiteral("name"),
                   QStringLiteral("eth0"), QStringLiteral("netns"), ns})
            && ip({QStringLiteral("-n"), br, QStringLiteral("link"), QStringLiteral("set"), port,
                   QStringLiteral("master"), QStringLiteral("br0"), QStringLiteral("up")})
            && ip({QStringLiteral("-n"), ns, QStringLiteral("addr"), QStringLiteral("add"),
                   m_hosts[size_t(i)].address + QStringLiteral("/24"), QStringLiteral("brd"), QStringLiteral("+"),
                   QStringLiteral("dev"), QStringLiteral("eth0")})
            && ip({QStringLiteral("-n"), ns, QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("eth0"),
                   QStringLiteral("up")})
            && ip({QStringLiteral("-n"), ns, QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"),
                   QStringLiteral("up")});
    }
    if (!ok) {
        // Must come before the clear, because the names of the namespaces to delete are read from
        // m_hosts.
        removeNamespaces();
        m_hosts.clear();
    }
    return ok;
}

bool TestHosts::makeHostFolders(int index)
{
    const Host &host = m_hosts[size_t(index)];
    QDir base(host.dir);
    // The shared root lies outside the home on purpose: a node mounts its peers inside its
    // home, and sharing those mounts back would let two nodes walk into each other.
    for (const char *sub : {"home/.config", "home/.local/share", "home/runtime", "share"}) {
        if (!base.mkpath(QString::fromLatin1(sub))) {
            m_lastError = QStringLiteral("cannot make %1").arg(base.filePath(QString::fromLatin1(sub)));
            return false;
        }
    }
    // The runtime folder has to belong to its owner alone; Qt warns about an XDG_RUNTIME_DIR with
    // wider permissions.
    QFile::setPermissions(home(index) + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Writes the id to the file that start later mounts over the system's own.
    setMachineId(index, host.machineId);
    setSetting(index, QStringLiteral("sharing/root"), sharedRoot(index));
    setSetting(index, QStringLiteral("network/machineName"), name(index));
    setSetting(index, QStringLiteral("network/transferPort"), host.transferPort);
    return true;
}

bool TestHosts::ip(const QStringList &args)
{
    const Result result = runCommand(QStringList{QStringLiteral("ip")} + args, CommandTimeoutMs);
    if (result.ok())
        return true;
    // The message holds the full arguments, since create runs many similar commands and only this
    // tells which one failed.
    m_lastError =
        QStringLiteral("ip %1: %2").arg(args.join(QLatin1Char(' ')), QString::fromLocal8Bit(result.err).trimmed());
    return false;
}

void TestHosts::removeNamespaces()
{
    for (const Host &host : m_hosts) {
        // Names are assigned before the namespaces are made, so after a create that stopped
        // half-way some do not exist. In Loopback mode the name is empty.
        if (!host.netns.isEmpty() && QFileInfo::exists(NetnsFolder + QLatin1Char('/') + host.netns))
            runCommand({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("del"), host.netns},
                       CommandTimeoutMs);
    }
    // Deleting the bridge's namespace takes the other ends of the hosts' links with it.
    if (!m_bridgeNetns.isEmpty() && QFileInfo::exists(NetnsFolder + QLatin1Char('/') + m_bridgeNetns))
        runCommand({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("del"), m_bridgeNetns},
                   CommandTimeoutMs);
    m_bridgeNetns.clear();
}

QString TestHosts::error() const
{
    return m_lastError;
}

int TestHosts::count() const
{
    return int(m_hosts.size());
}

QString TestHosts::address(int host) const
{
    return m_hosts[size_t(host)].address;
}

QString TestHosts::broadcastAddress() const
{
    // Loopback hosts have no network of their own to broadcast in, so the result is empty for
    // them.
    return m_mode == Network::Bridge ? Subnet + QStringLiteral("255") : QString();
}

QString TestHosts::home(int host) const
{
    return m_hosts[size_t(host)].dir + QStringLiteral("/home");
}

QString TestHosts::sharedRoot(int host) const
{
    return m_hosts[size_t(host)].dir + QStringLiteral("/share");
}

QString TestHosts::name(int host) const
{
    return QStringLiteral("host%1").arg(host + 1);
}

QString TestHosts::mountFolder(int host, const QString &peerName) const
{
    return home(host) + QStringLiteral("/Kestrelfen/") + peerName;
}

QByteArray TestHosts::machineId(int host) const
{
    return m_hosts[size_t(host)].machineId;
}

int TestHosts::transferPort(int host) const
{
    return m_hosts[size_t(host)].transferPort;
}

void TestHosts::setMachineId(int host, const QByteArray &id)
{
    m_hosts[size_t(host)].machineId = id;
    // The file is rewritten in place, so the mount a running host has over its machine-id shows
    // the new id too. A program that has read the old one keeps it until it reads again.
    QFile file(m_hosts[size_t(host)].dir + QStringLiteral("/machine-id"));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(id + '\n');
}

void TestHosts::setSetting(int host, const QString &key, const QVariant &value)
{
    // Keeps transferPort in step with the file. An invalid value removes the key below, and for
    // this key also turns the remembered port into 0.
    if (key == QLatin1String("network/transferPort"))
        m_hosts[size_t(host)].transferPort = value.toInt();
    // Changes reach the file at the latest when this object is destroyed at the end of the call,
    // so a start afterwards sees them.
    QSettings settings(settingsPath(host), QSettings::IniFormat);
    if (value.isValid())
        settings.setValue(key, value);
    else
        settings.remove(key);
}

QString TestHosts::settingsPath(int host) const
{
    // Must stay below the XDG_CONFIG_HOME that start sets, or the host's program would not find
    // these settings.
    return home(host) + QStringLiteral("/.config/Kestrelfen/Kestrelfen.conf");
}

QString TestHosts::logPath(int host) const
{
    return m_hosts[size_t(host)].dir + QStringLiteral("/log");
}

// Starts a program as the given host and returns once the wrappers around it have been replaced by
// the program itself. An empty command means the headless node named by KESTRELFEN_BIN. On failure
// the host is left not running, with the reason in error.
bool TestHosts::start(int host, const QStringList &command)
{
    Host &h = m_hosts[size_t(host)];
    if (isRunning(host)) {
        m_lastError = QStringLiteral("%1 runs a program already").arg(name(host));
        return false;
    }
    QStringList program = command;
    if (program.isEmpty()) {
        const QString bin = qEnvironmentVariable("KESTRELFEN_BIN");
        if (bin.isEmpty()) {
            m_lastError = QStringLiteral("KESTRELFEN_BIN is not set");
            return false;
        }
        program = {bin, QStringLiteral("--headless")};
    }
    // Links are resolved because this path is compared with /proc/<pid>/exe below, which names the
    // real file. For the same reason the command must be a binary: for a script, that link would
    // name its interpreter.
    const QString executable = QFileInfo(QStandardPaths::findExecutable(program.first())).canonicalFilePath();
    if (executable.isEmpty()) {
        m_lastError = QStringLiteral("no program %1").arg(program.first());
        return false;
    }

    // Qt reads the first machine-id file that exists, so each that exists is replaced.
    static const QString script =
        QStringLiteral("id=\"$1\"; shift; found=0; for f in %1 %2; do [ -e \"$f\" ] || continue; "
                       "mount --bind \"$id\" \"$f\" || exit 97; found=1; done; [ $found = 1 ] || exit 97; "
                       "exec \"$@\"")
            .arg(QLatin1String(MachineIdFiles[0]), QLatin1String(MachineIdFiles[1]));
    // ip, unshare and sh each replace themselves with the next program by exec, so the process id
    // stays the same from the first wrapper to the program. kill, pid and the parent-death signal
    // depend on that.
    QStringList argv;
    if (m_mode == Network::Bridge)
        argv << QStringLiteral("ip") << QStringLiteral("netns") << QStringLiteral("exec") << h.netns;
    // Private propagation keeps the machine-id mounts out of the rest of the system. For sh,
    // "kf-host" becomes $0 and the id file $1; after the shift, "$@" is the executable with its
    // arguments. The script exits with 97 if a mount fails or neither id file exists.
    argv << QStringLiteral("unshare") << QStringLiteral("--mount") << QStringLiteral("--propagation")
         << QStringLiteral("private") << QStringLiteral("--") << QStringLiteral("sh") << QStringLiteral("-c") << script
         << QStringLiteral("kf-host") << h.dir + QStringLiteral("/machine-id") << executable << program.mid(1);

    // Starts from the test's own environment and redirects only the home and the XDG folders, so
    // the program finds this host's files and not those of the user running the test.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home(host));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home(host) + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home(host) + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home(host) + QStringLiteral("/runtime"));

    h.process = std::make_unique<QProcess>();
    dieWithParent(*h.process);
    h.process->setProcessEnvironment(env);
    h.process->setProcessChannelMode(QProcess::MergedChannels);
    // Appending keeps the output of earlier runs, so after a restart log holds the old lines as
    // well.
    h.process->setStandardOutputFile(logPath(host), QIODevice::Append);
    h.process->start(argv.first(), argv.mid(1));
    if (!h.process->waitForStarted(CommandTimeoutMs)) {
        m_lastError = QStringLiteral("cannot start %1: %2").arg(argv.first(), h.process->errorString());
        h.process.reset();
        return false;
    }

    // The namespaces are only ready once the wrapper has turned into the program itself.
    const QString exeLink = QStringLiteral("/proc/%1/exe").arg(h.process->processId());
    QElapsedTimer timer;
    timer.start();
    // Until this matches, the process is still one of the wrappers, and a command sent through run
    // could enter namespaces that are not set up yet.
    while (QFileInfo(exeLink).canonicalFilePath() != executable) {
        if (h.process->state() != QProcess::Running || timer.elapsed() > CommandTimeoutMs) {
            m_lastError =
                QStringLiteral("%1 did not come up: %2").arg(name(host), QString::fromLocal8Bit(log(host)).right(2000));
            // Resets the process, so the host counts as not running and can be started again.
            kill(host);
            return false;
        }
        QThread::msleep(2);
    }
    return true;
}

// The program gets SIGKILL and no chance to clean up, which also lets a test imitate a crash. A
// host that is not running is left as it is.
void TestHosts::kill(int host)
{
    Host &h = m_hosts[size_t(host)];
    if (!h.process)
        return;
    if (h.process->state() != QProcess::NotRunning) {
        h.process->kill();
        h.process->waitForFinished(CommandTimeoutMs);
    }
    h.process.reset();
}

bool TestHosts::isRunning(int host) const
{
    const Host &h = m_hosts[size_t(host)];
    // QProcess notices that a program has ended while events are processed or in one of its
    // waiting calls, so a host that has just died may count as running for a moment.
    return h.process && h.process->state() == QProcess::Running;
}

qint64 TestHosts::pid(int host) const
{
    return isRunning(host) ? m_hosts[size_t(host)].process->processId() : 0;
}

void TestHosts::write(int host, const QByteArray &bytes)
{
    Host &h = m_hosts[size_t(host)];
    if (!isRunning(host))
        return;
    h.process->write(bytes);
    // Pushes the bytes out here, because a test without a running event loop would otherwise leave
    // them in QProcess's buffer.
    h.process->waitForBytesWritten(CommandTimeoutMs);
}

QByteArray TestHosts::log(int host) const
{
    QFile file(logPath(host));
    // A log that does not exist yet reads as empty, so waiting on it may begin early.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool TestHosts::waitForLog(int host, const QByteArray &text, int timeoutMs, int times) const
{
    // Events are processed between the checks. The whole log is counted each time, earlier runs
    // included: to see a line again after a restart that it printed once before, pass 2 for times.
    return QTest::qWaitFor([&] { return log(host).count(text) >= times; }, timeoutMs);
}

// A running host's command enters its mount and network namespaces, so it sees the host's mounts.
// For a stopped host only the network is entered in Bridge mode, and in Loopback mode the command
// runs directly on the machine. The environment is the test's own in each case, so HOME is not the
// host's.
TestHosts::Result TestHosts::run(int host, const QStringList &argv, int timeoutMs, const QByteArray &input) const
{
    QStringList command;
    if (isRunning(host)) {
        command << QStringLiteral("nsenter") << QStringLiteral("-t") << QString::number(pid(host))
                << QStringLiteral("-m") << QStringLiteral("-n") << QStringLiteral("--");
    } else if (m_mode == Network::Bridge) {
        command << QStringLiteral("ip") << QStringLiteral("netns") << QStringLiteral("exec")
                << m_hosts[size_t(host)].netns;
    }
    return runCommand(command + argv, timeoutMs, input);
}

// Calls fn within the host's network and returns after it is done. False means the namespace could
// not be opened or joined, and fn was not called. In Bridge mode fn runs on another thread, so it
// must not rely on objects bound to the caller's.
bool TestHosts::inNetwork(int host, const std::function<void()> &fn) const
{
    if (m_mode == Network::Loopback) {
        fn();
        return true;
    }
    const QByteArray path = (NetnsFolder + QLatin1Char('/') + m_hosts[size_t(host)].netns).toLocal8Bit();
    const int nsFd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0)
        return false;
    // Joining a network namespace changes only the calling thread; what is made there
    // (sockets above all) stays in that namespace for good.
    bool joined = false;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        joined = ::setns(nsFd, CLONE_NEWNET) == 0;
        if (joined)
            fn();
    }));
    thread->start();
    // The thread uses fn, nsFd and joined by reference, so it has to end before the descriptor is
    // closed and joined is read.
    thread->wait();
    ::close(nsFd);
    return joined;
}

TestHosts::Result TestHosts::runHere(const QStringList &argv, int timeoutMs, const QByteArray &input)
{
    return runCommand(argv, timeoutMs, input);
}

// Returns an IPv4 socket that stays in the host's network although the caller uses it from
// outside. The caller closes it. The result is -1 if the namespace cannot be joined or the socket
// cannot be made.
int TestHosts::socketIn(int host, int type) const
{
    int fd = -1;
    inNetwork(host, [&] {
        fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd >= 0 && type == SOCK_DGRAM) {
            // Linux refuses to send datagrams to a broadcast address unless the socket has this
            // option.
            const int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        }
    });
    return fd;
}
