// What a request client keeps of its answers, seen through its operations against a
// scripted peer: which calls reach the peer, and what they are answered.

#include "clientfixture.h"
#include "core/wire/hellodocument.h"
#include "testsupport.h"

#include <QDateTime>
#include <QLocale>
#include <QTest>

#include <atomic>
#include <thread>

using namespace ClientFixture;

class TestAnswerCache : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cacheAnswersRepeatedQueries_data();
    void cacheAnswersRepeatedQueries();
    void cacheKeepsRawPathBytesApart();
    void fetchGoesPastTheCache();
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
};

void TestAnswerCache::initTestCase()
{
    TestSupport::isolateUserFolders();
    captureLog();
}

void TestAnswerCache::init()
{
    clearLog();
}

void TestAnswerCache::cacheAnswersRepeatedQueries_data()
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
QByteArray folderPeerAnswer(const Request &r, quint32 listingFlags, Capabilities named = CapabilityNames::understood())
{
    if (r.header.operationType == OpHello)
        return helloAnswer(r, named);
    if (r.header.operationType == OpReaddir)
        return answer(r, readdirPayload(0, {"a.txt", "Sub"}, listingFlags));
    if (r.header.operationType == OpGetattr)
        return answer(r, statPayload(-Protocol::ENOENT_, 0));
    return standardAnswer(r);
}

void TestAnswerCache::wholeListingAnswersMissingNames_data()
{
    QTest::addColumn<quint32>("flags");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<Capabilities>("announced"); // by the peer's hello, before the mount
    QTest::addColumn<Capabilities>("answered"); // in its answer to the connection's greeting
    QTest::addColumn<bool>("asks");
    const quint32 whole = ReaddirResult::Whole;
    const Capabilities both = Capability::ListingWhole, none;
    QTest::newRow("absent") << whole << QByteArray("/d/b.txt") << both << both << false;
    QTest::newRow("absent, deeper folder not indexed") << whole << QByteArray("/d/Sub/x") << both << both << true;
    QTest::newRow("listed") << whole << QByteArray("/d/a.txt") << both << both << true;
    QTest::newRow("listed under another case") << whole << QByteArray("/d/A.TXT") << both << both << true;
    QTest::newRow("dot-file, never listed") << whole << QByteArray("/d/.git") << both << both << true;
    QTest::newRow("backslash") << whole << QByteArray("/d/x\\y") << both << both << true;
    QTest::newRow("listing not whole") << 0u << QByteArray("/d/b.txt") << both << both << true;
    // Reserved bytes from a peer that never agreed to give them a meaning say nothing.
    QTest::newRow("flag from a peer that announced nothing") << whole << QByteArray("/d/b.txt") << none << both << true;
    QTest::newRow("flag from a peer whose answer names nothing")
        << whole << QByteArray("/d/b.txt") << both << none << true;
    QTest::newRow("every reserved bit set by a plain peer") << ~0u << QByteArray("/d/b.txt") << none << none << true;
}

void TestAnswerCache::wholeListingAnswersMissingNames()
{
    QFETCH(quint32, flags);
    QFETCH(QByteArray, path);
    QFETCH(Capabilities, announced);
    QFETCH(Capabilities, answered);
    QFETCH(bool, asks);

    Session s;
    s.record.capabilities = announced;
    s.peer.answerEach([flags, answered](const Request &r, int) { return folderPeerAnswer(r, flags, answered); });
    QVERIFY(s.open());
    QCOMPARE(s.client.KF_readdir("/d")->status, 0);
    QCOMPARE(s.client.KF_getattr(path.constData())->status, -Protocol::ENOENT_);
    QCOMPARE(s.client.lastRequestId(), u64(asks ? 2 : 1));
    QCOMPARE(s.client.agreed(), announced & answered);
    // The greeting opens the connection, and only towards a peer that announced something.
    const QList<Request> requests = s.peer.requests();
    QCOMPARE(u64(requests.size()), (announced ? 1 : 0) + s.client.lastRequestId());
    QCOMPARE(requests.first().header.operationType, quint32(announced ? OpHello : OpReaddir));
    if (announced) {
        QCOMPARE(requests.first().header.requestId, 0ull);
        bool greeting = false;
        const Connection sent = HelloDocument::decode(requests.first().payload, &greeting);
        QVERIFY(greeting);
        QVERIFY(sent.machineId.isEmpty());
        QCOMPARE(sent.capabilities, CapabilityNames::understood());
    }
}

// Through the client: a made folder is known empty, a file made where nothing was is known
// empty, writes and truncations through the client keep its size, and a rename keeps what
// was known of a file under its new name; a change by another (a rename the client did not
// see coming, here one of a folder through it) drops what it knew.
void TestAnswerCache::changesThroughTheClientKeepWhatTheyTell()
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
void TestAnswerCache::knownNamesExpireWithTheirListing()
{
    Session s;
    s.record.capabilities = Capability::ListingWhole;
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
    std::this_thread::sleep_for(std::chrono::seconds(FUSEClient::CacheSeconds) + std::chrono::milliseconds(200));
    QCOMPARE(s.client.KF_getattr("/d/new")->stat.st_size, qint64(3));
    QCOMPARE(s.client.lastRequestId(), u64(2));
}

// A member's attributes kept before a listing take the listing's figures: a file made and
// written through the client, whose times were this machine's clock, shows the peer's once
// listed, whether listed or stat'ed; a name kept as missing that the listing shows, or kept
// as there that a whole listing lacks, is asked again.
void TestAnswerCache::aListingCorrectsWhatWasKeptOfItsMembers()
{
    Session s;
    s.record.capabilities = Capability::ListingWhole;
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

void TestAnswerCache::cacheAnswersRepeatedQueries()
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

void TestAnswerCache::cacheKeepsRawPathBytesApart()
{
    // Names that are not UTF-8 must not collapse into one entry.
    Session s;
    s.peer.answerEach([](const Request &r, int) { return answer(r, statPayload(0, quint8(r.payload.back()))); });
    QVERIFY(s.open());
    for (int round = 0; round < 2; ++round) {
        QCOMPARE(s.client.KF_getattr("/a\xff")->stat.st_size, qint64(0xff));
        QCOMPARE(s.client.KF_getattr("/a\xfe")->stat.st_size, qint64(0xfe));
    }
    QCOMPARE(s.peer.requests().size(), 2);
}

// Fetch is one exchange past the cache: it hands out the answer as it came, asks even
// when the cache knows, and keeps nothing; the operations keep what they are answered.
void TestAnswerCache::fetchGoesPastTheCache()
{
    Session s;
    s.peer.answerEach([](const Request &r, int index) {
        // The first getattr answer is too short to decode.
        if (r.header.operationType == OpGetattr && index == 0)
            return answer(r, statPayload(0, 5).left(64));
        return standardAnswer(r);
    });
    QVERIFY(s.open());

    FUSEClient::FetchReply reply = s.client.Fetch(OpGetattr, "/p");
    QCOMPARE(reply.header.requestId, u64(1));
    QCOMPARE(reply.payload.size(), 64); // handed out as it came
    QCOMPARE(s.client.KF_getattr("/p")->stat.st_size, qint64(42));
    QCOMPARE(s.client.KF_getattr("/p")->stat.st_size, qint64(42)); // kept this time
    QCOMPARE(s.peer.requests().size(), 2);

    reply = s.client.Fetch(OpGetattr, "/p");
    QCOMPARE(reply.header.requestId, u64(3));
    QCOMPARE(reply.header.datagramSize, u64(160));
    QCOMPARE(s.client.Fetch(OpMkdir, QByteArray(4, 0) + "/p/d").payload, QByteArray(4, 0));
    QCOMPARE(s.peer.requests().size(), 4);
}

void TestAnswerCache::changesRefreshTheirPath_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<int>("status");
    for (const int op : {OpWrite, OpCreate, OpUnlink, OpRename, OpMkdir, OpRmdir, OpTruncate}) {
        QTest::addRow("%s", qPrintable(operationName(op))) << op << 0;
        QTest::addRow("%s refused", qPrintable(operationName(op))) << op << -Protocol::EACCES_;
    }
}

void TestAnswerCache::changesRefreshTheirPath()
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

void TestAnswerCache::changesDropOnlyWhatTheyTouch_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("other"); // rename target, write data
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("linked"); // the one file with a second hard link
    QTest::addColumn<QByteArrayList>("dropped");
    QTest::addColumn<QByteArrayList>("listingsDropped"); // when not the same

    const QByteArrayList underA = {"/a", "/a/b", "/a/b/c"};
    // An entry that comes or goes changes the times of its folder, listed one level up.
    const QByteArrayList withRoot = {"/", "/a", "/a/b", "/a/b/c"};
    for (const int op : {OpWrite, OpCreate, OpUnlink, OpRename, OpMkdir, OpRmdir, OpTruncate}) {
        const QByteArray other = op == OpRename ? "/a/b2" : op == OpWrite ? "xyz" : "";
        for (const qint32 status : {0, -Protocol::EACCES_}) {
            QTest::addRow("%s /a/b%s", qPrintable(operationName(op)), status ? " refused" : "")
                << op << QByteArray("/a/b") << other << status << QByteArray() << underA
                << (op == OpWrite || op == OpTruncate ? underA : withRoot);
        }
    }
    QTest::newRow("rename across folders")
        << int(OpRename) << QByteArray("/a/b") << QByteArray("/c/n") << 0 << QByteArray()
        << QByteArrayList{"/a", "/a/b", "/a/b/c", "/c"} << QByteArrayList{"/", "/a", "/a/b", "/a/b/c", "/c"};
    QTest::newRow("rename onto a root entry")
        << int(OpRename) << QByteArray("/a/x") << QByteArray("/ab") << -Protocol::EEXIST_ << QByteArray()
        << QByteArrayList{"/", "/a", "/a/x", "/ab"} << QByteArrayList{};
    QTest::newRow("unlink at the root") << int(OpUnlink) << QByteArray("/c") << QByteArray() << 0 << QByteArray()
                                        << QByteArrayList{"/", "/c"} << QByteArrayList{};
    QTest::newRow("folder at the root") << int(OpRmdir) << QByteArray("/a") << QByteArray() << 0 << QByteArray()
                                        << QByteArrayList{"/", "/a", "/a/b", "/a/b/c", "/a/x"} << QByteArrayList{};
    QTest::newRow("the root itself") << int(OpTruncate) << QByteArray("/") << QByteArray() << -Protocol::EISDIR_
                                     << QByteArray() << cachedPaths << QByteArrayList{};
    // Other spellings the peer may take for the same path.
    for (const char *spelling : {"/a/b/", "/a//b", "/a/./b", "/A/B", "/a\\b"}) {
        QTest::addRow("rmdir %s", spelling)
            << int(OpRmdir) << QByteArray(spelling) << QByteArray() << 0 << QByteArray() << underA << withRoot;
    }
    QTest::newRow("write to a file with hard links") << int(OpWrite) << QByteArray("/a/b") << QByteArray("xyz") << 0
                                                     << QByteArray("/a/b") << cachedPaths << QByteArrayList{};
    QTest::newRow("write beside a file with hard links")
        << int(OpWrite) << QByteArray("/a/x") << QByteArray("xyz") << 0 << QByteArray("/a/b")
        << QByteArrayList{"/a", "/a/x"} << QByteArrayList{};
    // An empty path is the root's spelling too.
    QTest::newRow("an empty path") << int(OpTruncate) << QByteArray() << QByteArray() << -Protocol::EINVAL_
                                   << QByteArray() << cachedPaths << QByteArrayList{};
    QTest::newRow("rename to an empty path") << int(OpRename) << QByteArray("/a/x") << QByteArray()
                                             << -Protocol::EINVAL_ << QByteArray() << cachedPaths << QByteArrayList{};
}

void TestAnswerCache::changesDropOnlyWhatTheyTouch()
{
    QFETCH(int, operation);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, other);
    QFETCH(int, status);
    QFETCH(QByteArray, linked);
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
        const bool change = r.header.operationType != OpReaddir && r.header.operationType != OpStatfs;
        return standardAnswer(r, change ? status : 0);
    });
    QVERIFY(s.open());
    for (const QByteArray &p : cachedPaths) {
        QCOMPARE(s.client.KF_getattr(p)->status, 0);
        QCOMPARE(s.client.KF_readdir(p)->status, 0);
    }
    QCOMPARE(s.client.KF_statfs("/")->status, 0);
    const qsizetype cachedRequests = s.peer.requests().size();

    Call change = defaultCall(operation);
    change.path = path;
    change.other = other;
    invoke(s.client, change);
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

void TestAnswerCache::listingHitsShareOneRecord()
{
    Session s;
    s.peer.answerEach([](const Request &r, int) { return standardAnswer(r); });
    QVERIFY(s.open());
    // Kept decoded, and handed out as the very record every time.
    const ReaddirResultPtr first = s.client.KF_readdir("/p");
    QCOMPARE(s.client.downloaded(), u64(56 + 2 * Protocol::DirEntrySize));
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

void TestAnswerCache::cacheIsBoundedInBytes()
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

void TestAnswerCache::readsKeepTheCache_data()
{
    QTest::addColumn<int>("operation");
    QTest::newRow("read") << int(OpRead);
    QTest::newRow("readlink") << int(OpReadlink);
}

void TestAnswerCache::readsKeepTheCache()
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

QTEST_GUILESS_MAIN(TestAnswerCache)
#include "tst_answercache.moc"
