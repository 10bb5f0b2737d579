// Feeds each input, as one byte stream, to a node's request server over a real loopback
// connection, so that framing, header checks, dispatch, every handler and the reply path
// all run as they do for a peer. The node serves a small tree in a temporary folder and
// keeps it from input to input.
//
// Each input: connect, send everything, let the server read and answer, half-close, then
// run the event loop until the server has closed its side (a refused frame closes at once,
// the end of the stream otherwise); requests still running are waited for, so that no
// input leaks into the next.

#include "core/node/localnode.h"
#include "localnodeprobe.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int HangMs = 20000;

struct Harness
{
    QCoreApplication *app = nullptr;
    LocalNode *node = nullptr;
    quint16 port = 0;
};

Harness *harness = nullptr;

void ignoreMessages(QtMsgType, const QMessageLogContext &, const QString &)
{ }

void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        std::abort();
}

// A little of everything the handlers meet: files, folders, a dot-file, links inside and
// out of the root.
void buildTree(const QString &share, const QString &outside)
{
    for (const QString &dir : {share + "/dir", share + "/empty", outside})
        QDir().mkpath(dir);
    writeFile(share + "/a.txt", "hello");
    writeFile(share + "/dir/b.txt", "bee");
    writeFile(share + "/dir/.hidden", "h");
    writeFile(outside + "/secret", "secret");
    QFile::link(QStringLiteral("a.txt"), share + "/link");
    QFile::link(outside, share + "/out");
}

int connectToNode(quint16 port)
{
    const int fd = TestSupport::connectLoopback(port);
    if (fd < 0) {
        std::perror("fuzz_requestserver: connect");
        std::abort();
    }
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static int appArgc = 1;
    static char *appArgv[] = {(*argv)[0], nullptr};
    Q_UNUSED(argc)

    harness = new Harness;
    TestSupport::isolateUserFolders();
    const QString base = TestSupport::isolatedHome();
    QCoreApplication::setOrganizationName(QStringLiteral("Kestrelfen"));
    QCoreApplication::setApplicationName(QStringLiteral("Kestrelfen"));
    qInstallMessageHandler(ignoreMessages);
    harness->app = new QCoreApplication(appArgc, appArgv);

    buildTree(base + "/share", base + "/outside");
    harness->node = new LocalNode(TestSupport::nodeConfig(base + "/share"));
    harness->port = harness->node->serverPort();
    if (harness->port == 0) {
        std::fprintf(stderr, "fuzz_requestserver: the node is not listening\n");
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const int fd = connectToNode(harness->port);
    // Inputs are far smaller than a loopback socket's buffer, so this cannot block while
    // the server (on this same thread) is not reading. A server that already closed the
    // connection over a refused frame makes it fail, which is fine.
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += size_t(n);
    }
    // Let the server read it all and answer what it can while the connection is still up,
    // so that replies are written too, then end the stream.
    for (int round = 0; round < 4; ++round) {
        int unsent = 0;
        while (::ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent > 0)
            QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        LocalNodeProbe::waitForRequests(*harness->node);
    }
    ::shutdown(fd, SHUT_WR);

    QEventLoop loop;
    bool hung = false;
    QSocketNotifier notifier(fd, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &loop, [&] {
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            loop.quit();
    });
    QTimer::singleShot(HangMs, &loop, [&] {
        hung = true;
        loop.quit();
    });
    loop.exec();
    notifier.setEnabled(false);
    ::close(fd);
    if (hung) {
        std::fprintf(stderr, "fuzz_requestserver: the server never closed the connection\n");
        std::abort();
    }

    LocalNodeProbe::waitForRequests(*harness->node);
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (!LocalNodeProbe::connectionStates(*harness->node).isEmpty()) {
        std::fprintf(stderr, "fuzz_requestserver: a closed connection kept its state\n");
        std::abort();
    }
    return 0;
}
