/*
 * Checks stored settings and the sign-in entry from both sides: a test writes raw QSettings keys
 * and reads through the settings functions, or calls a setter and looks at the keys it left. The
 * tests share one default store, one entry file and the process environment, which init() puts
 * back to a known start before each run. The same program serves as its own helper: main() first
 * looks for the register argument and the marker variable, and runs the tests when it finds
 * neither. The autostart tests copy the program into oddly named folders, let the copy register
 * itself, then read the entry back.
 */
#include "base/autostart.h"
#include "base/logging.h"
#include "base/settings.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Child modes of this program: a copy of it registers itself to start at sign-in, and, when a
// desktop launcher starts it from that entry, records the arguments it was started with.
const char RegisterArgument[] = "--register-autostart";
// Expected as the second argument of a started entry. Other tests spell out the same text as a
// literal, so a change here has to be made there too.
const char TrayArgument[] = "--tray";
// Carries the path of the file in which the started copy leaves its arguments. The entry fixes the
// command line, so the path has to travel through the environment.
const char MarkerVariable[] = "KESTRELFEN_TEST_MARKER";

// Takes the configuration folder as an argument, so the result depends on nothing but the caller's
// value.
QString autostartFolder(const QString &configHome)
{
    return configHome + QStringLiteral("/autostart");
}

// Reads XDG_CONFIG_HOME on each call, so the result moves when a test changes the variable. Call
// it while the variable is set: without it the path would start at "/autostart".
QString entryPath()
{
    return autostartFolder(qEnvironmentVariable("XDG_CONFIG_HOME")) + QStringLiteral("/kestrelfen.desktop");
}

// A file that is missing or cannot be opened reads as empty bytes, the same as an empty file.
// launcherStartsTheEntry() relies on this when it polls for a file that does not exist yet.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The value of one key of the entry's [Desktop Entry] group, before any unescaping.
QString entryValue(const QString &entry, const QString &key)
{
    const QStringList lines = entry.split(u'\n');
    for (const QString &line : lines) {
        // The key must start the line and be followed at once by "=", so "Name" does not match
        // "GenericName=" or "Name[de]=". The first match in the text wins.
        if (line.startsWith(key + u'='))
            return line.mid(key.size() + 1);
    }
    // A missing key gives a null string, which execArguments() turns into an empty list, so a
    // comparison with real arguments fails.
    return {};
}

// Reads an Exec value back into its arguments the way a desktop launcher does: the escapes of
// every string value first, then the quoting rules, then "%%" as a literal percent sign.
QStringList execArguments(const QString &exec)
{
    // First pass, string escapes. A literal backslash inside a quoted argument takes four in the
    // file: this pass makes two of them, and the quoting pass below makes one.
    QString value;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        // A backslash at the very end has no partner and is kept as it stands.
        if (exec[i] != u'\\' || i + 1 == exec.size()) {
            value += exec[i];
            continue;
        }
        // A pair that is not a string escape keeps its backslash, so that \" or \$ reaches the
        // quoting pass unchanged.
        const QChar next = exec[++i];
        if (next == u's')
            value += u' ';
        else if (next == u'n')
            value += u'\n';
        else if (next == u't')
            value += u'\t';
        else if (next == u'r')
            value += u'\r';
        else if (next == u'\\')
            value += u'\\';
        else
            value += QString{u'\\', next};
    }

    QStringList arguments;
    QString current;
    // Kept apart from whether current is empty: a pair of quotes with nothing between them is an
    // empty argument, while a run of blanks between arguments adds none.
    bool started = false;
    bool quoted = false;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        // Within quotes a blank is ordinary text. A bare backslash, backtick or dollar sign ends
        // the reading with one marker argument, which cannot equal the program path and "--tray"
        // that the tests expect.
        if (quoted) {
            // Inside quotes these four must be escaped, and nothing else may be.
            if (c == u'\\' && i + 1 < value.size() && QStringLiteral("\"`$\\").contains(value[i + 1]))
                current += value[++i];
            else if (c == u'\\' || c == u'`' || c == u'$')
                return {QStringLiteral("<invalid>")};
            else if (c == u'"')
                quoted = false;
            else
                current += c;
        } else if (c == u' ') {
            // A second blank in a row finds started false and adds nothing.
            if (started)
                arguments << current;
            current.clear();
            started = false;
        } else {
            // A quote may open in the middle of an argument and joins what is around it: a"b c"d
            // is the one argument "ab cd".
            if (c == u'"')
                quoted = true;
            else
                current += c;
            started = true;
        }
    }
    // The last argument has no blank after it to push it out, so it is added here.
    if (started)
        arguments << current;
    // Done last and per argument, from left to right without overlap: "100%% %%f" becomes "100%
    // %f", and "%%%%u" becomes "%%u". A single percent sign is left alone.
    for (QString &argument : arguments)
        argument.replace(QStringLiteral("%%"), QStringLiteral("%"));
    return arguments;
}

} // namespace

// Qt Test calls the private slots in the order they are declared: initTestCase() once at the
// start, and init() before each test and each data row. A slot ending in _data fills the rows for
// the slot of the same name, and runs before init() does for the first of those rows.
class TestSettings : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void emptyStoreGivesDefaults();
    void readsTransferPort_data();
    void readsTransferPort();
    void discoveryPortHasItsOwnKeyAndDefault();
    void writesTransferPort_data();
    void writesTransferPort();
    void writesMachineName_data();
    void writesMachineName();
    void storedMachineNameIsTrimmedOnReading_data();
    void storedMachineNameIsTrimmedOnReading();
    void writesSharedRoot_data();
    void writesSharedRoot();
    void emptyStoredRootReadsAsDefault();
    void defaultSharedRootIsThePublicFolder();
    void defaultSharedRootFollowsUserDirs();
    void defaultSharedRootWithoutHome_data();
    void defaultSharedRootWithoutHome();
    void exposureOfARoot_data();
    void exposureOfARoot();
    void writesReadOnlySharing_data();
    void writesReadOnlySharing();
    void remembersDevices();
    void damagedRememberedEntriesAreSkipped_data();
    void damagedRememberedEntriesAreSkipped();
    void rememberedDevicesAreBounded();
    void pairsDevices();
    void damagedPairedEntriesAreSkipped_data();
    void damagedPairedEntriesAreSkipped();
    void pairedDevicesAreBounded();
    void trustChoices();
    void lastConnectValues_data();
    void lastConnectValues();
    void readsDetailedLogging_data();
    void readsDetailedLogging();
    void detailedLoggingIsAppliedByTheCaller();

    void startAtSignInKeepsOneEntry();
    void startsAtSignInDoesNotJudgeTheEntry();
    void autostartFollowsConfigHome();
    void autostartQuotesTheProgramPath_data();
    void autostartQuotesTheProgramPath();
    void launcherStartsTheEntry_data();
    void launcherStartsTheEntry();

private:
    // The home folder the tests expect. Set once in initTestCase(), and written back to HOME by
    // init().
    QString m_home;
};

void TestSettings::initTestCase()
{
    // Has to come before anything else, because init() empties the whole default store and deletes
    // the sign-in entry wherever the process then points.
    TestSupport::isolateUserFolders();
    m_home = TestSupport::isolatedHome();
}

// Runs before each row, so a test that stops at a failed check leaves no keys, entry or changed
// HOME for the next. XDG_CONFIG_HOME is not restored here: a test that changes it must put it back
// itself.
void TestSettings::init()
{
    QSettings().clear();
    QFile::remove(entryPath());
    // Needed because defaultSharedRootWithoutHome() ends with HOME unset or empty.
    qputenv("HOME", m_home.toLocal8Bit());
}

void TestSettings::emptyStoreGivesDefaults()
{
    // Confirms that init() really left an empty store. Otherwise the defaults checked below could
    // be stored values.
    QVERIFY(QSettings().allKeys().isEmpty());
    QCOMPARE(sharedRoot(), defaultSharedRoot());
    QCOMPARE(sharedRoot(), m_home + QStringLiteral("/Public"));
    QCOMPARE(sharesReadOnly(), false);
    QCOMPARE(machineName(), QSysInfo::machineHostName());
    QCOMPARE(discoveryPort(), 4545);
    QCOMPARE(transferPort(), 5454);
    QCOMPARE(defaultTransferPort(), 5454);
    QCOMPARE(detailedLogging(), false);
    QCOMPARE(startsAtSignIn(), false);
    // Reading must not create anything.
    QVERIFY(QSettings().allKeys().isEmpty());
}

void TestSettings::readsTransferPort_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("expected");

    // An invalid variant stands for "store nothing", which readsTransferPort() checks before it
    // writes.
    QTest::newRow("absent") << QVariant() << 5454;
    // Ports from 1024 to 65535 are taken as stored. Anything else reads as the default and is not
    // moved to the nearest bound: 70000 gives 5454, not 65535.
    QTest::newRow("80") << QVariant(80) << 5454;
    QTest::newRow("70000") << QVariant(70000) << 5454;
    QTest::newRow("not a number") << QVariant(QStringLiteral("abc")) << 5454;
    QTest::newRow("zero") << QVariant(0) << 5454;
    QTest::newRow("negative") << QVariant(-5000) << 5454;
    QTest::newRow("1023") << QVariant(1023) << 5454;
    QTest::newRow("1024") << QVariant(1024) << 1024;
    QTest::newRow("65535") << QVariant(65535) << 65535;
    QTest::newRow("65536") << QVariant(65536) << 5454;
    QTest::newRow("5000") << QVariant(5000) << 5000;
    // Text that holds a number counts as that number, unlike "abc" above.
    QTest::newRow("numeric text") << QVariant(QStringLiteral("6000")) << 6000;
}

void TestSettings::readsTransferPort()
{
    QFETCH(QVariant, stored);
    QFETCH(int, expected);
    if (stored.isValid())
        QSettings().setValue(QStringLiteral("network/transferPort"), stored);

    QCOMPARE(transferPort(), expected);
    // The general reader, given the same key and fallback, has to agree with transferPort().
    QCOMPARE(portSetting(QStringLiteral("network/transferPort"), 5454), expected);
    // Reading leaves an unusable value in place.
    QCOMPARE(QSettings().value(QStringLiteral("network/transferPort")), stored);
}

void TestSettings::discoveryPortHasItsOwnKeyAndDefault()
{
    QSettings().setValue(QStringLiteral("network/transferPort"), 6000);
    // The stored transfer port of 6000 must not show through here.
    QCOMPARE(discoveryPort(), 4545);

    QSettings().setValue(QStringLiteral("network/discoveryPort"), 80);
    // An unusable port falls back to this setting's own default of 4545, not to the 5454 of the
    // transfer port.
    QCOMPARE(discoveryPort(), 4545);

    QSettings().setValue(QStringLiteral("network/discoveryPort"), 4600);
    QCOMPARE(discoveryPort(), 4600);
    QCOMPARE(transferPort(), 6000);
}

// An invalid variant in the second column means that the key must be gone after the write.
void TestSettings::writesTransferPort_data()
{
    QTest::addColumn<int>("port");
    QTest::addColumn<QVariant>("stored");

    // The default is not written down: choosing 5454 removes the key, and reading then yields 5454
    // by fallback.
    QTest::newRow("default removes") << 5454 << QVariant();
    QTest::newRow("5000 kept") << 5000 << QVariant(5000);
    QTest::newRow("1023 removes") << 1023 << QVariant();
    QTest::newRow("1024 kept") << 1024 << QVariant(1024);
    QTest::newRow("65535 kept") << 65535 << QVariant(65535);
    // A port out of range clears the earlier 6000 too. It neither keeps the old choice nor stores
    // the bad one.
    QTest::newRow("65536 removes") << 65536 << QVariant();
    QTest::newRow("0 removes") << 0 << QVariant();
    QTest::newRow("negative removes") << -1 << QVariant();
}

void TestSettings::writesTransferPort()
{
    QFETCH(int, port);
    QFETCH(QVariant, stored);
    // An earlier value must give way whatever is written.
    QSettings().setValue(QStringLiteral("network/transferPort"), 6000);

    setTransferPort(port);

    QSettings settings;
    // Looks at the key itself, since transferPort() alone cannot tell a stored 5454 from a missing
    // key.
    QCOMPARE(settings.contains(QStringLiteral("network/transferPort")), stored.isValid());
    if (stored.isValid())
        QCOMPARE(settings.value(QStringLiteral("network/transferPort")).toInt(), stored.toInt());
    QCOMPARE(transferPort(), stored.isValid() ? stored.toInt() : 5454);
}

void TestSettings::writesMachineName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("stored");

    const QString host = QSysInfo::machineHostName();
    // A null expected string means that the key must be gone. The test asks isNull(), so an empty
    // literal in this column would mean a stored empty name instead.
    QTest::newRow("blanks remove") << QStringLiteral("   ") << QString();
    QTest::newRow("empty removes") << QString() << QString();
    QTest::newRow("host name removes") << host << QString();
    // The name is trimmed before it is compared with the host name, so blanks around the default
    // do not turn it into a choice.
    QTest::newRow("padded host name removes") << QStringLiteral(" \t%1 ").arg(host) << QString();
    QTest::newRow("padded name trimmed") << QStringLiteral("  Study desk  ") << QStringLiteral("Study desk");
    QTest::newRow("plain name") << QStringLiteral("Attic") << QStringLiteral("Attic");
}

void TestSettings::writesMachineName()
{
    QFETCH(QString, name);
    QFETCH(QString, stored);
    // An earlier name is in place, so the rows that expect removal show a real deletion.
    QSettings().setValue(QStringLiteral("network/machineName"), QStringLiteral("Earlier"));

    setMachineName(name);

    QSettings settings;
    QCOMPARE(settings.contains(QStringLiteral("network/machineName")), !stored.isNull());
    if (!stored.isNull())
        QCOMPARE(settings.value(QStringLiteral("network/machineName")).toString(), stored);
    QCOMPARE(machineName(), stored.isNull() ? QSysInfo::machineHostName() : stored);
}

// These values go into the store directly, past the trimming of setMachineName(), as a hand-edited
// store might hold them.
void TestSettings::storedMachineNameIsTrimmedOnReading_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("expected");

    QTest::newRow("blanks") << QStringLiteral("   ") << QSysInfo::machineHostName();
    QTest::newRow("empty") << QStringLiteral("") << QSysInfo::machineHostName();
    QTest::newRow("padded") << QStringLiteral(" Box\t") << QStringLiteral("Box");
}

void TestSettings::storedMachineNameIsTrimmedOnReading()
{
    QFETCH(QString, stored);
    QFETCH(QString, expected);
    QSettings().setValue(QStringLiteral("network/machineName"), stored);
    QCOMPARE(machineName(), expected);
}

void TestSettings::writesSharedRoot_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("kept");

    // The comparison with the default is a plain string comparison: any spelling that differs
    // is the user's choice and is kept.
    const QString publicFolder = TestSupport::isolatedHome() + QStringLiteral("/Public");
    QTest::newRow("default removes") << publicFolder << false;
    QTest::newRow("empty removes") << QString() << false;
    QTest::newRow("home kept") << TestSupport::isolatedHome() << true;
    // At least "/Public" changes to "/PUBLIC", so the text differs from the default whatever the
    // home folder is called.
    QTest::newRow("other letter case kept") << publicFolder.toUpper() << true;
    QTest::newRow("other separators kept") << QString(publicFolder).replace(u'/', u'\\') << true;
    QTest::newRow("trailing separator kept") << publicFolder + u'/' << true;
    QTest::newRow("other folder kept") << QStringLiteral("/srv/shared files") << true;
}

void TestSettings::writesSharedRoot()
{
    QFETCH(QString, path);
    QFETCH(bool, kept);
    QSettings().setValue(QStringLiteral("sharing/root"), QStringLiteral("/earlier"));

    setSharedRoot(path);

    QSettings settings;
    QCOMPARE(settings.contains(QStringLiteral("sharing/root")), kept);
    if (kept)
        QCOMPARE(settings.value(QStringLiteral("sharing/root")).toString(), path);
    // The path comes back character for character, with its trailing slash or backslashes, and it
    // need not exist.
    QCOMPARE(sharedRoot(), kept ? path : defaultSharedRoot());
}

// An empty stored root counts as no choice, in line with setSharedRoot(), which removes the key
// for an empty path.
void TestSettings::emptyStoredRootReadsAsDefault()
{
    QSettings().setValue(QStringLiteral("sharing/root"), QString());
    QCOMPARE(sharedRoot(), defaultSharedRoot());
}

void TestSettings::defaultSharedRootIsThePublicFolder()
{
    // This folder is not created: the default follows HOME whether or not the folder is there.
    const QString elsewhere = m_home + QStringLiteral("/elsewhere");
    qputenv("HOME", elsewhere.toLocal8Bit());
    QCOMPARE(defaultSharedRoot(), elsewhere + QStringLiteral("/Public"));
    // It is computed on every call, not remembered.
    qputenv("HOME", m_home.toLocal8Bit());
    QCOMPARE(defaultSharedRoot(), m_home + QStringLiteral("/Public"));
}

void TestSettings::defaultSharedRootFollowsUserDirs()
{
    const QString userDirs = qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/user-dirs.dirs");
    QFile file(userDirs);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The form in which desktops record the user's folders. $HOME in the value must be expanded to
    // the current home folder.
    file.write("XDG_PUBLICSHARE_DIR=\"$HOME/Shared with others\"\n");
    file.close();
    // The result is taken and the file removed before the comparison, because a failing check
    // leaves the function at once and the file would then change the default for later tests.
    const QString root = defaultSharedRoot();
    QFile::remove(userDirs);
    QCOMPARE(root, m_home + QStringLiteral("/Shared with others"));
}

// An unset variable and an empty one are separate cases to code that reads the environment, and
// both must lead to the same kind of answer.
void TestSettings::defaultSharedRootWithoutHome_data()
{
    QTest::addColumn<bool>("unset");
    QTest::newRow("unset") << true;
    QTest::newRow("empty") << false;
}

void TestSettings::defaultSharedRootWithoutHome()
{
    QFETCH(bool, unset);
    if (unset)
        qunsetenv("HOME");
    else
        qputenv("HOME", QByteArray());

    // Never a whole volume or the home folder itself, whatever the environment lacks.
    const QString root = QDir::cleanPath(defaultSharedRoot());
    QVERIFY2(root.endsWith(QStringLiteral("/Public")), qPrintable(root));
    // Without HOME, QDir::homePath() gives the file-system root. A default of "/Public" therefore
    // passes these checks, while a bare "/" would fail each of them.
    QVERIFY(root != QDir::cleanPath(QDir::homePath()));
    // The root path starts with an empty string or with "/" itself, so this catches both as a
    // default.
    QVERIFY(!QStorageInfo::root().rootPath().startsWith(root));
}

void TestSettings::exposureOfARoot_data()
{
    QTest::addColumn<QString>("root");
    QTest::addColumn<QString>("warnsOf"); // a word of the sentence, or empty for no warning

    // The folders and the link are made here, once, because the rows need them in place; init()
    // does not remove them.
    QDir().mkpath(m_home + QStringLiteral("/Public"));
    QDir().mkpath(m_home + QStringLiteral("/Projects/site"));
    // A link inside the public folder that leads back to the home folder. Its path looks harmless,
    // so the warning depends on where the link leads.
    QFile::link(m_home, m_home + QStringLiteral("/Public/home link"));
    QTest::newRow("public folder") << m_home + QStringLiteral("/Public") << QString();
    QTest::newRow("folder in home") << m_home + QStringLiteral("/Projects/site") << QString();
    // A folder that does not exist gives no warning.
    QTest::newRow("missing folder") << m_home + QStringLiteral("/missing") << QString();
    // Rows whose text ends in "home folder" are also checked for the remark about keys and
    // start-up files, so the ending matters when a row is added or reworded.
    QTest::newRow("home") << m_home << QStringLiteral("is your home folder");
    QTest::newRow("home with a trailing slash") << m_home + u'/' << QStringLiteral("is your home folder");
    QTest::newRow("home through a link") << m_home + QStringLiteral("/Public/home link")
                                         << QStringLiteral("is your home folder");
    // absolutePath() of the home folder's file info is its parent folder.
    QTest::newRow("folder holding home") << QFileInfo(m_home).absolutePath()
                                         << QStringLiteral("holds your home folder");
    QTest::newRow("file-system root") << QStringLiteral("/") << QStringLiteral("holds your home folder");
    // Any mounted volume other than the one that holds the home folder.
    const QString volume = QStorageInfo(QStringLiteral("/dev/shm")).rootPath();
    if (!volume.isEmpty() && volume != QStorageInfo(m_home).rootPath())
        QTest::newRow("volume root") << volume << QStringLiteral("whole volume");
}

void TestSettings::exposureOfARoot()
{
    QFETCH(QString, root);
    QFETCH(QString, warnsOf);
    // An empty sentence means that there is nothing to warn about, so those rows demand exactly
    // that and not just the absence of certain words.
    const QString sentence = sharedRootExposure(root);
    if (warnsOf.isEmpty())
        QCOMPARE(sentence, QString());
    else
        QVERIFY2(sentence.contains(warnsOf), qPrintable(sentence));
    // A shared home still keeps the account's keys and start-up files back, and says so.
    if (warnsOf.endsWith(QStringLiteral("home folder")))
        QVERIFY2(sentence.contains(QStringLiteral("keys and start-up files are kept")), qPrintable(sentence));
}

void TestSettings::writesReadOnlySharing_data()
{
    QTest::addColumn<bool>("on");
    QTest::newRow("on is stored") << true;
    QTest::newRow("off removes the key") << false;
}

void TestSettings::writesReadOnlySharing()
{
    QFETCH(bool, on);
    // The store starts with the opposite value, so a setter that did nothing would fail in both
    // rows.
    QSettings().setValue(QStringLiteral("sharing/readOnly"), !on);
    setShareReadOnly(on);
    QSettings settings;
    QCOMPARE(settings.contains(QStringLiteral("sharing/readOnly")), on);
    QCOMPARE(sharesReadOnly(), on);
}

namespace {

// The list uses the QSettings array layout: "size" under this group, and the fields of entry n
// under "n/", counted from 1.
const QString Remembered = QStringLiteral("devices/remembered");

RememberedDevice device(int n)
{
    return RememberedDevice{QStringLiteral("id-%1").arg(n), QStringLiteral("box %1").arg(n), QStringLiteral("linux"),
                            QStringLiteral("10.0.0.%1").arg(n % 250 + 1), 5000 + n};
}

// Keeps the order of the list, which the tests check along with its content.
QStringList idsOf(const QList<RememberedDevice> &devices)
{
    QStringList ids;
    for (const RememberedDevice &d : devices)
        ids << d.machineId;
    return ids;
}

// Entry `index` (from 1, as the store counts) with every field of `d`, and then `changes`.
void storeEntry(QSettings &settings, int index, const RememberedDevice &d, const QVariantMap &changes = {})
{
    QVariantMap fields{{"id", d.machineId}, {"name", d.name}, {"os", d.os}, {"address", d.address}, {"port", d.port}};
    // A change replaces the field of the same name, so a damaged entry differs from a good one
    // just in the fields that were named.
    for (auto it = changes.cbegin(); it != changes.cend(); ++it)
        fields[it.key()] = it.value();
    for (auto it = fields.cbegin(); it != fields.cend(); ++it) {
        const QString key = QStringLiteral("%1/%2/%3").arg(Remembered).arg(index).arg(it.key());
        // An invalid variant leaves the key out altogether, which is how a row such as "no port"
        // is made. An empty QString is a valid variant and is stored as empty text.
        if (it.value().isValid())
            settings.setValue(key, it.value());
    }
}

} // namespace

void TestSettings::remembersDevices()
{
    QVERIFY(rememberedDevices().isEmpty());
    rememberDevice(device(1));
    rememberDevice(device(2));
    // The machine id stays while name, address and port change, so the store has to recognise the
    // device by its id alone.
    RememberedDevice moved = device(1);
    moved.address = QStringLiteral("192.168.7.9");
    moved.port = 6001;
    moved.name = QStringLiteral("renamed");
    rememberDevice(moved);

    const QList<RememberedDevice> devices = rememberedDevices();
    QCOMPARE(idsOf(devices), (QStringList{"id-1", "id-2"})); // updated in place, not appended
    QCOMPARE(devices[0].name, QStringLiteral("renamed"));
    QCOMPARE(devices[0].address, QStringLiteral("192.168.7.9"));
    QCOMPARE(devices[0].port, 6001);
    QCOMPARE(devices[0].os, QStringLiteral("linux"));

    forgetDevice(QStringLiteral("id-1"));
    // Forgetting an id that is not in the list changes nothing.
    forgetDevice(QStringLiteral("not-there"));
    QCOMPARE(idsOf(rememberedDevices()), QStringList{"id-2"});
    forgetDevice(QStringLiteral("id-2"));
    QVERIFY(rememberedDevices().isEmpty());
    // Nothing is left behind, not even the list's size.
    QVERIFY(QSettings().allKeys().isEmpty());
}

// Each row spoils one field of an otherwise good entry. The whole entry has to be dropped, not
// repaired with a default.
void TestSettings::damagedRememberedEntriesAreSkipped_data()
{
    QTest::addColumn<QVariantMap>("changes");

    QTest::newRow("no id") << QVariantMap{{"id", QVariant()}};
    QTest::newRow("empty id") << QVariantMap{{"id", QString()}};
    QTest::newRow("id a list") << QVariantMap{{"id", QStringList{"a", "b"}}};
    QTest::newRow("id too long") << QVariantMap{{"id", QString(257, u'x')}};
    // Raw bytes are refused as an id although they would convert to text: the type of the stored
    // value counts.
    QTest::newRow("id bytes") << QVariantMap{{"id", QByteArray("raw")}};
    QTest::newRow("no name") << QVariantMap{{"name", QVariant()}};
    QTest::newRow("name too long") << QVariantMap{{"name", QString(300, u'n')}};
    QTest::newRow("os too long") << QVariantMap{{"os", QString(65, u'o')}};
    QTest::newRow("no address") << QVariantMap{{"address", QVariant()}};
    // The address has to be four complete octets. Shortened forms, host names and an added port
    // are refused.
    QTest::newRow("three octets") << QVariantMap{{"address", "10.0.0"}};
    QTest::newRow("octet above 255") << QVariantMap{{"address", "10.0.0.256"}};
    QTest::newRow("host name") << QVariantMap{{"address", "box.example"}};
    QTest::newRow("address with port") << QVariantMap{{"address", "10.0.0.1:80"}};
    QTest::newRow("no port") << QVariantMap{{"port", QVariant()}};
    QTest::newRow("port 0") << QVariantMap{{"port", 0}};
    QTest::newRow("port 65536") << QVariantMap{{"port", 65536}};
    QTest::newRow("port text") << QVariantMap{{"port", "abc"}};
}

void TestSettings::damagedRememberedEntriesAreSkipped()
{
    QFETCH(QVariantMap, changes);
    {
        QSettings settings;
        // The size is written by hand to match the three entries below. With a smaller one the
        // reader would have no reason to reach the third.
        settings.setValue(Remembered + QStringLiteral("/size"), 3);
        storeEntry(settings, 1, device(1));
        storeEntry(settings, 2, device(2), changes);
        storeEntry(settings, 3, device(3));
    }
    // The good ones around it are read as ever.
    QCOMPARE(idsOf(rememberedDevices()), (QStringList{"id-1", "id-3"}));
    // Remembering another writes back only what was read.
    rememberDevice(device(4));
    // The new device goes to the end, and the gap left by the damaged entry is closed.
    QCOMPARE(idsOf(rememberedDevices()), (QStringList{"id-1", "id-3", "id-4"}));
}

void TestSettings::rememberedDevicesAreBounded()
{
    {
        // A size far beyond what is there, and a second entry for the same machine.
        QSettings settings;
        settings.setValue(Remembered + QStringLiteral("/size"), 1000000000);
        storeEntry(settings, 1, device(1));
        storeEntry(settings, 2, device(1), {{"name", "twin"}});
        storeEntry(settings, 3, device(2));
    }
    const QList<RememberedDevice> read = rememberedDevices();
    QCOMPARE(idsOf(read), (QStringList{"id-1", "id-2"}));
    // Of two entries with the same id the first is kept, so the name is "box 1" and not "twin".
    QCOMPARE(read[0].name, QStringLiteral("box 1"));

    // Clears the oversized list, so that the count below starts from nothing.
    QSettings().remove(Remembered);
    // One device more than the limit: the ids left run from id-2 to the limit plus one, which is
    // exactly the limit in number.
    for (int n = 1; n <= MostRememberedDevices + 1; ++n)
        rememberDevice(device(n));
    const QStringList ids = idsOf(rememberedDevices());
    QCOMPARE(ids.size(), MostRememberedDevices);
    QCOMPARE(ids.first(), QStringLiteral("id-2")); // the first remembered gave way
    QCOMPARE(ids.last(), QStringLiteral("id-%1").arg(MostRememberedDevices + 1));
}

// The same array layout as the remembered devices, with the fields "id" and "fingerprint". The
// fingerprint is kept as hexadecimal text.
const QString Paired = QStringLiteral("devices/paired");

// 32 equal bytes, the length that pairDevice() accepts; pairsDevices() shows 31 being refused.
QByteArray fingerprint(char fill)
{
    return QByteArray(32, fill);
}

void TestSettings::pairsDevices()
{
    QVERIFY(pairedDevices().isEmpty());
    QVERIFY(pairDevice(QStringLiteral("a"), fingerprint('\x01')));
    QVERIFY(pairDevice(QStringLiteral("b"), fingerprint('\x02')));
    // A byte above 0x7f also shows that the way to hexadecimal text and back keeps the high bit.
    QVERIFY(pairDevice(QStringLiteral("a"), fingerprint('\xfe'))); // paired again: the new pin
    QCOMPARE(pairedDevices(), (QMap<QString, QByteArray>{{"a", fingerprint('\xfe')}, {"b", fingerprint('\x02')}}));
    // Neither a short pin nor an empty id is stored.
    QVERIFY(!pairDevice(QStringLiteral("c"), QByteArray(31, 'x')));
    QVERIFY(!pairDevice(QString(), fingerprint('\x03')));
    unpairDevice(QStringLiteral("a"));
    unpairDevice(QStringLiteral("unknown"));
    QCOMPARE(pairedDevices().keys(), QStringList{"b"});
    unpairDevice(QStringLiteral("b"));
    // Removing the last pairing takes the list's size away as well.
    QVERIFY(QSettings().allKeys().isEmpty());
}

void TestSettings::damagedPairedEntriesAreSkipped_data()
{
    QTest::addColumn<QVariant>("id");
    QTest::addColumn<QVariant>("pin");
    // 64 hexadecimal digits make a valid 32-byte pin, so in the rows that use it the id alone is
    // at fault.
    const QString good = QString(64, u'a');
    QTest::newRow("no id") << QVariant() << QVariant(good);
    QTest::newRow("empty id") << QVariant(QString()) << QVariant(good);
    QTest::newRow("id too long") << QVariant(QString(257, u'x')) << QVariant(good);
    // QVariant can turn a list of one string into that string, so the reader has to look at the
    // type and not just convert.
    QTest::newRow("id a list") << QVariant(QStringList{"a"}) << QVariant(good);
    QTest::newRow("no pin") << QVariant(QStringLiteral("m")) << QVariant();
    // 62 and 66 digits are whole bytes, 31 and 33 of them, so it is the length that is refused and
    // not an odd number of digits.
    QTest::newRow("pin short") << QVariant(QStringLiteral("m")) << QVariant(QString(62, u'a'));
    QTest::newRow("pin long") << QVariant(QStringLiteral("m")) << QVariant(QString(66, u'a'));
    // The right length with one wrong character. QByteArray::fromHex() skips characters it does
    // not know, so decoding alone would not report this.
    QTest::newRow("pin not hex") << QVariant(QStringLiteral("m")) << QVariant(QString(63, u'a') + u'g');
    QTest::newRow("pin bytes") << QVariant(QStringLiteral("m")) << QVariant(QByteArray(64, 'a'));
}

void TestSettings::damagedPairedEntriesAreSkipped()
{
    QFETCH(QVariant, id);
    QFETCH(QVariant, pin);
    {
        QSettings settings;
        settings.setValue(Paired + QStringLiteral("/size"), 2);
        // Written even when the variant is invalid, unlike in storeEntry(): here "no id" is a key
        // that holds no usable value.
        settings.setValue(Paired + QStringLiteral("/1/id"), id);
        settings.setValue(Paired + QStringLiteral("/1/fingerprint"), pin);
        settings.setValue(Paired + QStringLiteral("/2/id"), QStringLiteral("good"));
        // 64 zero digits decode to 32 zero bytes, which is the fingerprint expected below. It also
        // shows that an all-zero pin is read like any other.
        settings.setValue(Paired + QStringLiteral("/2/fingerprint"), QString(64, u'0'));
    }
    QCOMPARE(pairedDevices(), (QMap<QString, QByteArray>{{"good", fingerprint('\0')}}));
}

// A damaged size makes no long read, and no pairing is ever dropped to make room.
void TestSettings::pairedDevicesAreBounded()
{
    QSettings().setValue(Paired + QStringLiteral("/size"), 1000000000);
    QVERIFY(pairedDevices().isEmpty());
    // The ids are what must differ here. The fill byte may repeat once the counter passes the
    // range of a char.
    for (int i = 0; i < MostPairedDevices; ++i)
        QVERIFY(pairDevice(QStringLiteral("id-%1").arg(i), fingerprint(char(i))));
    // At the limit a new device is turned away. This differs from the remembered devices, where
    // the oldest one gives way.
    QVERIFY(!pairDevice(QStringLiteral("one too many"), fingerprint('x')));
    // Relies on the limit being above 7, since id-7 must already be paired for the list to take it
    // again.
    QVERIFY(pairDevice(QStringLiteral("id-7"), fingerprint('y'))); // a known one may be paired again
    const QMap<QString, QByteArray> devices = pairedDevices();
    QCOMPARE(devices.size(), MostPairedDevices);
    QCOMPARE(devices.value(QStringLiteral("id-7")), fingerprint('y'));
    QVERIFY(!devices.contains(QStringLiteral("one too many")));
}

void TestSettings::trustChoices()
{
    QVERIFY(!sharingPairedOnly());
    QVERIFY(!askBeforeMounting());
    QVERIFY(!trustQuestionAnswered());
    setSharingPairedOnly(true);
    setAskBeforeMounting(true);
    setTrustQuestionAnswered(true);
    // Reads the raw keys, so that a renamed key, which would lose users' stored choices, fails
    // here even if setter and getter still agree.
    QCOMPARE(QSettings().value(QStringLiteral("sharing/pairedOnly")).toBool(), true);
    QCOMPARE(QSettings().value(QStringLiteral("devices/askBeforeMount")).toBool(), true);
    QCOMPARE(QSettings().value(QStringLiteral("firstStart/trustAsked")).toBool(), true);
    QVERIFY(sharingPairedOnly() && askBeforeMounting() && trustQuestionAnswered());
    setSharingPairedOnly(false);
    setAskBeforeMounting(false);
    setTrustQuestionAnswered(false);
    QVERIFY(QSettings().allKeys().isEmpty()); // defaults are not stored
}

// The first two columns are what is written, the next two what is read back, and the last the keys
// that may be left in the store, address before port.
void TestSettings::lastConnectValues_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("readAddress");
    QTest::addColumn<int>("readPort");
    QTest::addColumn<QStringList>("keys");

    const QString a = QStringLiteral("connect/lastAddress");
    const QString p = QStringLiteral("connect/lastPort");
    QTest::newRow("both") << "10.1.2.3" << 6000 << "10.1.2.3" << 6000 << QStringList{a, p};
    // A port equal to the transfer port is left out, and reading falls back to transferPort(),
    // which is 5454 here.
    QTest::newRow("own port is not stored") << "10.1.2.3" << 5454 << "10.1.2.3" << 5454 << QStringList{a};
    // Address and port are judged apart: the incomplete address is dropped while the port of 6000
    // is kept.
    QTest::newRow("not an address") << "10.1.2" << 6000 << "" << 6000 << QStringList{p};
    QTest::newRow("port out of range") << "10.1.2.3" << 80 << "10.1.2.3" << 5454 << QStringList{a};
    QTest::newRow("neither") << "" << 0 << "" << 5454 << QStringList{};
}

void TestSettings::lastConnectValues()
{
    QFETCH(QString, address);
    QFETCH(int, port);
    QFETCH(QString, readAddress);
    QFETCH(int, readPort);
    QFETCH(QStringList, keys);
    QCOMPARE(lastConnectAddress(), QString());
    // With nothing stored the port follows the transfer port, which is the default in an emptied
    // store.
    QCOMPARE(lastConnectPort(), transferPort());
    // Earlier values give way whatever is written.
    setLastConnect(QStringLiteral("172.16.0.1"), 7000);

    setLastConnect(address, port);
    QCOMPARE(lastConnectAddress(), readAddress);
    QCOMPARE(lastConnectPort(), readPort);
    // Compares the whole store, so a leftover of the earlier address or port 7000 would show.
    QCOMPARE(QSettings().allKeys(), keys);

    // A damaged store reads as nothing stored.
    QSettings().setValue(QStringLiteral("connect/lastAddress"), QStringLiteral("999.1.1.1"));
    QSettings().setValue(QStringLiteral("connect/lastPort"), QStringLiteral("many"));
    QCOMPARE(lastConnectAddress(), QString());
    QCOMPARE(lastConnectPort(), transferPort());
}

void TestSettings::readsDetailedLogging_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<bool>("expected");

    QTest::newRow("absent") << QVariant() << false;
    QTest::newRow("true") << QVariant(true) << true;
    QTest::newRow("false") << QVariant(false) << false;
    // QVariant reads a string as false when it is empty, "0" or "false", and as true otherwise.
    // These rows hold the setting to that, since a settings file keeps its values as text.
    QTest::newRow("text false") << QVariant(QStringLiteral("false")) << false;
    QTest::newRow("text 0") << QVariant(QStringLiteral("0")) << false;
    QTest::newRow("text 1") << QVariant(QStringLiteral("1")) << true;
    QTest::newRow("empty text") << QVariant(QStringLiteral("")) << false;
}

void TestSettings::readsDetailedLogging()
{
    QFETCH(QVariant, stored);
    QFETCH(bool, expected);
    if (stored.isValid())
        QSettings().setValue(QStringLiteral("logging/detailed"), stored);
    QCOMPARE(detailedLogging(), expected);
}

void TestSettings::detailedLoggingIsAppliedByTheCaller()
{
    // The default category belongs to the whole process, so what is switched here also affects
    // messages outside this test.
    QLoggingCategory *category = QLoggingCategory::defaultCategory();
    // What the settings page does: settings do not know logging, so whoever writes applies.
    const auto write = [](bool on) {
        setDetailedLogging(on);
        // Applies what the store now says and not the argument, so a write that did not take
        // effect would show in the category too.
        applyDetailedLogging(detailedLogging());
    };

    write(true);
    QVERIFY(detailedLogging());
    QCOMPARE(QSettings().value(QStringLiteral("logging/detailed")).toBool(), true);
    QVERIFY(category->isDebugEnabled());

    write(false);
    QVERIFY(!detailedLogging());
    // Off is the default and is kept as a missing key.
    QVERIFY(!QSettings().contains(QStringLiteral("logging/detailed")));
    QVERIFY(!category->isDebugEnabled());
    // Only debug is switched; the other levels stay on.
    QVERIFY(category->isInfoEnabled());
    QVERIFY(category->isWarningEnabled());

    // Turns debug messages back on after write(false), for the tests that follow.
    category->setEnabled(QtDebugMsg, true);
}

void TestSettings::startAtSignInKeepsOneEntry()
{
    const QString folder = autostartFolder(qEnvironmentVariable("XDG_CONFIG_HOME"));

    setStartAtSignIn(true);
    QVERIFY(startsAtSignIn());
    // Kept to compare byte for byte after the second registration.
    const QByteArray first = readAll(entryPath());
    const QString entry = QString::fromUtf8(first);
    QVERIFY(entry.startsWith(QStringLiteral("[Desktop Entry]\n")));
    QCOMPARE(entryValue(entry, QStringLiteral("Type")), QStringLiteral("Application"));
    QCOMPARE(entryValue(entry, QStringLiteral("Name")), QStringLiteral("Kestrelfen"));
    // Compares the decoded arguments and not the raw text, so the writer is free in where it puts
    // quotes. The program registered is this test itself.
    QCOMPARE(execArguments(entryValue(entry, QStringLiteral("Exec"))),
             QStringList({QCoreApplication::applicationFilePath(), QStringLiteral("--tray")}));

    setStartAtSignIn(true);
    QVERIFY(startsAtSignIn());
    // Hidden files are listed too, so a temporary file left behind under a dotted name would be
    // noticed.
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList({QStringLiteral("kestrelfen.desktop")}));
    QCOMPARE(readAll(entryPath()), first);

    setStartAtSignIn(false);
    QVERIFY(!startsAtSignIn());
    QVERIFY(QDir(folder).entryList(QDir::Files | QDir::Hidden).isEmpty());

    // Turning it off a second time must cope with an entry that is already gone.
    setStartAtSignIn(false);
    QVERIFY(!startsAtSignIn());
    QVERIFY(QDir(folder).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

void TestSettings::startsAtSignInDoesNotJudgeTheEntry()
{
    // The folder may not exist yet at this point, and opening the file for writing would not
    // create it.
    QDir().mkpath(autostartFolder(qEnvironmentVariable("XDG_CONFIG_HOME")));
    QFile junk(entryPath());
    QVERIFY(junk.open(QIODevice::WriteOnly));
    junk.write("not an entry at all");
    junk.close();
    // The presence of the file is enough, whatever it holds.
    QVERIFY(startsAtSignIn());

    // Turning it on replaces whatever was there.
    setStartAtSignIn(true);
    const QString entry = QString::fromUtf8(readAll(entryPath()));
    // value(1) gives an empty string when there is no second argument, so a bad entry fails the
    // comparison instead of reading past the end of the list.
    QCOMPARE(execArguments(entryValue(entry, QStringLiteral("Exec"))).value(1), QStringLiteral("--tray"));
    QVERIFY(!entry.contains(QStringLiteral("not an entry")));
}

void TestSettings::autostartFollowsConfigHome()
{
    // Saved because init() does not restore this variable, and entryPath() depends on it.
    const QByteArray configHome = qgetenv("XDG_CONFIG_HOME");

    // Without the variable the configuration folder is .config under HOME, as the XDG base
    // directory rules say.
    qunsetenv("XDG_CONFIG_HOME");
    setStartAtSignIn(true);
    const QString underHome = m_home + QStringLiteral("/.config/autostart/kestrelfen.desktop");
    // Results are collected in variables and checked at the end. A failing check returns at once,
    // and would leave XDG_CONFIG_HOME changed for the tests after this one.
    const bool wroteUnderHome = QFile::exists(underHome);
    const bool reported = startsAtSignIn();
    setStartAtSignIn(false);
    const bool removedUnderHome = !QFile::exists(underHome);

    // A folder that nothing has created yet, with a blank in its name, so the entry's folders have
    // to be made on the way.
    const QString other = m_home + QStringLiteral("/other config");
    qputenv("XDG_CONFIG_HOME", other.toLocal8Bit());
    setStartAtSignIn(true);
    const bool wroteOther = QFile::exists(other + QStringLiteral("/autostart/kestrelfen.desktop"));
    setStartAtSignIn(false);

    qputenv("XDG_CONFIG_HOME", configHome);
    QVERIFY(wroteUnderHome);
    QVERIFY(reported);
    QVERIFY(removedUnderHome);
    QVERIFY(wroteOther);
    // Back under the first configuration folder there must be no entry: the two registrations
    // above went elsewhere.
    QVERIFY(!startsAtSignIn());
}

void TestSettings::autostartQuotesTheProgramPath_data()
{
    QTest::addColumn<QString>("folder");

    // Two blanks in a row: unquoted they would split the path, and joining the pieces again would
    // lose one.
    QTest::newRow("blanks") << QStringLiteral("with  two blanks");
    QTest::newRow("quotes") << QStringLiteral("say \"hi\" it's");
    QTest::newRow("shell characters") << QStringLiteral("$HOME `id` ;&|");
    QTest::newRow("backslashes") << QStringLiteral("back\\slash \\\\ \\s");
    // %f and %u are field codes that a launcher replaces, so each percent sign in the path has to
    // be doubled.
    QTest::newRow("percent signs") << QStringLiteral("100% %f %%u");
    QTest::newRow("tab and newline") << QStringLiteral("tab\there\nnext line");
}

void TestSettings::autostartQuotesTheProgramPath()
{
    QFETCH(QString, folder);

    // Lies inside the isolated home folder, and is deleted with the copied program when the test
    // ends.
    QTemporaryDir base(m_home + QStringLiteral("/programs-XXXXXX"));
    QVERIFY(base.isValid());
    const QString dir = base.path() + u'/' + folder;
    QVERIFY(QDir().mkpath(dir));
    const QString program = dir + QStringLiteral("/kestrelfen");
    // A real copy and not a link: on Linux the program finds its own path from the running file,
    // so a link would register the path it leads to.
    QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), program));

    QProcess child;
    // The child inherits this process's environment, so it writes its entry to the place that
    // entryPath() reads.
    child.start(program, {QString::fromLatin1(RegisterArgument)});
    QVERIFY2(child.waitForFinished(20000), qPrintable(child.errorString()));
    // Checked before the exit code, which means nothing after a crash.
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);

    const QString entry = QString::fromUtf8(readAll(entryPath()));
    const QString exec = entryValue(entry, QStringLiteral("Exec"));
    // One physical line: nothing in the path may break the entry apart.
    QVERIFY(!exec.contains(u'\n') && !exec.contains(u'\t'));
    // The decoded path has to equal the odd one exactly, with no argument added or split off.
    QCOMPARE(execArguments(exec), QStringList({program, QStringLiteral("--tray")}));
}

void TestSettings::launcherStartsTheEntry_data()
{
    // The same folder names, so that a real launcher confirms what execArguments() accepts.
    autostartQuotesTheProgramPath_data();
}

// A real launcher reads the entry back: GLib's, the one most desktops use to start autostart
// entries.
void TestSettings::launcherStartsTheEntry()
{
    QFETCH(QString, folder);
    const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
    if (gio.isEmpty())
        QSKIP("no gio on this machine");
    // GLib looks for the program before it turns "%%" back into "%", so it cannot start a
    // program whose path holds a percent sign however the entry is written.
    if (folder.contains(u'%'))
        QSKIP("GLib cannot start a program whose path holds a percent sign");

    QTemporaryDir base(m_home + QStringLiteral("/programs-XXXXXX"));
    QVERIFY(base.isValid());
    const QString dir = base.path() + u'/' + folder;
    QVERIFY(QDir().mkpath(dir));
    const QString program = dir + QStringLiteral("/kestrelfen");
    QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), program));
    QProcess registering;
    registering.start(program, {QString::fromLatin1(RegisterArgument)});
    QVERIFY(registering.waitForFinished(20000));
    QCOMPARE(registering.exitCode(), 0);

    // Lies beside the oddly named folder and not in it, so the marker's own path stays plain.
    const QString marker = base.path() + QStringLiteral("/started");
    QProcess launcher;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Set for the launcher alone and handed on by it to the program it starts. The registering run
    // above has to go without it.
    env.insert(QString::fromLatin1(MarkerVariable), marker);
    launcher.setProcessEnvironment(env);
    // gio launch takes the path of a desktop entry and starts what its Exec line says.
    launcher.start(gio, {QStringLiteral("launch"), entryPath()});
    QVERIFY(launcher.waitForFinished(20000));
    QCOMPARE(launcher.exitCode(), 0);
    // The launcher does not wait for the program it starts.
    QTRY_COMPARE_WITH_TIMEOUT(QString::fromUtf8(readAll(marker)).split(QChar(0)),
                              QStringList({program, QString::fromLatin1(TrayArgument)}), 20000);
}

int main(int argc, char *argv[])
{
    // The organization and application names set next decide which store a plain QSettings()
    // opens, so they come before the first use, in the child modes as well as in the tests.
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Kestrelfen"));
    QCoreApplication::setApplicationName(QStringLiteral("Kestrelfen"));
    // Needs exactly this one argument. The exit code tells the waiting test whether the entry is
    // there after the write.
    if (argc == 2 && qstrcmp(argv[1], RegisterArgument) == 0) {
        setStartAtSignIn(true);
        return startsAtSignIn() ? 0 : 1;
    }
    // Has to come before the tests: a copy started by the launcher would otherwise run the whole
    // suite again with "--tray" as an unknown argument.
    if (qEnvironmentVariableIsSet(MarkerVariable)) {
        QFile marker(qEnvironmentVariable(MarkerVariable));
        if (!marker.open(QIODevice::WriteOnly))
            return 1;
        // Arguments are joined with a null character, which cannot occur in one, whereas a path
        // may hold blanks and newlines. The test splits at the same character.
        marker.write(QCoreApplication::arguments().join(QChar(0)).toUtf8());
        return 0;
    }
    TestSettings test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_settings.moc"
