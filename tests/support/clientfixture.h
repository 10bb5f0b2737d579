#pragma once

// A request client on a real connection to a scripted peer (fakepeer.h), with what the
// client tests share: answers built with the protocol's codec, one call of any of the
// twelve operations, and every message the client logs.

#include "core/client/fuseclient.h"
#include "core/client/peersocket.h"
#include "core/client/writebehind.h"
#include "fakepeer.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

#include <chrono>
#include <future>

namespace ClientFixture {

constexpr qint32 Failed = -Protocol::EIO_; // what every failed exchange answers

// Every message logged from now on is kept, so tests can look for its lines; clearLog
// forgets those kept so far.
void captureLog();
void clearLog();
QStringList logged(QtMsgType type, const QString &prefix);

// A client on a connection to a fake peer, torn down the way the virtual disk does it.
struct Session
{
    Connection record{QStringLiteral("machine-a"), QStringLiteral("Peer A"), QStringLiteral("127.0.0.1"), 0, QString()};
    FakePeer peer;
    PeerSocket socket;
    FUSEClient client{record};
    // The mount's queue of writes, beside the client as a mount has it.
    WriteBehind writes{client};

    bool open();
    ~Session();
};

QByteArray answer(const Request &request, const QByteArray &payload);
QByteArray statPayload(qint32 status, qint64 size, u64 links = 1);
QByteArray readdirPayload(qint32 status, const QList<QByteArray> &names, quint32 flags = 0);
// A well-formed answer to any file operation, with `status` where the operation has one
// to choose; a hello is answered as a peer of this build answers it.
QByteArray standardAnswer(const Request &request, qint32 status = 0);
// The answer to a hello, from a peer that names `capabilities`.
QByteArray helloAnswer(const Request &request, Capabilities capabilities);
QByteArray headerWith(u64 datagramSize, u64 requestId, quint32 operationType);

// One call of any of the twelve operations; fields an operation does not use are ignored.
struct Call
{
    int operation = OpGetattr;
    QByteArray path = "/p";
    QByteArray other; // rename target, or write data
    u64 size = 16; // read and readlink
    u64 offset = 0; // read, write; truncate's length
    quint32 mode = 0644;
    u64 flags = 0;
};

qint32 invoke(FUSEClient &client, const Call &c);
Call defaultCall(int operation);

inline const QList<int> allOperations = {OpReaddir, OpRead,   OpWrite,  OpReadlink, OpStatfs, OpGetattr,
                                         OpCreate,  OpUnlink, OpRename, OpMkdir,    OpRmdir,  OpTruncate};

template<typename T>
bool finishes(std::future<T> &call, int timeoutMs)
{
    return call.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
}

} // namespace ClientFixture
