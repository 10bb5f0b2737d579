// The Windows client end to end: a real mount run (VirtDisk) with its request client and our
// file-system table, mounted through the FUSE layer over Dokan on a drive letter, against a
// real Linux node on loopback. The Dokan stand-in plays the driver, as Windows would for a
// program using the drive; what arrives is checked in the node's shared folder itself, which
// Wine shows under Z:. run-winclient starts the node and names it in the environment.

#include "core/mount/virtdisk.h"
#include "fuse-dokan/dokanstandin.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Drives a mounted drive the way a Windows program would and looks for the effects in the node's
// own folder. initTestCase mounts the drive once and leaves its root in m_drive and the callback
// table in m_ops, which the later tests share. A test opens a name, passes the same
// DOKAN_FILE_INFO to reads, writes, renames or deletes, and closes it. It then opens the same file
// through onPeer, a path that bypasses the mount, so a fault in the client cannot hide itself. Log
// lines are collected on the side for the test that reads the mount message.
std::mutex logLock;
// Guarded by logLock, since messages may come from threads other than the test's.
QStringList logLines;

// Every line is kept for the test to read, and all but the detailed ones shown as they come.
void keepLog(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // Held until the line is printed, so lines from several threads do not mix. The mutex is not
    // recursive: nothing below may log through Qt, or this handler would be entered again by the
    // thread holding the lock.
    std::lock_guard guard(logLock);
    logLines << message;
    if (type != QtDebugMsg) {
        std::fprintf(stderr, "%s\n", qPrintable(message));
        std::fflush(stderr);
    }
}

std::wstring wide(const QString &text)
{
    return text.toStdWString();
}

} // namespace

// Qt Test runs the private slots in the order they are declared, with initTestCase first and
// cleanupTestCase last. The helpers are not slots, so they are not run as tests.
class TestWinClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void mountLogNamesTheDrivesInUse();
    void fileRoundTrip();
    void folders();
    void bigFileKeepsEveryByte();
    void refusedWriteFailsTheWrite();

private:
    // The options are NT create options such as FILE_DELETE_ON_CLOSE or FILE_DIRECTORY_FILE.
    // Whatever opens successfully must be closed with the same info.
    NTSTATUS open(const QString &name, ACCESS_MASK access, DWORD disposition, DOKAN_FILE_INFO &info, ULONG options = 0);
    void close(const QString &name, DOKAN_FILE_INFO &info);
    NTSTATUS write(const QString &name, DOKAN_FILE_INFO &info, const QByteArray &data, qint64 offset);
    QByteArray read(const QString &name, DOKAN_FILE_INFO &info, qint64 offset, DWORD length, NTSTATUS &status);
    QStringList list(const QString &folder, size_t room = SIZE_MAX);
    // The path must begin with a slash, because it is appended to the root as it stands.
    QString onPeer(const QString &path) const { return m_peerRoot + path; }

    QString m_peerRoot;
    std::unique_ptr<VirtDisk> m_disk;
    std::wstring m_drive;
    const DOKAN_OPERATIONS *m_ops = nullptr;
};

void TestWinClient::initTestCase()
{
    qInstallMessageHandler(keepLog);
    const QByteArray port = qgetenv("KESTRELFEN_PEER_PORT");
    m_peerRoot = QDir::fromNativeSeparators(QString::fromLocal8Bit(qgetenv("KESTRELFEN_PEER_ROOT")));
    // A skip in initTestCase skips every test, so a run without the node does not count as a
    // failure.
    if (port.isEmpty() || m_peerRoot.isEmpty())
        QSKIP("run through run-winclient, which starts the Linux node");
    QVERIFY2(QDir(m_peerRoot).exists(), qPrintable(m_peerRoot));

    Connection peer;
    peer.machineId = QStringLiteral("linux-node");
    peer.name = QStringLiteral("Linux node");
    peer.address = QStringLiteral("127.0.0.1");
    peer.port = port.toInt();
    peer.os = QStringLiteral("linux");
    m_disk = std::make_unique<VirtDisk>(peer);
    // Both spies must exist before startMount, or a signal sent early would be missed.
    QSignalSpy mounted(m_disk.get(), &VirtDisk::mounted);
    QSignalSpy stopped(m_disk.get(), &VirtDisk::stopped);
    m_disk->startMount();
    // Waiting for either signal ends the wait as soon as the mount gives up, instead of after the
    // full 20 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(!mounted.isEmpty() || !stopped.isEmpty(), 20000);
    // The first argument of stopped serves as the failure text. value(0) yields an empty default
    // when the signal never came, where at(0) would be out of range.
    QVERIFY2(!mounted.isEmpty(), qPrintable(stopped.value(0).value(0).toString()));
    const QString letter = mounted.at(0).at(0).toString();
    QCOMPARE(letter.size(), 2);
    m_drive = wide(letter + QStringLiteral("\\"));
    m_ops = &DokanStandIn::operations(m_drive);
}

void TestWinClient::cleanupTestCase()
{
    // The disk goes before the handler, so what it logs while shutting down still reaches keepLog.
    // After a skipped start the pointer is null and the reset does nothing.
    m_disk.reset();
    qInstallMessageHandler(nullptr);
}

NTSTATUS TestWinClient::open(const QString &name, ACCESS_MASK access, DWORD disposition, DOKAN_FILE_INFO &info,
                             ULONG options)
{
    return DokanStandIn::create(m_drive, wide(name), access, disposition, options, info);
}

void TestWinClient::close(const QString &name, DOKAN_FILE_INFO &info)
{
    DokanStandIn::close(wide(name), info);
}

NTSTATUS TestWinClient::write(const QString &name, DOKAN_FILE_INFO &info, const QByteArray &data, qint64 offset)
{
    DWORD written = 0;
    const NTSTATUS status =
        m_ops->WriteFile(wide(name).c_str(), data.constData(), DWORD(data.size()), &written, offset, &info);
    // A success that took fewer bytes than given becomes a failure, so callers need to compare one
    // status only.
    if (status == STATUS_SUCCESS && written != DWORD(data.size()))
        return STATUS_UNSUCCESSFUL;
    return status;
}

QByteArray TestWinClient::read(const QString &name, DOKAN_FILE_INFO &info, qint64 offset, DWORD length,
                               NTSTATUS &status)
{
    QByteArray data(length, '\0');
    DWORD got = 0;
    status = m_ops->ReadFile(wide(name).c_str(), data.data(), length, &got, offset, &info);
    // Cut to the bytes that arrived. The result is empty both at the end of the file and on
    // failure; only the status tells the two apart.
    data.truncate(status == STATUS_SUCCESS ? got : 0);
    return data;
}

QStringList TestWinClient::list(const QString &folder, size_t room)
{
    DOKAN_FILE_INFO info;
    // Failures come back as a single name in angle brackets, which Windows file names cannot
    // contain, so a comparison fails and shows the reason.
    if (open(folder, GENERIC_READ, OPEN_EXISTING, info) != STATUS_SUCCESS)
        return {QStringLiteral("<cannot open>")};
    std::vector<WIN32_FIND_DATAW> found;
    const NTSTATUS status = DokanStandIn::find(wide(folder), nullptr, info, found, room);
    // Closed before the status is looked at, so a failed listing does not leave the folder open.
    close(folder, info);
    if (status != STATUS_SUCCESS)
        return {QStringLiteral("<cannot list>")};
    QStringList names;
    for (const WIN32_FIND_DATAW &entry : found)
        names << QString::fromWCharArray(entry.cFileName);
    // Sorted because a directory listing promises no order, while folders() compares with a fixed
    // one.
    names.sort();
    return names;
}

void TestWinClient::mountLogNamesTheDrivesInUse()
{
    std::lock_guard guard(logLock);
    const QStringList lines = logLines.filter(QStringLiteral("[Start] mounting"));
    QCOMPARE(lines.size(), 1);
    // The letter must be quoted and lie between D and Z, and lowercase hex digits must run to the
    // end of the line.
    QVERIFY2(lines.at(0).contains(QRegularExpression(QStringLiteral(" on \"[D-Z]:\" drives in use: [0-9a-f]+$"))),
             qPrintable(lines.at(0)));
}

void TestWinClient::fileRoundTrip()
{
    const QString name = QStringLiteral("\\hello.txt");
    DOKAN_FILE_INFO info;
    QCOMPARE(open(name, GENERIC_WRITE, CREATE_NEW, info), STATUS_SUCCESS);
    QCOMPARE(write(name, info, "hello from Windows", 0), STATUS_SUCCESS);
    // "hello from Windows" is 18 bytes, so offset 18 appends right behind it.
    QCOMPARE(write(name, info, "!", 18), STATUS_SUCCESS);
    close(name, info);

    QFile landed(onPeer(QStringLiteral("/hello.txt")));
    QVERIFY(landed.open(QIODevice::ReadOnly));
    QCOMPARE(landed.readAll(), QByteArray("hello from Windows!"));
    landed.close();

    QCOMPARE(open(name, GENERIC_READ, OPEN_EXISTING, info), STATUS_SUCCESS);
    NTSTATUS status;
    // Asking for 100 bytes from offset 6 of a 19-byte file must give the 13 that are left, with a
    // success status.
    QCOMPARE(read(name, info, 6, 100, status), QByteArray("from Windows!"));
    QCOMPARE(status, STATUS_SUCCESS);
    close(name, info);
    QVERIFY(list(QStringLiteral("\\")).contains(QStringLiteral("hello.txt")));

    const QString renamed = QStringLiteral("\\renamed.txt");
    // Windows renames through a handle opened with DELETE access. The FALSE given to MoveFile
    // forbids replacing an existing target.
    QCOMPARE(open(name, DELETE, OPEN_EXISTING, info), STATUS_SUCCESS);
    QCOMPARE(m_ops->MoveFile(wide(name).c_str(), wide(renamed).c_str(), FALSE, &info), STATUS_SUCCESS);
    close(name, info);
    QVERIFY(!QFile::exists(onPeer(QStringLiteral("/hello.txt"))));
    QVERIFY(QFile::exists(onPeer(QStringLiteral("/renamed.txt"))));

    // Windows deletes by an open that asks for it; the file goes when that open ends.
    QCOMPARE(open(renamed, DELETE, OPEN_EXISTING, info, FILE_DELETE_ON_CLOSE), STATUS_SUCCESS);
    close(renamed, info);
    QVERIFY(!QFile::exists(onPeer(QStringLiteral("/renamed.txt"))));
    QVERIFY(!list(QStringLiteral("\\")).contains(QStringLiteral("renamed.txt")));
}

void TestWinClient::folders()
{
    const QString folder = QStringLiteral("\\made on Windows");
    DOKAN_FILE_INFO info;
    // FILE_DIRECTORY_FILE is what makes this create a folder instead of a file.
    QCOMPARE(open(folder, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, info, FILE_DIRECTORY_FILE), STATUS_SUCCESS);
    close(folder, info);
    QVERIFY(QFileInfo(onPeer(QStringLiteral("/made on Windows"))).isDir());

    QStringList expected;
    for (int i = 0; i < 5; ++i) {
        const QString member = QStringLiteral("file %1.txt").arg(i);
        QCOMPARE(open(folder + QStringLiteral("\\") + member, GENERIC_WRITE, CREATE_NEW, info), STATUS_SUCCESS);
        close(folder + QStringLiteral("\\") + member, info);
        expected << member;
    }
    // The comparison is exact, so an extra or missing name fails it.
    QCOMPARE(list(folder), expected);
    // The driver's buffer full after two members: the listing stops there, cleanly.
    QCOMPARE(list(folder, 2).size(), 2);

    // A folder with members is not deleted; once empty it is.
    QCOMPARE(open(folder, DELETE, OPEN_EXISTING, info), STATUS_SUCCESS);
    QCOMPARE(m_ops->DeleteDirectory(wide(folder).c_str(), &info), STATUS_DIRECTORY_NOT_EMPTY);
    close(folder, info);
    for (const QString &member : expected) {
        QCOMPARE(open(folder + QStringLiteral("\\") + member, DELETE, OPEN_EXISTING, info, FILE_DELETE_ON_CLOSE),
                 STATUS_SUCCESS);
        close(folder + QStringLiteral("\\") + member, info);
    }
    QCOMPARE(open(folder, DELETE, OPEN_EXISTING, info, FILE_DELETE_ON_CLOSE), STATUS_SUCCESS);
    // In Dokan this callback only answers whether the folder may go; the removal belongs to the
    // close, so the peer is checked after it.
    QCOMPARE(m_ops->DeleteDirectory(wide(folder).c_str(), &info), STATUS_SUCCESS);
    close(folder, info);
    QVERIFY(!QFileInfo::exists(onPeer(QStringLiteral("/made on Windows"))));
}

void TestWinClient::bigFileKeepsEveryByte()
{
    const QString name = QStringLiteral("\\big.bin");
    constexpr int Chunk = 1 << 20;
    constexpr int Chunks = 24;
    QCryptographicHash sent(QCryptographicHash::Sha256);
    DOKAN_FILE_INFO info;
    // CREATE_ALWAYS replaces a file left by an earlier run, where CREATE_NEW would fail.
    QCOMPARE(open(name, GENERIC_WRITE, CREATE_ALWAYS, info), STATUS_SUCCESS);
    QByteArray chunk(Chunk, '\0');
    for (int i = 0; i < Chunks; ++i) {
        // The range is counted in 32-bit words: 1048576 bytes are 262144 of them. Fresh random
        // data in each chunk makes a swapped or repeated chunk change the hash.
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(chunk.data()), Chunk / 4);
        sent.addData(chunk);
        QCOMPARE(write(name, info, chunk, qint64(i) * Chunk), STATUS_SUCCESS);
    }
    close(name, info);

    QFile landed(onPeer(QStringLiteral("/big.bin")));
    QVERIFY(landed.open(QIODevice::ReadOnly));
    QCryptographicHash onDisk(QCryptographicHash::Sha256);
    QVERIFY(onDisk.addData(&landed));
    QCOMPARE(onDisk.result().toHex(), sent.result().toHex());

    QCryptographicHash back(QCryptographicHash::Sha256);
    QCOMPARE(open(name, GENERIC_READ, OPEN_EXISTING, info), STATUS_SUCCESS);
    qint64 offset = 0;
    for (;;) {
        NTSTATUS status;
        // Full pieces of 128 KiB need 192 reads for the 24 MiB, and one more returns nothing and
        // ends the loop. Shorter pieces work too, as the offset moves by what arrived.
        const QByteArray piece = read(name, info, offset, 128 * 1024, status);
        QCOMPARE(status, STATUS_SUCCESS);
        if (piece.isEmpty())
            break;
        back.addData(piece);
        offset += piece.size();
    }
    close(name, info);
    QCOMPARE(offset, qint64(Chunk) * Chunks);
    QCOMPARE(back.result().toHex(), sent.result().toHex());
}

// The node's "full" folder is a file system of a few hundred KiB. A close on Windows cannot
// carry an error, so the write the peer refuses must fail itself.
void TestWinClient::refusedWriteFailsTheWrite()
{
    QVERIFY(QFileInfo(onPeer(QStringLiteral("/full"))).isDir());
    const QString name = QStringLiteral("\\full\\too big.bin");
    DOKAN_FILE_INFO info;
    QCOMPARE(open(name, GENERIC_WRITE, CREATE_ALWAYS, info), STATUS_SUCCESS);
    // One chunk of 1 MiB is already more than the whole file system holds.
    const QByteArray chunk(1 << 20, 'x');
    NTSTATUS status = STATUS_SUCCESS;
    int written = 0;
    // The counter also counts the refused write: a refusal at once leaves 1, while one accepted
    // write before it would leave 2.
    for (; written < 4 && status == STATUS_SUCCESS; ++written)
        status = write(name, info, chunk, qint64(written) * chunk.size());
    // The first write already finds no room; how the peer words its refusal is its own.
    QCOMPARE(written, 1);
    QVERIFY(status != STATUS_SUCCESS);
    // The write has already reported the error, so the flush must not report it a second time.
    QCOMPARE(m_ops->FlushFileBuffers(wide(name).c_str(), &info), STATUS_SUCCESS);
    close(name, info);
}

QTEST_GUILESS_MAIN(TestWinClient)
#include "tst_winclient.moc"
