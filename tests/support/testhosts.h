#pragma once

// Separate machines on this one, for tests that need several nodes talking to each other.
//
// A host is a network namespace with one address on a private bridge (itself inside a
// namespace of its own), or, in loopback mode, the test's own network with 127.0.0.1. A
// program started on a host runs in a private mount namespace in which the platform's
// machine-id files are replaced by the host's, with the host's own home, settings and shared
// root. Namespace names carry this process's id, so tests may run side by side; the
// destructor ends every program and removes every namespace, whatever the test did, and
// programs started here die with the test process.
//
// Nothing here can reach beyond these namespaces: the bridge has no way out and no host has
// a route anywhere else.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

#include <functional>
#include <memory>
#include <vector>

class TestHosts
{
public:
    enum class Network {
        Bridge,
        Loopback
    };

    struct Result
    {
        int exitCode = -1;
        bool timedOut = false;
        QByteArray out;
        QByteArray err;
        bool ok() const { return !timedOut && exitCode == 0; }
    };

    // Empty when hosts of this kind can be made here; otherwise a sentence saying why not,
    // for QSKIP.
    static QString unavailableReason(Network network = Network::Bridge);

    TestHosts();
    ~TestHosts();
    TestHosts(const TestHosts &) = delete;
    TestHosts &operator=(const TestHosts &) = delete;

    // Makes `count` hosts with their folders, settings and machine ids. On false, error()
    // says what failed and whatever was made is gone again.
    bool create(int count, Network network = Network::Bridge);
    QString error() const;
    int count() const;

    QString address(int host) const;
    QString broadcastAddress() const; // empty in loopback mode
    QString home(int host) const;
    QString sharedRoot(int host) const;
    QString name(int host) const; // the machine name in the host's settings
    // Where a node on `host` mounts the peer called `peerName`.
    QString mountFolder(int host, const QString &peerName) const;
    QByteArray machineId(int host) const;
    int transferPort(int host) const;

    // Both take effect at the host's next start; an invalid value removes the setting.
    void setMachineId(int host, const QByteArray &id);
    void setSetting(int host, const QString &key, const QVariant &value);

    // Starts a program on the host (by default the program under test with "--headless");
    // its standard output and error go to the host's log. False when it could not start.
    bool start(int host, const QStringList &command = {});
    // Ends the host's program at once (SIGKILL) and waits for it.
    void kill(int host);
    bool isRunning(int host) const;
    qint64 pid(int host) const;
    // Writes to the program's standard input.
    void write(int host, const QByteArray &bytes);

    // Everything the host's programs wrote to their log since the host was made.
    QByteArray log(int host) const;
    // Waits, keeping this thread's event loop running, until the log holds `text` at least
    // `times` times.
    bool waitForLog(int host, const QByteArray &text, int timeoutMs, int times = 1) const;

    // Runs a command inside the namespaces of the host's running program (so it sees that
    // program's mounts), ended when it outlasts the time limit.
    Result run(int host, const QStringList &argv, int timeoutMs = 10000, const QByteArray &input = {}) const;

    // Runs `fn` on a thread of its own that has joined the host's network: sockets and
    // interface lists made there are the host's. False when the network cannot be joined.
    bool inNetwork(int host, const std::function<void()> &fn) const;
    // Runs a command here, in the test's own namespaces, ended when it outlasts the limit.
    static Result runHere(const QStringList &argv, int timeoutMs = 10000, const QByteArray &input = {});

    // A socket made inside the host's network (the caller owns the descriptor); bind,
    // listen, connect and send on it act there, whichever thread calls them. -1 on failure.
    int socketIn(int host, int type) const;

private:
    struct Host
    {
        QString netns;
        QString address;
        QString dir;
        QByteArray machineId;
        int transferPort = 0;
        std::unique_ptr<QProcess> process;
    };

    bool ip(const QStringList &args);
    bool makeHostFolders(int index);
    void removeNamespaces();
    QString settingsPath(int host) const;
    QString logPath(int host) const;

    Network m_mode = Network::Bridge;
    QString m_prefix;
    QString m_bridgeNetns;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::vector<Host> m_hosts;
    QString m_lastError;
};
