/*
 * Gives the client tests three things: well-formed wire answers, a way to call a client operation
 * by its number, and a record of what the client logs. A test opens a Session, lets its peer
 * answer requests with standardAnswer or with a payload wrapped by answer, and compares the status
 * that invoke returns. The log record is one list for the whole process, shared by every session,
 * so a test that looks for lines clears it first.
 */
#include "clientfixture.h"

#include "frames.h"

#include "core/wire/hellodocument.h"

#include <QMutex>

namespace ClientFixture {

namespace {

struct CapturedLog
{
    // Qt calls the handler on whichever thread logs, so lines is touched only while this is held.
    QMutex lock;
    QList<QPair<QtMsgType, QString>> lines;
} capturedLog;

// Nothing is passed on to Qt's default handler, so while this is installed messages are kept but
// not printed. A qFatal still ends the process once the handler returns.
void captureMessage(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    QMutexLocker guard(&capturedLog.lock);
    capturedLog.lines.append({type, text});
}

} // namespace

void captureLog()
{
    qInstallMessageHandler(captureMessage);
}

void clearLog()
{
    QMutexLocker guard(&capturedLog.lock);
    capturedLog.lines.clear();
}

QStringList logged(QtMsgType type, const QString &prefix)
{
    QMutexLocker guard(&capturedLog.lock);
    QStringList found;
    for (const auto &line : std::as_const(capturedLog.lines))
        if (line.first == type && line.second.startsWith(prefix))
            found.append(line.second);
    return found;
}

bool Session::open()
{
    // The kernel completes the connection from the listener's backlog, so this can succeed before
    // a script has accepted it.
    if (!socket.connectToHost(QStringLiteral("127.0.0.1"), peer.port(), 2000))
        return false;
    client.setSocket(&socket);
    return true;
}

// The join comes last because a script blocked in a read returns only once the connection has
// ended; joining first could wait for good. After this body the members go in reverse order, so
// writes is destroyed before the client it was built from.
Session::~Session()
{
    socket.abort();
    client.setSocket(nullptr);
    peer.join();
}

// Id and operation are copied from the request so that the reply matches the call it answers. A
// mismatched reply has to start from headerWith instead.
QByteArray answer(const Request &request, const QByteArray &payload)
{
    return buildFrame(request.header.requestId, MessageType::Response, request.header.operationType, payload);
}

QByteArray statPayload(qint32 status, qint64 size, u64 links)
{
    GetattrResult r;
    r.status = status;
    // With a failing status the stat fields keep their defaults.
    if (status == 0) {
        r.stat.st_mode = 0x81ff;
        r.stat.st_nlink = links;
        r.stat.st_size = size;
        r.stat.st_blksize = 4096;
        // Blocks are counted in units of 512 bytes, rounded up: size 42 gives (42 + 511) / 512 =
        // 1, and size 0 gives 0.
        r.stat.st_blocks = (size + 511) / 512;
    }
    return Protocol::encode(r);
}

QByteArray readdirPayload(qint32 status, const QList<QByteArray> &names, quint32 flags)
{
    ReaddirResult r;
    r.status = status;
    r.flags = flags;
    for (const QByteArray &name : names) {
        DirEntry e;
        e.setName(name);
        e.mode = 0x81ff;
        r.entries.push_back(e);
    }
    return Protocol::encode(r);
}

QByteArray helloAnswer(const Request &request, Capabilities capabilities)
{
    Connection self;
    self.machineId = QStringLiteral("machine-a");
    self.name = QStringLiteral("Peer A");
    self.port = 5454;
    self.capabilities = capabilities;
    return answer(request, HelloDocument::encode(self));
}

QByteArray standardAnswer(const Request &request, qint32 status)
{
    FileRequest asked;
    // Only the read, readlink and write branches use asked, so for a hello it does not matter
    // whether the payload decodes as a file request.
    Protocol::decode(request.header.operationType, request.payload, asked);
    switch (request.header.operationType) {
    case OpHello: return helloAnswer(request, CapabilityNames::understood());
    case OpGetattr: return answer(request, statPayload(status, 42));
    case OpStatfs: {
        StatfsResult r;
        r.status = status;
        r.f_bsize = 4096;
        r.f_bfree = 1000;
        r.f_bavail = 900;
        return answer(request, Protocol::encode(r));
    }
    case OpReaddir:
        return answer(request, readdirPayload(status, status == 0 ? QList<QByteArray>{"a", "b"} : QList<QByteArray>{}));
    case OpRead: {
        ReadResult r;
        r.size = asked.size;
        // A successful read carries its byte count as status: a request for 16 bytes gets status
        // 16 and 16 times 'r'. The data is filled in for a failing status too.
        r.status = status == 0 ? qint32(r.size) : status;
        r.data = QByteArray(qsizetype(r.size), 'r');
        return answer(request, Protocol::encode(r));
    }
    case OpReadlink: {
        ReadlinkResult r;
        r.size = asked.size;
        r.status = status;
        r.data = "target";
        return answer(request, Protocol::encode(r));
    }
    // A successful write answers the size the request named, as a read does, while the operations
    // left to the default branch answer the plain status.
    case OpWrite: return answer(request, Protocol::encode(StatusResult{status == 0 ? qint32(asked.size) : status}));
    default: return answer(request, Protocol::encode(StatusResult{status}));
    }
}

QByteArray headerWith(u64 datagramSize, u64 requestId, quint32 operationType)
{
    return Frames::header(datagramSize, requestId, quint32(MessageType::Response), Protocol::Version, operationType);
}

qint32 invoke(FUSEClient &client, const Call &c)
{
    const char *path = c.path.constData();
    switch (c.operation) {
    case OpGetattr: return client.KF_getattr(path)->status;
    case OpReaddir: return client.KF_readdir(path)->status;
    case OpStatfs: return client.KF_statfs(path)->status;
    case OpRead: {
        // The bytes read are dropped with this buffer, since the caller learns only the status.
        QByteArray into(qsizetype(c.size), '\0');
        return client.KF_read(path, into.data(), c.size, c.offset);
    }
    case OpReadlink: return client.KF_readlink(path, c.size)->status;
    case OpWrite: return client.KF_write(path, c.other.constData(), u64(c.other.size()), c.offset)->status;
    case OpCreate: return client.KF_create(path, c.mode, c.flags)->status;
    case OpUnlink: return client.KF_unlink(path)->status;
    case OpRename: return client.KF_rename(path, c.other.constData())->status;
    case OpMkdir: return client.KF_mkdir(path, c.mode)->status;
    case OpRmdir: return client.KF_rmdir(path)->status;
    case OpTruncate: return client.KF_truncate(path, c.offset)->status;
    }
    // Reached for a number outside the twelve operations, OpHello included. qFatal does not
    // return, so no value is needed after it.
    qFatal("no such operation");
}

// Rename needs a target and write needs data; the other operations get by with the defaults in
// Call.
Call defaultCall(int operation)
{
    Call c;
    c.operation = operation;
    if (operation == OpRename)
        c.other = "/q";
    if (operation == OpWrite)
        c.other = "xyz";
    return c;
}

} // namespace ClientFixture
