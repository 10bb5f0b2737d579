#include "core/client/fuseclient.h"
#include "core/client/peersocket.h"
#include "core/client/writebehind.h"
#include "frames.h"
#include "loopbackpeer.h"
#include "testsupport.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QMutex>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <functional>
#include <future>
#include <malloc.h>
#include <mutex>
#include <thread>

#include <poll.h>
#include <unistd.h>

namespace {

constexpr qint32 Failed = -Protocol::EIO_; // what every failed exchange answers

// Every message the client logs, so tests can look for its lines.
struct CapturedLog
{
    QMutex lock;
    QList<QPair<QtMsgType, QString>> lines;
} capturedLog;

void captureMessage(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    QMutexLocker guard(&capturedLog.lock);
    capturedLog.lines.append({type, text});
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

struct Request
{
    DatagramHeader header;
    QByteArray payload;
};

// The peer's side: a real listening socket and one thread that plays a script on the
// accepted connection, recording every request frame it reads.
class FakePeer
{
public:
    using Script = std::function<void(FakePeer &peer, int fd)>;
    using Responder = std::function<QByteArray(const Request &request, int index)>;

    ~FakePeer() { join(); }
    quint16 port() const { return listener.port(); }

    void play(Script script)
    {
        thread = std::thread([this, script] {
            const int fd = listener.accept(10000);
            if (fd < 0)
                return;
            script(*this, fd);
            ::close(fd);
        });
    }

    // Answers every request with what `respond` gives (nothing for an empty answer) until
    // the client goes away.
    void answerEach(Responder respond)
    {
        play([respond](FakePeer &peer, int fd) {
            Request request;
            for (int i = 0; peer.readRequest(fd, request); ++i) {
                const QByteArray answer = respond(request, i);
                if (!answer.isEmpty() && !LoopbackPeer::writeAll(fd, answer))
                    return;
            }
        });
    }

    bool readRequest(int fd, Request &request)
    {
        char head[Protocol::HeaderSize];
        if (!LoopbackPeer::readExactly(fd, head, sizeof head))
            return false;
        request.header = DatagramHeader::decode(head);
        if (request.header.datagramSize < u64(Protocol::HeaderSize)
            || request.header.datagramSize > Protocol::MaxDatagramSize)
            return false;
        request.payload.resize(qsizetype(request.header.datagramSize) - Protocol::HeaderSize);
        if (!LoopbackPeer::readExactly(fd, request.payload.data(), request.payload.size()))
            return false;
        std::lock_guard guard(lock);
        recorded.append(request);
        return true;
    }

    QList<Request> requests() const
    {
        std::lock_guard guard(lock);
        return recorded;
    }

    void join()
    {
        if (thread.joinable())
            thread.join();
    }

private:
    LoopbackPeer listener;
    std::thread thread;
    mutable std::mutex lock;
    QList<Request> recorded;
};

// A client on a connection to a fake peer, torn down the way the virtual disk does it.
struct Session
{
    Connection record{QStringLiteral("machine-a"), QStringLiteral("Peer A"),
                      QStringLiteral("127.0.0.1"), 0, QString()};
    FakePeer peer;
    PeerSocket socket;
    FUSEClient client{record};

    bool open()
    {
        if (!socket.connectToHost(QStringLiteral("127.0.0.1"), peer.port(), 2000))
            return false;
        client.setSocket(&socket);
        return true;
    }

    ~Session()
    {
        socket.abort();
        client.setSocket(nullptr);
        peer.join();
    }
};

QByteArray answer(const Request &request, const QByteArray &payload)
{
    return buildFrame(request.header.requestId, MessageType::Response,
                      request.header.operationType, payload);
}

QByteArray statPayload(qint32 status, qint64 size, u64 links = 1)
{
    GetattrResult r;
    r.status = status;
    if (status == 0) {
        r.stat.st_mode = 0x81ff;
        r.stat.st_nlink = links;
        r.stat.st_size = size;
        r.stat.st_blksize = 4096;
        r.stat.st_blocks = (size + 511) / 512;
    }
    return Protocol::encode(r);
}

QByteArray readdirPayload(qint32 status, const QList<QByteArray> &names, quint32 flags = 0)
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

// A well-formed answer to any file operation, with `status` where the operation has one
// to choose.
QByteArray standardAnswer(const Request &request, qint32 status = 0)
{
    FileRequest asked;
    Protocol::decode(request.header.operationType, request.payload, asked);
    switch (request.header.operationType) {
    case OpGetattr:
        return answer(request, statPayload(status, 42));
    case OpStatfs: {
        StatfsResult r;
        r.status = status;
        r.f_bsize = 4096;
        r.f_bfree = 1000;
        r.f_bavail = 900;
        return answer(request, Protocol::encode(r));
    }
    case OpReaddir:
        return answer(request, readdirPayload(status, status == 0 ? QList<QByteArray>{"a", "b"}
                                                                  : QList<QByteArray>{}));
    case OpRead: {
        ReadResult r;
        r.size = asked.size;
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
    case OpWrite:
        return answer(request, Protocol::encode(StatusResult{
                                   status == 0 ? qint32(asked.size) : status}));
    default:
        return answer(request, Protocol::encode(StatusResult{status}));
    }
}

// One call of any of the twelve operations; fields an operation does not use are ignored.
struct Call
{
    int operation = OpGetattr;
    QByteArray path = "/p";
    QByteArray other;   // rename target, or write data
    u64 size = 16;      // read and readlink
    u64 offset = 0;     // read, write; truncate's length
    quint32 mode = 0644;
    u64 flags = 0;
};

qint32 invoke(FUSEClient &client, const Call &c)
{
    const char *path = c.path.constData();
    switch (c.operation) {
    case OpGetattr: return client.KF_getattr(path)->status;
    case OpReaddir: return client.KF_readdir(path)->status;
    case OpStatfs: return client.KF_statfs(path)->status;
    case OpRead: {
        QByteArray into(qsizetype(c.size), '\0');
        return client.KF_read(path, into.data(), c.size, c.offset);
    }
    case OpReadlink: return client.KF_readlink(path, c.size)->status;
    case OpWrite:
        return client.KF_write(path, c.other.constData(), u64(c.other.size()), c.offset)->status;
    case OpCreate: return client.KF_create(path, c.mode, c.flags)->status;
    case OpUnlink: return client.KF_unlink(path)->status;
    case OpRename: return client.KF_rename(path, c.other.constData())->status;
    case OpMkdir: return client.KF_mkdir(path, c.mode)->status;
    case OpRmdir: return client.KF_rmdir(path)->status;
    case OpTruncate: return client.KF_truncate(path, c.offset)->status;
    }
    qFatal("no such operation");
}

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

const QList<int> allOperations = {OpReaddir, OpRead, OpWrite, OpReadlink, OpStatfs, OpGetattr,
                                  OpCreate, OpUnlink, OpRename, OpMkdir, OpRmdir, OpTruncate};

QByteArray headerWith(u64 datagramSize, u64 requestId, quint32 operationType)
{
    return Frames::header(datagramSize, requestId, quint32(MessageType::Response), Protocol::Version,
                          operationType);
}

template<typename T>
bool finishes(std::future<T> &call, int timeoutMs)
{
    return call.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
}

} // namespace

class TestFUSEClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void requestFramesAreExact_data();
    void requestFramesAreExact();
    void cacheAnswersRepeatedQueries_data();
    void cacheAnswersRepeatedQueries();
    void cacheKeepsRawPathBytesApart();
    void fetchSharesTheCache();
    void changesRefreshTheirPath_data();
    void changesRefreshTheirPath();
    void changesDropOnlyWhatTheyTouch_data();
    void changesDropOnlyWhatTheyTouch();
    void listingHitsShareOneRecord();
    void wholeListingAnswersMissingNames_data();
    void wholeListingAnswersMissingNames();
    void changesThroughTheClientKeepWhatTheyTell();
    void knownNamesExpireWithTheirListing();
    void aListingCorrectsWhatWasKeptOfItsMembers();
    void cacheIsBoundedInBytes();
    void readsKeepTheCache_data();
    void readsKeepTheCache();
    void withoutSocketEveryCallFails();
    void lateResponseIsDropped();
    void largeReadArrivesInPieces();
    void listingArrivesInPieces();
    void readsLandInTheCallersBuffer_data();
    void readsLandInTheCallersBuffer();
    void aReadGivenUpHalfwayLeavesItsBufferAlone();
    void readDataTakesNoMemoryOfItsOwn();
    void largeListingBeyondTheServerFrameLimit();
    void malformedResponsesFailAndAreNotCached_data();
    void malformedResponsesFailAndAreNotCached();
    void lostStreamBreaksTheConnection_data();
    void lostStreamBreaksTheConnection();
    void framesAtTheSizeLimit_data();
    void framesAtTheSizeLimit();
    void uploadedCountsEachRequestOnce_data();
    void uploadedCountsEachRequestOnce();
    void concurrentCallsAreSerialised();
    void answersOutOfOrderReachTheirCallers();
    void lateAnswerAmongOthersIsDropped();
    void lostStreamFailsEveryWaitingCall();
    void frozenPeerFailsEachCallOnItsOwnClock();
    void takingTheSocketAwayEndsAWaitingCall();
    void aHeaderAloneTakesLittleMemory_data();
    void aHeaderAloneTakesLittleMemory();
    void queuedWriteAnswersAtOnceAndTellsItsOutcomeOnce_data();
    void queuedWriteAnswersAtOnceAndTellsItsOutcomeOnce();
    void overlappingWriteWaitsForTheEarlierAnswer();
    void queuedWritesStayWithinTheirBound();
    void unansweredWriteFailsOnItsOwnClock();
    void callsWaitOnlyForWritesTheyCanSee_data();
    void callsWaitOnlyForWritesTheyCanSee();
};

void TestFUSEClient::initTestCase()
{
    TestSupport::isolateUserFolders();
    qInstallMessageHandler(captureMessage);
}

void TestFUSEClient::init()
{
    QMutexLocker guard(&capturedLog.lock);
    capturedLog.lines.clear();
}

void TestFUSEClient::requestFramesAreExact_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("other");
    QTest::addColumn<qulonglong>("size");
    QTest::addColumn<qulonglong>("offset");
    QTest::addColumn<uint>("mode");
    QTest::addColumn<qulonglong>("flags");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("status");

    QTest::newRow("getattr") << int(OpGetattr) << QByteArray("/docs/a.txt") << QByteArray()
                             << 0ull << 0ull << 0u << 0ull << QByteArray("/docs/a.txt") << 0;
    QTest::newRow("readdir") << int(OpReaddir) << QByteArray("/docs") << QByteArray() << 0ull
                             << 0ull << 0u << 0ull << QByteArray("/docs") << 0;
    QTest::newRow("statfs") << int(OpStatfs) << QByteArray("/") << QByteArray() << 0ull << 0ull
                            << 0u << 0ull << QByteArray("/") << 0;
    QTest::newRow("read") << int(OpRead) << QByteArray("/f") << QByteArray() << 4096ull
                          << 8192ull << 0u << 0ull
                          << Frames::read(4096, 8192, "/f") << 4096;
    QTest::newRow("write") << int(OpWrite) << QByteArray("/a") << QByteArray("xyz") << 0ull
                           << 0ull << 0u << 0ull
                           << Frames::write("/a", "xyz")
                           << 3;
    QTest::newRow("readlink") << int(OpReadlink) << QByteArray("/l") << QByteArray() << 256ull
                              << 0ull << 0u << 0ull << Frames::readlink(256, "/l") << 0;
    // Only the low 32 bits of the flags travel.
    QTest::newRow("create") << int(OpCreate) << QByteArray("/n") << QByteArray() << 0ull << 0ull
                            << 0100644u << 0x100008241ull
                            << Frames::create(0100644, 0x8241, "/n") << 0;
    QTest::newRow("unlink") << int(OpUnlink) << QByteArray("/n") << QByteArray() << 0ull << 0ull
                            << 0u << 0ull << QByteArray("/n") << 0;
    QTest::newRow("rename") << int(OpRename) << QByteArray("/a") << QByteArray("/b/c") << 0ull
                            << 0ull << 0u << 0ull << Frames::rename("/a", "/b/c") << 0;
    QTest::newRow("mkdir") << int(OpMkdir) << QByteArray("/d") << QByteArray() << 0ull << 0ull
                           << 0755u << 0ull << Frames::mkdir(0755, "/d") << 0;
    QTest::newRow("rmdir") << int(OpRmdir) << QByteArray("/d") << QByteArray() << 0ull << 0ull
                           << 0u << 0ull << QByteArray("/d") << 0;
    QTest::newRow("truncate") << int(OpTruncate) << QByteArray("/f") << QByteArray() << 0ull
                              << 10ull << 0u << 0ull << Frames::truncate(10, "/f") << 0;
}

void TestFUSEClient::requestFramesAreExact()
{
    QFETCH(int, operation);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, other);
    QFETCH(qulonglong, size);
    QFETCH(qulonglong, offset);
    QFETCH(uint, mode);
    QFETCH(qulonglong, flags);
    QFETCH(QByteArray, payload);
    QFETCH(int, status);

    Session s;
    s.peer.answerEach([](const Request &r, int) { return standardAnswer(r); });
    QVERIFY(s.open());
    QCOMPARE(invoke(s.client, Call{operation, path, other, size, offset, mode, flags}), status);

    const QList<Request> requests = s.peer.requests();
    QCOMPARE(requests.size(), 1);
    const DatagramHeader &h = requests[0].header;
    QCOMPARE(h.datagramSize, u64(32 + payload.size()));
    QCOMPARE(h.requestId, u64(1)); // the first request on a connection
    QCOMPARE(h.protocolVersion, 1u);
    QCOMPARE(h.messageType, quint32(MessageType::Request));
    QCOMPARE(h.operationType, quint32(operation));
    QCOMPARE(h.reserved, 0u);
    QCOMPARE(requests[0].payload, payload);
    QCOMPARE(s.client.lastRequestId(), u64(1));
}

void TestFUSEClient::cacheAnswersRepeatedQueries_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("frameSize");
    QTest::newRow("getattr") << int(OpGetattr) << 0 << 160;
    QTest::newRow("getattr of a missing file") << int(OpGetattr) << -Protocol::ENOENT_ << 160;
    QTest::newRow("statfs") << int(OpStatfs) << 0 << 128;
    QTest::newRow("readdir") << int(OpReaddir) << 0 << 56 + 2 * Protocol::DirEntrySize;
    QTest::newRow("readdir refused") << int(OpReaddir) << -Protocol::EACCES_ << 56;
}

// A peer whose listing of "/d" is whole holds {"a.txt", "Sub"}; everything else it answers
// as missing, so a lookup that reaches it shows as one more request.
QByteArray folderPeerAnswer(const Request &r, quint32 listingFlags)
{
    if (r.header.operationType == OpReaddir)
        return answer(r, readdirPayload(0, {"a.txt", "Sub"}, listingFlags));
    if (r.header.operationType == OpGetattr)
        return answer(r, statPayload(-Protocol::ENOENT_, 0));
    return standardAnswer(r);
}

void TestFUSEClient::wholeListingAnswersMissingNames_data()
{
    QTest::addColumn<quint32>("flags");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("asks");
    const quint32 whole = ReaddirResult::Whole;
    QTest::newRow("absent") << whole << QByteArray("/d/b.txt") << false;
    QTest::newRow("absent, deeper folder not indexed") << whole << QByteArray("/d/Sub/x") << true;
    QTest::newRow("listed") << whole << QByteArray("/d/a.txt") << true;
    QTest::newRow("listed under another case") << whole << QByteArray("/d/A.TXT") << true;
    QTest::newRow("dot-file, never listed") << whole << QByteArray("/d/.git") << true;
    QTest::newRow("backslash") << whole << QByteArray("/d/x\\y") << true;
    QTest::newRow("listing not whole") << 0u << QByteArray("/d/b.txt") << true;
}

void TestFUSEClient::wholeListingAnswersMissingNames()
{
    QFETCH(quint32, flags);
    QFETCH(QByteArray, path);
    QFETCH(bool, asks);

    Session s;
    s.peer.answerEach([flags](const Request &r, int) { return folderPeerAnswer(r, flags); });
    QVERIFY(s.open());
    QCOMPARE(s.client.KF_readdir("/d")->status, 0);
    QCOMPARE(s.client.KF_getattr(path.constData())->status, -Protocol::ENOENT_);
    QCOMPARE(s.client.lastRequestId(), u64(asks ? 2 : 1));
}

// Through the client: a made folder is known empty, a file made where nothing was is known
// empty, writes and truncations through the client keep its size, and a rename keeps what
// was known of a file under its new name; a change by another (a rename the client did not
// see coming, here one of a folder through it) drops what it knew.
void TestFUSEClient::changesThroughTheClientKeepWhatTheyTell()
{
    Session s;
    s.peer.answerEach([](const Request &r, int) { return folderPeerAnswer(r, 0); });
    QVERIFY(s.open());
    QCOMPARE(s.client.KF_mkdir("/n", 0755)->status, 0);
    QCOMPARE(s.client.KF_getattr("/n/f")->status, -Protocol::ENOENT_);
    QCOMPARE(s.client.lastRequestId(), u64(1));

    QCOMPARE(s.client.KF_create("/n/f", 0x81A4, 0x80C1)->status, 0);
    GetattrResultPtr made = s.client.KF_getattr("/n/f");
    QCOMPARE(made->status, 0);
    QCOMPARE(made->stat.st_mode, 0x81FFu);
    QCOMPARE(made->stat.st_size, qint64(0));
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QVERIFY(qAbs(made->stat.mtimeSec - now) <= 2);
    QCOMPARE(s.client.lastRequestId(), u64(2));

    const QByteArray data(5000, 'x');
    QCOMPARE(s.client.KF_write("/n/f", data.constData(), 5000, 0)->status, 5000);
    QCOMPARE(s.client.KF_write("/n/f", data.constData(), 100, 10)->status, 100);
    QCOMPARE(s.client.KF_getattr("/n/f")->stat.st_size, qint64(5000));
    QCOMPARE(s.client.KF_truncate("/n/f", 7)->status, 0);
    QCOMPARE(s.client.KF_getattr("/n/f")->stat.st_size, qint64(7));
    QCOMPARE(s.client.lastRequestId(), u64(5));

    // A file renamed is known under its new name; its old name is asked again.
    const qint64 modified = s.client.KF_getattr("/n/f")->stat.mtimeSec;
    QCOMPARE(s.client.KF_rename("/n/f", "/n/g")->status, 0);
    const GetattrResultPtr moved = s.client.KF_getattr("/n/g");
    QCOMPARE(moved->status, 0);
    QCOMPARE(moved->stat.st_size, qint64(7));
    QCOMPARE(moved->stat.mtimeSec, modified);
    QCOMPARE(s.client.lastRequestId(), u64(6));
    QCOMPARE(s.client.KF_getattr("/n/f")->status, -Protocol::ENOENT_);
    QCOMPARE(s.client.lastRequestId(), u64(7));
    QCOMPARE(s.client.KF_rename("/n/g", "/n/f")->status, 0);

    // The name made is no longer known missing: asking it goes to the peer.
    QCOMPARE(s.client.KF_unlink("/n/f")->status, 0);
    QCOMPARE(s.client.KF_getattr("/n/f")->status, -Protocol::ENOENT_);
    QCOMPARE(s.client.lastRequestId(), u64(10));

    // A file made where the client knew nothing may have been there already, with data.
    QCOMPARE(s.client.KF_create("/elsewhere", 0x81A4, 0x80C1)->status, 0);
    QCOMPARE(s.client.KF_getattr("/elsewhere")->status, -Protocol::ENOENT_);
    QCOMPARE(s.client.lastRequestId(), u64(12));

    // A folder moved away takes what was known of its names along.
    QCOMPARE(s.client.KF_rename("/n", "/m")->status, 0);
    QCOMPARE(s.client.KF_getattr("/m/g")->status, -Protocol::ENOENT_);
    QCOMPARE(s.client.KF_getattr("/n/g")->status, -Protocol::ENOENT_);
    QCOMPARE(s.client.lastRequestId(), u64(15));
}

// What a listing told about missing names holds for the cache's time, no longer: a name
// made on the peer by someone else shows then.
void TestFUSEClient::knownNamesExpireWithTheirListing()
{
    Session s;
    std::atomic<bool> made{false};
    s.peer.answerEach([&made](const Request &r, int) {
        if (made && r.header.operationType == OpGetattr)
            return answer(r, statPayload(0, 3));
        return folderPeerAnswer(r, ReaddirResult::Whole);
    });
    QVERIFY(s.open());
    QCOMPARE(s.client.KF_readdir("/d")->status, 0);
    made = true;
    QCOMPARE(s.client.KF_getattr("/d/new")->status, -Protocol::ENOENT_);
    std::this_thread::sleep_for(std::chrono::seconds(FUSEClient::CacheSeconds)
                                + std::chrono::milliseconds(200));
    QCOMPARE(s.client.KF_getattr("/d/new")->stat.st_size, qint64(3));
    QCOMPARE(s.client.lastRequestId(), u64(2));
}

// A member's attributes kept before a listing take the listing's figures: a file made and
// written through the client, whose times were this machine's clock, shows the peer's once
// listed, whether listed or stat'ed; a name kept as missing that the listing shows, or kept
// as there that a whole listing lacks, is asked again.
void TestFUSEClient::aListingCorrectsWhatWasKeptOfItsMembers()
{
    Session s;
    std::atomic<bool> listed{false};
    s.peer.answerEach([&listed](const Request &r, int) {
        if (r.header.operationType == OpGetattr) {
            if (!listed)
                return answer(r, statPayload(r.payload == "/d/gone" ? 0 : -Protocol::ENOENT_, 1));
            return answer(r, statPayload(r.payload == "/d/gone" ? -Protocol::ENOENT_ : 0, 5));
        }
        if (r.header.operationType != OpReaddir)
            return standardAnswer(r);
        ReaddirResult listing;
        listing.flags = ReaddirResult::Whole;
        if (listed) {
            DirEntry made;
            made.setName("made");
            made.mode = 0x81ff;
            made.size = 3000;
            made.atimeSec = 500;
            made.mtimeSec = 1000;
            made.mtimeNsec = 7;
            made.ctimeSec = 2000;
            made.ctimeNsec = 9;
            DirEntry other = made;
            other.setName("other");
            other.size = 5;
            listing.entries = {made, other};
        }
        return answer(r, Protocol::encode(listing));
    });
    QVERIFY(s.open());
    QCOMPARE(s.client.KF_getattr("/d/other")->status, -Protocol::ENOENT_);
    QCOMPARE(s.client.KF_getattr("/d/gone")->status, 0);
    QCOMPARE(s.client.KF_readdir("/d")->status, 0);
    QCOMPARE(s.client.KF_create("/d/made", 0x81A4, 0x80C1)->status, 0);
    QCOMPARE(s.client.KF_write("/d/made", QByteArray(3000, 'x').constData(), 3000, 0)->status, 3000);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QVERIFY(qAbs(s.client.KF_getattr("/d/made")->stat.mtimeSec - now) <= 2);
    QCOMPARE(s.client.lastRequestId(), u64(5));

    listed = true;
    QCOMPARE(s.client.KF_readdir("/d")->entries.size(), size_t(2));
    QCOMPARE(s.client.lastRequestId(), u64(6));
    const GetattrResultPtr made = s.client.KF_getattr("/d/made");
    QCOMPARE(made->status, 0);
    QCOMPARE(made->stat.st_size, qint64(3000));
    QCOMPARE(made->stat.atimeSec, qint64(500));
    QCOMPARE(made->stat.mtimeSec, qint64(1000));
    QCOMPARE(made->stat.mtimeNsec, qint64(7));
    QCOMPARE(made->stat.ctimeSec, qint64(2000));
    QCOMPARE(made->stat.ctimeNsec, qint64(9));
    QCOMPARE(made->stat.st_nlink, u64(1));
    QCOMPARE(made->stat.st_blocks, qint64(8)); // one 4 KiB block
    QCOMPARE(s.client.lastRequestId(), u64(6));

    QCOMPARE(s.client.KF_getattr("/d/other")->stat.st_size, qint64(5));
    QCOMPARE(s.client.lastRequestId(), u64(7));
    // Gone by the listing, which answers for it now.
    QCOMPARE(s.client.KF_getattr("/d/gone")->status, -Protocol::ENOENT_);
    QCOMPARE(s.client.lastRequestId(), u64(7));
}

void TestFUSEClient::cacheAnswersRepeatedQueries()
{
    QFETCH(int, operation);
    QFETCH(int, status);
    QFETCH(int, frameSize);

    Session s;
    s.peer.answerEach([status](const Request &r, int) { return standardAnswer(r, status); });
    QVERIFY(s.open());
    const Call query = defaultCall(operation);
    QCOMPARE(invoke(s.client, query), status);
    QCOMPARE(s.client.lastRequestId(), u64(1));
    const u64 uploaded = s.client.uploaded();
    const u64 downloaded = s.client.downloaded();
    const u64 savedBefore = FUSEClient::bytesSavedTotal();
    init();

    QCOMPARE(invoke(s.client, query), status);
    QCOMPARE(s.peer.requests().size(), 1);
    QCOMPARE(s.client.lastRequestId(), u64(1)); // a hit consumes no id
    QCOMPARE(s.client.uploaded(), uploaded);
    QCOMPARE(s.client.downloaded(), downloaded);
    const u64 saved = FUSEClient::bytesSavedTotal();
    QCOMPARE(saved - savedBefore, u64(frameSize));
    const QString expected = QLocale(QLocale::English, QLocale::UnitedStates)
                                 .formattedDataSize(qint64(saved), 2, QLocale::DataSizeIecFormat);
    QCOMPARE(logged(QtDebugMsg, "[FUSEClient::Fetch]"),
             QStringList{"[FUSEClient::Fetch] cache bytes saved: \"" + expected + "\""});

    // The answers are the peer's, decoded the same way the second time.
    if (operation == OpGetattr && status == 0)
        QCOMPARE(s.client.KF_getattr("/p")->stat.st_size, qint64(42));
    if (operation == OpReaddir && status == 0) {
        const ReaddirResultPtr listing = s.client.KF_readdir("/p");
        QCOMPARE(listing->count, 2u);
        QCOMPARE(listing->entries.at(1).nameBytes(), QByteArray("b"));
    }

    Call elsewhere = query;
    elsewhere.path = "/other";
    QCOMPARE(invoke(s.client, elsewhere), status);
    QCOMPARE(s.client.lastRequestId(), u64(2));
    QCOMPARE(s.peer.requests().size(), 2);
    QCOMPARE(s.peer.requests().at(1).header.requestId, u64(2));
}

void TestFUSEClient::cacheKeepsRawPathBytesApart()
{
    // Names that are not UTF-8 must not collapse into one entry.
    Session s;
    s.peer.answerEach([](const Request &r, int) {
        return answer(r, statPayload(0, quint8(r.payload.back())));
    });
    QVERIFY(s.open());
    for (int round = 0; round < 2; ++round) {
        QCOMPARE(s.client.KF_getattr("/a\xff")->stat.st_size, qint64(0xff));
        QCOMPARE(s.client.KF_getattr("/a\xfe")->stat.st_size, qint64(0xfe));
    }
    QCOMPARE(s.peer.requests().size(), 2);
}

void TestFUSEClient::fetchSharesTheCache()
{
    Session s;
    s.peer.answerEach([](const Request &r, int index) {
        // The first getattr answer is too short to be kept.
        if (r.header.operationType == OpGetattr && index == 0)
            return answer(r, statPayload(0, 5).left(64));
        return standardAnswer(r);
    });
    QVERIFY(s.open());

    FUSEClient::FetchReply reply = s.client.Fetch(OpGetattr, "/p");
    QCOMPARE(reply.header.requestId, u64(1));
    QCOMPARE(reply.payload.size(), 64); // handed out as it came
    reply = s.client.Fetch(OpGetattr, "/p");
    QCOMPARE(reply.header.requestId, u64(2));
    QCOMPARE(reply.header.datagramSize, u64(160));
    QCOMPARE(s.client.KF_getattr("/p")->stat.st_size, qint64(42)); // kept this time
    QCOMPARE(s.peer.requests().size(), 2);

    QCOMPARE(s.client.Fetch(OpMkdir, QByteArray(4, 0) + "/p/d").payload, QByteArray(4, 0));
    QCOMPARE(s.client.Fetch(OpGetattr, "/p").header.requestId, u64(4));
    QCOMPARE(s.peer.requests().size(), 4);
}

void TestFUSEClient::changesRefreshTheirPath_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<int>("status");
    for (const int op : {OpWrite, OpCreate, OpUnlink, OpRename, OpMkdir, OpRmdir, OpTruncate}) {
        QTest::addRow("%s", qPrintable(operationName(op))) << op << 0;
        QTest::addRow("%s refused", qPrintable(operationName(op))) << op << -Protocol::EACCES_;
    }
}

void TestFUSEClient::changesRefreshTheirPath()
{
    QFETCH(int, operation);
    QFETCH(int, status);

    // The path is missing until the change has gone through.
    Session s;
    s.peer.answerEach([status](const Request &r, int index) {
        if (r.header.operationType == OpGetattr)
            return answer(r, statPayload(index == 0 ? -Protocol::ENOENT_ : 0, 7));
        return standardAnswer(r, status);
    });
    QVERIFY(s.open());
    QCOMPARE(s.client.KF_getattr("/p")->status, -Protocol::ENOENT_);
    QCOMPARE(s.client.KF_getattr("/p")->status, -Protocol::ENOENT_); // cached
    QCOMPARE(s.peer.requests().size(), 1);

    const qint32 changed = invoke(s.client, defaultCall(operation));
    QCOMPARE(changed, operation == OpWrite && status == 0 ? 3 : status);
    // Except a file made where the client knew nothing was: that one is new and empty.
    const bool known = operation == OpCreate && status == 0;
    const GetattrResultPtr after = s.client.KF_getattr("/p");
    QCOMPARE(after->status, 0);
    QCOMPARE(after->stat.st_size, qint64(known ? 0 : 7));
    QCOMPARE(s.peer.requests().size(), known ? 2 : 3);
    QCOMPARE(s.client.lastRequestId(), u64(known ? 2 : 3));
}

// Answers cached for every one of these before each change below.
const QByteArrayList cachedPaths = {"/", "/a", "/a/b", "/a/b/c", "/a/x", "/ab", "/c"};

void TestFUSEClient::changesDropOnlyWhatTheyTouch_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("other"); // rename target, write data
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("linked"); // the one file with a second hard link
    QTest::addColumn<QByteArray>("raw"); // sent through Fetch as it stands, when set
    QTest::addColumn<QByteArrayList>("dropped");
    QTest::addColumn<QByteArrayList>("listingsDropped"); // when not the same

    const QByteArrayList underA = {"/a", "/a/b", "/a/b/c"};
    // An entry that comes or goes changes the times of its folder, listed one level up.
    const QByteArrayList withRoot = {"/", "/a", "/a/b", "/a/b/c"};
    for (const int op : {OpWrite, OpCreate, OpUnlink, OpRename, OpMkdir, OpRmdir, OpTruncate}) {
        const QByteArray other = op == OpRename ? "/a/b2" : op == OpWrite ? "xyz" : "";
        for (const qint32 status : {0, -Protocol::EACCES_}) {
            QTest::addRow("%s /a/b%s", qPrintable(operationName(op)), status ? " refused" : "")
                << op << QByteArray("/a/b") << other << status << QByteArray() << QByteArray()
                << underA << (op == OpWrite || op == OpTruncate ? underA : withRoot);
        }
    }
    QTest::newRow("rename across folders")
        << int(OpRename) << QByteArray("/a/b") << QByteArray("/c/n") << 0 << QByteArray()
        << QByteArray() << QByteArrayList{"/a", "/a/b", "/a/b/c", "/c"}
        << QByteArrayList{"/", "/a", "/a/b", "/a/b/c", "/c"};
    QTest::newRow("rename onto a root entry")
        << int(OpRename) << QByteArray("/a/x") << QByteArray("/ab") << -Protocol::EEXIST_
        << QByteArray() << QByteArray() << QByteArrayList{"/", "/a", "/a/x", "/ab"}
        << QByteArrayList{};
    QTest::newRow("unlink at the root")
        << int(OpUnlink) << QByteArray("/c") << QByteArray() << 0 << QByteArray() << QByteArray()
        << QByteArrayList{"/", "/c"} << QByteArrayList{};
    QTest::newRow("folder at the root")
        << int(OpRmdir) << QByteArray("/a") << QByteArray() << 0 << QByteArray() << QByteArray()
        << QByteArrayList{"/", "/a", "/a/b", "/a/b/c", "/a/x"} << QByteArrayList{};
    QTest::newRow("the root itself")
        << int(OpTruncate) << QByteArray("/") << QByteArray() << -Protocol::EISDIR_ << QByteArray()
        << QByteArray() << cachedPaths << QByteArrayList{};
    // Other spellings the peer may take for the same path.
    for (const char *spelling : {"/a/b/", "/a//b", "/a/./b", "/A/B", "/a\\b"}) {
        QTest::addRow("rmdir %s", spelling)
            << int(OpRmdir) << QByteArray(spelling) << QByteArray() << 0 << QByteArray()
            << QByteArray() << underA << withRoot;
    }
    QTest::newRow("write to a file with hard links")
        << int(OpWrite) << QByteArray("/a/b") << QByteArray("xyz") << 0 << QByteArray("/a/b")
        << QByteArray() << cachedPaths << QByteArrayList{};
    QTest::newRow("write beside a file with hard links")
        << int(OpWrite) << QByteArray("/a/x") << QByteArray("xyz") << 0 << QByteArray("/a/b")
        << QByteArray() << QByteArrayList{"/a", "/a/x"} << QByteArrayList{};
    QTest::newRow("payload too short to name a path")
        << int(OpTruncate) << QByteArray() << QByteArray() << -Protocol::EINVAL_ << QByteArray()
        << QByteArray("/a") << cachedPaths << QByteArrayList{};
    QTest::newRow("rename without a target")
        << int(OpRename) << QByteArray() << QByteArray() << -Protocol::EINVAL_ << QByteArray()
        << QByteArray("/a/x") << cachedPaths << QByteArrayList{};
}

void TestFUSEClient::changesDropOnlyWhatTheyTouch()
{
    QFETCH(int, operation);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, other);
    QFETCH(int, status);
    QFETCH(QByteArray, linked);
    QFETCH(QByteArray, raw);
    QFETCH(QByteArrayList, dropped);
    QFETCH(QByteArrayList, listingsDropped);
    if (listingsDropped.isEmpty())
        listingsDropped = dropped;
    // A write or truncation the peer took leaves the file's own attributes known: the client
    // reckons them instead of dropping them.
    if ((operation == OpWrite || operation == OpTruncate) && status == 0)
        dropped.removeAll(path);

    Session s;
    s.peer.answerEach([status, linked](const Request &r, int) {
        if (r.header.operationType == OpGetattr)
            return answer(r, statPayload(0, 42, r.payload == linked ? 2 : 1));
        const bool change = r.header.operationType != OpReaddir
                         && r.header.operationType != OpStatfs;
        return standardAnswer(r, change ? status : 0);
    });
    QVERIFY(s.open());
    for (const QByteArray &p : cachedPaths) {
        QCOMPARE(s.client.KF_getattr(p)->status, 0);
        QCOMPARE(s.client.KF_readdir(p)->status, 0);
    }
    QCOMPARE(s.client.KF_statfs("/")->status, 0);
    const qsizetype cachedRequests = s.peer.requests().size();

    if (raw.isEmpty()) {
        Call change = defaultCall(operation);
        change.path = path;
        change.other = other;
        invoke(s.client, change);
    } else {
        s.client.Fetch(quint32(operation), raw);
    }
    QCOMPARE(s.peer.requests().size(), cachedRequests + 1);

    QByteArrayList attributesAsked, listingsAsked;
    for (const QByteArray &p : cachedPaths) {
        qsizetype before = s.peer.requests().size();
        QCOMPARE(s.client.KF_getattr(p)->status, 0);
        if (s.peer.requests().size() > before)
            attributesAsked.append(p);
        before = s.peer.requests().size();
        QCOMPARE(s.client.KF_readdir(p)->status, 0);
        if (s.peer.requests().size() > before)
            listingsAsked.append(p);
    }
    QCOMPARE(attributesAsked, dropped);
    QCOMPARE(listingsAsked, listingsDropped);
    const qsizetype before = s.peer.requests().size();
    QCOMPARE(s.client.KF_statfs("/")->f_bsize, u64(4096)); // free space changes with anything
    QCOMPARE(s.peer.requests().size(), before + 1);
}

void TestFUSEClient::listingHitsShareOneRecord()
{
    Session s;
    s.peer.answerEach([](const Request &r, int) { return standardAnswer(r); });
    QVERIFY(s.open());
    // Kept through Fetch, and still handed out decoded.
    const FUSEClient::FetchReply reply = s.client.Fetch(OpReaddir, "/p");
    QCOMPARE(reply.header.datagramSize, u64(56 + 2 * Protocol::DirEntrySize));
    const ReaddirResultPtr first = s.client.KF_readdir("/p");
    QCOMPARE(first->count, 2u);
    QCOMPARE(first->entries.at(0).nameBytes(), QByteArray("a"));
    QCOMPARE(first->entries.at(1).nameBytes(), QByteArray("b"));
    QCOMPARE(s.client.KF_readdir("/p").get(), first.get());
    QCOMPARE(s.peer.requests().size(), 1);

    // A fresh answer after a change is a new record; the old one stays intact for its holder.
    QCOMPARE(s.client.KF_unlink("/p/a")->status, 0);
    const ReaddirResultPtr second = s.client.KF_readdir("/p");
    QVERIFY(second.get() != first.get());
    QCOMPARE(second->count, 2u);
    QCOMPARE(first->entries.size(), size_t(2));
    QCOMPARE(s.client.KF_readdir("/p").get(), second.get());
    QCOMPARE(s.peer.requests().size(), 3);
}

void TestFUSEClient::cacheIsBoundedInBytes()
{
    // Listings of 10,000 members with 1000-byte names hold about 11 MiB each, decoded; the
    // caches hold 64 MiB. One of 30,000 members is more than half of that and is not kept.
    const QByteArray longName(1000, 'n');
    Session s;
    s.peer.answerEach([&longName](const Request &r, int) {
        const int members = r.payload.startsWith("/huge") ? 30000 : 10000;
        return answer(r, readdirPayload(0, QList<QByteArray>(members, longName)));
    });
    QVERIFY(s.open());
    const QList<QByteArray> folders = {"/d0", "/d1", "/d2", "/d3", "/d4", "/d5"};
    for (const QByteArray &folder : folders)
        QCOMPARE(s.client.KF_readdir(folder.constData())->count, 10000u);
    QCOMPARE(s.peer.requests().size(), 6);

    // The sixth pushed the first one out; the others are still answered from the cache.
    for (const QByteArray &folder : folders.mid(1))
        QCOMPARE(s.client.KF_readdir(folder.constData())->count, 10000u);
    QCOMPARE(s.peer.requests().size(), 6);
    QCOMPARE(s.client.KF_readdir("/d0")->count, 10000u);
    QCOMPARE(s.peer.requests().size(), 7);

    for (int round = 0; round < 2; ++round)
        QCOMPARE(s.client.KF_readdir("/huge")->count, 30000u);
    QCOMPARE(s.peer.requests().size(), 9);
}

void TestFUSEClient::readsKeepTheCache_data()
{
    QTest::addColumn<int>("operation");
    QTest::newRow("read") << int(OpRead);
    QTest::newRow("readlink") << int(OpReadlink);
}

void TestFUSEClient::readsKeepTheCache()
{
    QFETCH(int, operation);
    Session s;
    s.peer.answerEach([](const Request &r, int) { return standardAnswer(r); });
    QVERIFY(s.open());
    QCOMPARE(s.client.KF_statfs("/")->status, 0);
    QCOMPARE(invoke(s.client, defaultCall(operation)), operation == OpRead ? 16 : 0);
    QCOMPARE(s.client.KF_statfs("/")->f_bsize, u64(4096));
    QCOMPARE(s.peer.requests().size(), 2);
}

void TestFUSEClient::withoutSocketEveryCallFails()
{
    Connection record{QStringLiteral("machine-b"), QStringLiteral("Peer B"),
                      QStringLiteral("127.0.0.1"), 5454, QString()};
    FUSEClient client(record);
    QSignalSpy uploads(&client, &FUSEClient::uploadedChanged);
    for (const int op : allOperations)
        QCOMPARE(invoke(client, defaultCall(op)), Failed);
    QCOMPARE(logged(QtWarningMsg, "[FUSEClient::Fetch] connection is invalid").size(),
             allOperations.size());
    QCOMPARE(client.lastRequestId(), u64(0));
    QCOMPARE(client.uploaded(), u64(0));
    QCOMPARE(uploads.count(), 0);

    // The records carry nothing but the status, and a read's buffer is left alone.
    QByteArray into(4096, 'u');
    QCOMPARE(client.KF_read("/f", into.data(), 4096, 0), Failed);
    QCOMPARE(into, QByteArray(4096, 'u'));
    // A failure is not remembered: the same query is tried again (and fails again).
    const GetattrResultPtr attributes = client.KF_getattr("/p");
    QCOMPARE(attributes->status, Failed);
    QCOMPARE(attributes->stat.st_size, qint64(0));
    QCOMPARE(attributes->stat.st_mode, 0u);
    QCOMPARE(logged(QtDebugMsg, "[FUSEClient::Fetch] cache bytes saved:").size(), 0);
    QCOMPARE(logged(QtWarningMsg, "[FUSEClient::Fetch] connection is invalid").size(),
             allOperations.size() + 2);
    QCOMPARE(logged(QtWarningMsg, "[FUSEClient::KF_").size(), 0); // a failure is not malformed

    const FUSEClient::FetchReply reply = client.Fetch(OpStatfs, "/");
    QCOMPARE(reply.header.datagramSize, u64(160));
    QCOMPARE(reply.header.requestId, u64(0));
    QCOMPARE(reply.header.messageType, quint32(MessageType::Response));
    QCOMPARE(reply.header.operationType, quint32(OpStatfs));
    QCOMPARE(reply.payload.size(), 128);
    StatusResult status;
    QVERIFY(Protocol::decode(reply.payload, status));
    QCOMPARE(status.status, Failed);
    QCOMPARE(reply.payload.mid(4), QByteArray(124, '\0'));

    // A socket taken away again: the same.
    Session s;
    s.peer.answerEach([](const Request &r, int) { return standardAnswer(r); });
    QVERIFY(s.open());
    QCOMPARE(s.client.KF_unlink("/x")->status, 0);
    s.client.setSocket(nullptr);
    QCOMPARE(s.client.KF_unlink("/x")->status, Failed);
    QCOMPARE(s.client.lastRequestId(), u64(1));
}

void TestFUSEClient::lateResponseIsDropped()
{
    // The first answer stops half-way for longer than a wait lasts and is finished only
    // after the client has given up on it and sent its next request.
    Session s;
    s.peer.play([](FakePeer &peer, int fd) {
        Request first;
        if (!peer.readRequest(fd, first))
            return;
        const QByteArray late = answer(first, statPayload(0, 111));
        LoopbackPeer::writeAll(fd, late.left(100));
        std::this_thread::sleep_for(std::chrono::seconds(6));
        LoopbackPeer::writeAll(fd, late.mid(100));
        Request second;
        while (peer.readRequest(fd, second))
            LoopbackPeer::writeAll(fd, answer(second, statPayload(0, 222)));
    });
    QVERIFY(s.open());

    QElapsedTimer timer;
    timer.start();
    QCOMPARE(s.client.KF_getattr("/slow")->status, Failed);
    QVERIFY(timer.elapsed() >= 4900);
    QVERIFY(timer.elapsed() < 5900);
    QCOMPARE(logged(QtWarningMsg, "[FUSEClient::Fetch] Error: socket read waiting timeout").size(), 1);
    QVERIFY(s.socket.isConnected()); // a slow peer is not a broken one

    const GetattrResultPtr second = s.client.KF_getattr("/slow");
    QCOMPARE(second->status, 0);
    QCOMPARE(second->stat.st_size, qint64(222));
    QCOMPARE(logged(QtInfoMsg, "[FUSEClient::Fetch] dropped a late response to request 1").size(), 1);
    QCOMPARE(s.client.lastRequestId(), u64(2));
    QCOMPARE(s.client.downloaded(), u64(320)); // the dropped answer was read too

    QCOMPARE(s.client.KF_getattr("/slow")->stat.st_size, qint64(222)); // cached now
    QCOMPARE(s.peer.requests().size(), 2);
}

void TestFUSEClient::largeReadArrivesInPieces()
{
    constexpr u64 size = 1024 * 1024;
    QByteArray data(size, Qt::Uninitialized);
    for (u64 i = 0; i < size; ++i)
        data[qsizetype(i)] = char(i * 31 + i / 4096);

    Session s;
    s.peer.play([&data](FakePeer &peer, int fd) {
        Request request;
        if (!peer.readRequest(fd, request))
            return;
        ReadResult r;
        r.status = qint32(size);
        r.size = size;
        r.data = data;
        const QByteArray frame = answer(request, Protocol::encode(r));
        for (qsizetype at = 0, piece = 0; at < frame.size(); at += 4096, ++piece) {
            LoopbackPeer::writeAll(fd, frame.mid(at, 4096));
            if (piece % 16 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        char end;
        LoopbackPeer::readExactly(fd, &end, 1); // until the client goes
    });
    QVERIFY(s.open());
    QSignalSpy downloads(&s.client, &FUSEClient::downloadedChanged);

    QByteArray into(size, '\0');
    QCOMPARE(s.client.KF_read("/big", into.data(), size, 0), qint32(size));
    QVERIFY(into == data);
    QCOMPARE(s.client.downloaded(), size + 56);
    QCOMPARE(downloads.count(), 1);
    QCOMPARE(downloads.at(0).at(0).value<u64>(), size + 56);

    const QStringList counts = logged(QtDebugMsg, "[FUSEClient::Fetch] count:");
    QCOMPARE(counts.size(), 1);
    QVERIFY2(counts[0].section(' ', -1).toInt() > 16, qPrintable(counts[0]));
    QCOMPARE(logged(QtDebugMsg, "[FUSEClient::Fetch] incoming size:"),
             QStringList{"[FUSEClient::Fetch] incoming size: \"1.00 MiB\""});
    QCOMPARE(logged(QtDebugMsg, "[FUSEClient::Fetch] uploaded:"),
             QStringList{"[FUSEClient::Fetch] uploaded: 52 bytes    downloaded: 1.00 MiB"});
}

void TestFUSEClient::listingArrivesInPieces()
{
    // Members that straddle the pieces and the slices the client takes them apart in, with
    // bytes after the last member that the answer's size counts but its block does not.
    constexpr int members = 150;
    ReaddirResult sent;
    sent.flags = ReaddirResult::Whole;
    for (int i = 0; i < members; ++i) {
        DirEntry e;
        e.setName("member-" + QByteArray::number(i));
        e.inode = u64(1000 + i);
        e.mode = 0x81ff;
        e.size = i * 7;
        e.mtimeSec = 1700000000 + i;
        e.mtimeNsec = i;
        sent.entries.push_back(e);
    }
    const QByteArray payload = Protocol::encode(sent) + QByteArray(100, 'x');

    Session s;
    s.peer.play([&payload](FakePeer &peer, int fd) {
        Request request;
        if (!peer.readRequest(fd, request))
            return;
        const QByteArray frame = answer(request, payload);
        for (qsizetype at = 0, piece = 0; at < frame.size(); at += 1000, ++piece) {
            LoopbackPeer::writeAll(fd, frame.mid(at, 1000));
            if (piece % 16 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!peer.readRequest(fd, request))
            return;
        LoopbackPeer::writeAll(fd, standardAnswer(request));
        char end;
        LoopbackPeer::readExactly(fd, &end, 1); // until the client goes
    });
    QVERIFY(s.open());

    const ReaddirResultPtr listing = s.client.KF_readdir("/many");
    QCOMPARE(listing->status, 0);
    QCOMPARE(listing->count, quint32(members));
    QCOMPARE(listing->flags, ReaddirResult::Whole);
    QCOMPARE(listing->entries.size(), size_t(members));
    for (int i : {0, 63, 64, 149}) {
        const DirEntry &e = listing->entries[size_t(i)];
        QCOMPARE(e.nameBytes(), "member-" + QByteArray::number(i));
        QCOMPARE(e.inode, u64(1000 + i));
        QCOMPARE(e.size, qint64(i * 7));
        QCOMPARE(e.mtimeSec, qint64(1700000000 + i));
        QCOMPARE(e.mtimeNsec, qint64(i));
    }
    QCOMPARE(s.client.downloaded(), u64(32 + payload.size()));
    // The stream is still in step: the next answer is read from where the listing ended.
    QCOMPARE(s.client.KF_getattr("/next")->stat.st_size, qint64(42));
}

void TestFUSEClient::readsLandInTheCallersBuffer_data()
{
    QTest::addColumn<qint32>("status"); // what the answer's block says
    QTest::addColumn<QByteArray>("data"); // what follows the block
    QTest::addColumn<qint32>("returned");
    QTest::addColumn<QByteArray>("buffer"); // the caller's 16 bytes afterwards, 'u' before

    const QByteArray untouched(16, 'u');
    QTest::newRow("whole") << 16 << QByteArray("0123456789abcdef") << 16
                           << QByteArray("0123456789abcdef");
    QTest::newRow("short, near the end") << 5 << QByteArray("01234") << 5
                                         << QByteArray("01234uuuuuuuuuuu");
    QTest::newRow("at the end") << 0 << QByteArray() << 0 << untouched;
    QTest::newRow("refused") << -Protocol::EACCES_ << QByteArray() << -Protocol::EACCES_
                             << untouched;
    QTest::newRow("a count beyond its data") << 100 << QByteArray("0123") << 4
                                             << QByteArray("0123uuuuuuuuuuuu");
    QTest::newRow("more data than asked for") << 17 << QByteArray(17, 'x') << Failed << untouched;
    QTest::newRow("far more data than asked for")
        << 65536 << QByteArray(65536, 'x') << Failed << untouched;
}

void TestFUSEClient::readsLandInTheCallersBuffer()
{
    QFETCH(qint32, status);
    QFETCH(QByteArray, data);
    QFETCH(qint32, returned);
    QFETCH(QByteArray, buffer);

    Session s;
    s.peer.answerEach([&](const Request &request, int index) {
        if (index > 0)
            return standardAnswer(request);
        return answer(request, Protocol::encode(ReadResult{status, u64(data.size()), data}));
    });
    QVERIFY(s.open());
    QByteArray into(16, 'u');
    QCOMPARE(s.client.KF_read("/f", into.data(), 16, 0), returned);
    QCOMPARE(into, buffer);
    // Whatever the first answer held, the next one is read from where it starts.
    QCOMPARE(s.client.KF_read("/g", into.data(), 16, 0), 16);
    QCOMPARE(into, QByteArray(16, 'r'));
    QVERIFY(s.socket.isConnected());
}

void TestFUSEClient::aReadGivenUpHalfwayLeavesItsBufferAlone()
{
    // The data stops half-way for longer than a wait lasts: the call fails on time, and
    // the rest, arriving after it has returned, never reaches the memory it handed in.
    constexpr u64 size = 256 * 1024;
    Session s;
    std::promise<void> returned;
    s.peer.play([&returned](FakePeer &peer, int fd) {
        Request first;
        if (!peer.readRequest(fd, first))
            return;
        const QByteArray frame = answer(first, Protocol::encode(
                                                   ReadResult{qint32(size), size, QByteArray(size, 'p')}));
        LoopbackPeer::writeAll(fd, frame.left(frame.size() / 2));
        returned.get_future().wait_for(std::chrono::seconds(10));
        LoopbackPeer::writeAll(fd, frame.mid(frame.size() / 2));
        Request next;
        while (peer.readRequest(fd, next))
            LoopbackPeer::writeAll(fd, standardAnswer(next));
    });
    QVERIFY(s.open());
    s.client.setReplyTimeout(500);

    QByteArray into(size, 'u');
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(s.client.KF_read("/f", into.data(), size, 0), Failed);
    QVERIFY2(timer.elapsed() >= 450 && timer.elapsed() < 900, qPrintable(QString::number(timer.elapsed())));
    into.fill('z');
    returned.set_value();

    QByteArray next(16, '\0');
    QCOMPARE(s.client.KF_read("/g", next.data(), 16, 0), 16);
    QCOMPARE(next, QByteArray(16, 'r'));
    QCOMPARE(into, QByteArray(size, 'z'));
    QCOMPARE(logged(QtInfoMsg, "[FUSEClient::Fetch] dropped a late response to request 1").size(), 1);
}

void TestFUSEClient::readDataTakesNoMemoryOfItsOwn()
{
    // A read's data goes from the connection straight into the caller's buffer: however
    // large, arriving it sets aside nothing beside it.
    constexpr u64 size = 8 * 1024 * 1024;
    Session s;
    std::promise<qint64> grown;
    s.peer.play([&grown](FakePeer &peer, int fd) {
        Request request;
        if (!peer.readRequest(fd, request))
            return;
        const QByteArray frame = answer(request, Protocol::encode(
                                                     ReadResult{qint32(size), size, QByteArray(size, 'd')}));
        const qsizetype most = frame.size() - 1024;
        const auto heap = [] {
            const struct mallinfo2 m = ::mallinfo2();
            return qint64(m.uordblks + m.hblkhd);
        };
        const qint64 before = heap();
        LoopbackPeer::writeAll(fd, QByteArray::fromRawData(frame.constData(), most));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        grown.set_value(heap() - before);
        LoopbackPeer::writeAll(fd, QByteArray::fromRawData(frame.constData() + most, 1024));
        char end;
        LoopbackPeer::readExactly(fd, &end, 1); // until the client goes
    });
    QVERIFY(s.open());
    QByteArray into(size, '\0');
    QCOMPARE(s.client.KF_read("/big", into.data(), size, 0), qint32(size));
    QCOMPARE(into, QByteArray(size, 'd'));
    const qint64 bytes = grown.get_future().get();
    QVERIFY2(bytes < 1024 * 1024, qPrintable(QString::number(bytes)));
}

void TestFUSEClient::largeListingBeyondTheServerFrameLimit()
{
    // More members than fit in a frame of the server's own limit still list.
    constexpr quint32 count = 61300;
    ReaddirResult many;
    many.entries.resize(count);
    for (quint32 i = 0; i < count; ++i)
        many.entries[i].setName("f" + QByteArray::number(i));
    const QByteArray payload = Protocol::encode(many);
    QVERIFY(u64(payload.size()) + 32 > Protocol::MaxDatagramSize);

    Session s;
    s.peer.answerEach([&payload](const Request &r, int) { return answer(r, payload); });
    QVERIFY(s.open());
    const ReaddirResultPtr listing = s.client.KF_readdir("/many");
    QCOMPARE(listing->status, 0);
    QCOMPARE(listing->count, count);
    QCOMPARE(listing->entries.size(), size_t(count));
    QCOMPARE(listing->entries.back().nameBytes(), QByteArray("f61299"));
}

void TestFUSEClient::malformedResponsesFailAndAreNotCached_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<QByteArray>("response");

    // Each answers the first request on a fresh connection, so its id is 1.
    const auto frame = [](MessageType type, quint32 op, const QByteArray &payload, u64 id = 1) {
        return buildFrame(id, type, op, payload);
    };
    const MessageType response = MessageType::Response;
    QByteArray readdirCountMismatch = readdirPayload(0, {"a", "b"});
    // The block of a three-member listing over the entries of two.
    ReaddirResult three;
    three.entries.resize(3);
    readdirCountMismatch.replace(4, 4, Protocol::encode(three).mid(4, 4));
    QByteArray readdirOverrun = readdirPayload(0, {"a", "b"});
    readdirOverrun.chop(Protocol::DirEntrySize);
    ReadResult shortRead;
    shortRead.status = 16;
    shortRead.size = 16;
    QByteArray readOverrun = Protocol::encode(shortRead);
    readOverrun.chop(4);

    QTest::newRow("short getattr")
        << int(OpGetattr) << frame(response, OpGetattr, statPayload(0, 1).left(100));
    QTest::newRow("short statfs") << int(OpStatfs) << frame(response, OpStatfs, QByteArray(50, 0));
    QTest::newRow("empty readdir") << int(OpReaddir) << frame(response, OpReaddir, {});
    QTest::newRow("readdir block cut short")
        << int(OpReaddir) << frame(response, OpReaddir, readdirPayload(0, {}).left(10));
    QTest::newRow("readdir count mismatch")
        << int(OpReaddir) << frame(response, OpReaddir, readdirCountMismatch);
    QTest::newRow("readdir beyond payload")
        << int(OpReaddir) << frame(response, OpReaddir, readdirOverrun);
    QTest::newRow("read data short") << int(OpRead) << frame(response, OpRead, readOverrun);
    QTest::newRow("status missing") << int(OpUnlink) << frame(response, OpUnlink, "ab");
    QTest::newRow("a request, not a response")
        << int(OpGetattr) << frame(MessageType::Request, OpGetattr, statPayload(0, 1));
    QTest::newRow("unknown message type")
        << int(OpGetattr) << frame(MessageType(7), OpGetattr, statPayload(0, 1));
    QTest::newRow("wrong operation")
        << int(OpGetattr) << frame(response, OpStatfs, statPayload(0, 1));
    QTest::newRow("unassigned operation")
        << int(OpGetattr) << frame(response, 15, statPayload(0, 1));
    QTest::newRow("id from the future")
        << int(OpGetattr) << frame(response, OpGetattr, statPayload(0, 1), 9);
}

void TestFUSEClient::malformedResponsesFailAndAreNotCached()
{
    QFETCH(int, operation);
    QFETCH(QByteArray, response);

    Session s;
    s.peer.answerEach([response](const Request &r, int index) {
        return index == 0 ? response : standardAnswer(r);
    });
    QVERIFY(s.open());
    QCOMPARE(invoke(s.client, defaultCall(operation)), Failed);
    QCOMPARE(s.client.downloaded(), u64(response.size())); // the whole frame, no more
    QVERIFY(s.socket.isConnected()); // the stream is still in step

    // Nothing was kept: the same call goes to the peer again, and is answered properly.
    const qint32 expected = operation == OpRead ? 16 : 0;
    QCOMPARE(invoke(s.client, defaultCall(operation)), expected);
    QCOMPARE(s.peer.requests().size(), 2);
    QCOMPARE(s.client.lastRequestId(), u64(2));
}

void TestFUSEClient::lostStreamBreaksTheConnection_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<QByteArray>("response");
    QTest::addColumn<bool>("peerCloses");

    QTest::newRow("size below a header")
        << int(OpGetattr) << headerWith(31, 1, OpGetattr) + QByteArray(128, 0) << false;
    QTest::newRow("size zero") << int(OpGetattr) << headerWith(0, 1, OpGetattr) << false;
    QTest::newRow("oversized getattr")
        << int(OpGetattr) << headerWith(Protocol::MaxDatagramSize + 1, 1, OpGetattr) << false;
    QTest::newRow("oversized readdir")
        << int(OpReaddir) << headerWith(256ull * 1024 * 1024 + 1, 1, OpReaddir) << false;
    QTest::newRow("oversized late frame")
        << int(OpGetattr) << headerWith(1ull << 62, 0, OpRead) << false;
    QTest::newRow("closed inside the header")
        << int(OpGetattr) << headerWith(160, 1, OpGetattr).left(20) << true;
    QTest::newRow("closed inside the payload")
        << int(OpGetattr) << (headerWith(160, 1, OpGetattr) + statPayload(0, 1)).left(100) << true;
    QTest::newRow("closed without answering") << int(OpStatfs) << QByteArray() << true;
}

void TestFUSEClient::lostStreamBreaksTheConnection()
{
    QFETCH(int, operation);
    QFETCH(QByteArray, response);
    QFETCH(bool, peerCloses);

    Session s;
    s.peer.play([response, peerCloses](FakePeer &peer, int fd) {
        Request request;
        if (!peer.readRequest(fd, request))
            return;
        LoopbackPeer::writeAll(fd, response);
        while (!peerCloses && peer.readRequest(fd, request)) {
        }
    });
    QVERIFY(s.open());
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(invoke(s.client, defaultCall(operation)), Failed);
    QVERIFY(timer.elapsed() < 3000); // noticed at once, not after a wait
    QVERIFY(!s.socket.isConnected());
    QVERIFY(s.socket.waitForDisconnected(0)); // whoever watches the connection sees it end

    // Later calls fail at once, without a request.
    init();
    QCOMPARE(invoke(s.client, defaultCall(OpStatfs)), Failed);
    QCOMPARE(logged(QtWarningMsg, "[FUSEClient::Fetch] connection is invalid").size(), 1);
    QCOMPARE(s.client.lastRequestId(), u64(1));
}

void TestFUSEClient::framesAtTheSizeLimit_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<qulonglong>("size");
    QTest::addColumn<bool>("sent");

    // The largest read whose answer still fits one frame, and one byte more.
    QTest::newRow("largest read") << int(OpRead) << qulonglong(Protocol::MaxDataSize) << true;
    QTest::newRow("read too large") << int(OpRead) << qulonglong(Protocol::MaxDataSize + 1) << false;
    QTest::newRow("readlink too large")
        << int(OpReadlink) << qulonglong(Protocol::MaxDataSize + 1) << false;
    // A write whose request frame the peer would refuse.
    QTest::newRow("write too large") << int(OpWrite) << qulonglong(Protocol::MaxDatagramSize) << false;
}

void TestFUSEClient::framesAtTheSizeLimit()
{
    QFETCH(int, operation);
    QFETCH(qulonglong, size);
    QFETCH(bool, sent);

    Session s;
    s.peer.answerEach([](const Request &r, int) { return standardAnswer(r); });
    QVERIFY(s.open());
    // Building a 64 MiB answer can take the scripted peer longer than a wait on a busy machine.
    s.client.setReplyTimeout(30000);
    Call call = defaultCall(operation);
    call.size = size;
    if (operation == OpWrite)
        call.other = QByteArray(qsizetype(size), 'w');
    QCOMPARE(invoke(s.client, call), sent ? qint32(size) : Failed);
    QCOMPARE(s.client.lastRequestId(), u64(sent ? 1 : 0));

    // Refusing to send costs nothing: the connection goes on.
    QCOMPARE(s.client.KF_unlink("/x")->status, 0);
    QCOMPARE(s.peer.requests().size(), sent ? 2 : 1);
}

void TestFUSEClient::uploadedCountsEachRequestOnce_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("size");
    QTest::newRow("three bytes") << QByteArray("/a") << 3;
    QTest::newRow("nothing") << QByteArray("/folder/file.txt") << 0;
    QTest::newRow("one mebibyte") << QByteArray("/big") << 1024 * 1024;
}

void TestFUSEClient::uploadedCountsEachRequestOnce()
{
    QFETCH(QByteArray, path);
    QFETCH(int, size);

    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char(i * 17 + 3);
    Session s;
    s.peer.answerEach([](const Request &r, int) { return standardAnswer(r); });
    QVERIFY(s.open());
    QCOMPARE(s.client.KF_getattr("/warm-up")->status, 0);
    const u64 uploadedBefore = s.client.uploaded();
    const u64 downloadedBefore = s.client.downloaded();
    QSignalSpy uploads(&s.client, &FUSEClient::uploadedChanged);
    QSignalSpy downloads(&s.client, &FUSEClient::downloadedChanged);

    QCOMPARE(s.client.KF_write(path.constData(), data.constData(), u64(size), 4096)->status, size);

    const u64 frame = 57 + u64(path.size()) + u64(size);
    QCOMPARE(s.client.uploaded(), uploadedBefore + frame);
    QCOMPARE(uploads.count(), 1);
    QCOMPARE(uploads.at(0).at(0).value<u64>(), uploadedBefore + frame);
    QCOMPARE(s.client.downloaded(), downloadedBefore + 36);
    QCOMPARE(downloads.count(), 1);

    const Request sent = s.peer.requests().at(1);
    QCOMPARE(sent.header.datagramSize, frame);
    FileRequest write;
    QVERIFY(Protocol::decode(OpWrite, sent.payload, write));
    QCOMPARE(write.offset, u64(4096));
    QCOMPARE(write.path, path);
    QVERIFY(write.data == data);
}

void TestFUSEClient::concurrentCallsAreSerialised()
{
    // Callers on many threads at once: each gets the answer to its own request, and the
    // requests go out whole, one after another, their ids in order.
    Session s;
    s.peer.answerEach([](const Request &r, int) {
        FileRequest read;
        Protocol::decode(OpRead, r.payload, read);
        ReadResult result;
        result.size = read.size;
        result.status = qint32(result.size);
        result.data = read.path; // echoed
        return answer(r, Protocol::encode(result));
    });
    QVERIFY(s.open());
    constexpr int threads = 4;
    constexpr int calls = 25;
    std::vector<std::future<int>> workers;
    for (int t = 0; t < threads; ++t) {
        workers.push_back(std::async(std::launch::async, [&s, t] {
            int right = 0;
            for (int i = 0; i < calls; ++i) {
                const QByteArray path = "/t" + QByteArray::number(t) + "/" + QByteArray::number(i);
                QByteArray into(64, '\0');
                const qint32 r = s.client.KF_read(path.constData(), into.data(), 64, 0);
                right += r == 64 && into.startsWith(path) ? 1 : 0;
            }
            return right;
        }));
    }
    for (auto &worker : workers) {
        QVERIFY(finishes(worker, 20000));
        QCOMPARE(worker.get(), calls);
    }
    const QList<Request> requests = s.peer.requests();
    QCOMPARE(requests.size(), threads * calls);
    for (int i = 0; i < requests.size(); ++i)
        QCOMPARE(requests[i].header.requestId, u64(i + 1));
    QCOMPARE(s.client.lastRequestId(), u64(threads * calls));
}

// Requests from several threads go out at once; the peer answers them in reverse order, and
// each caller still gets the answer to its own request.
void TestFUSEClient::answersOutOfOrderReachTheirCallers()
{
    constexpr int callers = 8;
    Session s;
    s.peer.play([](FakePeer &peer, int fd) {
        QList<Request> got;
        Request request;
        while (got.size() < callers && peer.readRequest(fd, request))
            got.append(request);
        for (auto it = got.crbegin(); it != got.crend(); ++it) {
            FileRequest read;
            Protocol::decode(OpRead, it->payload, read);
            ReadResult result;
            result.size = read.size;
            result.status = qint32(result.size);
            result.data = read.path.leftJustified(qsizetype(read.size), '.');
            LoopbackPeer::writeAll(fd, answer(*it, Protocol::encode(result)));
        }
        char end;
        LoopbackPeer::readExactly(fd, &end, 1); // until the client goes
    });
    QVERIFY(s.open());
    std::vector<std::future<QByteArray>> calls;
    for (int t = 0; t < callers; ++t) {
        calls.push_back(std::async(std::launch::async, [&s, t] {
            const QByteArray path = "/file" + QByteArray::number(t);
            QByteArray into(16, '\0');
            const qint32 r = s.client.KF_read(path.constData(), into.data(), 16, 0);
            return r == 16 ? into : QByteArray::number(r);
        }));
    }
    for (int t = 0; t < callers; ++t) {
        // All eight wait at once: one at a time, the first would never be answered.
        QVERIFY(finishes(calls[size_t(t)], 3000));
        QCOMPARE(calls[size_t(t)].get(), ("/file" + QByteArray::number(t)).leftJustified(16, '.'));
    }
    QCOMPARE(s.client.lastRequestId(), u64(callers));
}

// One call's answer comes after it gave up, between the answers of later calls: it is
// dropped, and every later call gets its own answer.
void TestFUSEClient::lateAnswerAmongOthersIsDropped()
{
    Session s;
    s.peer.play([](FakePeer &peer, int fd) {
        Request slow;
        if (!peer.readRequest(fd, slow))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5600));
        Request next;
        for (int i = 0; peer.readRequest(fd, next); ++i) {
            if (i == 1)
                LoopbackPeer::writeAll(fd, answer(slow, statPayload(0, 111)));
            LoopbackPeer::writeAll(fd, answer(next, statPayload(0, 200 + i)));
        }
    });
    QVERIFY(s.open());
    QElapsedTimer timer;
    timer.start();
    auto slow = std::async(std::launch::async, [&s] { return s.client.KF_getattr("/slow")->status; });
    QVERIFY(finishes(slow, 8000));
    QCOMPARE(slow.get(), Failed);
    QVERIFY2(timer.elapsed() >= 4900, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(s.socket.isConnected());

    QCOMPARE(s.client.KF_getattr("/a")->stat.st_size, qint64(200));
    QCOMPARE(s.client.KF_getattr("/b")->stat.st_size, qint64(201)); // after the late one
    QCOMPARE(s.client.KF_getattr("/c")->stat.st_size, qint64(202));
    QCOMPARE(logged(QtInfoMsg, "[FUSEClient::Fetch] dropped a late response to request 1").size(), 1);
    QCOMPARE(s.client.KF_getattr("/slow")->stat.st_size, qint64(203)); // not the late answer
}

// A frame that cannot be framed while four calls wait: every one fails at once, none waits
// for its time-out, and the connection is over.
void TestFUSEClient::lostStreamFailsEveryWaitingCall()
{
    constexpr int callers = 4;
    Session s;
    s.peer.play([](FakePeer &peer, int fd) {
        Request request;
        for (int i = 0; i < callers && peer.readRequest(fd, request); ++i) {
        }
        LoopbackPeer::writeAll(fd, headerWith(7, request.header.requestId, OpGetattr));
        while (peer.readRequest(fd, request)) {
        }
    });
    QVERIFY(s.open());
    std::vector<std::future<qint32>> calls;
    for (int t = 0; t < callers; ++t) {
        calls.push_back(std::async(std::launch::async, [&s, t] {
            return s.client.KF_getattr(("/f" + QByteArray::number(t)).constData())->status;
        }));
    }
    QElapsedTimer timer;
    timer.start();
    for (auto &call : calls) {
        QVERIFY(finishes(call, 3000));
        QCOMPARE(call.get(), Failed);
    }
    QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(!s.socket.isConnected());
    QCOMPARE(s.client.KF_getattr("/later")->status, Failed);
    // The waiting calls were ended by the broken connection, not by answers to someone else.
    QCOMPARE(logged(QtWarningMsg, "[FUSEClient::Fetch] Error: the response does not match"),
             QStringList());
}

// A peer that answers nothing for a while: calls made one after another, each while the
// ones before still wait, each fail about one time-out after they were made, not in line
// behind each other; when the peer answers again, so does the client.
void TestFUSEClient::frozenPeerFailsEachCallOnItsOwnClock()
{
    constexpr int callers = 5;
    constexpr int apartMs = 500;
    Session s;
    std::atomic<bool> thawed{false};
    s.peer.play([&thawed](FakePeer &peer, int fd) {
        Request request;
        while (peer.readRequest(fd, request)) {
            if (thawed)
                LoopbackPeer::writeAll(fd, standardAnswer(request));
        }
    });
    QVERIFY(s.open());
    s.client.setReplyTimeout(2000);
    QElapsedTimer timer;
    timer.start();
    std::vector<std::future<qint64>> calls; // when each ended, counted from its start
    for (int t = 0; t < callers; ++t) {
        calls.push_back(std::async(std::launch::async, [&s, t, &timer] {
            std::this_thread::sleep_for(std::chrono::milliseconds(t * apartMs));
            const qint64 began = timer.elapsed();
            const qint32 status = s.client.KF_getattr(("/f" + QByteArray::number(t)).constData())->status;
            return status == Failed ? timer.elapsed() - began : -1;
        }));
    }
    for (auto &call : calls) {
        QVERIFY(finishes(call, 8000));
        const qint64 took = call.get();
        QVERIFY2(took >= 1900 && took < 3500, qPrintable(QString::number(took)));
    }
    thawed = true;
    QVERIFY(s.socket.isConnected());
    QCOMPARE(s.client.KF_getattr("/after")->status, 0);
}

void TestFUSEClient::takingTheSocketAwayEndsAWaitingCall()
{
    Session s;
    s.peer.answerEach([](const Request &, int) { return QByteArray(); }); // never answers
    QVERIFY(s.open());
    char into[16];
    auto waiting = std::async(std::launch::async, [&s, &into] {
        return s.client.KF_read("/f", into, sizeof into, 0);
    });
    QVERIFY(!finishes(waiting, 200));

    QElapsedTimer timer;
    timer.start();
    s.socket.abort();
    s.client.setSocket(nullptr);
    QVERIFY(finishes(waiting, 1000));
    QVERIFY(timer.elapsed() < 1000);
    QCOMPARE(waiting.get(), Failed);
    QCOMPARE(s.client.KF_read("/f", into, sizeof into, 0), Failed);
    QCOMPARE(s.client.lastRequestId(), u64(1));
}

void TestFUSEClient::aHeaderAloneTakesLittleMemory_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<qulonglong>("claimed");

    QTest::newRow("getattr claiming a whole frame")
        << int(OpGetattr) << qulonglong(Protocol::MaxDatagramSize);
    QTest::newRow("read claiming a whole frame") << int(OpRead) << qulonglong(Protocol::MaxDatagramSize);
    QTest::newRow("readdir claiming the largest listing")
        << int(OpReaddir) << qulonglong(256ull * 1024 * 1024);
}

void TestFUSEClient::aHeaderAloneTakesLittleMemory()
{
    // A peer that names a huge size in a header and sends a few bytes after it must not
    // make the client set aside memory for bytes that never come.
    QFETCH(int, operation);
    QFETCH(qulonglong, claimed);

    Session s;
    std::promise<qint64> mapped; // more heap mapped while the client waits for the rest
    s.peer.play([&mapped, claimed](FakePeer &peer, int fd) {
        Request request;
        if (!peer.readRequest(fd, request))
            return;
        const qint64 before = qint64(mallinfo2().hblkhd);
        LoopbackPeer::writeAll(fd, headerWith(claimed, request.header.requestId,
                                              request.header.operationType)
                                       + QByteArray(100, '\0'));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        mapped.set_value(qint64(mallinfo2().hblkhd) - before);
    }); // and closes
    QVERIFY(s.open());
    std::future<qint64> measured = mapped.get_future();

    QCOMPARE(invoke(s.client, defaultCall(operation)), Failed);
    QVERIFY(finishes(measured, 5000));
    const qint64 grown = measured.get();
    QVERIFY2(grown < 4 * 1024 * 1024, qPrintable(QString::number(grown)));
    QCOMPARE(s.client.downloaded(), u64(Protocol::HeaderSize + 100));
}


void TestFUSEClient::queuedWriteAnswersAtOnceAndTellsItsOutcomeOnce_data()
{
    QTest::addColumn<qint32>("peerStatus"); // what the peer answers to the write of 8 bytes
    QTest::addColumn<bool>("connectionLost"); // the peer closes the connection instead
    QTest::addColumn<qint32>("told");
    QTest::newRow("written") << qint32(8) << false << qint32(0);
    QTest::newRow("refused") << qint32(-Protocol::EROFS_) << false << qint32(-Protocol::EROFS_);
    QTest::newRow("written in part") << qint32(3) << false << Failed;
    QTest::newRow("more than was sent") << qint32(9) << false << Failed;
    QTest::newRow("connection lost") << qint32(0) << true << Failed;
}

// The caller is answered before the peer is; what the peer said comes out once, at the
// file's next flush or write, and a write that tells a refusal is not sent.
void TestFUSEClient::queuedWriteAnswersAtOnceAndTellsItsOutcomeOnce()
{
    QFETCH(qint32, peerStatus);
    QFETCH(bool, connectionLost);
    QFETCH(qint32, told);
    std::promise<void> answerNow;
    auto release = answerNow.get_future().share();
    Session s;
    s.peer.play([&](FakePeer &peer, int fd) {
        Request request;
        if (!peer.readRequest(fd, request))
            return;
        release.wait();
        if (connectionLost)
            return;
        do {
            LoopbackPeer::writeAll(fd, answer(request, Protocol::encode(StatusResult{peerStatus})));
        } while (peer.readRequest(fd, request));
    });
    QVERIFY(s.open());
    WriteBehind &writes = s.client.writes();
    WriteBehind::File file;
    QCOMPARE(writes.write(file, "/f", "abcdefgh", 8, 0), qint32(8));
    answerNow.set_value();
    QCOMPARE(writes.flush(file, "/f"), told);
    QCOMPARE(writes.flush(file, "/f"), qint32(0));
    QCOMPARE(s.peer.requests().size(), 1);

    QCOMPARE(writes.write(file, "/f", "abcdefgh", 8, 0), qint32(8));
    if (connectionLost) {
        QCOMPARE(writes.flush(file, "/f"), Failed);
        return;
    }
    writes.settle("/");
    QCOMPARE(writes.write(file, "/f", "ijklmnop", 8, 8), told == 0 ? qint32(8) : told);
    QCOMPARE(writes.flush(file, "/f"), qint32(0));
    QCOMPARE(s.peer.requests().size(), told == 0 ? 3 : 2);
}

// The peer carries out one connection's writes side by side, so a write over bytes still on
// their way waits for their answer; one elsewhere in the file goes at once.
void TestFUSEClient::overlappingWriteWaitsForTheEarlierAnswer()
{
    std::atomic<bool> quietMeanwhile{false};
    Session s;
    s.peer.play([&](FakePeer &peer, int fd) {
        Request first, second, third;
        if (!peer.readRequest(fd, first) || !peer.readRequest(fd, second))
            return;
        pollfd more{fd, POLLIN, 0};
        quietMeanwhile = ::poll(&more, 1, 300) == 0;
        FileRequest a, b;
        Protocol::decode(OpWrite, first.payload, a);
        Protocol::decode(OpWrite, second.payload, b);
        const Request &atZero = a.offset == 0 ? first : second;
        LoopbackPeer::writeAll(fd, answer(atZero, Protocol::encode(StatusResult{8})));
        if (!peer.readRequest(fd, third))
            return;
        LoopbackPeer::writeAll(fd, answer(a.offset == 0 ? second : first, Protocol::encode(StatusResult{8})));
        LoopbackPeer::writeAll(fd, answer(third, Protocol::encode(StatusResult{8})));
        char end;
        LoopbackPeer::readExactly(fd, &end, 1); // until the client goes
    });
    QVERIFY(s.open());
    WriteBehind &writes = s.client.writes();
    WriteBehind::File file;
    QCOMPARE(writes.write(file, "/f", "AAAAAAAA", 8, 0), qint32(8));
    QCOMPARE(writes.write(file, "/f", "CCCCCCCC", 8, 100), qint32(8));
    auto overlapping = std::async(std::launch::async, [&] {
        return writes.write(file, "/f", "BBBBBBBB", 8, 4);
    });
    QVERIFY(finishes(overlapping, 5000));
    QCOMPARE(overlapping.get(), qint32(8));
    QCOMPARE(writes.flush(file, "/f"), qint32(0));
    QVERIFY(quietMeanwhile);
    const QList<Request> sent = s.peer.requests();
    QCOMPARE(sent.size(), 3);
    FileRequest last;
    QVERIFY(Protocol::decode(OpWrite, sent.last().payload, last));
    QCOMPARE(last.offset, u64(4));
    QCOMPARE(last.data, QByteArray("BBBBBBBB"));
}

// A peer that does not answer holds at most the queue's bound of bytes: the next write
// waits until an answer makes room.
void TestFUSEClient::queuedWritesStayWithinTheirBound()
{
    constexpr u64 MiB = 1 << 20;
    constexpr int fit = int(WriteBehind::MaxBytes / MiB);
    std::atomic<int> beforeAnswering{0};
    Session s;
    s.peer.play([&](FakePeer &peer, int fd) {
        QList<Request> held;
        Request request;
        pollfd more{fd, POLLIN, 0};
        // Everything the client sends before it must wait for an answer.
        while (::poll(&more, 1, 500) > 0 && peer.readRequest(fd, request))
            held.append(request);
        beforeAnswering = int(held.size());
        for (const Request &r : held)
            LoopbackPeer::writeAll(fd, answer(r, Protocol::encode(StatusResult{qint32(MiB)})));
        while (peer.readRequest(fd, request))
            LoopbackPeer::writeAll(fd, answer(request, Protocol::encode(StatusResult{qint32(MiB)})));
    });
    QVERIFY(s.open());
    WriteBehind &writes = s.client.writes();
    WriteBehind::File file;
    const QByteArray block(qsizetype(MiB), 'x');
    auto writer = std::async(std::launch::async, [&] {
        for (int i = 0; i <= fit; ++i)
            if (writes.write(file, "/big", block.constData(), MiB, u64(i) * MiB) != qint32(MiB))
                return false;
        return true;
    });
    QVERIFY(finishes(writer, 10000));
    QVERIFY(writer.get());
    QCOMPARE(beforeAnswering.load(), fit);
    QCOMPARE(writes.flush(file, "/big"), qint32(0));
    QCOMPARE(s.peer.requests().size(), fit + 1);
}

// Nobody waits on a write once it is sent, yet a peer that stops answering still fails it
// one time-out after it went out: the flush that waits for it ends with EIO rather than
// hanging, the answer that comes late is dropped, and the next write goes through.
void TestFUSEClient::unansweredWriteFailsOnItsOwnClock()
{
    Session s;
    std::atomic<int> endedWith{0};
    s.peer.play([&endedWith](FakePeer &peer, int fd) {
        Request request;
        while (peer.readRequest(fd, request)) {
            // Held: the write is never answered.
        }
        endedWith = errno;
    });
    QVERIFY(s.open());
    s.client.setReplyTimeout(1000);
    WriteBehind &writes = s.client.writes();
    WriteBehind::File file;
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(writes.write(file, "/f", "abcdefgh", 8, 0), qint32(8));
    QVERIFY(timer.elapsed() < 500);
    auto flushed = std::async(std::launch::async, [&] { return writes.flush(file, "/f"); });
    QVERIFY(finishes(flushed, 4000));
    QCOMPARE(flushed.get(), Failed);
    QVERIFY2(timer.elapsed() >= 950, qPrintable(QString::number(timer.elapsed())));

    // Told failed, so it must never be carried out: the connection is reset, not closed in
    // order, and nothing more goes out on it.
    QVERIFY(!s.socket.isConnected());
    QTRY_COMPARE(endedWith.load(), ECONNRESET);
    QCOMPARE(writes.write(file, "/f", "ijklmnop", 8, 8), qint32(8));
    QCOMPARE(writes.flush(file, "/f"), Failed);
    QCOMPARE(s.peer.requests().size(), 1);
}

void TestFUSEClient::callsWaitOnlyForWritesTheyCanSee_data()
{
    QTest::addColumn<QByteArray>("path"); // of the call, while a write to /dir/a hangs
    QTest::addColumn<bool>("byFlush"); // a flush of another open file, else a settle
    QTest::addColumn<bool>("waits");
    QTest::newRow("the file") << QByteArray("/dir/a") << false << true;
    QTest::newRow("its folder") << QByteArray("/dir") << false << true;
    QTest::newRow("the root") << QByteArray("/") << false << true;
    QTest::newRow("a longer name") << QByteArray("/dir/ab") << false << false;
    QTest::newRow("a shorter folder name") << QByteArray("/di") << false << false;
    QTest::newRow("elsewhere") << QByteArray("/other") << false << false;
    QTest::newRow("flush, the same file") << QByteArray("/dir/a") << true << true;
    QTest::newRow("flush, another file") << QByteArray("/dir/b") << true << false;
}

// A write the peer is slow to answer holds back the calls that would see it, and no others:
// a peer that stopped answering one file's writes does not stall the whole mount.
void TestFUSEClient::callsWaitOnlyForWritesTheyCanSee()
{
    QFETCH(QByteArray, path);
    QFETCH(bool, byFlush);
    QFETCH(bool, waits);
    std::promise<void> answerNow;
    auto release = answerNow.get_future().share();
    Session s;
    s.peer.play([&](FakePeer &peer, int fd) {
        Request request;
        if (!peer.readRequest(fd, request))
            return;
        release.wait();
        LoopbackPeer::writeAll(fd, answer(request, Protocol::encode(StatusResult{4})));
        char end;
        LoopbackPeer::readExactly(fd, &end, 1); // until the client goes
    });
    QVERIFY(s.open());
    WriteBehind &writes = s.client.writes();
    WriteBehind::File writing, other;
    QCOMPARE(writes.write(writing, "/dir/a", "abcd", 4, 0), qint32(4));
    auto call = std::async(std::launch::async, [&] {
        if (byFlush)
            return writes.flush(other, path);
        writes.settle(path);
        return qint32(0);
    });
    const bool returnedAtOnce = finishes(call, waits ? 300 : 3000);
    answerNow.set_value();
    QCOMPARE(returnedAtOnce, !waits);
    QVERIFY(finishes(call, 3000));
    QCOMPARE(call.get(), qint32(0));
    QCOMPARE(writes.flush(writing, "/dir/a"), qint32(0));
}
QTEST_GUILESS_MAIN(TestFUSEClient)
#include "tst_fuseclient.moc"
