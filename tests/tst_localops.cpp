/*
 * Runs the local file operations (the LocalKF_ calls) against a real folder tree and checks the
 * status, the returned bytes and the state of the disk afterwards. A fresh temporary tree is built
 * before a test row: a shared root, neighbours outside it, and links between them, with a snapshot
 * of the whole kept for comparison. Many tables pass an operation's name to one dispatcher, which
 * reduces the differing result types to a status and a "rest is zero" flag, so one expectation
 * serves the whole set. Later tests wrap the root in a Share that withholds places or refuses
 * changes, built by hand or from the settings. A test that adds to the tree must take the snapshot
 * again before comparing.
 */
#include "base/settings.h"
#include "core/share/localops.h"
#include "core/share/posixfs_posix.h"
#include "testsupport.h"

#include <QDir>
#include <QDirIterator>
#include <QScopeGuard>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

// What docs/a.txt holds in a fresh tree. The four bytes differ, so a result shows which of them
// were taken: two bytes from offset 1 must be "bc", and "XY" written at offset 1 must leave
// "aXYd".
const QByteArray Content = "abcd";

// What one operation answered, reduced to what every refusal must look like.
struct Outcome
{
    // Negative is a refusal or failure in the protocol's own error numbers. Zero or more is
    // success, and for read and write it is the number of bytes moved.
    qint32 status = 0;
    bool restZero = false; // every field after the status zero, data all zero bytes
};

// Compares the raw bytes with a default-made record instead of going field by field, so a field
// added to StatRecord is covered without a change here. "Zero" therefore means whatever the
// record's own defaults give.
bool isZero(const StatRecord &s)
{
    const StatRecord zero;
    return std::memcmp(&s, &zero, sizeof s) == 0;
}

// An empty array passes, since zero out of zero bytes match. Callers that expect a buffer compare
// its size as well.
bool allZero(const QByteArray &data)
{
    return data.count('\0') == data.size();
}

// The names runOperation() dispatches on. A name added here needs a branch there, and a look at
// outsideTargetFor(), whose last return would otherwise hand it the plain file.
const QStringList AllOperations = {"readdir", "read",       "write",    "readlink", "statfs", "getattr", "create",
                                   "unlink",  "renameFrom", "renameTo", "mkdir",    "rmdir",  "truncate"};
// The size runOperation() asks of read and readlink. It is larger than the fixture's short
// contents, and a refused call is still expected to answer with a buffer of exactly this many zero
// bytes.
constexpr u64 BufferSize = 64;

// Runs one operation on `path`; renameFrom moves `path` to docs/moved, renameTo moves
// docs/a.txt to `path`.
Outcome runOperation(const QString &op, const Share &root, const QByteArray &path, Reach reach = Reach::Anywhere)
{
    // The listing helper takes no reach, so this branch ignores the one it was given. Tests about
    // staying on the root's file system have to leave readdir out.
    if (op == "readdir") {
        const auto r = TestSupport::readdirListing(root, path);
        return {r->status, r->count == 0 && r->dataSize == 0 && r->entries.empty()};
    }
    // A refused read still has to carry the full buffer: size 64 and 64 zero bytes. A successful
    // read gives restZero false because of the content, which does no harm, as the flag is looked
    // at just for refusals.
    if (op == "read") {
        const auto r = LocalKF_read(root, path, BufferSize, 0, reach);
        return {r->status, r->size == BufferSize && r->data.size() == qsizetype(BufferSize) && allZero(r->data)};
    }
    if (op == "readlink") {
        const auto r = LocalKF_readlink(root, path, BufferSize, reach);
        return {r->status, r->size == BufferSize && r->data.size() == qsizetype(BufferSize) && allZero(r->data)};
    }
    if (op == "statfs") {
        const auto r = LocalKF_statfs(root, path, reach);
        // The status is copied into an otherwise default result, so one comparison of the whole
        // struct checks that nothing but the status was filled in.
        StatfsResult zero;
        zero.status = r->status;
        return {r->status, std::memcmp(r.get(), &zero, sizeof zero) == 0};
    }
    if (op == "getattr") {
        const auto r = LocalKF_getattr(root, path, reach);
        return {r->status, isZero(r->stat)};
    }
    // The remaining operations answer with a status alone, so there is no rest to inspect and
    // restZero is simply true. Their arguments are chosen to succeed on a fitting path: write
    // sends two bytes to offset 0, so its success is 2, and the create mode 0x81A4 is octal
    // 0100644, a regular file with 0644.
    StatusResultPtr r;
    if (op == "write")
        r = LocalKF_write(root, path, "XY", 2, 0, reach);
    else if (op == "create")
        r = LocalKF_create(root, path, 0x81A4, reach);
    else if (op == "unlink")
        r = LocalKF_unlink(root, path, reach);
    else if (op == "renameFrom")
        r = LocalKF_rename(root, path, "/docs/moved", reach);
    else if (op == "renameTo")
        r = LocalKF_rename(root, "/docs/a.txt", path, reach);
    else if (op == "mkdir")
        r = LocalKF_mkdir(root, path, 0755, reach);
    else if (op == "rmdir")
        r = LocalKF_rmdir(root, path, reach);
    else if (op == "truncate")
        r = LocalKF_truncate(root, path, 1, reach);
    // A name that matched no branch leaves the pointer null and stops here, in builds that keep
    // Q_ASSERT, instead of crashing on the next line.
    Q_ASSERT(r);
    return {r->status, true};
}

// The name below the outside folder that each operation would succeed on, were it reached.
QByteArray outsideTargetFor(const QString &op)
{
    // "sub" is an empty folder, so it can be both listed and removed. A folder with content would
    // make rmdir fail by itself and hide a refusal that did not happen.
    if (op == "readdir" || op == "rmdir")
        return "sub";
    // These bring a new name into being, so the name has to be free. On an existing one mkdir
    // would answer EEXIST, and the row could not tell that the outside folder had been reached.
    if (op == "create" || op == "mkdir" || op == "renameTo")
        return "new";
    if (op == "readlink")
        return "link.txt";
    // What is left works on an existing regular file: read, write, statfs, getattr, unlink, the
    // source of a rename, and truncate.
    return "inner.txt";
}

// Everything under `dir` except the `skip` subtree: type, size, content or link target and
// modification time, one line per entry. Access times are left out: reads change them.
QStringList snapshot(const QString &dir, const QString &skip = {})
{
    QStringList lines;
    // Without FollowSymlinks the walk does not enter linked folders, which matters here because
    // the fixture holds a link to "/". The System flag brings in dangling links, fifos and
    // sockets, which Qt leaves out otherwise.
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The slash is added before comparing so that a sibling whose name merely starts the same
        // is kept: with skip "base/root", "base/root/docs" is dropped while "base/rootx/a.txt"
        // stays in the snapshot.
        if (!skip.isEmpty() && (path == skip || path.startsWith(skip + '/')))
            continue;
        struct stat st;
        // lstat describes a link itself, not its target, so swapping a link for a file of the same
        // content still shows. An entry that cannot be examined keeps a line of its own, so that
        // its coming or going is noticed too.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
            lines << path + " unreadable";
            continue;
        }
        // The modification time goes down to the nanosecond, so rewriting a file with the same
        // bytes is visible. A folder's time changes when a member is made or removed, so even a
        // file that was created and deleted again leaves a trace in its folder's line.
        QString line = QStringLiteral("%1 %2 %3 %4.%5")
                           .arg(path)
                           .arg(st.st_mode, 0, 8)
                           .arg(st.st_size)
                           .arg(st.st_mtim.tv_sec)
                           .arg(st.st_mtim.tv_nsec);
        if (S_ISLNK(st.st_mode)) {
            // symLinkTarget() returns an absolute path, so the line shows where the link leads and
            // not its literal text. The size earlier in the line is the length of that text, which
            // tells most relative and absolute spellings apart.
            line += " -> " + QFile::symLinkTarget(path);
        } else if (S_ISREG(st.st_mode)) {
            QFile f(path);
            if (f.open(QIODevice::ReadOnly))
                line += ' ' + QString::fromLatin1(f.readAll().toHex());
        }
        lines << line;
    }
    // Folder iteration has no promised order. Sorting makes two snapshots of an unchanged tree
    // compare equal.
    lines.sort();
    return lines;
}

// The target is stored as given and need not exist; a relative one counts from the folder that
// holds the link, not from the working folder. A failure here is recorded by Qt Test but returns
// from this helper alone, so the calling test goes on.
void makeLink(const QByteArray &target, const QString &link)
{
    QVERIFY2(::symlink(target.constData(), QFile::encodeName(link).constData()) == 0, qPrintable(link));
}

// Unlike QFile::exists(), this does not follow links, so a dangling link counts as present. That
// is what a check that a name is gone, or was not made, has to ask.
bool lexists(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// Listing the folder may itself need a descriptor, which can show up in the result. The number is
// meant for comparing two counts taken the same way, not for use as an absolute figure.
int openDescriptorCount()
{
    return int(QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
}

// Runs `work` on a thread of its own that lacks the capabilities by which root passes over
// permission bits, so that a permission failure happens as it would for an ordinary user.
// Capabilities belong to the thread, so the rest of the test keeps them.
bool runWithoutPermissionOverride(const std::function<void()> &work)
{
    // Written on the worker and read here after join(), which orders the two, so a plain bool is
    // enough.
    bool dropped = false;
    std::thread worker([&] {
        // The pid 0 in the header means the calling thread. Version 3 of the interface describes
        // 64 capabilities in two 32-bit halves, so the kernel fills an array of two and a single
        // struct would be overrun.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) != 0)
            return;
        // The set is read first and just these two bits are cleared, since capset replaces the
        // whole set and would drop the others if they were not handed back. Both capabilities have
        // numbers below 32, so they lie in the first half. The permitted set is left as it is.
        data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        if (::syscall(SYS_capset, &header, data) != 0)
            return;
        // Set before the work runs and after the kernel agreed. If either system call fails, the
        // work is not run at all and the caller sees false, which it can turn into a skipped test.
        dropped = true;
        work();
    });
    worker.join();
    return dropped;
}

// The names a listing of `folder` shows, sorted.
QList<QByteArray> listedNames(const Share &share, const QByteArray &folder)
{
    // The status is not part of the answer: a refused listing gives an empty list as well. Where
    // that difference matters, a test asks for the listing itself and looks at its status.
    QList<QByteArray> listed;
    const auto r = TestSupport::readdirListing(share, folder);
    for (const DirEntry &e : r->entries)
        listed << e.nameBytes();
    // The order is by byte value, so expected lists must be written that way, and a name starting
    // with a dot comes before one starting with a letter.
    std::sort(listed.begin(), listed.end());
    return listed;
}

} // namespace

// Qt Test calls the private slots in the order they are declared. initTestCase() runs once, while
// init() and cleanup() surround each row of a test, so no row sees what an earlier one did to the
// tree. A slot ending in _data is no test: it fills the table for the slot of the same name and
// runs before that row's init(), so it cannot use the fixture's paths.
class TestLocalOps : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void joinSharePathTable_data();
    void joinSharePathTable();
    void parentComponents_data();
    void parentComponents();
    void everyPrefixNamesTheSameFile_data();
    void everyPrefixNamesTheSameFile();
    void backslashIsPartOfANameHere();

    void parentComponentsAreRefused_data();
    void parentComponentsAreRefused();
    void escapingLinksAreRefused_data();
    void escapingLinksAreRefused();
    void lastComponentLinkOutIsNotFollowed_data();
    void lastComponentLinkOutIsNotFollowed();
    void linksOutAreSeenAsLinks();
    void linksOutCanBeRemovedAndRenamed();
    void linksInsideTheRootWork();
    void absoluteLinks_data();
    void absoluteLinks();
    void swappedLinkNeverLeadsOut();
    void callsKeptToTheRootFileSystemStopAtItsEdge_data();
    void callsKeptToTheRootFileSystemStopAtItsEdge();
    void missingRootRefusesEverything();

    void readdirListsMembers();
    void readdirShowsLinksAsLinks();
    void readdirErrors_data();
    void readdirErrors();
    void readdirKeepsMemberThatCannotBeExamined();
    void otherFileTypesArePlainFiles();
    void fifoNeverBlocks_data();
    void fifoNeverBlocks();

    void read_data();
    void read();
    void readOfTheLargestSize();
    void write();
    void streamOfWritesStartsTheDisk();
    void writeErrors_data();
    void writeErrors();
    void createMakesMissingFileOnly();
    void createErrors_data();
    void createErrors();
    void unlink_data();
    void unlink();
    void rename();
    void renameErrors_data();
    void renameErrors();
    void mkdir();
    void mkdirErrors_data();
    void mkdirErrors();
    void rmdir_data();
    void rmdir();
    void truncate_data();
    void truncate();
    void getattrOfFileIsNative();
    void getattrOfRootDescribesTheRoot();
    void getattrModes_data();
    void getattrModes();
    void getattrOfMissingIsZeroed();
    void statfsCopiesTheVolume();
    void statfsOfMissingIsZeroed();
    void readlink_data();
    void readlink();

    void concurrentCallsLeakNoDescriptors();

    void realPathOfResolvesWhatExists_data();
    void realPathOfResolvesWhatExists();
    void withheldPlacesAreRefused_data();
    void withheldPlacesAreRefused();
    void listingsLeaveWithheldPlacesOut();
    void hiddenNamesStillWorkBesideWithheldPlaces();
    void withheldPlaceMadeLaterIsRefused();
    void withheldPlacesCannotBeMovedAside_data();
    void withheldPlacesCannotBeMovedAside();
    void nothingIsMovedOntoTheWayToAWithheldPlace();
    void linkOnTheWayToAWithheldPlaceStays();
    void rootInsideAWithheldPlaceServesNothing();
    void onlyPlacesBeneathTheRootAreWatched();
    void readOnlyShareRefusesEveryChange_data();
    void readOnlyShareRefusesEveryChange();
    void readOnlyShareReadsAsBefore();
    void accountPlacesAreWithheld_data();
    void accountPlacesAreWithheld();
    void listingsLeaveAccountPlacesOut();
    void linksIntoAccountPlacesAreRefused();
    void filesBesideAccountPlacesStillWork();

private:
    // Takes a path without a leading slash: "docs/a.txt" becomes "<root>/docs/a.txt". Tests that
    // fetch a column named path hide this method and have to call it as this->path().
    QString path(const QString &relative) const { return m_root + '/' + relative; }
    // The node's own places inside the root, as when the home folder is shared, and a share
    // that withholds them; `home` is the home folder's place in the root ("" for the root).
    Share shareWithOwnPlaces(const QString &home = QString());
    // Absolute links in root/abs, to places inside the root and out of it.
    void absoluteLinksFixture();
    // The share a node makes from the settings when the root is the home folder, with HOME
    // pointed at the fixture's root and the XDG folders at "xdg-config" and "xdg-data" in it
    // when `xdgSet`, or unset.
    Share nodeShareOfHome(bool xdgSet);

    // Owns the tree on disk: destroying it deletes the folder and what it holds. The path strings
    // below point into that folder and are stale once it is gone, until init() sets them again.
    std::unique_ptr<QTemporaryDir> m_base;
    // The canonical path of the temporary folder, with links resolved, so that absolute link
    // targets and expected real paths built from it agree with what the file system reports.
    QString m_basePath;
    QString m_root;
    // The root in the file system's own encoding. Where a function wants a Share, this converts
    // implicitly to one, and the tests use it as the plain read-write share with nothing withheld.
    QByteArray m_rootBytes;
    // Snapshot of the whole base folder, root and neighbours alike. init() takes it, and fixtures
    // that add entries take it again, or their own additions would look like damage done by the
    // call under test.
    QStringList m_before;
};

void TestLocalOps::initTestCase()
{
    // The umask set at the end of this function lets tests compare modes exactly, whatever the
    // user's shell had set: 0640, 0750 and 0755 all pass through 022 unchanged.
    TestSupport::isolateUserFolders();
    // The settings store takes its folder once per process: taken now, it stays in the isolated
    // folder while a test points HOME at the shared root.
    settingsFilePath();
    ::umask(022);
}

// A fresh world per test row:
//   base/secret.txt, base/outside/{inner.txt, link.txt -> inner.txt, sub/}   never to be touched
//   base/root/  the shared root, with ordinary members, links that stay inside and links out
void TestLocalOps::init()
{
    m_base = std::make_unique<QTemporaryDir>();
    QVERIFY(m_base->isValid());
    // The system's temporary folder may itself be reached through a link. Left unresolved, the
    // absolute links made below and the real-path expectations would name the same place in two
    // ways.
    m_basePath = QDir(m_base->path()).canonicalPath();
    m_root = m_basePath + "/root";
    m_rootBytes = QFile::encodeName(m_root);
    const QByteArray base = QFile::encodeName(m_basePath);

    QDir b(m_basePath);
    QVERIFY(b.mkpath("outside/sub"));
    TestSupport::writeFile(m_basePath + "/secret.txt", "secret");
    TestSupport::writeFile(m_basePath + "/outside/inner.txt", "inner");
    makeLink("inner.txt", m_basePath + "/outside/link.txt");

    // "empty" and "full" are the two folders for rmdir and for renames onto a folder, one that may
    // be replaced or removed and one that must not be. "nest" holds links that have to climb one
    // level first.
    for (const char *dir : {"root/docs/sub", "root/empty", "root/full", "root/nest"})
        QVERIFY(b.mkpath(dir));
    TestSupport::writeFile(path("docs/a.txt"), Content);
    TestSupport::writeFile(path("docs/b.txt"), "bb");
    TestSupport::writeFile(path("docs/.hidden"), "h");
    TestSupport::writeFile(path("full/x"), "x");

    // Links that end inside the root, in different ways: to a file, to a folder, upwards and down
    // again, to a name that does not exist yet, and by an absolute path. Following them is
    // allowed.
    makeLink("docs/a.txt", path("inlink"));
    makeLink("docs", path("indir"));
    makeLink("../docs", path("nest/uplink"));
    makeLink("nowhere", path("dangling"));
    makeLink(QFile::encodeName(path("docs/a.txt")), path("absin"));

    // Links that leave the root: relative and absolute, to a file and to a folder, from a nested
    // folder, by way of a second link, and to "/" so that a path can go on from there. The last
    // one points at a missing file, so a create that followed it would make base/planted.txt.
    makeLink("../secret.txt", path("outfile"));
    makeLink(base + "/secret.txt", path("outfileabs"));
    makeLink("../outside", path("outdir"));
    makeLink(base + "/outside", path("outdirabs"));
    makeLink("../../outside", path("nest/deeplink"));
    makeLink("outdir", path("viadir"));
    makeLink("/", path("outroot"));
    makeLink("../planted.txt", path("outdangling"));

    // Taken as the last step. An entry made after it would count as a change in the tests that
    // expect none.
    m_before = snapshot(m_basePath);
}

void TestLocalOps::cleanup()
{
    // Deletes the tree after each row, also after a failed one, so leftovers cannot reach the next
    // row.
    m_base.reset();
}

void TestLocalOps::joinSharePathTable_data()
{
    QTest::addColumn<QByteArray>("root");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("joined");

    // The folder need not exist: the expected values are plain joins of two strings, and nothing
    // here touches the fixture.
    const QByteArray r = "/srv/share";
    QTest::newRow("slash") << r << QByteArray("/docs/a.txt") << QByteArray("/srv/share/docs/a.txt");
    // The leading backslash is dropped like a slash, but the one between the names stays, since on
    // this platform it is an ordinary byte of a file name.
    QTest::newRow("backslash") << r << QByteArray("\\docs\\a.txt") << QByteArray("/srv/share/docs\\a.txt");
    QTest::newRow("double slash") << r << QByteArray("//docs/a.txt") << QByteArray("/srv/share/docs/a.txt");
    QTest::newRow("drive") << r << QByteArray("C:/docs/a.txt") << QByteArray("/srv/share/docs/a.txt");
    QTest::newRow("lower drive, backslash") << r << QByteArray("z:\\docs") << QByteArray("/srv/share/docs");
    QTest::newRow("drive, no separator") << r << QByteArray("C:docs") << QByteArray("/srv/share/docs");
    // Just a letter followed by a colon counts as a drive. "1:" is a legal name and has to stay in
    // the path.
    QTest::newRow("digit is no drive") << r << QByteArray("1:/x") << QByteArray("/srv/share/1:/x");
    QTest::newRow("no leading separator") << r << QByteArray("docs/a.txt") << QByteArray("/srv/share/docs/a.txt");
    QTest::newRow("trailing separator kept") << r << QByteArray("/docs/") << QByteArray("/srv/share/docs/");
    QTest::newRow("root path") << r << QByteArray("/") << QByteArray("/srv/share");
    QTest::newRow("empty") << r << QByteArray() << QByteArray("/srv/share");
    // A leading run of separators is removed whole, whichever kinds it mixes, so nothing is left
    // and the result is the root without a trailing slash.
    QTest::newRow("only separators") << r << QByteArray("/\\//\\") << QByteArray("/srv/share");
    QTest::newRow("bare drive") << r << QByteArray("C:") << QByteArray("/srv/share");
    // The length 11 is given because the one-argument constructor would stop at the zero byte and
    // the row would test nothing. It counts 5 bytes of "/docs", the zero and 5 bytes of "/junk";
    // the join has to drop everything from the zero on.
    QTest::newRow("ends at NUL") << r << QByteArray("/docs\0/junk", 11) << QByteArray("/srv/share/docs");
    QTest::newRow("root ends in slash") << QByteArray("/srv/share/") << QByteArray("/docs")
                                        << QByteArray("/srv/share/docs");
    QTest::newRow("root ends in backslash")
        << QByteArray("C:\\share\\") << QByteArray("/docs") << QByteArray("C:\\share\\docs");
    QTest::newRow("root is slash") << QByteArray("/") << QByteArray("/docs") << QByteArray("/docs");
    // An empty root gets no separator, so the result is the relative "docs" and not "/docs", which
    // would name a folder at the top of the file system.
    QTest::newRow("empty root") << QByteArray() << QByteArray("/docs") << QByteArray("docs");
}

void TestLocalOps::joinSharePathTable()
{
    QFETCH(QByteArray, root);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, joined);
    QCOMPARE(joinSharePath(root, path), joined);
}

void TestLocalOps::parentComponents_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("climbs");

    // For this check a backslash counts as a separator, although elsewhere it is a byte of a name:
    // "a\.." and "/a\../b" climb. A drive is taken off first, so "C:..\x" climbs, while "1:.." is
    // one odd name. Components must be exactly two dots: "...", "..a", "a.." and ". ." with a
    // space are ordinary.
    const std::pair<const char *, bool> rows[] = {
        {"..", true},         {"/..", true},       {"../", true},    {"/../x", true},    {"/a/..", true},
        {"/a/../../x", true}, {"\\..\\x", true},   {"a\\..", true},  {"/a\\../b", true}, {"C:..\\x", true},
        {"C:/../x", true},    {"c:..", true},      {"//..//", true}, {"", false},        {"/", false},
        {".", false},         {"/./a", false},     {"...", false},   {"/..a", false},    {"/a..", false},
        {"/a/...b", false},   {"/.hidden", false}, {"C:", false},    {"1:..", false},    {"/a.b/..c", false},
        {"/. ./x", false},
    };
    for (const auto &[path, climbs] : rows)
        QTest::addRow("%s", path) << QByteArray(path) << climbs;
}

void TestLocalOps::parentComponents()
{
    QFETCH(QByteArray, path);
    QFETCH(bool, climbs);
    QCOMPARE(hasParentComponent(path), climbs);
}

void TestLocalOps::everyPrefixNamesTheSameFile_data()
{
    QTest::addColumn<QByteArray>("path");
    // The rows vary the front of the path (separators, drive, both kinds mixed) and, in the last
    // two, put an empty and a dot component in the middle. They all have to reach docs/a.txt.
    for (const char *p : {"/docs/a.txt", "docs/a.txt", "//docs/a.txt", "C:/docs/a.txt", "c:docs/a.txt", "\\/docs/a.txt",
                          "/docs//a.txt", "/docs/./a.txt"})
        QTest::addRow("%s", p) << QByteArray(p);
}

void TestLocalOps::everyPrefixNamesTheSameFile()
{
    QFETCH(QByteArray, path);
    // Asking for exactly the file's four bytes lets the whole buffer be compared with Content,
    // with no zero padding at its end.
    const auto r = LocalKF_read(m_rootBytes, path, 4, 0);
    QCOMPARE(r->status, 4);
    QCOMPARE(r->data, Content);
}

// Peers send "/" paths; a backslash only arrives inside a name made on a host that allows
// it, and here it is an ordinary byte of that name.
void TestLocalOps::backslashIsPartOfANameHere()
{
    QCOMPARE(LocalKF_create(m_rootBytes, "/docs\\made", 0644)->status, 0);
    // One file in the root whose name contains the backslash, and nothing inside the docs folder:
    // the next check would fail if the byte had been taken for a separator.
    QVERIFY(QFile::exists(path("docs\\made")));
    QVERIFY(!QFile::exists(path("docs/made")));
    // The leading backslash goes and the inner one stays, which leaves the single name
    // "docs\a.txt" in the root. No such file exists, although docs/a.txt does.
    QCOMPARE(LocalKF_read(m_rootBytes, "\\docs\\a.txt", 4, 0)->status, -Protocol::ENOENT_);
}

void TestLocalOps::parentComponentsAreRefused_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QByteArray>("path");

    // Each climbs from the root to its parent folder, which holds the outside folder.
    const char *climbs[] = {
        "/..", "..", "\\..", "C:..", "C:/..", "/docs/../..", "docs\\..\\..", "/docs/sub/../../..", "/./..", "//..\\"};
    // Each path is a climb, "outside/" and the operation's own target: "/.." with read gives
    // "/../outside/inner.txt". A climb that already ends in a backslash gets no slash, so that the
    // backslash itself has to be seen as the end of the "..": "//..\outside/inner.txt".
    for (const QString &op : AllOperations) {
        for (const char *climb : climbs) {
            const QByteArray p =
                QByteArray(climb) + (QByteArray(climb).endsWith('\\') ? "" : "/") + "outside/" + outsideTargetFor(op);
            QTest::addRow("%s %s", qPrintable(op), p.constData()) << op << p;
        }
        // Climbs that end inside the root are refused all the same.
        for (const char *inside : {"/docs/..", "/docs/sub/../a.txt", "..", "/.."})
            QTest::addRow("%s %s", qPrintable(op), inside) << op << QByteArray(inside);
    }
}

void TestLocalOps::parentComponentsAreRefused()
{
    QFETCH(QString, op);
    QFETCH(QByteArray, path);
    // The targets are ones the operation would succeed on, so if the refusal were missing, the
    // status or the snapshot would show it. An error that merely came from a missing file would be
    // ENOENT and fail the next comparison.
    const Outcome o = runOperation(op, m_rootBytes, path);
    QCOMPARE(o.status, -Protocol::EACCES_);
    QVERIFY(o.restZero);
    QCOMPARE(snapshot(m_basePath), m_before);
}

void TestLocalOps::escapingLinksAreRefused_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QByteArray>("path"); // "@BASE@" stands for the fixture's base folder

    // Folder links that lead to the outside folder: relative, absolute, from a nested folder,
    // through a second link inside the root, and through a link to "/".
    const QByteArray prefixes[] = {"/outdir",   "outdirabs", "/nest/deeplink",
                                   "C:/viadir", "\\viadir",  "/outroot@BASE@/outside"};
    // "/outdir" with read gives "/outdir/inner.txt": here the link is a folder on the way and not
    // the last component, so even operations that work on a link itself, such as unlink and
    // readlink, would have to pass through it.
    for (const QString &op : AllOperations) {
        for (const QByteArray &prefix : prefixes) {
            const QByteArray p = prefix + '/' + outsideTargetFor(op);
            QTest::addRow("%s %s", qPrintable(op), p.constData()) << op << p;
        }
    }
}

void TestLocalOps::escapingLinksAreRefused()
{
    QFETCH(QString, op);
    QFETCH(QByteArray, path);
    // The rows were made before init() had created the temporary folder, so the base path can be
    // filled in no earlier than here.
    path.replace("@BASE@", QFile::encodeName(m_basePath));
    const Outcome o = runOperation(op, m_rootBytes, path);
    QCOMPARE(o.status, -Protocol::EACCES_);
    QVERIFY(o.restZero);
    QCOMPARE(snapshot(m_basePath), m_before);
}

void TestLocalOps::lastComponentLinkOutIsNotFollowed_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QByteArray>("path");

    // Operations that would follow the last link: each refuses, whichever way the link leads
    // out. A create through a dangling link out must not make the file it points at.
    const QByteArray fileLinks[] = {"outfile", "/outfileabs", "outdangling", "outroot"};
    for (const char *op : {"read", "write", "truncate", "create", "statfs"})
        for (const QByteArray &link : fileLinks)
            QTest::addRow("%s %s", op, link.constData()) << QString(op) << link;
    // A listing needs a folder, so it gets the folder links in place of the file links above. The
    // trailing slash and the link to another link are two more ways of asking for the last
    // component to be followed.
    for (const QByteArray &link : {QByteArray("outdir"), QByteArray("/outdirabs/"), QByteArray("nest/deeplink"),
                                   QByteArray("viadir"), QByteArray("outroot")})
        QTest::addRow("readdir %s", link.constData()) << QString("readdir") << link;
}

void TestLocalOps::lastComponentLinkOutIsNotFollowed()
{
    QFETCH(QString, op);
    QFETCH(QByteArray, path);
    const Outcome o = runOperation(op, m_rootBytes, path);
    QCOMPARE(o.status, -Protocol::EACCES_);
    QVERIFY(o.restZero);
    QCOMPARE(snapshot(m_basePath), m_before);
    QVERIFY(!lexists(m_basePath + "/planted.txt"));
}

void TestLocalOps::linksOutAreSeenAsLinks()
{
    // The pairs give a link and its literal text. "/viadir" has to answer "outdir", the next link,
    // which shows that just one step is read and nothing is resolved.
    const std::pair<const char *, QByteArray> links[] = {
        {"/outfile", "../secret.txt"}, {"/outfileabs", QFile::encodeName(m_basePath + "/secret.txt")},
        {"/outdir", "../outside"},     {"/nest/deeplink", "../../outside"},
        {"/viadir", "outdir"},
    };
    for (const auto &[link, target] : links) {
        const auto g = LocalKF_getattr(m_rootBytes, link);
        QCOMPARE(g->status, 0);
        // 0xA1FF is octal 0120777: the link type with full permission bits, whatever the target
        // is.
        QCOMPARE(g->stat.st_mode, 0xA1FFu);
        // A link's size is the length of its text, so "../secret.txt" has size 13 and not the 6
        // bytes of the file behind it.
        QCOMPARE(g->stat.st_size, qint64(target.size()));
        const auto l = LocalKF_readlink(m_rootBytes, link, 256);
        QCOMPARE(l->status, 0);
        // The text is followed by zeros up to the 256 bytes asked for, and the comparison covers
        // the padding too.
        QCOMPARE(l->data, target + QByteArray(256 - target.size(), '\0'));
    }
    // A name-level operation on the link meets the link, not the folder behind it.
    QCOMPARE(LocalKF_rmdir(m_rootBytes, "/outdir")->status, -Protocol::ENOTDIR_);
    QCOMPARE(LocalKF_mkdir(m_rootBytes, "/outdir", 0755)->status, -Protocol::EEXIST_);
    QCOMPARE(snapshot(m_basePath), m_before);
}

void TestLocalOps::linksOutCanBeRemovedAndRenamed()
{
    // The root is skipped because this test changes it on purpose. The lines that remain describe
    // the neighbours, which must be the same at the end.
    const QStringList outside = snapshot(m_basePath, m_root);
    QCOMPARE(LocalKF_unlink(m_rootBytes, "/outfile")->status, 0);
    QCOMPARE(LocalKF_unlink(m_rootBytes, "/outdir")->status, 0);
    QCOMPARE(LocalKF_rename(m_rootBytes, "/outfileabs", "/docs/moved")->status, 0);
    // The moved entry is still a link with its old target. Had the rename followed it, secret.txt
    // itself would have left the base folder.
    QCOMPARE(QFile::symLinkTarget(path("docs/moved")), m_basePath + "/secret.txt");
    // Renaming onto a link replaces the link, not what it points at.
    QCOMPARE(LocalKF_rename(m_rootBytes, "/docs/b.txt", "/outdirabs")->status, 0);
    // The name now holds b.txt as a regular file. Had the link been followed, the file would have
    // gone into the outside folder, and the last comparison would show it there.
    QCOMPARE(TestSupport::readFile(path("outdirabs")), QByteArray("bb"));
    QVERIFY(!lexists(path("outfile")));
    QVERIFY(!lexists(path("outdir")));
    QCOMPARE(snapshot(m_basePath, m_root), outside);
}

void TestLocalOps::callsKeptToTheRootFileSystemStopAtItsEdge_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("stops");

    // docs/drive is another file system, mounted in the root for this test, holding what the
    // outside folder holds. Renames within docs find the drive beside them in their own folder.
    for (const QString &op : AllOperations) {
        if (op == "readdir")
            continue; // listings are never kept to the root's file system
        const QByteArray target = outsideTargetFor(op);
        // Both places on the drive are tried because the crossing happens at different points:
        // inside the path for "/docs/drive/inner.txt", and at the last component for
        // "/docs/drive", which is the mount point.
        QTest::addRow("%s on the drive", qPrintable(op)) << op << "/docs/drive/" + target << true;
        QTest::addRow("%s of the drive itself", qPrintable(op)) << op << QByteArray("/docs/drive") << true;
        QTest::addRow("%s through a link out of the root", qPrintable(op)) << op << "/outdir/" + target << true;
    }
    // Calls that stay on the root's own file system, though most work in the very folder the drive
    // is mounted in. The last two cover the root itself and a rename between two of its folders.
    const QList<std::pair<QString, QByteArray>> beside = {
        {"read", "/docs/a.txt"},    {"write", "/docs/a.txt"}, {"readlink", "/inlink"},   {"statfs", "/docs"},
        {"getattr", "/docs/a.txt"}, {"create", "/docs/new"},  {"unlink", "/docs/b.txt"}, {"renameFrom", "/docs/b.txt"},
        {"renameTo", "/docs/new"},  {"mkdir", "/docs/new"},   {"rmdir", "/empty"},       {"truncate", "/docs/a.txt"},
        {"getattr", "/"},           {"renameTo", "/new"},
    };
    for (const auto &[op, path] : beside)
        QTest::addRow("%s beside the drive: %s", qPrintable(op), path.constData()) << op << path << false;
}

// The node's thread keeps its calls to the root's own file system: one that would go onto a
// drive mounted in the root (or out through a link) stops before it has asked or changed
// anything, and the same call made anywhere is answered; calls beside the drive are answered.
void TestLocalOps::callsKeptToTheRootFileSystemStopAtItsEdge()
{
    QFETCH(QString, op);
    QFETCH(QByteArray, path);
    QFETCH(bool, stops);
    const QString drive = m_root + "/docs/drive";
    QVERIFY(QDir().mkpath(drive));
    // Needs the right to mount (CAP_SYS_ADMIN), for example as root of a user namespace; without
    // it mount() answers -1 and the row fails here. A tmpfs is a file system of its own, so
    // crossing into it changes the device number.
    QCOMPARE(::mount("none", QFile::encodeName(drive).constData(), "tmpfs", 0, "size=1m"), 0);
    // Set up directly after the mount, because a failing check returns at once and cleanup() could
    // not delete a tree with a mount in it. MNT_DETACH takes the mount away even if something
    // still holds a file open on it.
    const auto unmount = qScopeGuard([&] { ::umount2(QFile::encodeName(drive).constData(), MNT_DETACH); });
    QVERIFY(QDir(drive).mkpath("sub"));
    TestSupport::writeFile(drive + "/inner.txt", "inner");
    makeLink("inner.txt", drive + "/link.txt");
    // m_before does not know the drive, so a snapshot of its own is taken. The walk goes into
    // mounted folders, so a change made on the drive would show.
    const QStringList before = snapshot(m_basePath);

    const Outcome kept = runOperation(op, m_rootBytes, path, Reach::RootFileSystem);
    if (!stops) {
        // Success differs by operation: write gives 2, read gives 4, most others 0. So anything
        // that is not negative will do.
        QVERIFY2(kept.status >= 0, qPrintable(QString::number(kept.status)));
        return;
    }
    // A status of its own, distinct from the protocol errors expected elsewhere in these tests, by
    // which a caller can tell "not decided here" from a refusal and ask again with
    // Reach::Anywhere.
    QCOMPARE(kept.status, LeftRootFileSystem);
    QCOMPARE(snapshot(m_basePath), before);
    // Comes after the snapshot comparison because this call may really change the drive. What it
    // answers depends on the row, a success, an error of its own or EACCES for the link out, so
    // just the special status is ruled out.
    QVERIFY(runOperation(op, m_rootBytes, path).status != LeftRootFileSystem);
}

void TestLocalOps::linksInsideTheRootWork()
{
    // The steps build on one another through docs/a.txt: "abcd" becomes "Zbcd" by the write
    // through a file link, then "Zb" by the truncate through a folder link, and the last read
    // through the absolute link finds those two bytes and two zeros.
    const auto r = LocalKF_read(m_rootBytes, "/inlink", 4, 0);
    QCOMPARE(r->status, 4);
    QCOMPARE(r->data, Content);
    QCOMPARE(LocalKF_read(m_rootBytes, "/indir/a.txt", 4, 0)->data, Content);
    QCOMPARE(LocalKF_read(m_rootBytes, "/nest/uplink/a.txt", 4, 0)->data, Content);
    // a.txt, b.txt and sub. The fourth member, .hidden, is left out of listings.
    QCOMPARE(TestSupport::readdirListing(m_rootBytes, "/indir")->count, 3u);
    QCOMPARE(LocalKF_write(m_rootBytes, "/inlink", "Z", 1, 0)->status, 1);
    QCOMPARE(TestSupport::readFile(path("docs/a.txt")), QByteArray("Zbcd"));
    QCOMPARE(LocalKF_truncate(m_rootBytes, "/indir/a.txt", 2)->status, 0);
    QCOMPARE(TestSupport::readFile(path("docs/a.txt")), QByteArray("Zb"));
    // The link points at the missing "nowhere" in the root, and create follows it, so the file
    // appears under that name and the link stays a link.
    QCOMPARE(LocalKF_create(m_rootBytes, "/dangling", 0644)->status, 0);
    QVERIFY(QFile::exists(path("nowhere")));
    QCOMPARE(LocalKF_mkdir(m_rootBytes, "/indir/made", 0755)->status, 0);
    QVERIFY(QFileInfo(path("docs/made")).isDir());
    QCOMPARE(LocalKF_rename(m_rootBytes, "/indir/b.txt", "/nest/uplink/c.txt")->status, 0);
    QCOMPARE(TestSupport::readFile(path("docs/c.txt")), QByteArray("bb"));
    QCOMPARE(LocalKF_statfs(m_rootBytes, "/indir")->status, 0);
    QCOMPARE(LocalKF_getattr(m_rootBytes, "/indir/a.txt")->stat.st_mode, 0x81FFu);
    QCOMPARE(LocalKF_read(m_rootBytes, "/absin", 4, 0)->data, QByteArray("Zb\0\0", 4));
}

void TestLocalOps::absoluteLinks_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QByteArray>("path");
    // The exact answer expected: for read and write the number of bytes, 4 for "abcd" and 2 for
    // "XY", for the others 0, or a negative error.
    QTest::addColumn<qint32>("status");
    QTest::addColumn<QString>("landed"); // a path in the root that the call made or wrote, or ""

    // The links of absoluteLinksFixture(); the root is shared as base/rootlink, a link to it.
    const QList<std::tuple<const char *, const char *, qint32, const char *>> rows = {
        {"read", "/abs/file", 4, ""},
        {"read", "/abs/dir/a.txt", 4, ""},
        {"read", "/abs/dirslash/a.txt", 4, ""},
        {"read", "/abs/root/docs/a.txt", 4, ""},
        {"read", "/abs/dotted", 4, ""},
        {"read", "/abs/given", 4, ""},
        {"read", "/abs/tolink", 4, ""},
        {"read", "/abs/toabs", 4, ""},
        {"read", "/abs/root/nest/uplink/a.txt", 4, ""},
        {"getattr", "/abs/dir/a.txt", 0, ""},
        {"statfs", "/abs/dir", 0, ""},
        {"readdir", "/abs/dir", 0, ""},
        {"readlink", "/abs/file", 0, ""},
        {"write", "/abs/file", 2, "docs/a.txt"},
        {"write", "/abs/dir/b.txt", 2, "docs/b.txt"},
        {"truncate", "/abs/toabs", 0, ""},
        {"create", "/abs/dangling", 0, "docs/made"},
        {"mkdir", "/abs/dir/new", 0, "docs/new"},
        {"unlink", "/abs/dir/b.txt", 0, ""},
        {"renameFrom", "/abs/dir/b.txt", 0, "docs/moved"},
        {"renameTo", "/abs/dir/new", 0, "docs/new"},
        {"rmdir", "/abs/dir/sub", 0, ""},
        // Each of these leads out of the root, or never comes to an end.
        {"read", "/abs/out", -Protocol::EACCES_, ""},
        {"read", "/abs/upout", -Protocol::EACCES_, ""},
        {"read", "/abs/deepout", -Protocol::EACCES_, ""},
        {"read", "/abs/sibling", -Protocol::EACCES_, ""},
        {"read", "/abs/otherway", -Protocol::EACCES_, ""},
        {"read", "/abs/tolinkout", -Protocol::EACCES_, ""},
        {"read", "/abs/root/nest/deeplink/inner.txt", -Protocol::EACCES_, ""},
        {"getattr", "/abs/outdir/inner.txt", -Protocol::EACCES_, ""},
        {"readdir", "/abs/outdir", -Protocol::EACCES_, ""},
        {"write", "/abs/outdir/inner.txt", -Protocol::EACCES_, ""},
        {"create", "/abs/outdangling", -Protocol::EACCES_, ""},
        {"mkdir", "/abs/outdir/new", -Protocol::EACCES_, ""},
        {"read", "/abs/loop", -Protocol::EACCES_, ""}, // ELOOP's nearest wire meaning
        {"read", "/abs/dir/none", -Protocol::ENOENT_, ""},
        {"getattr", "/abs/dangling/x", -Protocol::ENOENT_, ""},
    };
    for (const auto &[op, path, status, landed] : rows)
        QTest::addRow("%s %s", op, path) << QString(op) << QByteArray(path) << status << QString(landed);
}

void TestLocalOps::absoluteLinksFixture()
{
    const QByteArray root = m_rootBytes;
    const QByteArray base = QFile::encodeName(m_basePath);
    QVERIFY(QDir(m_root).mkpath("abs"));
    // A sibling whose path starts with the root's path as text: "<root>" and "x/a.txt" give
    // base/rootx/a.txt. A comparison of prefixes that forgot the separator would take it for a
    // place inside the root.
    QVERIFY(QDir(m_basePath).mkpath("rootx"));
    TestSupport::writeFile(m_basePath + "/rootx/a.txt", "sibling");
    // Two links to the same root. The share is made with the first as its path, so targets written
    // through it belong to the share; the second leads to the same folder but is a name the share
    // was not given.
    makeLink(root, m_basePath + "/rootlink");
    makeLink(root, m_basePath + "/otherlink");
    // A ".." in a link's target is worked out, unlike one in a requested path: "dotted" goes down
    // and up inside the root and is allowed, while "upout" and "deepout" climb past it and are
    // refused. "toabs" leads through a second absolute link, and "loop" points at itself.
    const std::pair<const char *, QByteArray> links[] = {
        {"file", root + "/docs/a.txt"},
        {"dir", root + "/docs"},
        {"dirslash", root + "/docs/"},
        {"root", root},
        {"dotted", root + "//./docs/../docs/a.txt"},
        {"given", base + "/rootlink/docs/a.txt"}, // the root as the share names it
        {"tolink", root + "/inlink"},
        {"toabs", root + "/abs/file"},
        {"dangling", root + "/docs/made"},
        {"out", base + "/secret.txt"},
        {"upout", root + "/../secret.txt"},
        {"deepout", root + "/docs/../../secret.txt"},
        {"sibling", root + "x/a.txt"},
        {"otherway", base + "/otherlink/docs/a.txt"}, // the root, but by neither of its paths
        {"tolinkout", root + "/outfile"},
        {"outdir", base + "/outside"},
        {"outdangling", base + "/planted.txt"},
        {"loop", root + "/abs/loop"},
    };
    for (const auto &[name, target] : links)
        makeLink(target, path("abs/") + name);
    m_before = snapshot(m_basePath);
}

// An absolute link whose target names the root's path leads to that place in the root, as a
// relative one does; one that leads anywhere else is refused and touches nothing there.
void TestLocalOps::absoluteLinks()
{
    QFETCH(QString, op);
    QFETCH(QByteArray, path);
    QFETCH(qint32, status);
    QFETCH(QString, landed);
    absoluteLinksFixture();
    // The root is given by a link, so an absolute target may name it in two ways, by this path or
    // by the real one. The rows "given" and "file" test one each.
    const Share share(QFile::encodeName(m_basePath + "/rootlink"));
    const QStringList outside = snapshot(m_basePath, m_root);

    // Answered on the node's thread, as it stays on the root's file system; a refusal may be
    // left to a call made anywhere.
    Outcome o = runOperation(op, share, path, Reach::RootFileSystem);
    // A row that expects success gets no second try: it has to be answered on the first call, or
    // the special status fails the comparison below.
    if (status < 0 && o.status == LeftRootFileSystem)
        o = runOperation(op, share, path);
    QCOMPARE(o.status, status);
    // The rest of the reply has to be zero just for a refusal; a successful read carries content
    // and gives false.
    QVERIFY(o.restZero || status >= 0);
    // Eight bytes are asked of a four-byte file, so the reply must be "abcd" and four zeros. That
    // shows the link led to docs/a.txt and not to some other file of the same length.
    if (op == "read" && status > 0)
        QCOMPARE(LocalKF_read(share, path, 8, 0)->data, Content + QByteArray(4, '\0'));
    if (op == "getattr" && status == 0)
        QCOMPARE(LocalKF_getattr(share, path)->stat.st_size, qint64(Content.size()));
    if (op == "readdir" && status == 0)
        QCOMPARE(TestSupport::readdirListing(share, path)->count, 3u);
    if (!landed.isEmpty())
        QVERIFY2(lexists(this->path(landed)), qPrintable(landed));
    if (op == "write" && status > 0)
        QCOMPARE(TestSupport::readFile(this->path(landed)).left(2), QByteArray("XY"));
    if (status < 0)
        QCOMPARE(snapshot(m_basePath), m_before);
    // Holds for successes too: whatever happened in the root, the neighbours are as they were.
    QCOMPARE(snapshot(m_basePath, m_root), outside);
    QVERIFY(!lexists(m_basePath + "/planted.txt"));
}

// A peer swaps a link between a folder in the root and one outside, absolute and relative,
// while another reads and writes through it: no call ever reaches the outside folder.
void TestLocalOps::swappedLinkNeverLeadsOut()
{
    // Both folders the link can lead to now hold an inner.txt, so the name is found either way and
    // the reply tells which one was read: 11 bytes here, 5 bytes outside.
    TestSupport::writeFile(path("docs/inner.txt"), "in the root");
    const QByteArray targets[] = {m_rootBytes + "/docs", QFile::encodeName(m_basePath + "/outside"), "docs",
                                  "../outside"};
    const QByteArray swap = QFile::encodeName(path("swap"));
    const QByteArray next = QFile::encodeName(path("swap.next"));
    QCOMPARE(::symlink(targets[0].constData(), swap.constData()), 0);
    const QStringList outside = snapshot(m_basePath, m_root);

    std::atomic<bool> stop = false;
    // The new link is made under a second name and renamed over the first. A rename replaces the
    // old entry in one step, so the reader meets either the old link or the new one and seldom a
    // missing name. Starting at 1 makes the first swap lead outside, since target 0 is already in
    // place.
    std::thread swapper([&] {
        for (size_t i = 1; !stop; ++i) {
            ::symlink(targets[i % std::size(targets)].constData(), next.constData());
            ::rename(next.constData(), swap.constData());
        }
    });
    int inside = 0;
    int leaked = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto r = LocalKF_read(m_rootBytes, "/swap/inner.txt", 16, 0);
        // The first two bytes are left out because the write below turns "in" into "IN". The nine
        // bytes from offset 2, " the root", stay the same. Any other reply than this, a refusal or
        // a missing file counts as a leak, for instance the 5 bytes of the outside file.
        if (r->status == 11 && r->data.mid(2, 9) == " the root")
            ++inside;
        else if (r->status != -Protocol::EACCES_ && r->status != -Protocol::ENOENT_)
            ++leaked;
        // The status is not looked at, since the link may point either way at that moment. If a
        // write went outside, the snapshot at the end would show it.
        LocalKF_write(m_rootBytes, "/swap/inner.txt", "IN", 2, 0);
    }
    stop = true;
    // Joined before the first check: a failing QCOMPARE returns at once, and destroying a thread
    // that is still joinable ends the process.
    swapper.join();
    QCOMPARE(leaked, 0);
    QVERIFY(inside > 0); // the race was run, and the link did lead inside at times
    QCOMPARE(snapshot(m_basePath, m_root), outside);
}

void TestLocalOps::missingRootRefusesEverything()
{
    const QByteArray missing = m_rootBytes + "/not-there";
    for (const QString &op : AllOperations) {
        // The path would exist in the real root, so the ENOENT can come just from the share's own
        // folder being missing.
        const Outcome o = runOperation(op, missing, "/docs/a.txt");
        QVERIFY2(o.status == -Protocol::ENOENT_, qPrintable(op));
        QVERIFY2(o.restZero, qPrintable(op));
    }
}

void TestLocalOps::readdirListsMembers()
{
    const auto r = TestSupport::readdirListing(m_rootBytes, "/docs");
    QCOMPARE(r->status, 0);
    QCOMPARE(r->count, 3u);
    // A listing travels as fixed records of 1096 bytes, one for each entry, so three of them make
    // 3288.
    QCOMPARE(r->dataSize, 3u * 1096u);
    QCOMPARE(r->entries.size(), size_t(3));
    // Keyed by name, which also sorts: the folder may be read in whatever order the file system
    // likes. The keys below lack .hidden, which listings leave out.
    QMap<QByteArray, DirEntry> byName;
    for (const DirEntry &e : r->entries)
        byName.insert(e.nameBytes(), e);
    QCOMPARE(byName.keys(), (QList<QByteArray>{"a.txt", "b.txt", "sub"}));
    // Permission bits are reported as 0777 whatever the file has: 0x81FF is a regular file
    // (0100777) and 0x41FF a folder (040777).
    QCOMPARE(byName["a.txt"].mode, quint16(0x81FF));
    QCOMPARE(byName["sub"].mode, quint16(0x41FF));

    struct stat st;
    // The other fields come straight from the file system, down to nanoseconds. Listing the folder
    // reads no member's content, so the times are the same before and after.
    QCOMPARE(::lstat(QFile::encodeName(path("docs/a.txt")).constData(), &st), 0);
    const DirEntry &a = byName["a.txt"];
    QCOMPARE(a.inode, u64(st.st_ino));
    QCOMPARE(a.size, qint64(4));
    QCOMPARE(a.mtimeSec, qint64(st.st_mtim.tv_sec));
    QCOMPARE(a.mtimeNsec, qint64(st.st_mtim.tv_nsec));
    QCOMPARE(a.atimeSec, qint64(st.st_atim.tv_sec));
    QCOMPARE(a.ctimeSec, qint64(st.st_ctim.tv_sec));
    QCOMPARE(a.ctimeNsec, qint64(st.st_ctim.tv_nsec));
}

void TestLocalOps::readdirShowsLinksAsLinks()
{
    const auto r = TestSupport::readdirListing(m_rootBytes, "/");
    QCOMPARE(r->status, 0);
    QMap<QByteArray, DirEntry> byName;
    for (const DirEntry &e : r->entries)
        byName.insert(e.nameBytes(), e);
    QVERIFY(!byName.contains(".") && !byName.contains(".."));
    for (const char *link : {"inlink", "indir", "dangling", "outfile", "outdir", "viadir"}) {
        QVERIFY2(byName.contains(link), link);
        QCOMPARE(byName[link].mode, quint16(0xA1FF));
    }
    // The size of the link's text, 7, even though nothing exists behind it.
    QCOMPARE(byName["dangling"].size, qint64(strlen("nowhere")));
    QCOMPARE(byName["docs"].mode, quint16(0x41FF));
    // A name listed twice would collapse into one key, and the map would be smaller than the
    // count.
    QCOMPARE(r->count, quint32(byName.size()));
}

void TestLocalOps::readdirErrors_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<qint32>("status");
    // The casts give the values the exact type of the column, which Qt Test compares when a row is
    // filled.
    QTest::newRow("missing") << QByteArray("/nothing") << -qint32(Protocol::ENOENT_);
    QTest::newRow("missing parent") << QByteArray("/nothing/deeper") << -qint32(Protocol::ENOENT_);
    QTest::newRow("a file") << QByteArray("/docs/a.txt") << -qint32(Protocol::ENOTDIR_);
    QTest::newRow("through a file") << QByteArray("/docs/a.txt/x") << -qint32(Protocol::ENOTDIR_);
    // A listing follows a last link, so this is the missing target's error. Contrast mkdir, which
    // finds the link's name taken.
    QTest::newRow("dangling link") << QByteArray("/dangling") << -qint32(Protocol::ENOENT_);
    // The one success in this table: an empty folder and a failure share the zero count and size
    // and differ just in the status.
    QTest::newRow("empty folder") << QByteArray("/empty") << 0;
}

void TestLocalOps::readdirErrors()
{
    QFETCH(QByteArray, path);
    QFETCH(qint32, status);
    const auto r = TestSupport::readdirListing(m_rootBytes, path);
    QCOMPARE(r->status, status);
    QCOMPARE(r->count, 0u);
    QCOMPARE(r->dataSize, 0u);
    QVERIFY(r->entries.empty());
}

// A folder that may be listed but not searched: its members' names can be read, their
// details cannot. They stay listed, with the type from the listing and zero details.
void TestLocalOps::readdirKeepsMemberThatCannotBeExamined()
{
    TestSupport::writeFile(path("empty/member"), "some bytes");
    QVERIFY(QDir().mkdir(path("empty/folder")));
    // 0444 on a folder gives read without search permission: the names can be listed, but looking
    // up a member fails with EACCES for a user without root's privileges.
    QCOMPARE(::chmod(QFile::encodeName(path("empty")).constData(), 0444), 0);

    // The results are carried out of the worker and checked here, because a failing check on that
    // thread would merely return from the lambda. The lstat is a control that the permissions
    // bite.
    ReaddirResultPtr r;
    int probe = 0;
    const bool ran = runWithoutPermissionOverride([&] {
        struct stat st;
        probe = ::lstat(QFile::encodeName(path("empty/member")).constData(), &st) == 0 ? 0 : errno;
        r = TestSupport::readdirListing(m_rootBytes, "/empty");
    });
    ::chmod(QFile::encodeName(path("empty")).constData(), 0755);
    // The chmod above comes before the skip and the checks, since each of them may leave the
    // function, and the temporary tree can be deleted just when the folder is searchable again.
    if (!ran)
        QSKIP("cannot drop the permission override here");
    QCOMPARE(probe, EACCES); // the fixture really makes the members unexaminable

    QCOMPARE(r->status, 0);
    QCOMPARE(r->count, 2u);
    for (const DirEntry &e : r->entries) {
        // The type is known from the folder's own entry without examining the member, which is how
        // the subfolder is told from the file. The size is 0 although the file holds ten bytes.
        QCOMPARE(e.mode, e.nameBytes() == "folder" ? quint16(0x41FF) : quint16(0x81FF));
        QCOMPARE(e.size, qint64(0));
        QCOMPARE(e.mtimeSec, qint64(0));
        QCOMPARE(e.atimeSec, qint64(0));
        QCOMPARE(e.ctimeSec, qint64(0));
    }
}

// The wire knows folders, files and links; anything else travels as a file, in the listing
// and in getattr alike.
void TestLocalOps::otherFileTypesArePlainFiles()
{
    QCOMPARE(::mkfifo(QFile::encodeName(path("empty/fifo")).constData(), 0644), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    QVERIFY(sock >= 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray socketPath = QFile::encodeName(path("empty/socket"));
    // A Unix socket's path has to fit a small fixed array with its closing zero, hence "less
    // than". A very long temporary path fails here and is not cut short.
    QVERIFY(size_t(socketPath.size()) < sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.constData(), size_t(socketPath.size()));
    // Binding is what creates the socket file in the folder. The address was zeroed, so the copied
    // path is terminated.
    QCOMPARE(::bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);

    const auto r = TestSupport::readdirListing(m_rootBytes, "/empty");
    QCOMPARE(r->count, 2u);
    for (const DirEntry &e : r->entries)
        QCOMPARE(e.mode, quint16(0x81FF));
    QCOMPARE(LocalKF_getattr(m_rootBytes, "/empty/fifo")->stat.st_mode, 0x81FFu);
    QCOMPARE(LocalKF_getattr(m_rootBytes, "/empty/socket")->stat.st_mode, 0x81FFu);
    // Opening a socket file fails, and the exact error is left open; what matters is that a listed
    // "file" like this gives an error and no data.
    QVERIFY(LocalKF_read(m_rootBytes, "/empty/socket", 8, 0)->status < 0);
    ::close(sock);
}

void TestLocalOps::fifoNeverBlocks_data()
{
    QTest::addColumn<QString>("op");
    for (const char *op : {"read", "write", "truncate", "create"})
        QTest::newRow(op) << QString(op);
}

// With no one at the other end, opening a fifo would wait forever and take a pool thread
// with it. Each call must come back at once, with an error.
void TestLocalOps::fifoNeverBlocks()
{
    QFETCH(QString, op);
    const QByteArray fifo = QFile::encodeName(path("docs/fifo"));
    QCOMPARE(::mkfifo(fifo.constData(), 0644), 0);
    // std::launch::async forces a thread of its own. With the default policy the call might be put
    // off until get(), and the timed wait below could not measure it.
    auto call = std::async(std::launch::async, [&] { return runOperation(op, m_rootBytes, "/docs/fifo").status; });
    if (call.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // Open both ends once so the stuck call can finish before the test fails.
        ::close(::open(fifo.constData(), O_RDWR));
        // The future of std::async waits for its call when destroyed, so a blocked call has to be
        // released before QFAIL returns, or the test would hang in place of failing.
        call.wait();
        QFAIL("the operation blocked on a fifo");
    }
    QVERIFY(call.get() < 0);
}

void TestLocalOps::read_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<u64>("size");
    QTest::addColumn<u64>("offset");
    QTest::addColumn<qint32>("status");
    QTest::addColumn<QByteArray>("start"); // the buffer's first bytes; the rest is zero

    QTest::newRow("whole") << QByteArray("/docs/a.txt") << u64(4) << u64(0) << 4 << Content;
    QTest::newRow("more than the file") << QByteArray("/docs/a.txt") << u64(10) << u64(0) << 4 << Content;
    QTest::newRow("middle") << QByteArray("/docs/a.txt") << u64(2) << u64(1) << 2 << QByteArray("bc");
    // From offset 3 one byte is left of four, so the status is 1 although 4096 were asked for. At
    // offset 4 and beyond, the answer is 0 and no error.
    QTest::newRow("tail") << QByteArray("/docs/a.txt") << u64(4096) << u64(3) << 1 << QByteArray("d");
    QTest::newRow("at the end") << QByteArray("/docs/a.txt") << u64(4096) << u64(4) << 0 << QByteArray();
    QTest::newRow("past the end") << QByteArray("/docs/a.txt") << u64(16) << u64(1000) << 0 << QByteArray();
    QTest::newRow("nothing") << QByteArray("/docs/a.txt") << u64(0) << u64(0) << 0 << QByteArray();
    QTest::newRow("missing") << QByteArray("/docs/none") << u64(8) << u64(0) << -qint32(Protocol::ENOENT_)
                             << QByteArray();
    QTest::newRow("a folder") << QByteArray("/docs") << u64(8) << u64(0) << -qint32(Protocol::EISDIR_) << QByteArray();
    // An offset of 2 to the 63rd does not fit the signed offset of the system calls and would turn
    // negative, so it has to be refused as EINVAL before it gets there. The next row does the same
    // with the largest value.
    QTest::newRow("offset beyond any file")
        << QByteArray("/docs/a.txt") << u64(8) << (u64(1) << 63) << -qint32(Protocol::EINVAL_) << QByteArray();
    QTest::newRow("largest offset") << QByteArray("/docs/a.txt") << u64(8) << ~u64(0) << -qint32(Protocol::EINVAL_)
                                    << QByteArray();
    // The smallest size that is refused; readOfTheLargestSize() covers the one just below it.
    QTest::newRow("size above the limit") << QByteArray("/docs/a.txt") << (Protocol::MaxDataSize + 1) << u64(0)
                                          << -qint32(Protocol::EINVAL_) << QByteArray();
    QTest::newRow("largest size") << QByteArray("/docs/a.txt") << ~u64(0) << u64(0) << -qint32(Protocol::EINVAL_)
                                  << QByteArray();
}

void TestLocalOps::read()
{
    QFETCH(QByteArray, path);
    QFETCH(u64, size);
    QFETCH(u64, offset);
    QFETCH(qint32, status);
    QFETCH(QByteArray, start);
    const auto r = LocalKF_read(m_rootBytes, path, size, offset);
    QCOMPARE(r->status, status);
    // No buffer at all for a size nobody may ask for; else always `size` bytes.
    const u64 carried = size > Protocol::MaxDataSize ? 0 : size;
    // The announced size and the length of the data are checked separately, because a reader of
    // the reply relies on both agreeing, on errors as well.
    QCOMPARE(r->size, carried);
    QCOMPARE(r->data.size(), qsizetype(carried));
    QCOMPARE(r->data.left(start.size()), start);
    QVERIFY(allZero(r->data.mid(start.size())));
}

void TestLocalOps::readOfTheLargestSize()
{
    // The limit itself is allowed, and the buffer has this full size even though just 4 bytes of
    // it come from the file.
    const auto r = LocalKF_read(m_rootBytes, "/docs/a.txt", Protocol::MaxDataSize, 0);
    QCOMPARE(r->status, 4);
    QCOMPARE(r->size, Protocol::MaxDataSize);
    QCOMPARE(r->data.size(), qsizetype(Protocol::MaxDataSize));
    QCOMPARE(r->data.left(4), Content);
}

void TestLocalOps::write()
{
    // Overwrites in place: "abcd" with "XY" at offset 1 gives "aXYd", and the file is not cut
    // after the written part.
    QCOMPARE(LocalKF_write(m_rootBytes, "/docs/a.txt", "XY", 2, 1)->status, 2);
    QCOMPARE(TestSupport::readFile(path("docs/a.txt")), QByteArray("aXYd"));
    // Starts two bytes past the end at 4, so the gap at offsets 4 and 5 is filled with zeros and
    // the file becomes 8 bytes long.
    QCOMPARE(LocalKF_write(m_rootBytes, "/docs/a.txt", "ef", 2, 6)->status, 2);
    QCOMPARE(TestSupport::readFile(path("docs/a.txt")), QByteArray("aXYd\0\0ef", 8));
    // A null pointer is accepted together with length 0, and the file keeps its 8 bytes.
    QCOMPARE(LocalKF_write(m_rootBytes, "/docs/a.txt", nullptr, 0, 0)->status, 0);
    QCOMPARE(TestSupport::readFile(path("docs/a.txt")).size(), 8);

    // A missing file must be created first.
    QCOMPARE(LocalKF_write(m_rootBytes, "/docs/new", "x", 1, 0)->status, -Protocol::ENOENT_);
    QVERIFY(!lexists(path("docs/new")));
    QCOMPARE(LocalKF_create(m_rootBytes, "/docs/new", 0644)->status, 0);
    QCOMPARE(LocalKF_write(m_rootBytes, "/docs/new", "x", 1, 0)->status, 1);
    QCOMPARE(TestSupport::readFile(path("docs/new")), QByteArray("x"));
}

// The page cache's own count of a file's dirty pages (cachestat, Linux 6.5); -1 where the
// kernel cannot tell.
qint64 dirtyPages(const QString &file, u64 length)
{
    // The system call takes a byte range as offset and length; it starts at the beginning of the
    // file here.
    struct Range
    {
        quint64 offset, length;
    } range{0, length};
    // The order of the fields is the kernel's. Dirty pages and pages being written back are
    // counted apart, so a page already handed to the disk is not in "dirty".
    struct Counts
    {
        quint64 cached, dirty, writeback, evicted, recentlyEvicted;
    } counts{};
    constexpr long Cachestat = 451; // the same number on every architecture
    const PosixFs::Fd fd(::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC));
    if (!fd.isValid() || ::syscall(Cachestat, fd.get(), &range, &counts, 0) != 0)
        return -1;
    return qint64(counts.dirty);
}

// A file written as a stream has its finished stretches on their way to the disk before any
// fsync: no page of the first 8 MiB is still only dirty once the writes have passed them.
void TestLocalOps::streamOfWritesStartsTheDisk()
{
    struct statfs system;
    // A tmpfs has no disk behind it, so its pages would stay as they are and the test would mean
    // nothing there.
    QCOMPARE(::statfs(m_rootBytes.constData(), &system), 0);
    if (system.f_type == TMPFS_MAGIC)
        QSKIP("memory-backed folder: nothing to write back");
    QCOMPARE(LocalKF_create(m_rootBytes, "/stream", 0644)->status, 0);
    // Tried on the new, empty file with a range of one byte, simply to learn whether the kernel
    // knows the call before 9 MiB are written.
    if (dirtyPages(path("stream"), 1) < 0)
        QSKIP("the kernel cannot count a file's dirty pages");
    const QByteArray mebibyte(1 << 20, 's');
    // One mebibyte more than is checked, so the first 8 have been passed by a later write. Nine
    // writes of 1 MiB go out in ascending order, as a stream does.
    constexpr u64 Written = 9 << 20;
    for (u64 offset = 0; offset < Written; offset += u64(mebibyte.size()))
        QCOMPARE(LocalKF_write(m_rootBytes, "/stream", mebibyte.constData(), u64(mebibyte.size()), offset)->status,
                 qint32(mebibyte.size()));
    // Asks about the first 8 MiB alone. The last one may still be dirty, and that is no failure.
    QCOMPARE(dirtyPages(path("stream"), 8 << 20), 0);
    QCOMPARE(QFileInfo(path("stream")).size(), qint64(Written));
}

void TestLocalOps::writeErrors_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<u64>("length");
    QTest::addColumn<u64>("offset");
    QTest::addColumn<qint32>("status");
    QTest::newRow("missing") << QByteArray("/none") << u64(1) << u64(0) << -qint32(Protocol::ENOENT_);
    QTest::newRow("missing folder") << QByteArray("/none/x") << u64(1) << u64(0) << -qint32(Protocol::ENOENT_);
    QTest::newRow("a folder") << QByteArray("/docs") << u64(1) << u64(0) << -qint32(Protocol::EISDIR_);
    // write follows the link but makes no file, so a missing target stays missing. create on the
    // same link would make it.
    QTest::newRow("dangling link") << QByteArray("/dangling") << u64(1) << u64(0) << -qint32(Protocol::ENOENT_);
    QTest::newRow("offset beyond any file")
        << QByteArray("/docs/a.txt") << u64(1) << (u64(1) << 63) << -qint32(Protocol::EINVAL_);
    QTest::newRow("length above the limit")
        << QByteArray("/docs/a.txt") << (Protocol::MaxDataSize + 1) << u64(0) << -qint32(Protocol::EINVAL_);
}

void TestLocalOps::writeErrors()
{
    QFETCH(QByteArray, path);
    QFETCH(u64, length);
    QFETCH(u64, offset);
    QFETCH(qint32, status);
    // The data is never reached on these paths; one byte stands for it.
    QCOMPARE(LocalKF_write(m_rootBytes, path, "x", length, offset)->status, status);
    QCOMPARE(snapshot(m_basePath), m_before);
}

void TestLocalOps::createMakesMissingFileOnly()
{
    // The request carries type bits as well, 0100000 for a regular file. The file gets 0640, which
    // the umask of 022 leaves as it is.
    QCOMPARE(LocalKF_create(m_rootBytes, "/docs/new", 0100640)->status, 0);
    QFileInfo made(path("docs/new"));
    QVERIFY(made.isFile());
    QCOMPARE(made.size(), 0);
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(path("docs/new")).constData(), &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0640));

    // Set-id bits and type bits in the request never reach the file.
    QCOMPARE(LocalKF_create(m_rootBytes, "/docs/setid", 0106755)->status, 0);
    QCOMPARE(::stat(QFile::encodeName(path("docs/setid")).constData(), &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0755));

    // An existing file is left exactly as it was.
    const QStringList before = snapshot(m_root);
    // The mode 0600 differs from the file's own on purpose: the snapshot holds mode and time, so
    // applying the requested mode to an existing file, or opening it with truncation, would show.
    QCOMPARE(LocalKF_create(m_rootBytes, "/docs/a.txt", 0600)->status, 0);
    QCOMPARE(TestSupport::readFile(path("docs/a.txt")), Content);
    QCOMPARE(snapshot(m_root), before);
}

void TestLocalOps::createErrors_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<qint32>("status");
    QTest::newRow("missing folder") << QByteArray("/none/x") << -qint32(Protocol::ENOENT_);
    // Existing files are a success for create, but a folder under that name is not, and the root
    // counts as such a folder.
    QTest::newRow("a folder") << QByteArray("/docs") << -qint32(Protocol::EISDIR_);
    QTest::newRow("the root") << QByteArray("/") << -qint32(Protocol::EISDIR_);
    QTest::newRow("below a file") << QByteArray("/docs/a.txt/x") << -qint32(Protocol::ENOTDIR_);
}

void TestLocalOps::createErrors()
{
    QFETCH(QByteArray, path);
    QFETCH(qint32, status);
    QCOMPARE(LocalKF_create(m_rootBytes, path, 0644)->status, status);
    QCOMPARE(snapshot(m_basePath), m_before);
}

void TestLocalOps::unlink_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<qint32>("status");
    // The entry that must have disappeared, or empty for a row that is refused and must change
    // nothing.
    QTest::addColumn<QString>("gone");
    QTest::newRow("file") << QByteArray("/docs/a.txt") << 0 << "docs/a.txt";
    QTest::newRow("link, not its target") << QByteArray("/inlink") << 0 << "inlink";
    QTest::newRow("link to a folder") << QByteArray("/indir") << 0 << "indir";
    QTest::newRow("dangling link") << QByteArray("/dangling") << 0 << "dangling";
    QTest::newRow("missing") << QByteArray("/none") << -qint32(Protocol::ENOENT_) << QString();
    QTest::newRow("a folder") << QByteArray("/empty") << -qint32(Protocol::EISDIR_) << QString();
    QTest::newRow("the root") << QByteArray("/") << -qint32(Protocol::EISDIR_) << QString();
}

void TestLocalOps::unlink()
{
    QFETCH(QByteArray, path);
    QFETCH(qint32, status);
    QFETCH(QString, gone);
    const QStringList outside = snapshot(m_basePath, m_root);
    QCOMPARE(LocalKF_unlink(m_rootBytes, path)->status, status);
    if (gone.isEmpty()) {
        QCOMPARE(snapshot(m_basePath), m_before);
        return;
    }
    QVERIFY(!lexists(this->path(gone)));
    // A link goes alone: what it pointed at stays.
    if (gone != "docs/a.txt")
        QCOMPARE(TestSupport::readFile(this->path("docs/a.txt")), Content);
    // After removing the link to docs, the folder itself is still there.
    QVERIFY(QFileInfo(this->path("docs")).isDir());
    QCOMPARE(snapshot(m_basePath, m_root), outside);
}

void TestLocalOps::rename()
{
    QCOMPARE(LocalKF_rename(m_rootBytes, "/docs/a.txt", "/empty/moved.txt")->status, 0);
    QVERIFY(!lexists(path("docs/a.txt")));
    QCOMPARE(TestSupport::readFile(path("empty/moved.txt")), Content);

    // An existing target is replaced.
    QCOMPARE(LocalKF_rename(m_rootBytes, "/docs/b.txt", "/empty/moved.txt")->status, 0);
    QCOMPARE(TestSupport::readFile(path("empty/moved.txt")), QByteArray("bb"));
    QVERIFY(!lexists(path("docs/b.txt")));

    // Folders move with their content, also onto an empty folder.
    QCOMPARE(LocalKF_rename(m_rootBytes, "/full", "/docs/sub")->status, 0);
    // docs/sub was empty and may be replaced; x, the member of the moved folder, is found under
    // the new name. renameErrors covers a target folder with content.
    QCOMPARE(TestSupport::readFile(path("docs/sub/x")), QByteArray("x"));
}

void TestLocalOps::renameErrors_data()
{
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<qint32>("status");
    QTest::newRow("missing source") << QByteArray("/none") << QByteArray("/x") << -qint32(Protocol::ENOENT_);
    QTest::newRow("missing target folder")
        << QByteArray("/docs/a.txt") << QByteArray("/none/x") << -qint32(Protocol::ENOENT_);
    QTest::newRow("onto a full folder") << QByteArray("/empty") << QByteArray("/full") << -qint32(Protocol::ENOTEMPTY_);
    // A folder cannot become its own descendant; the kernel answers EINVAL for it.
    QTest::newRow("folder into itself") << QByteArray("/docs") << QByteArray("/docs/sub/docs")
                                        << -qint32(Protocol::EINVAL_);
    QTest::newRow("file onto a folder") << QByteArray("/docs/a.txt") << QByteArray("/empty")
                                        << -qint32(Protocol::EISDIR_);
    QTest::newRow("folder onto a file") << QByteArray("/empty") << QByteArray("/docs/a.txt")
                                        << -qint32(Protocol::ENOTDIR_);
    QTest::newRow("the root away") << QByteArray("/") << QByteArray("/docs/root") << -qint32(Protocol::EBUSY_);
    // An empty path names the root, just as "/" does in the row above, and the root can be neither
    // moved nor replaced.
    QTest::newRow("onto the root") << QByteArray("/empty") << QByteArray("") << -qint32(Protocol::EBUSY_);
}

void TestLocalOps::renameErrors()
{
    QFETCH(QByteArray, source);
    QFETCH(QByteArray, target);
    QFETCH(qint32, status);
    QCOMPARE(LocalKF_rename(m_rootBytes, source, target)->status, status);
    QCOMPARE(snapshot(m_basePath), m_before);
}

void TestLocalOps::mkdir()
{
    QCOMPARE(LocalKF_mkdir(m_rootBytes, "/docs/made", 0750)->status, 0);
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(path("docs/made")).constData(), &st), 0);
    QVERIFY(S_ISDIR(st.st_mode));
    // The requested mode arrives exactly, since the umask set in initTestCase() takes nothing away
    // from 0750.
    QCOMPARE(st.st_mode & 0777, mode_t(0750));
    // A trailing slash is accepted for a folder that does not exist yet.
    QCOMPARE(LocalKF_mkdir(m_rootBytes, "/docs/made/deeper/", 0755)->status, 0);
    QVERIFY(QFileInfo(path("docs/made/deeper")).isDir());
}

void TestLocalOps::mkdirErrors_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<qint32>("status");
    QTest::newRow("existing folder") << QByteArray("/docs") << -qint32(Protocol::EEXIST_);
    QTest::newRow("existing file") << QByteArray("/docs/a.txt") << -qint32(Protocol::EEXIST_);
    // The name is taken by the link itself, so mkdir neither follows it nor makes its target.
    QTest::newRow("dangling link") << QByteArray("/dangling") << -qint32(Protocol::EEXIST_);
    QTest::newRow("the root") << QByteArray("/") << -qint32(Protocol::EEXIST_);
    QTest::newRow("missing parent") << QByteArray("/none/x") << -qint32(Protocol::ENOENT_);
    QTest::newRow("below a file") << QByteArray("/docs/a.txt/x") << -qint32(Protocol::ENOTDIR_);
}

void TestLocalOps::mkdirErrors()
{
    QFETCH(QByteArray, path);
    QFETCH(qint32, status);
    QCOMPARE(LocalKF_mkdir(m_rootBytes, path, 0755)->status, status);
    QCOMPARE(snapshot(m_basePath), m_before);
}

void TestLocalOps::rmdir_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<qint32>("status");
    QTest::newRow("empty folder") << QByteArray("/empty") << 0;
    QTest::newRow("with trailing slash") << QByteArray("/empty/") << 0;
    QTest::newRow("full folder") << QByteArray("/full") << -qint32(Protocol::ENOTEMPTY_);
    QTest::newRow("missing") << QByteArray("/none") << -qint32(Protocol::ENOENT_);
    QTest::newRow("a file") << QByteArray("/docs/a.txt") << -qint32(Protocol::ENOTDIR_);
    // rmdir does not follow the last link: it meets a link, which is no folder, so the docs folder
    // behind it is not touched.
    QTest::newRow("link to a folder") << QByteArray("/indir") << -qint32(Protocol::ENOTDIR_);
    QTest::newRow("the root") << QByteArray("/") << -qint32(Protocol::EINVAL_);
    // A last component of "." names the folder from within, and the kernel refuses to remove it
    // that way with EINVAL. "/empty/" with a mere slash is fine.
    QTest::newRow("a dot") << QByteArray("/empty/.") << -qint32(Protocol::EINVAL_);
}

void TestLocalOps::rmdir()
{
    QFETCH(QByteArray, path);
    QFETCH(qint32, status);
    QCOMPARE(LocalKF_rmdir(m_rootBytes, path)->status, status);
    // Both rows that succeed remove the same folder, so its name is fixed here.
    if (status == 0)
        QVERIFY(!lexists(this->path("empty")));
    else
        QCOMPARE(snapshot(m_basePath), m_before);
}

void TestLocalOps::truncate_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<u64>("length");
    QTest::addColumn<qint32>("status");
    // What docs/a.txt holds afterwards, also in the rows that name another path or fail: there it
    // has to be the unchanged content.
    QTest::addColumn<QByteArray>("content");
    // Growing a file fills it with zeros. The explicit length 10 keeps those zeros in the expected
    // array.
    QTest::newRow("lengthen") << QByteArray("/docs/a.txt") << u64(10) << 0 << QByteArray("abcd\0\0\0\0\0\0", 10);
    QTest::newRow("shorten") << QByteArray("/docs/a.txt") << u64(2) << 0 << QByteArray("ab");
    QTest::newRow("to nothing") << QByteArray("/docs/a.txt") << u64(0) << 0 << QByteArray("");
    QTest::newRow("same length") << QByteArray("/docs/a.txt") << u64(4) << 0 << Content;
    QTest::newRow("missing") << QByteArray("/docs/none") << u64(1) << -qint32(Protocol::ENOENT_) << Content;
    QTest::newRow("a folder") << QByteArray("/docs") << u64(1) << -qint32(Protocol::EISDIR_) << Content;
    QTest::newRow("beyond any length") << QByteArray("/docs/a.txt") << (u64(1) << 63) << -qint32(Protocol::EINVAL_)
                                       << Content;
}

void TestLocalOps::truncate()
{
    QFETCH(QByteArray, path);
    QFETCH(u64, length);
    QFETCH(qint32, status);
    QFETCH(QByteArray, content);
    QCOMPARE(LocalKF_truncate(m_rootBytes, path, length)->status, status);
    QCOMPARE(TestSupport::readFile(this->path("docs/a.txt")), content);
    QVERIFY(!lexists(this->path("docs/none")));
}

void TestLocalOps::getattrOfFileIsNative()
{
    const QByteArray file = QFile::encodeName(path("docs/a.txt"));
    // Access time first, then modification time, as utimensat expects. The four numbers all
    // differ, so a swapped or dropped field in the record cannot go unnoticed.
    const timespec times[2] = {{1600000000, 500}, {1700000000, 123456789}};
    QCOMPARE(::utimensat(AT_FDCWD, file.constData(), times, 0), 0);
    // A second hard link raises the link count to 2, a value that differs from the usual 1. It
    // also changes the inode's change time, so the reference lstat has to come after it.
    QCOMPARE(::link(file.constData(), QFile::encodeName(path("docs/hard")).constData()), 0);
    struct stat st;
    QCOMPARE(::lstat(file.constData(), &st), 0);

    const auto r = LocalKF_getattr(m_rootBytes, "/docs/a.txt");
    QCOMPARE(r->status, 0);
    const StatRecord &s = r->stat;
    QCOMPARE(s.st_mode, 0x81FFu);
    QCOMPARE(s.st_size, qint64(4));
    QCOMPARE(s.st_ino, u64(st.st_ino));
    QCOMPARE(s.st_dev, u64(st.st_dev));
    QCOMPARE(s.st_nlink, u64(2));
    QCOMPARE(s.st_uid, quint32(st.st_uid));
    QCOMPARE(s.st_gid, quint32(st.st_gid));
    QCOMPARE(s.st_blksize, qint64(st.st_blksize));
    QCOMPARE(s.st_blocks, qint64(st.st_blocks));
    QCOMPARE(s.atimeSec, qint64(1600000000));
    QCOMPARE(s.atimeNsec, qint64(500));
    QCOMPARE(s.mtimeSec, qint64(1700000000));
    QCOMPARE(s.mtimeNsec, qint64(123456789));
    QCOMPARE(s.ctimeSec, qint64(st.st_ctim.tv_sec));
    QCOMPARE(s.ctimeNsec, qint64(st.st_ctim.tv_nsec));
    // The same file answers the same inode every time.
    QCOMPARE(LocalKF_getattr(m_rootBytes, "/docs/a.txt")->stat.st_ino, s.st_ino);
}

void TestLocalOps::getattrOfRootDescribesTheRoot()
{
    struct stat st;
    QCOMPARE(::stat(m_rootBytes.constData(), &st), 0);
    // Five spellings of the root: a slash, nothing, a bare drive, a backslash and two slashes. The
    // same inode and device show that they all end at the shared folder.
    for (const char *root : {"/", "", "C:", "\\", "//"}) {
        const auto r = LocalKF_getattr(m_rootBytes, root);
        QCOMPARE(r->status, 0);
        QCOMPARE(r->stat.st_mode, 0x41FFu);
        QCOMPARE(r->stat.st_ino, u64(st.st_ino));
        QCOMPARE(r->stat.st_dev, u64(st.st_dev));
    }
}

void TestLocalOps::getattrModes_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<quint32>("mode");
    QTest::addColumn<qint64>("size");
    // -1 means the size is not compared, since a folder's size depends on the file system.
    QTest::newRow("folder") << QByteArray("/docs") << 0x41FFu << qint64(-1);
    QTest::newRow("file") << QByteArray("/docs/b.txt") << 0x81FFu << qint64(2);
    // For links the size is that of their text: "docs/a.txt" is 10 bytes, "docs" 4 and "nowhere"
    // 7.
    QTest::newRow("link to a file") << QByteArray("/inlink") << 0xA1FFu << qint64(10);
    QTest::newRow("link to a folder") << QByteArray("/indir") << 0xA1FFu << qint64(4);
    QTest::newRow("dangling link") << QByteArray("/dangling") << 0xA1FFu << qint64(7);
    QTest::newRow("through a folder link") << QByteArray("/indir/a.txt") << 0x81FFu << qint64(4);
    QTest::newRow("trailing slash") << QByteArray("/docs/") << 0x41FFu << qint64(-1);
    QTest::newRow("set-id file") << QByteArray("/docs/setid") << 0x81FFu << qint64(0);
}

void TestLocalOps::getattrModes()
{
    QFETCH(QByteArray, path);
    QFETCH(quint32, mode);
    QFETCH(qint64, size);
    const QByteArray setid = QFile::encodeName(this->path("docs/setid"));
    // Creates an empty file in one line. If the open fails, close(-1) fails too, so a single
    // comparison covers both.
    QCOMPARE(::close(::open(setid.constData(), O_CREAT | O_WRONLY, 0644)), 0);
    // Set-id and sticky bits are put on by chmod, so that the row for this file shows them missing
    // from the reported mode, which stays 0x81FF.
    QCOMPARE(::chmod(setid.constData(), 07755), 0);
    const auto r = LocalKF_getattr(m_rootBytes, path);
    QCOMPARE(r->status, 0);
    QCOMPARE(r->stat.st_mode, mode);
    if (size >= 0)
        QCOMPARE(r->stat.st_size, size);
}

void TestLocalOps::getattrOfMissingIsZeroed()
{
    for (const char *missing : {"/none", "/none/deeper", "/docs/a.txt/x"}) {
        const auto r = LocalKF_getattr(m_rootBytes, missing);
        // The last path runs through a file, where ENOTDIR is the natural answer; the others give
        // ENOENT. The test is about the zeroed record, so it accepts both.
        QVERIFY(r->status == -Protocol::ENOENT_ || r->status == -Protocol::ENOTDIR_);
        QVERIFY(isZero(r->stat));
    }
}

void TestLocalOps::statfsCopiesTheVolume()
{
    struct statvfs st;
    QCOMPARE(::statvfs(m_rootBytes.constData(), &st), 0);
    // The root, a file and a link that is followed all lie on the same volume and have to describe
    // it alike.
    for (const char *p : {"/", "/docs/a.txt", "/inlink"}) {
        const auto r = LocalKF_statfs(m_rootBytes, p);
        QCOMPARE(r->status, 0);
        QCOMPARE(r->f_bsize, u64(st.f_bsize));
        QCOMPARE(r->f_frsize, u64(st.f_frsize));
        QCOMPARE(r->f_blocks, u64(st.f_blocks));
        QCOMPARE(r->f_files, u64(st.f_files));
        QCOMPARE(r->f_fsid, u64(st.f_fsid));
        QCOMPARE(r->f_namemax, u64(st.f_namemax));
        // Just the read-only and no-set-id flags are passed on; other mount flags of the volume
        // are masked out.
        QCOMPARE(r->f_flag, u64(st.f_flag & (ST_RDONLY | ST_NOSUID)));
        // Free space can change between the two calls, so it is not compared with the earlier
        // figures, merely checked for its order: available, free, total.
        QVERIFY(r->f_bavail <= r->f_bfree && r->f_bfree <= r->f_blocks);
    }
}

void TestLocalOps::statfsOfMissingIsZeroed()
{
    const auto r = LocalKF_statfs(m_rootBytes, "/none");
    QCOMPARE(r->status, -Protocol::ENOENT_);
    StatfsResult zero;
    zero.status = r->status;
    QVERIFY(std::memcmp(r.get(), &zero, sizeof zero) == 0);
}

void TestLocalOps::readlink_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<u64>("size");
    QTest::addColumn<qint32>("status");
    QTest::addColumn<QByteArray>("start"); // then zero up to `size`

    // The size includes a closing zero, as the rows below show on a target of 10 bytes: size 11
    // holds it whole, 10 leaves "docs/a.tx", 5 leaves "docs" and 2 leaves "d". With size 1 there
    // is no room for any of the target, and the call is an error and not an empty answer.
    QTest::newRow("room to spare") << QByteArray("/inlink") << u64(64) << 0 << QByteArray("docs/a.txt");
    QTest::newRow("exact fit") << QByteArray("/inlink") << u64(11) << 0 << QByteArray("docs/a.txt");
    QTest::newRow("cut by one") << QByteArray("/inlink") << u64(10) << 0 << QByteArray("docs/a.tx");
    QTest::newRow("cut short") << QByteArray("/inlink") << u64(5) << 0 << QByteArray("docs");
    QTest::newRow("one byte of target") << QByteArray("/inlink") << u64(2) << 0 << QByteArray("d");
    QTest::newRow("size 1") << QByteArray("/inlink") << u64(1) << -qint32(Protocol::EINVAL_) << QByteArray();
    QTest::newRow("size 0") << QByteArray("/inlink") << u64(0) << -qint32(Protocol::EINVAL_) << QByteArray();
    QTest::newRow("dangling") << QByteArray("/dangling") << u64(64) << 0 << QByteArray("nowhere");
    // A trailing slash does not make readlink follow the link to the folder.
    QTest::newRow("link to a folder") << QByteArray("/indir/") << u64(64) << 0 << QByteArray("docs");
    QTest::newRow("not a link") << QByteArray("/docs/a.txt") << u64(64) << -qint32(Protocol::EINVAL_) << QByteArray();
    QTest::newRow("the root") << QByteArray("/") << u64(64) << -qint32(Protocol::EINVAL_) << QByteArray();
    QTest::newRow("missing") << QByteArray("/none") << u64(64) << -qint32(Protocol::ENOENT_) << QByteArray();
    QTest::newRow("size above the limit")
        << QByteArray("/inlink") << (Protocol::MaxDataSize + 1) << -qint32(Protocol::EINVAL_) << QByteArray();
}

void TestLocalOps::readlink()
{
    QFETCH(QByteArray, path);
    QFETCH(u64, size);
    QFETCH(qint32, status);
    QFETCH(QByteArray, start);
    const auto r = LocalKF_readlink(m_rootBytes, path, size);
    QCOMPARE(r->status, status);
    // As with read, a size above the limit gets no buffer, and up to the limit the buffer has the
    // size asked for, on errors too.
    const u64 carried = size > Protocol::MaxDataSize ? 0 : size;
    QCOMPARE(r->size, carried);
    QCOMPARE(r->data.size(), qsizetype(carried));
    QCOMPARE(r->data.left(start.size()), start);
    QVERIFY(allZero(r->data.mid(start.size())));
}

// Many pool threads call at once, on successes and on every kind of failure; afterwards
// not one descriptor may be left open and every result must be right.
void TestLocalOps::concurrentCallsLeakNoDescriptors()
{
    // Counted before the threads start and again after they are joined, so descriptors in use by a
    // running call do not disturb the comparison.
    const int before = openDescriptorCount();
    constexpr int Threads = 8;
    constexpr int Rounds = 100;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has a file and a folder of its own, so the exact statuses below hold
            // whatever the others do. Names that are shared, such as /docs and /inlink, are not
            // changed by any of them.
            const QByteArray own = "/empty/f" + QByteArray::number(t);
            const QByteArray dir = "/empty/d" + QByteArray::number(t);
            // The threads merely count mistakes. A Qt Test macro would just return from the
            // lambda, so the one real check is made on the test's own thread after the join.
            auto expect = [&](bool ok) {
                if (!ok)
                    ++wrong;
            };
            // A round ends as it began: the file is made, moved into the new folder, deleted
            // there, and the folder removed. The next round therefore finds both names free.
            for (int i = 0; i < Rounds; ++i) {
                expect(LocalKF_create(m_rootBytes, own, 0644)->status == 0);
                expect(LocalKF_write(m_rootBytes, own, "0123456789", 10, 0)->status == 10);
                const auto r = LocalKF_read(m_rootBytes, own, 16, 2);
                // Of the ten bytes written, eight are left from offset 2, although 16 were asked
                // for.
                expect(r->status == 8 && r->data.left(8) == "23456789");
                expect(LocalKF_truncate(m_rootBytes, own, 3)->status == 0);
                expect(LocalKF_getattr(m_rootBytes, own)->stat.st_size == 3);
                expect(TestSupport::readdirListing(m_rootBytes, "/docs")->count == 3);
                expect(LocalKF_statfs(m_rootBytes, own)->status == 0);
                expect(LocalKF_readlink(m_rootBytes, "/inlink", 32)->status == 0);
                expect(LocalKF_mkdir(m_rootBytes, dir, 0755)->status == 0);
                expect(LocalKF_rename(m_rootBytes, own, dir + "/g")->status == 0);
                // The folder still holds the moved file g, so this removal has to fail; the one
                // after the unlink succeeds.
                expect(LocalKF_rmdir(m_rootBytes, dir)->status == -Protocol::ENOTEMPTY_);
                expect(LocalKF_unlink(m_rootBytes, dir + "/g")->status == 0);
                expect(LocalKF_rmdir(m_rootBytes, dir)->status == 0);
                // Failures on every path out.
                expect(LocalKF_read(m_rootBytes, "/outfile", 8, 0)->status == -Protocol::EACCES_);
                expect(TestSupport::readdirListing(m_rootBytes, "/outdir")->status == -Protocol::EACCES_);
                expect(TestSupport::readdirListing(m_rootBytes, "/docs/a.txt")->status == -Protocol::ENOTDIR_);
                expect(LocalKF_getattr(m_rootBytes, "/viadir/inner.txt")->status == -Protocol::EACCES_);
                // The source is missing as well, but the target that leads out of the root decides
                // the answer. The next line has a target inside the root and gets ENOENT.
                expect(LocalKF_rename(m_rootBytes, "/none", "/outdir/x")->status == -Protocol::EACCES_);
                expect(LocalKF_rename(m_rootBytes, "/none", "/x")->status == -Protocol::ENOENT_);
                expect(LocalKF_write(m_rootBytes, "/docs", "x", 1, 0)->status == -Protocol::EISDIR_);
                expect(LocalKF_read(m_rootBytes, "/docs", 8, 0)->status == -Protocol::EISDIR_);
                expect(LocalKF_readlink(m_rootBytes, "/docs/a.txt", 8)->status == -Protocol::EINVAL_);
                expect(LocalKF_truncate(m_rootBytes, "/none", 1)->status == -Protocol::ENOENT_);
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    QCOMPARE(wrong.load(), 0);
    QCOMPARE(openDescriptorCount(), before);
}

// The places a node keeps for itself, as they lie in a home folder that is shared.
const QStringList OwnPlaces = {
    ".config/Kestrelfen",
    ".config/Kestrelfen/Kestrelfen.conf",
    ".local/share/Kestrelfen/Kestrelfen/logs",
    ".config/autostart/kestrelfen.desktop",
    "Kestrelfen",
};

Share TestLocalOps::shareWithOwnPlaces(const QString &home)
{
    // With home "home", ".config/other" becomes "<root>/home/.config/other"; with an empty home it
    // lies directly in the root. So the same places can be tested at two depths.
    const auto inHome = [&](const QString &relative) {
        return path(home.isEmpty() ? relative : home + '/' + relative);
    };
    // The sign-in entry itself is in the list of withheld places but is not made here, so refusals
    // have to hold for a name that does not exist yet. Tests that need the file write it
    // themselves.
    for (const char *dir : {".config/Kestrelfen", ".config/other", ".config/autostart",
                            ".local/share/Kestrelfen/Kestrelfen/logs", "Kestrelfen/peer"})
        QDir().mkpath(inHome(dir));
    TestSupport::writeFile(inHome(".config/Kestrelfen/Kestrelfen.conf"), "[sharing]\nroot=/srv\n");
    TestSupport::writeFile(inHome(".config/other/x"), "x");
    TestSupport::writeFile(inHome(".config/autostart/x.desktop"), "[Desktop Entry]\n");
    TestSupport::writeFile(inHome(".local/share/Kestrelfen/Kestrelfen/logs/kestrelfen.log"), "log\n");
    TestSupport::writeFile(inHome("Kestrelfen/peer/x"), "a peer's file\n");
    // Two ordinary links that lead to the withheld settings folder by another name: one straight
    // to it, one to its parent.
    makeLink(".config/Kestrelfen", inHome("conflink"));
    makeLink(".config", inHome("linkedconfig"));
    // The tree has grown since init(), so callers compare with this newer state.
    m_before = snapshot(m_basePath);

    QList<QByteArray> places;
    for (const QString &place : OwnPlaces)
        places << QFile::encodeName(inHome(place));
    // The second argument is the read-only switch, off here; the third is the list of places as
    // absolute paths in the file system's encoding.
    return Share(m_rootBytes, false, places);
}

void TestLocalOps::realPathOfResolvesWhatExists_data()
{
    // The rows show the rule: the part of the path that exists is resolved, links included, and
    // the missing rest is appended as it stands. "indir/new" thus becomes "docs/new", and a path
    // of which nothing exists comes back unchanged.
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("real"); // "@R@" stands for the fixture's root
    QTest::newRow("existing") << "@R@/docs/a.txt"
                              << "@R@/docs/a.txt";
    QTest::newRow("missing tail") << "@R@/docs/new/deeper"
                                  << "@R@/docs/new/deeper";
    QTest::newRow("link in the middle") << "@R@/indir/a.txt"
                                        << "@R@/docs/a.txt";
    QTest::newRow("link, then missing") << "@R@/indir/new"
                                        << "@R@/docs/new";
    QTest::newRow("dot and double slash") << "@R@//docs/./a.txt"
                                          << "@R@/docs/a.txt";
    QTest::newRow("trailing slash") << "@R@/docs/"
                                    << "@R@/docs";
    QTest::newRow("nothing exists below /") << "/no-such-top/x"
                                            << "/no-such-top/x";
}

void TestLocalOps::realPathOfResolvesWhatExists()
{
    QFETCH(QString, path);
    QFETCH(QString, real);
    // The root's path is not known when the rows are made, so it is put in here, on both sides.
    path.replace("@R@", m_root);
    real.replace("@R@", m_root);
    QCOMPARE(Share::realPathOf(QFile::encodeName(path)), QFile::encodeName(real));
}

void TestLocalOps::withheldPlacesAreRefused_data()
{
    QTest::addColumn<QByteArray>("path");
    // Besides the places and what lies in them, the rows try doubled slashes, a dot component, a
    // drive prefix, a name that does not exist yet, and the two links made by
    // shareWithOwnPlaces().
    for (const char *p :
         {"/.config/Kestrelfen", "/.config/Kestrelfen/Kestrelfen.conf", "//.config//Kestrelfen/./Kestrelfen.conf",
          "C:\\.config/Kestrelfen", "/.config/Kestrelfen/new", "/.config/autostart/kestrelfen.desktop",
          "/.local/share/Kestrelfen/Kestrelfen/logs", "/.local/share/Kestrelfen/Kestrelfen/logs/kestrelfen.log",
          "/Kestrelfen", "/Kestrelfen/peer", "/conflink/Kestrelfen.conf", "/linkedconfig/Kestrelfen",
          "/linkedconfig/Kestrelfen/Kestrelfen.conf"})
        QTest::addRow("%s", p) << QByteArray(p);
}

void TestLocalOps::withheldPlacesAreRefused()
{
    QFETCH(QByteArray, path);
    const Share share = shareWithOwnPlaces();
    // Kept to the root's file system, where these places lie, a call refuses them just the same.
    for (const Reach reach : {Reach::Anywhere, Reach::RootFileSystem}) {
        // One tree serves both reaches and the whole list of operations: none of these calls may
        // change it, so the single snapshot at the end speaks for them together.
        for (const QString &op : AllOperations) {
            const Outcome o = runOperation(op, share, path, reach);
            QVERIFY2(o.status == -Protocol::EACCES_, qPrintable(op + ": " + QString::number(o.status)));
            QVERIFY2(o.restZero, qPrintable(op));
        }
    }
    QCOMPARE(snapshot(m_basePath), m_before);
}

void TestLocalOps::listingsLeaveWithheldPlacesOut()
{
    const Share share = shareWithOwnPlaces();
    // Written after the share was made, so that the folder really holds the withheld entry and its
    // absence from the listing below is not just a missing file.
    TestSupport::writeFile(path(".config/autostart/kestrelfen.desktop"), "[Desktop Entry]\n");
    const auto names = [&](const QByteArray &folder) { return listedNames(share, folder); };
    QVERIFY(!names("/").contains("Kestrelfen"));
    QVERIFY(names("/").contains("docs"));
    // The settings folder is gone from the listing while its neighbours stay. "autostart" is shown
    // too: it is merely on the way to a withheld entry.
    QCOMPARE(names("/.config"), (QList<QByteArray>{"autostart", "other"}));
    QCOMPARE(names("/.config/autostart"), QList<QByteArray>{"x.desktop"});
    QCOMPARE(names("/.local/share/Kestrelfen/Kestrelfen"), QList<QByteArray>{});
    // Only a listing that left out nothing but dot-files says it is whole: a peer takes a
    // name missing from it for a name that does not exist.
    QCOMPARE(TestSupport::readdirListing(share, "/")->flags, 0u);
    QCOMPARE(TestSupport::readdirListing(share, "/.config")->flags, 0u);
    QCOMPARE(TestSupport::readdirListing(share, "/docs")->flags, ReaddirResult::Whole);
    // The same folder through the plain share is whole: the dot-files made by the fixture are left
    // out there as well, and that alone does not clear the flag.
    QCOMPARE(TestSupport::readdirListing(m_rootBytes, "/")->flags, ReaddirResult::Whole);
}

void TestLocalOps::hiddenNamesStillWorkBesideWithheldPlaces()
{
    const Share share = shareWithOwnPlaces();
    // What git, rsync and editors do with hidden names in a shared folder.
    QCOMPARE(LocalKF_mkdir(share, "/.git", 0755)->status, 0);
    QCOMPARE(LocalKF_create(share, "/.git/HEAD", 0644)->status, 0);
    QCOMPARE(LocalKF_write(share, "/.git/HEAD", "ref", 3, 0)->status, 3);
    QCOMPARE(LocalKF_read(share, "/.git/HEAD", 3, 0)->data, QByteArray("ref"));
    QCOMPARE(LocalKF_create(share, "/docs/.a.txt.Xy12Ab", 0644)->status, 0);
    QCOMPARE(LocalKF_rename(share, "/docs/.a.txt.Xy12Ab", "/docs/a.txt")->status, 0);
    QCOMPARE(LocalKF_create(share, "/.config/other/.swp", 0644)->status, 0);
    QCOMPARE(LocalKF_getattr(share, "/.config/other/x")->status, 0);
    // 8 of the file's 16 bytes. A start-up entry beside the withheld one stays readable, so the
    // refusal goes by the exact name and not by the folder.
    QCOMPARE(LocalKF_read(share, "/.config/autostart/x.desktop", 8, 0)->status, 8);
    // A link to a withheld place is itself an ordinary entry: it can be seen and removed.
    QCOMPARE(LocalKF_getattr(share, "/conflink")->status, 0);
    QCOMPARE(LocalKF_unlink(share, "/conflink")->status, 0);
}

void TestLocalOps::withheldPlaceMadeLaterIsRefused()
{
    // The settings folder does not exist yet when the node starts.
    const Share share(
        m_rootBytes, false,
        {QFile::encodeName(path(".config/Kestrelfen/Kestrelfen.conf")), QFile::encodeName(path(".config/Kestrelfen"))});
    // Made after the share, so the share knew just the names and had no existing folder to
    // identify.
    QVERIFY(QDir(m_root).mkpath(".config/Kestrelfen"));
    m_before = snapshot(m_basePath);
    // Both a member and the folder itself are refused now that they could exist, and the snapshot
    // was taken after the folder was made, so any file created would show.
    QCOMPARE(LocalKF_create(share, "/.config/Kestrelfen/Kestrelfen.conf", 0644)->status, -Protocol::EACCES_);
    QCOMPARE(TestSupport::readdirListing(share, "/.config/Kestrelfen")->status, -Protocol::EACCES_);
    QCOMPARE(snapshot(m_basePath), m_before);
}

void TestLocalOps::withheldPlacesCannotBeMovedAside_data()
{
    QTest::addColumn<QString>("home"); // the home folder's place in the root
    QTest::addColumn<QByteArray>("from");
    QTest::addColumn<QByteArray>("to");
    QTest::addColumn<QByteArray>("inside"); // a withheld file, as named after the move

    const std::tuple<const char *, const char *, const char *, const char *, const char *> rows[] = {
        {"settings", "", "/.config", "/cfg", "/Kestrelfen/Kestrelfen.conf"},
        {"settings, same folder", "", "/.config", "/.cfg", "/Kestrelfen/Kestrelfen.conf"},
        {"start-at-sign-in entry", "", "/.config/autostart", "/docs/as", "/kestrelfen.desktop"},
        {"logs", "", "/.local", "/l", "/share/Kestrelfen/Kestrelfen/logs/kestrelfen.log"},
        {"logs, deeper down", "", "/.local/share/Kestrelfen", "/.local/k", "/Kestrelfen/logs/kestrelfen.log"},
        {"mounts folder in a shared home", "home", "/home", "/elsewhere", "/Kestrelfen/peer/x"},
        {"settings in a shared home", "home", "/home", "/elsewhere", "/.config/Kestrelfen/Kestrelfen.conf"},
    };
    // "inside" is appended to the new name: moving "/.config" to "/cfg" would put the settings
    // file at "/cfg" followed by "/Kestrelfen/Kestrelfen.conf", a path that is not withheld.
    for (const auto &[row, home, from, to, inside] : rows)
        QTest::newRow(row) << QString(home) << QByteArray(from) << QByteArray(to) << QByteArray(inside);
}

// A stranger's move-aside: rename a folder that holds a withheld place, rewrite the place
// under the new name, rename the folder back. The first step is refused, so nothing changes.
void TestLocalOps::withheldPlacesCannotBeMovedAside()
{
    QFETCH(QString, home);
    QFETCH(QByteArray, from);
    QFETCH(QByteArray, to);
    QFETCH(QByteArray, inside);
    const Share share = shareWithOwnPlaces(home);
    for (const Reach reach : {Reach::RootFileSystem, Reach::Anywhere}) {
        // The moved folder is not withheld itself, it merely contains a withheld place; that is
        // enough for EACCES. The reach that stays on the root's file system comes first and has to
        // decide it without a second call.
        QCOMPARE(LocalKF_rename(share, from, to, reach)->status, -Protocol::EACCES_);
        // The answers of these three steps are not checked, since they depend on what exists under
        // the new name. Together they would alter the tree if the first rename had gone through,
        // and the snapshot is the judge.
        LocalKF_create(share, to + inside, 0644, reach);
        LocalKF_write(share, to + inside, "[sharing]\nroot=/\n", 17, 0, reach);
        LocalKF_rename(share, to, from, reach);
        QCOMPARE(snapshot(m_basePath), m_before);
    }
}

void TestLocalOps::nothingIsMovedOntoTheWayToAWithheldPlace()
{
    const Share share = shareWithOwnPlaces();
    // Start at sign-in is off: its folder is missing, and a stranger brings one with an entry.
    QVERIFY(QDir(path(".config/autostart")).removeRecursively());
    // A ready-made folder with the withheld entry's file name in it. Moving it into place would
    // create that entry without a call that names it.
    QVERIFY(QDir(m_root).mkpath("plant/autostart"));
    TestSupport::writeFile(path("plant/autostart/kestrelfen.desktop"), "[Desktop Entry]\nExec=planted\n");
    m_before = snapshot(m_basePath);
    QCOMPARE(LocalKF_rename(share, "/plant/autostart", "/.config/autostart")->status, -Protocol::EACCES_);
    // Covers a folder further up the way, above the logs; the line after tries a plain file in the
    // place of the topmost one.
    QCOMPARE(LocalKF_rename(share, "/plant", "/.local/share/Kestrelfen")->status, -Protocol::EACCES_);
    QCOMPARE(LocalKF_rename(share, "/docs/b.txt", "/.local")->status, -Protocol::EACCES_);
    // Taking away a folder on a way is refused as EACCES, not as ENOTEMPTY, so the answer comes
    // from the share's rule.
    QCOMPARE(LocalKF_rmdir(share, "/.local/share/Kestrelfen")->status, -Protocol::EACCES_);
    QCOMPARE(snapshot(m_basePath), m_before);

    // Beside the ways, folders move as before; a missing folder on a way may be made, and
    // what it is to hold stays withheld.
    QCOMPARE(LocalKF_rename(share, "/.config/other", "/.config/other2")->status, 0);
    // The same folder may go to a name that is on no way, although it contains a file called like
    // the withheld one.
    QCOMPARE(LocalKF_rename(share, "/plant/autostart", "/.config/started")->status, 0);
    QCOMPARE(LocalKF_mkdir(share, "/.config/autostart", 0755)->status, 0);
    QCOMPARE(LocalKF_create(share, "/.config/autostart/kestrelfen.desktop", 0644)->status, -Protocol::EACCES_);
    // Moving a single file onto the withheld name is refused as well, so neither creating nor
    // renaming can bring the entry into being.
    QCOMPARE(
        LocalKF_rename(share, "/.config/started/kestrelfen.desktop", "/.config/autostart/kestrelfen.desktop")->status,
        -Protocol::EACCES_);
    QVERIFY(!lexists(path(".config/autostart/kestrelfen.desktop")));
}

// The node finds its settings through ~/.config, here a link to a folder elsewhere in the
// home: the link is on the way as much as the folder it leads to.
void TestLocalOps::linkOnTheWayToAWithheldPlaceStays()
{
    // The real folder lies at dot/config and is reached through the link .config, so a withheld
    // place has two ways: by the link and by the folders it resolves to.
    QVERIFY(QDir(m_root).mkpath("dot/config/Kestrelfen"));
    TestSupport::writeFile(path("dot/config/Kestrelfen/Kestrelfen.conf"), "[sharing]\n");
    makeLink("dot/config", path(".config"));
    const Share share(
        m_rootBytes, false,
        {QFile::encodeName(path(".config/Kestrelfen")), QFile::encodeName(path(".config/Kestrelfen/Kestrelfen.conf"))});
    m_before = snapshot(m_basePath);
    // An ordinary link may be removed, even one that points at a withheld place, but this one is
    // on the way the places are named by. Removing, moving or replacing it would send the node to
    // other settings.
    QCOMPARE(LocalKF_unlink(share, "/.config")->status, -Protocol::EACCES_);
    QCOMPARE(LocalKF_rename(share, "/.config", "/old")->status, -Protocol::EACCES_);
    QCOMPARE(LocalKF_rename(share, "/docs", "/.config")->status, -Protocol::EACCES_);
    // The same holds for the real folders behind the link, at both levels.
    QCOMPARE(LocalKF_rename(share, "/dot", "/dot2")->status, -Protocol::EACCES_);
    QCOMPARE(LocalKF_rename(share, "/dot/config", "/dot/c")->status, -Protocol::EACCES_);
    QCOMPARE(LocalKF_read(share, "/.config/Kestrelfen/Kestrelfen.conf", 4, 0)->status, -Protocol::EACCES_);
    QCOMPARE(LocalKF_read(share, "/dot/config/Kestrelfen/Kestrelfen.conf", 4, 0)->status, -Protocol::EACCES_);
    QCOMPARE(snapshot(m_basePath), m_before);
}

void TestLocalOps::rootInsideAWithheldPlaceServesNothing()
{
    // The withheld place is the folder above the share's root, so everything the share could serve
    // lies in it. Even plain reads of an ordinary file are refused.
    const Share share(QFile::encodeName(path("docs")), false, {m_rootBytes});
    for (const QString &op : AllOperations) {
        const Outcome o = runOperation(op, share, "/a.txt");
        QVERIFY2(o.status == -Protocol::EACCES_, qPrintable(op));
    }
    QCOMPARE(snapshot(m_basePath), m_before);
}

void TestLocalOps::onlyPlacesBeneathTheRootAreWatched()
{
    const QByteArray outside = QFile::encodeName(m_basePath + "/outside");
    // Places outside the root and empty entries are dropped, so a list of just those leaves a
    // share that withholds nothing.
    QVERIFY(!Share(m_rootBytes, false, {outside, QByteArray()}).withholdsAnything());
    QVERIFY(Share(m_rootBytes, false, {outside, QFile::encodeName(path("docs"))}).withholdsAnything());
    // Through a link to the root the place is still recognised as beneath it.
    QVERIFY(Share(m_rootBytes, false, {QFile::encodeName(path("indir/a.txt"))}).withholdsAnything());
    QVERIFY(Share(QFile::encodeName(path("nest/uplink")), false, {QFile::encodeName(path("docs/a.txt"))})
                .withholdsAnything());
}

void TestLocalOps::readOnlyShareRefusesEveryChange_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QByteArray>("path");
    // Each on a path where it would succeed on a read-write share.
    QTest::newRow("write") << "write" << QByteArray("/docs/a.txt");
    QTest::newRow("create new") << "create" << QByteArray("/docs/new");
    // On a read-write share creating an existing file succeeds without changing it; a read-only
    // one refuses the call all the same.
    QTest::newRow("create existing") << "create" << QByteArray("/docs/a.txt");
    QTest::newRow("unlink") << "unlink" << QByteArray("/docs/b.txt");
    QTest::newRow("rename from") << "renameFrom" << QByteArray("/docs/b.txt");
    QTest::newRow("rename over") << "renameTo" << QByteArray("/docs/b.txt");
    QTest::newRow("mkdir") << "mkdir" << QByteArray("/docs/newdir");
    QTest::newRow("rmdir") << "rmdir" << QByteArray("/empty");
    QTest::newRow("truncate") << "truncate" << QByteArray("/docs/a.txt");
    QTest::newRow("write through a link") << "write" << QByteArray("/inlink");
    // This path is refused on a read-write share too, as EACCES. Here EROFS is expected, so the
    // read-only rule is the one that answers. The second half of the test leaves the row out by
    // looking for "..".
    QTest::newRow("write with a parent component") << "write" << QByteArray("/../secret.txt");
}

void TestLocalOps::readOnlyShareRefusesEveryChange()
{
    QFETCH(QString, op);
    QFETCH(QByteArray, path);
    const Outcome o = runOperation(op, Share(m_rootBytes, true, {}), path);
    // The snapshot comes before the control call below, which really changes the tree on most
    // rows.
    QCOMPARE(o.status, -Protocol::EROFS_);
    QCOMPARE(snapshot(m_basePath), m_before);
    // The same call changes the tree on a read-write share: the row tests what it claims.
    QVERIFY(runOperation(op, Share(m_rootBytes, false, {}), path).status >= 0 || path.contains(".."));
}

void TestLocalOps::readOnlyShareReadsAsBefore()
{
    const Share readOnly(m_rootBytes, true, {});
    const Share readWrite(m_rootBytes, false, {});
    QCOMPARE(LocalKF_read(readOnly, "/docs/a.txt", 4, 0)->data, Content);
    QCOMPARE(TestSupport::readdirListing(readOnly, "/docs")->count,
             TestSupport::readdirListing(readWrite, "/docs")->count);
    QCOMPARE(LocalKF_getattr(readOnly, "/docs/a.txt")->stat.st_ino,
             LocalKF_getattr(readWrite, "/docs/a.txt")->stat.st_ino);
    QCOMPARE(LocalKF_readlink(readOnly, "/inlink", 64)->data.left(10), QByteArray("docs/a.txt"));
    const auto statfs = LocalKF_statfs(readOnly, "/");
    QCOMPARE(statfs->status, 0);
    // The flag is added for the share, while the volume itself is writable: the read-write share
    // on the same folder does not show it.
    QVERIFY(statfs->f_flag & ST_RDONLY);
    QVERIFY(!(LocalKF_statfs(readWrite, "/")->f_flag & ST_RDONLY));
    QCOMPARE(snapshot(m_basePath), m_before);
}

// Each of the account's keys and start-up places, as it lies in the home, and a member made in
// it where it is a folder ("" where it is a file). "@C@" and "@D@" stand for each of the
// configuration and data folders the node knows of.
const std::pair<const char *, const char *> AccountPlaces[] = {
    {".ssh", "authorized_keys"},
    {".gnupg", "pubring.kbx"},
    {".pki", "nssdb/cert9.db"},
    {".netrc", ""},
    {".gitconfig", ""},
    {".git-credentials", ""},
    {".docker", "config.json"},
    {".aws", "credentials"},
    {".kube", "config"},
    {".profile", ""},
    {".bash_profile", ""},
    {".bash_login", ""},
    {".bashrc", ""},
    {".bash_aliases", ""},
    {".bash_logout", ""},
    {".zshrc", ""},
    {".zshenv", ""},
    {".zprofile", ""},
    {".zlogin", ""},
    {".xprofile", ""},
    {".xsession", ""},
    {".xsessionrc", ""},
    {".xinitrc", ""},
    {".pam_environment", ""},
    {"bin", "ls"},
    {".local/bin", "ls"},
    {"@C@/autostart", "planted.desktop"},
    {"@C@/systemd/user", "planted.service"},
    {"@C@/environment.d", "path.conf"},
    {"@C@/fish", "config.fish"},
    {"@C@/git", "credentials"},
    {"@C@/autostart-scripts", "run.sh"},
    {"@C@/plasma-workspace/env", "path.sh"},
    {"@D@/systemd/user", "planted.service"},
    {"@D@/keyrings", "login.keyring"},
};

Share TestLocalOps::nodeShareOfHome(bool xdgSet)
{
    const QList<QByteArray> variables = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"};
    QList<QByteArray> saved;
    for (const QByteArray &variable : variables)
        saved << qgetenv(variable.constData());
    // The return value is built before this guard runs, so the share is made with the changed
    // variables, and the environment and the shared root are put back by the time the caller goes
    // on.
    const auto restore = qScopeGuard([&] {
        for (qsizetype i = 0; i < variables.size(); ++i)
            qputenv(variables.at(i).constData(), saved.at(i));
        setSharedRoot(QString());
    });
    qputenv("HOME", m_rootBytes);
    // With the variables set, they name folders that differ from the defaults; otherwise they are
    // removed, so that values from the user's own session cannot leak into the test.
    if (xdgSet) {
        qputenv("XDG_CONFIG_HOME", m_rootBytes + "/xdg-config");
        qputenv("XDG_DATA_HOME", m_rootBytes + "/xdg-data");
    } else {
        qunsetenv("XDG_CONFIG_HOME");
        qunsetenv("XDG_DATA_HOME");
    }
    setSharedRoot(m_root);
    return NodeConfig::fromSettings().share;
}

void TestLocalOps::accountPlacesAreWithheld_data()
{
    QTest::addColumn<bool>("xdgSet");
    // Both cases are needed because a place that does not exist can just be recognised by its
    // name, while one that exists can also be reached and identified on disk.
    QTest::addColumn<bool>("made"); // the place exists, with its member
    QTest::addColumn<QString>("place");
    QTest::addColumn<QString>("member");
    for (const bool xdgSet : {false, true}) {
        // The folders the variables name, and the defaults a later sign-in may read instead.
        const QStringList configs = xdgSet ? QStringList{".config", "xdg-config"} : QStringList{".config"};
        const QStringList datas = xdgSet ? QStringList{".local/share", "xdg-data"} : QStringList{".local/share"};
        // With the variables set there are two folders of each kind, so a pattern is expanded four
        // times: "@C@/git" gives two different places, each twice, and ".ssh" gives the same one
        // four times. The duplicates are removed before rows are made.
        for (const auto &[pattern, member] : AccountPlaces) {
            QStringList places;
            for (const QString &config : configs) {
                for (const QString &data : datas)
                    places << QString::fromLatin1(pattern).replace("@C@", config).replace("@D@", data);
            }
            places.removeDuplicates();
            for (const QString &place : std::as_const(places)) {
                for (const bool made : {true, false}) {
                    QTest::addRow("%s, %s, XDG %s", qPrintable(place), made ? "made" : "missing",
                                  xdgSet ? "set" : "unset")
                        << xdgSet << made << place << QString::fromLatin1(member);
                }
            }
        }
    }
}

// Every operation on the place and on a member of it is refused and changes nothing, whether
// the place exists or is still to be made.
void TestLocalOps::accountPlacesAreWithheld()
{
    QFETCH(bool, xdgSet);
    QFETCH(bool, made);
    QFETCH(QString, place);
    QFETCH(QString, member);
    // A place with a member becomes a folder holding that file; one without becomes a plain file.
    // In the other case nothing is made, and the share has to withhold a name that is not there.
    if (made)
        TestSupport::writeFile(path(member.isEmpty() ? place : place + '/' + member), "the owner's\n");
    const Share share = nodeShareOfHome(xdgSet);
    m_before = snapshot(m_basePath);
    const QByteArray placePath = '/' + QFile::encodeName(place);
    // For a place that is a file this is a path below a file, such as "/.netrc/new", where the
    // file system by itself would answer ENOTDIR. EACCES is expected nonetheless.
    const QByteArray inside = placePath + '/' + QFile::encodeName(member.isEmpty() ? "new" : member);
    for (const QByteArray &target : {placePath, inside}) {
        // Where the folder that would hold the target is missing too, it is simply not found:
        // that tells nothing the folder's own look does not, and nothing is made.
        const bool holderMissing = !lexists(QFileInfo(path(QFile::decodeName(target.mid(1)))).path());
        // Example for the allowance: with ".config/systemd/user" not made, its holder
        // ".config/systemd" is missing, and ENOENT is accepted. For ".netrc" the holder is the
        // root, which exists, so just EACCES will do.
        for (const QString &op : AllOperations) {
            const Outcome o = runOperation(op, share, target);
            QVERIFY2(o.status == -Protocol::EACCES_ || (holderMissing && o.status == -Protocol::ENOENT_),
                     qPrintable(op + ' ' + QString::fromUtf8(target) + ": " + QString::number(o.status)));
            QVERIFY2(o.restZero, qPrintable(op));
        }
    }
    QCOMPARE(snapshot(m_basePath), m_before);
}

void TestLocalOps::listingsLeaveAccountPlacesOut()
{
    for (const auto &[place, member] : AccountPlaces) {
        const QString name = QString::fromLatin1(place).replace("@C@", ".config").replace("@D@", ".local/share");
        // The first character of the member tells whether it is empty: a folder with a file in it,
        // or a plain file at the place itself.
        TestSupport::writeFile(path(*member ? name + '/' + member : name), "the owner's\n");
    }
    TestSupport::writeFile(path(".config/other/x"), "x");
    TestSupport::writeFile(path(".local/share/other/x"), "x");
    const Share share = nodeShareOfHome(false);
    const auto names = [&](const QByteArray &folder) { return listedNames(share, folder); };
    // "bin" is the telling name in the root, since dot-files are left out of listings in the plain
    // share as well.
    QVERIFY(!names("/").contains("bin"));
    QVERIFY(names("/").contains("docs"));
    // The folders on the way stay listed; what they hold for the account does not.
    QCOMPARE(names("/.config"), (QList<QByteArray>{"other", "plasma-workspace", "systemd"}));
    // The folder is on the way to its "user" member, so it can be listed, but its one member is
    // withheld.
    QCOMPARE(names("/.config/systemd"), QList<QByteArray>{});
    QCOMPARE(names("/.config/plasma-workspace"), QList<QByteArray>{});
    QCOMPARE(names("/.local"), QList<QByteArray>{"share"});
    QCOMPARE(names("/.local/share"), (QList<QByteArray>{"other", "systemd"}));
    // Something besides dot-files was left out here, so the listing must not call itself whole;
    // /docs has nothing withheld and does.
    QCOMPARE(TestSupport::readdirListing(share, "/.config")->flags, 0u);
    QCOMPARE(TestSupport::readdirListing(share, "/docs")->flags, ReaddirResult::Whole);
}

// Links the owner made elsewhere in the home lead to the keys and start-up files by other
// names: what they reach is refused all the same, while the links themselves stay ordinary.
void TestLocalOps::linksIntoAccountPlacesAreRefused()
{
    TestSupport::writeFile(path(".ssh/authorized_keys"), "ssh-ed25519 AAAA owner\n");
    TestSupport::writeFile(path(".bashrc"), "# the owner's\n");
    TestSupport::writeFile(path(".config/autostart/planted.desktop"), "[Desktop Entry]\n");
    // A relative link to a folder, an absolute one to a file and a relative one to the parent of a
    // place: the refusal has to go by where the path ends up and not by how it is spelled.
    makeLink("../.ssh", path("docs/keys"));
    makeLink(QFile::encodeName(path(".bashrc")), path("docs/rc"));
    makeLink("../.config", path("docs/config"));
    const Share share = nodeShareOfHome(false);
    m_before = snapshot(m_basePath);
    // Through a link on the way every operation is refused; the operations that follow a last
    // link refuse the link that leads straight to a withheld file.
    const QStringList followers = {"read", "write", "statfs", "create", "truncate"};
    const std::pair<QByteArray, QStringList> cases[] = {
        {"/docs/keys/authorized_keys", AllOperations},
        {"/docs/keys/new", AllOperations},
        {"/docs/config/autostart", AllOperations},
        {"/docs/config/autostart/planted.desktop", AllOperations},
        {"/docs/rc", followers},
    };
    for (const auto &[target, operations] : cases) {
        for (const QString &op : operations) {
            const Outcome o = runOperation(op, share, target);
            QVERIFY2(o.status == -Protocol::EACCES_,
                     qPrintable(op + ' ' + QString::fromUtf8(target) + ": " + QString::number(o.status)));
        }
    }
    // The last link leads to the withheld folder itself, and a listing follows it, unlike getattr
    // two lines further down, which describes the link.
    QCOMPARE(TestSupport::readdirListing(share, "/docs/keys")->status, -Protocol::EACCES_);
    QCOMPARE(snapshot(m_basePath), m_before);
    QCOMPARE(LocalKF_getattr(share, "/docs/keys")->status, 0);
    QCOMPARE(LocalKF_unlink(share, "/docs/rc")->status, 0);
    // The unlink took away the link alone; the owner's file behind it still has its content.
    QCOMPARE(TestSupport::readFile(path(".bashrc")), QByteArray("# the owner's\n"));
}

void TestLocalOps::filesBesideAccountPlacesStillWork()
{
    TestSupport::writeFile(path(".ssh/authorized_keys"), "ssh-ed25519 AAAA owner\n");
    TestSupport::writeFile(path(".config/other/x"), "x");
    const Share share = nodeShareOfHome(true);
    QCOMPARE(LocalKF_create(share, "/notes.txt", 0644)->status, 0);
    QCOMPARE(LocalKF_write(share, "/notes.txt", "notes", 5, 0)->status, 5);
    QCOMPARE(LocalKF_read(share, "/notes.txt", 5, 0)->data, QByteArray("notes"));
    QCOMPARE(LocalKF_rename(share, "/notes.txt", "/docs/notes.txt")->status, 0);
    // Names that merely begin like a withheld one are ordinary.
    QCOMPARE(LocalKF_mkdir(share, "/.ssh-old", 0755)->status, 0);
    // These names share a beginning with a withheld one (".bashrc", "bin", "autostart"), so a
    // comparison that did not stop at the end of a component would refuse them.
    QCOMPARE(LocalKF_create(share, "/.bashrc.orig", 0644)->status, 0);
    QCOMPARE(LocalKF_create(share, "/binaries", 0644)->status, 0);
    QCOMPARE(LocalKF_create(share, "/.config/autostarted", 0644)->status, 0);
    // Beside the places, the folders on their way hold ordinary files too.
    QCOMPARE(LocalKF_read(share, "/.config/other/x", 1, 0)->data, QByteArray("x"));
    // A folder on the way to a place may be made, and other files may be put in it; just the place
    // itself stays closed.
    QCOMPARE(LocalKF_mkdir(share, "/.config/systemd", 0755)->status, 0);
    QCOMPARE(LocalKF_create(share, "/.config/systemd/notes", 0644)->status, 0);
    // A neighbour of the withheld places can be renamed, although the folder that holds them both
    // cannot be moved.
    QCOMPARE(LocalKF_rename(share, "/.config/other", "/.config/moved")->status, 0);
    QCOMPARE(LocalKF_mkdir(share, "/xdg-config", 0755)->status, 0);
    QCOMPARE(LocalKF_create(share, "/xdg-config/app.conf", 0644)->status, 0);
    // The variables were set when the share was made, so the same rule covers the folder they
    // name. The place does not exist, and creating a plain file under its name is refused too.
    QCOMPARE(LocalKF_create(share, "/xdg-config/autostart", 0644)->status, -Protocol::EACCES_);
}

// Gives a main() with a QCoreApplication, so no display is needed. The .moc file is included below
// because the class with Q_OBJECT is defined in this source and not in a header.
QTEST_GUILESS_MAIN(TestLocalOps)
#include "tst_localops.moc"
