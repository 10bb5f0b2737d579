// Which folders other programs use: real processes working in, or holding a file open in,
// real folders that stand for mount folders.

#include "base/folderuse.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <memory>

namespace {

// A process that waits a minute, working in `folder`, or holding `file` open when given.
std::unique_ptr<QProcess> holder(const QString &folder, const QString &file = {})
{
    auto process = std::make_unique<QProcess>();
    process->setWorkingDirectory(folder);
    if (file.isEmpty())
        process->start(QStringLiteral("sleep"), {QStringLiteral("60")});
    else
        process->start(QStringLiteral("sh"),
                       {QStringLiteral("-c"), QStringLiteral("exec 3<\"$0\"; exec sleep 60"), file});
    process->waitForStarted();
    return process;
}

} // namespace

class TestFolderUse : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void findsWorkingFoldersAndOpenFiles();

private:
    QString m_base;
};

void TestFolderUse::initTestCase()
{
    TestSupport::isolateUserFolders();
    m_base = TestSupport::isolatedHome() + "/Kestrelfen";
    for (const char *name : {"studio", "studio (2)", "attic", "garage", "cellar"})
        QVERIFY(QDir().mkpath(m_base + '/' + name + "/docs"));
    TestSupport::writeFile(m_base + "/attic/docs/notes.txt", "notes");
    TestSupport::writeFile(m_base + "/cellar/mine.txt", "mine");
}

void TestFolderUse::findsWorkingFoldersAndOpenFiles()
{
    const QString studio = m_base + "/studio";
    const QString studio2 = m_base + "/studio (2)";
    const QString attic = m_base + "/attic";
    const QString garage = m_base + "/garage";
    const QString cellar = m_base + "/cellar";
    const QStringList all{studio, attic, garage, cellar};
    QCOMPARE(FolderUse::foldersInUse(all), QStringList());

    // A shell working deep inside one, a file open deep inside another; one working in a
    // folder whose name only starts like a third; this process's own open file in a fourth.
    auto working = holder(studio2);
    QCOMPARE(FolderUse::foldersInUse(all), QStringList());
    auto reading = holder(m_base, attic + "/docs/notes.txt");
    auto inside = holder(garage + "/docs");
    QFile mine(cellar + "/mine.txt");
    QVERIFY(mine.open(QIODevice::ReadOnly));
    QTRY_COMPARE(FolderUse::foldersInUse(all), (QStringList{attic, garage}));
    // In the order asked for, each once.
    QCOMPARE(FolderUse::foldersInUse({garage, attic, garage + "/docs"}),
             (QStringList{garage, attic, garage + "/docs"}));
    QCOMPARE(FolderUse::foldersInUse({}), QStringList());

    // Once they let go, nothing is in use.
    for (QProcess *process : {working.get(), reading.get(), inside.get()}) {
        process->kill();
        process->waitForFinished();
    }
    QCOMPARE(FolderUse::foldersInUse(all), QStringList());
}

QTEST_GUILESS_MAIN(TestFolderUse)
#include "tst_folderuse.moc"
