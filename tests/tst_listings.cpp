// Listings larger than one ordinary frame: the budget that bounds what listings being
// answered take together, the answer built in pieces, and a folder of 100,000 members
// listed through real mounts while the memory of the node and the mounts is watched.

#include "core/node/listingbudget.h"
#include "core/node/listingframe.h"
#include "mounttesting.h"
#include "core/wire/protocol.h"
#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using Clock = ListingBudget::Clock;
constexpr int BlockEnd = Protocol::HeaderSize + Protocol::ReaddirBlockSize;
constexpr quint64 MiB = 1 << 20;

constexpr std::chrono::milliseconds NoWait{0};

std::chrono::milliseconds ms(int n)
{
    return std::chrono::milliseconds(n);
}

DirEntry member(const QByteArray &name, qint64 size = 0)
{
    DirEntry e;
    e.setName(name);
    e.inode = quint64(size) + 1000;
    e.mode = 0x81FF;
    e.size = size;
    e.mtimeSec = 1600000000 + size;
    e.mtimeNsec = 7;
    return e;
}

// The whole frame, its pieces taken in order.
QByteArray drain(ListingFrame &frame)
{
    QByteArray all;
    for (QByteArray piece = frame.takePiece(); !piece.isEmpty(); piece = frame.takePiece())
        all.append(piece);
    return all;
}

qint64 mib(qint64 kb)
{
    return kb / 1024;
}

QByteArray bigName(int i)
{
    return QByteArray("member-") + QByteArray::number(i).rightJustified(6, '0');
}

// A "--mount" process of the program, mounting the test's node under its own name.
struct MountProcess
{
    QProcess process;
    QString folder;

    bool start(const QString &name, int port)
    {
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(qEnvironmentVariable("KESTRELFEN_BIN"),
                      {QStringLiteral("--mount"), QStringLiteral("machine-") + name, name, QStringLiteral("127.0.0.1"),
                       QString::number(port)});
        if (!process.waitForStarted(5000))
            return false;
        QElapsedTimer timer;
        timer.start();
        QByteArray out;
        while (timer.elapsed() < 15000 && process.state() == QProcess::Running) {
            process.waitForReadyRead(50);
            out += process.readAllStandardOutput();
            const qsizetype at = out.indexOf("@mounted ");
            const qsizetype end = at < 0 ? -1 : out.indexOf('\n', at);
            if (end > at) {
                folder = QString::fromUtf8(out.mid(at + 9, end - at - 9));
                return true;
            }
        }
        return false;
    }

    ~MountProcess()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
};

} // namespace

class TestListings : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void budgetKeepsRoomForTheOldest();
    void budgetWaitsForRoomAndGivesUp();
    void budgetNeverDeadlocks();

    void frameDecodesAsSent_data();
    void frameDecodesAsSent();
    void frameRefusedWholeAtTheLimit_data();
    void frameRefusedWholeAtTheLimit();
    void frameWithoutRoomAnswersNoMemory();

    void hugeFolderThroughMounts();
};

void TestListings::initTestCase()
{
    TestSupport::isolateUserFolders();
}

void TestListings::budgetKeepsRoomForTheOldest()
{
    ListingBudget budget(10, 6);
    const quint64 oldest = budget.begin();
    const quint64 second = budget.begin();
    const quint64 third = budget.begin();
    // Six are kept for the oldest: the others share four.
    QVERIFY(budget.take(second, 3, NoWait));
    QVERIFY(budget.take(third, 1, NoWait));
    QVERIFY(!budget.take(third, 1, NoWait));
    QVERIFY(budget.take(oldest, 6, NoWait));
    QCOMPARE(budget.used(), 10u);
    QVERIFY(!budget.take(oldest, 1, NoWait));

    // Once the oldest is complete the next listing is the oldest; its own bytes count.
    budget.end(oldest);
    budget.giveBack(6);
    QVERIFY(budget.take(third, 3, NoWait)); // 4 used, 6 - 3 kept for `second`
    QVERIFY(!budget.take(third, 1, NoWait));
    QVERIFY(budget.take(second, 3, NoWait));
    QVERIFY(!budget.take(second, 1, NoWait));
    QCOMPARE(budget.used(), 10u);
    // A listing that has ended takes nothing more.
    budget.end(third);
    QVERIFY(!budget.take(third, 1, NoWait));
}

void TestListings::budgetWaitsForRoomAndGivesUp()
{
    ListingBudget budget(4, 4);
    const quint64 first = budget.begin();
    QVERIFY(budget.take(first, 4, NoWait));
    budget.end(first);
    const quint64 second = budget.begin();

    // Bytes going back let a waiting listing on.
    std::atomic<int> taken{-1};
    std::thread waiter([&] { taken = budget.take(second, 3, ms(10000)) ? 1 : 0; });
    QTest::qWait(100);
    QCOMPARE(taken.load(), -1);
    budget.giveBack(3);
    waiter.join();
    QCOMPARE(taken.load(), 1);

    // A wait ends with nothing taken once nothing has moved for its patience, and not while
    // bytes keep going back (one at a time here, each too few to make room).
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!budget.take(second, 2, ms(200)));
    QVERIFY(timer.elapsed() >= 190);
    QCOMPARE(budget.used(), 4u);
    std::atomic<bool> waiting{true};
    std::thread patient([&] {
        taken = budget.take(second, 4, ms(300)) ? 1 : 0;
        waiting = false;
    });
    bool waitedThroughout = true;
    for (int i = 0; i < 4; ++i) {
        QTest::qWait(200);
        waitedThroughout = waitedThroughout && waiting;
        budget.giveBack(1);
    }
    patient.join();
    QVERIFY(waitedThroughout);
    QCOMPARE(taken.load(), 1);
    budget.giveBack(4);
    QCOMPARE(budget.used(), 0u);

    // Closing ends a wait at once.
    taken = -1;
    std::thread closing([&] { taken = budget.take(second, 5, ms(10000)) ? 1 : 0; });
    QTest::qWait(100);
    timer.restart();
    budget.close();
    closing.join();
    QCOMPARE(taken.load(), 0);
    QVERIFY(timer.elapsed() < 2000);
    QVERIFY(!budget.take(second, 0, ms(1000)));
}

void TestListings::budgetNeverDeadlocks()
{
    // Six listings of the largest size at once, taking a unit at a time, in a budget of two
    // largest ones; each is sent (given back) by a thread of its own once complete.
    constexpr quint64 Largest = 200;
    ListingBudget budget(2 * Largest, Largest);
    std::atomic<quint64> peak{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> listings;
    for (int i = 0; i < 6; ++i) {
        listings.emplace_back([&] {
            const quint64 id = budget.begin();
            for (quint64 n = 0; n < Largest; ++n) {
                if (!budget.take(id, 1, ms(20000))) {
                    ++failures;
                    break;
                }
                const quint64 used = budget.used();
                for (quint64 p = peak; used > p && !peak.compare_exchange_weak(p, used);) { }
            }
            budget.end(id);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            budget.giveBack(Largest);
        });
    }
    for (std::thread &t : listings)
        t.join();
    QCOMPARE(failures.load(), 0);
    QVERIFY(peak <= 2 * Largest);
    QCOMPARE(budget.used(), 0u);
}

void TestListings::frameDecodesAsSent_data()
{
    QTest::addColumn<int>("members");
    QTest::addColumn<qint32>("status");
    QTest::addColumn<bool>("whole");
    QTest::newRow("empty") << 0 << 0 << true;
    QTest::newRow("three") << 3 << 0 << false;
    QTest::newRow("three, whole") << 3 << 0 << true;
    // About two mebibytes: the answer spans three pieces.
    QTest::newRow("several pieces") << 2000 << 0 << true;
    QTest::newRow("a failure carries no members") << 5 << qint32(-Protocol::ENOTDIR_) << false;
    QTest::newRow("a failure is never whole") << 5 << qint32(-Protocol::ENOTDIR_) << true;
}

void TestListings::frameDecodesAsSent()
{
    QFETCH(int, members);
    QFETCH(qint32, status);
    QFETCH(bool, whole);

    ListingBudget budget(64 * MiB, 64 * MiB);
    QByteArray all;
    {
        ListingFrame frame(77, budget, ms(1000));
        QList<DirEntry> sent;
        for (int i = 0; i < members; ++i) {
            // The longest name a member can have, and names of every other length.
            const QByteArray name = i == 1 ? QByteArray(Protocol::DirEntryNameSize - 1, 'n') : bigName(i);
            sent.append(member(name, i));
            QVERIFY(frame.append(sent.last()));
        }
        QCOMPARE(budget.used(), quint64(members == 0 ? 0 : BlockEnd + members * Protocol::DirEntrySize));
        frame.finish(status, whole);
        QCOMPARE(frame.status(), status);
        QVERIFY(!frame.refused());
        const int listed = status == 0 ? members : 0;
        QCOMPARE(frame.bytesLeft(), u64(BlockEnd + listed * Protocol::DirEntrySize));
        all = drain(frame);
        QCOMPARE(frame.bytesLeft(), 0u);
        QCOMPARE(budget.used(), 0u);

        const DatagramHeader header = DatagramHeader::decode(all.constData());
        QCOMPARE(header.datagramSize, u64(all.size()));
        QCOMPARE(header.requestId, 77u);
        QCOMPARE(header.messageType, quint32(MessageType::Response));
        QCOMPARE(header.operationType, quint32(OpReaddir));
        QCOMPARE(header.protocolVersion, Protocol::Version);
        ReaddirResult decoded;
        QVERIFY(Protocol::decode(all.mid(Protocol::HeaderSize), decoded));
        QCOMPARE(decoded.status, status);
        QCOMPARE(decoded.count, quint32(listed));
        QCOMPARE(decoded.flags, status == 0 && whole ? ReaddirResult::Whole : 0u);
        QCOMPARE(int(decoded.entries.size()), listed);
        for (int i = 0; i < listed; ++i) {
            const DirEntry &got = decoded.entries[size_t(i)];
            QCOMPARE(got.nameBytes(), sent[i].nameBytes());
            QCOMPARE(got.inode, sent[i].inode);
            QCOMPARE(got.mode, sent[i].mode);
            QCOMPARE(got.size, sent[i].size);
            QCOMPARE(got.mtimeSec, sent[i].mtimeSec);
            QCOMPARE(got.mtimeNsec, sent[i].mtimeNsec);
        }
        // What the ordinary encoder makes of the same members is the same bytes.
        if (status == 0) {
            ReaddirResult encoded;
            encoded.flags = whole ? ReaddirResult::Whole : 0;
            encoded.entries.assign(sent.cbegin(), sent.cend());
            QCOMPARE(all, buildFrame(77, MessageType::Response, OpReaddir, Protocol::encode(encoded)));
        }
    }
    QCOMPARE(budget.used(), 0u);
}

void TestListings::frameRefusedWholeAtTheLimit_data()
{
    const int largest = int((Protocol::MaxListingFrameSize - BlockEnd) / Protocol::DirEntrySize);
    QTest::addColumn<int>("members");
    QTest::addColumn<qint32>("status");
    QTest::newRow("the largest listing") << largest << 0;
    QTest::newRow("one member more") << largest + 1 << qint32(-Protocol::ENOMEM_);
}

void TestListings::frameRefusedWholeAtTheLimit()
{
    QFETCH(int, members);
    QFETCH(qint32, status);

    ListingBudget budget(Protocol::MaxListingFrameSize, Protocol::MaxListingFrameSize);
    ListingFrame frame(5, budget, ms(1000));
    const DirEntry one = member("m");
    int appended = 0;
    while (appended < members && frame.append(one))
        ++appended;
    QCOMPARE(appended, status == 0 ? members : members - 1);
    QVERIFY(budget.used() <= Protocol::MaxListingFrameSize);
    frame.finish(0, false);
    QCOMPARE(frame.status(), status);
    QCOMPARE(frame.refused(), status != 0);
    // A refused listing has let go of everything it held at once.
    if (status != 0)
        QCOMPARE(budget.used(), 0u);
    const u64 size = frame.bytesLeft();
    QVERIFY(size <= Protocol::MaxListingFrameSize);
    QCOMPARE(size, u64(BlockEnd + (status == 0 ? members : 0) * Protocol::DirEntrySize));
    const QByteArray first = frame.takePiece();
    QCOMPARE(Protocol::readU32(first.constData() + Protocol::HeaderSize), quint32(status));
    QCOMPARE(Protocol::readU32(first.constData() + Protocol::HeaderSize + 4), quint32(status == 0 ? members : 0));
}

void TestListings::frameWithoutRoomAnswersNoMemory()
{
    ListingBudget budget(4 * Protocol::DirEntrySize, 4 * Protocol::DirEntrySize);
    const quint64 other = budget.begin(); // older, and holding everything
    QVERIFY(budget.take(other, 4 * Protocol::DirEntrySize, NoWait));
    {
        ListingFrame frame(9, budget, ms(300));
        QVERIFY(!frame.append(member("a")));
        QVERIFY(!frame.append(member("b"))); // no second wait
        frame.finish(0, false);
        QCOMPARE(frame.status(), qint32(-Protocol::ENOMEM_));
        QVERIFY(frame.refused());
        QCOMPARE(drain(frame).size(), BlockEnd);
    }
    QCOMPARE(budget.used(), quint64(4 * Protocol::DirEntrySize));
}

void TestListings::hugeFolderThroughMounts()
{
    if (qEnvironmentVariableIsEmpty("KESTRELFEN_BIN"))
        QSKIP("KESTRELFEN_BIN is not set (run through ctest)");
    const QString unavailable = TestHosts::unavailableReason(TestHosts::Network::Loopback);
    if (!unavailable.isEmpty())
        QSKIP(qPrintable(unavailable));

    constexpr int Members = 100000;
    TestHosts hosts;
    const QString failed = MountTesting::startServer(hosts);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    const QString big = hosts.sharedRoot(0) + QStringLiteral("/big");
    QVERIFY(QDir().mkpath(big));
    for (int i = 0; i < Members; ++i) {
        const int fd = ::open((big + QLatin1Char('/')).toLocal8Bit().append(bigName(i)).constData(),
                              O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        QVERIFY(fd >= 0);
        ::close(fd);
    }

    const qint64 node = hosts.pid(0);
    const qint64 nodeBase = TestSupport::statusKiB(node, "VmHWM");
    QVERIFY(nodeBase > 0);
    const qint64 frameKb = (BlockEnd + qint64(Members) * Protocol::DirEntrySize) / 1024;

    // One listing: every name arrives; the node holds the answer about once, the mount the
    // frame it received and a compact listing.
    auto first = std::make_unique<MountProcess>();
    QVERIFY(first->start(QStringLiteral("Big0"), hosts.transferPort(0)));
    const qint64 mountPid = first->process.processId();
    const qint64 mountBase = TestSupport::statusKiB(mountPid, "VmHWM");
    QElapsedTimer timer;
    timer.start();
    const TestHosts::Result listed = MountTesting::shell(QStringLiteral("ls -f '%1/big'").arg(first->folder), 120000);
    const qint64 listMs = timer.elapsed();
    QVERIFY2(listed.exitCode == 0 && listed.err.isEmpty(), listed.err.constData());
    QSet<QByteArray> names;
    for (const QByteArray &line : listed.out.split('\n')) {
        if (!line.isEmpty() && line != "." && line != "..")
            names.insert(line);
    }
    QCOMPARE(names.size(), Members);
    for (int i = 0; i < Members; ++i)
        QVERIFY2(names.contains(bigName(i)), bigName(i).constData());

    const qint64 nodeOne = TestSupport::statusKiB(node, "VmHWM");
    const qint64 mountPeak = TestSupport::statusKiB(mountPid, "VmHWM");
    QTest::qWait(200);
    const qint64 mountAfter = TestSupport::statusKiB(mountPid, "VmRSS");
    qInfo("frame %lld MiB; cold ls -f %lld ms; node VmHWM %lld -> %lld MiB; "
          "mount VmHWM %lld -> %lld MiB, VmRSS after %lld MiB",
          mib(frameKb), listMs, mib(nodeBase), mib(nodeOne), mib(mountBase), mib(mountPeak), mib(mountAfter));
    // Before, the node took 3.5 answers' worth and the mount twice the frame and kept it.
    QVERIFY2(nodeOne - nodeBase < frameKb + 48 * 1024, "the node holds more than one answer");
    QVERIFY2(mountPeak - mountBase < frameKb + 48 * 1024, "the mount holds more than the frame");
    // What stays is the cached compact listing (about 14 MiB), within the cache's bound.
    QVERIFY2(mountAfter - mountBase < 64 * 1024, "the mount kept the listing's memory");

    // Four listings at once, through four mounts: they wait for room instead of adding up.
    std::vector<std::unique_ptr<MountProcess>> mounts;
    mounts.push_back(std::move(first));
    for (int i = 1; i < 4; ++i) {
        mounts.push_back(std::make_unique<MountProcess>());
        QVERIFY(mounts.back()->start(QStringLiteral("Big%1").arg(i), hosts.transferPort(0)));
    }
    // The first mount still has the listing cached; its folder is listed again all the same.
    QStringList script;
    for (const auto &m : mounts)
        script.append(QStringLiteral("echo \"$(ls -f '%1/big' | grep -c member-)\" &").arg(m->folder));
    timer.restart();
    const TestHosts::Result together =
        MountTesting::shell(script.join(QLatin1Char(' ')) + QStringLiteral(" wait"), 180000);
    const qint64 togetherMs = timer.elapsed();
    QVERIFY2(together.exitCode == 0 && together.err.isEmpty(), together.err.constData());
    QCOMPARE(together.out.trimmed().split('\n'), QByteArrayList(4, QByteArray::number(Members)));
    const qint64 nodeMany = TestSupport::statusKiB(node, "VmHWM");
    qInfo("four at once: %lld ms; node VmHWM %lld MiB", togetherMs, mib(nodeMany));
    // The budget: one largest listing and 32 MiB; 16 MiB more for the sockets' buffers and
    // the heap's slack.
    QVERIFY2(nodeMany - nodeBase < qint64((Protocol::MaxListingFrameSize >> 10) + 48 * 1024),
             "listings at once added up past the budget");
}

QTEST_GUILESS_MAIN(TestListings)
#include "tst_listings.moc"
