#pragma once

// Helpers shared by the tests, the fuzz target and the benchmarks: a private home, settings
// and data folder per process, so that they never touch the user's own and can run side by
// side, a plain blocking connection to a node on loopback, and a listing of the file layer
// gathered into one record.

#include "core/node/nodeconfig.h"
#include "core/share/share.h"
#include "core/wire/protocol.h"

#include <QString>
#include <QTemporaryDir>

namespace TestSupport {

// Points HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR at a fresh temporary
// folder for the rest of the process. Call first thing in initTestCase().
void isolateUserFolders();
QString isolatedHome();

// The configuration the program would read from this process's settings, but sharing `root`
// read-write with nothing withheld, and listening on `transferPort` (0: any free port).
NodeConfig nodeConfig(const QString &root, quint16 transferPort = 0);

// Writes `content` to `path` (made with its folders, or emptied first), failing the running
// test when it cannot.
void writeFile(const QString &path, const QByteArray &content);
// The file's bytes, or "<missing>" when it cannot be read.
QByteArray readFile(const QString &path);

// LocalKF_readdir's members and status in one record, as a peer would decode them.
ReaddirResultPtr readdirListing(const Share &share, const QByteArray &path);

// A blocking IPv4 connection to 127.0.0.1:port with Nagle's delay off, as a mounted drive
// talks; -1 (errno set) when it cannot be made. The caller closes it. `from`, any address
// of 127/8 in dotted form, is where it comes from, so that one test can be many machines
// to a node; by default the system chooses.
int connectLoopback(quint16 port, const char *from = nullptr);
// Sends every byte on a blocking socket; false when the connection fails first.
bool sendAll(int fd, const char *data, size_t length);
bool sendAll(int fd, const QByteArray &bytes);

// A figure of /proc/<pid>/status ("VmRSS", "VmHWM", "RssAnon"), in KiB; -1 when unknown.
qint64 statusKiB(qint64 pid, const char *field);
// How many descriptors process pid has open.
int openDescriptors(qint64 pid);

// From now on every message the process logs is also kept, for tests that look for a line.
// Install after the test library's own handler, which it installs when the run starts
// (initTestCase() is late enough).
void captureLog();
// How many kept messages contain `needle`.
int loggedCount(const QString &needle);
void clearLog();

} // namespace TestSupport
