// The rows the device list and the tray menu read, without any widget: the node's peer
// signals in, the texts a person sees and the three events out, under Qt's model checker.

#include "tests/support/protectionnames.h"
#include "ui/devicemodel.h"

#include <QAbstractItemModelTester>
#include <QDir>
#include <QSignalSpy>
#include <QTest>

#include <limits>
#include <memory>

namespace {

Connection peer(const QString &id, const QString &os = QStringLiteral("linux"))
{
    return Connection{id, QStringLiteral("name-") + id, QStringLiteral("10.0.0.") + id.right(1), 5454, os};
}

// A row for `id` in `state`, as the node's signals bring it there.
void enterState(DeviceModel &model, const QString &id, const QString &state)
{
    // onPeerOffline makes the row by itself, so nothing else is needed. Falling through to
    // onPeerAdded would take the row out of offline and into mounting.
    if (state == u"offline") {
        model.onPeerOffline(peer(id));
        return;
    }
    // Every other state starts here, because onPeerAdded puts a new row in mounting. For
    // "mounting" none of the conditions below match and the row stays as it is; a misspelt state
    // name would end there as well.
    model.onPeerAdded(peer(id));
    // A row stops responding only from mounted: the model ignores onPeerNotResponding while it is
    // still mounting. So "notResponding" has to pass through a mount first, and the order of these
    // two steps matters.
    if (state == u"mounted" || state == u"notResponding")
        model.onPeerMounted(id, QStringLiteral("/mnt/") + id);
    if (state == u"notResponding")
        model.onPeerNotResponding(id);
    if (state == u"failed")
        model.onPeerMountFailed(id, QStringLiteral("no"));
    // The consent signal carries a whole Connection, unlike the mount signals, which carry the id.
    // Here it moves an existing row on; awaitingConsent() also covers the case where it must make
    // the row.
    if (state == u"awaitingConsent")
        model.onPeerAwaitingConsent(peer(id));
}

using TestSupport::protectionNamed;

} // namespace

// Qt Test finds the private slots through the meta-object and runs each as a test, once per row of
// the matching _data slot, with init() before and cleanup() after every such run. Each data row
// thus gets an empty model, which is why the tests can take index(0) for the first device they
// add. A new test must be declared in the slots section or it will not run.
class TestDeviceModel : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void sizes_data();
    void sizes();
    void sizesIgnoreTheLocale();
    void platforms_data();
    void platforms();
    void mountPoints_data();
    void mountPoints();
    void toolTips();
    void summaryAndCount_data();
    void summaryAndCount();
    void countText();
    void eventsOnlyForWhatHappened();
    void snapshotInDisplayOrder();
    void stateTransitions_data();
    void stateTransitions();
    void rolesForTheRowMenu();
    void rowActions_data();
    void rowActions();
    void protection_data();
    void protection();
    void protectionOutlivesStates();
    void awaitingConsent_data();
    void awaitingConsent();
    void trustActions_data();
    void trustActions();

private:
    std::unique_ptr<DeviceModel> m_model;
    // Declared after m_model so that, if the fixture is destroyed with both still set, the tester
    // goes before the model it watches.
    std::unique_ptr<QAbstractItemModelTester> m_tester;
};

void TestDeviceModel::init()
{
    // The tester needs a living model and is attached while that model is still empty, so it sees
    // every insertion, change and removal the test causes. In QtTest mode a broken model rule,
    // such as a row count that does not match the signals, fails the test that is running, even if
    // that test compares something else.
    m_model = std::make_unique<DeviceModel>();
    m_tester = std::make_unique<QAbstractItemModelTester>(m_model.get(),
                                                          QAbstractItemModelTester::FailureReportingMode::QtTest);
}

void TestDeviceModel::cleanup()
{
    // Same order as the members' destruction: the tester is released before the model it points
    // to.
    m_tester.reset();
    m_model.reset();
}

void TestDeviceModel::sizes_data()
{
    QTest::addColumn<quint64>("bytes");
    QTest::addColumn<QString>("text");
    // Typed as quint64 so that the products below are worked out in 64 bits. 1024 multiplied five
    // times is 2^50, which would overflow a 32-bit int.
    const quint64 KiB = 1024;
    QTest::newRow("zero") << quint64(0) << "0 bytes";
    // English (United States) groups thousands, bytes too.
    QTest::newRow("below a KiB") << KiB - 1 << "1,023 bytes";
    QTest::newRow("one KiB") << KiB << "1.00 KiB";
    QTest::newRow("a KiB and a half") << quint64(1536) << "1.50 KiB";
    QTest::newRow("one MiB") << KiB * KiB << "1.00 MiB";
    // 3 KiB is about 0.003 MiB, so 5.003 MiB rounds down to 5.00. The row shows that small
    // remainders vanish rather than switching to a smaller unit.
    QTest::newRow("rounded to two places") << KiB * KiB * 5 + KiB * 3 << "5.00 MiB";
    // Evaluated from left to right: 3 GiB first, then halved. Writing 3 / 2 in brackets would be
    // integer division and give 1 GiB.
    QTest::newRow("GiB") << KiB * KiB * KiB * 3 / 2 << "1.50 GiB";
    QTest::newRow("one TiB") << KiB * KiB * KiB * KiB << "1.00 TiB";
    QTest::newRow("many TiB") << KiB * KiB * KiB * KiB * 750 << "750.00 TiB";
    QTest::newRow("PiB") << KiB * KiB * KiB * KiB * KiB << "1.00 PiB";
    // Beyond what Qt's signed count holds: the largest it can say, never a negative size.
    QTest::newRow("largest counter") << std::numeric_limits<quint64>::max() << "8.00 EiB";
}

void TestDeviceModel::sizes()
{
    QFETCH(quint64, bytes);
    QFETCH(QString, text);
    // For the largest counter the expected text follows from the signed limit: 2^63 - 1 is one
    // byte short of 8 EiB and rounds to 8.00. A plain cast of the unsigned maximum to a signed
    // 64-bit count would give -1 instead.
    QCOMPARE(DeviceModel::sizeText(bytes), text);
}

void TestDeviceModel::sizesIgnoreTheLocale()
{
    // A default-constructed QLocale takes on the current default, so this keeps what has to be put
    // back.
    const QLocale before;
    // German writes a decimal comma, so a size formatted with the default locale would come out as
    // "1,50" and not "1.50".
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const QString text = DeviceModel::sizeText(1536);
    // Restored before the comparison, because QCOMPARE returns from the function when it fails and
    // the German default would then leak into the tests that follow.
    QLocale::setDefault(before);
    QCOMPARE(text, QStringLiteral("1.50 KiB"));
}

// Each row gives a platform tag and what the model makes of it. The badge column is compared just
// for rows without an icon; in the others it is there for the reader.
void TestDeviceModel::platforms_data()
{
    QTest::addColumn<QString>("tag");
    QTest::addColumn<QString>("icon");
    QTest::addColumn<QString>("badge");
    QTest::addColumn<QString>("os");
    QTest::newRow("windows") << "windows"
                             << ":/assets/windows.svg"
                             << "win"
                             << "Windows";
    QTest::newRow("macos") << "macos"
                           << ":/assets/macos.svg"
                           << "mac"
                           << "macOS";
    QTest::newRow("linux") << "linux"
                           << ":/assets/linux.svg"
                           << "lin"
                           << "Linux";
    // A tag the model has no entry for falls back to the Linux icon, and its name is the tag with
    // a capital first letter: "freebsd" becomes "Freebsd".
    QTest::newRow("unlisted") << "freebsd"
                              << ":/assets/linux.svg"
                              << "fre"
                              << "Freebsd";
    // "Windows" is not "windows", so it takes the fallback of an unlisted tag. The name looks
    // right by chance of capitalising; the Linux icon shows which path was taken.
    QTest::newRow("tags are case-sensitive") << "Windows"
                                             << ":/assets/linux.svg"
                                             << "win"
                                             << "Windows";
    QTest::newRow("unknown") << "unknown"
                             << ""
                             << "unk"
                             << "";
    QTest::newRow("android") << "android"
                             << ""
                             << "and"
                             << "Android";
    // "iOS" cannot come from capitalising the first letter, which would give "Ios", so this tag
    // needs a name of its own in the model. The same holds for "macOS" above.
    QTest::newRow("ios") << "ios"
                         << ""
                         << "ios"
                         << "iOS";
    QTest::newRow("short") << "IO"
                           << ":/assets/linux.svg"
                           << "io"
                           << "IO";
    QTest::newRow("empty") << ""
                           << ""
                           << "?"
                           << "";
}

void TestDeviceModel::platforms()
{
    QFETCH(QString, tag);
    QFETCH(QString, icon);
    QFETCH(QString, badge);
    QFETCH(QString, os);
    m_model->onPeerAdded(peer(QStringLiteral("1"), tag));
    const QModelIndex row = m_model->index(0);
    QCOMPARE(row.data(DeviceModel::BadgeIconRole).toString(), icon);
    // The badge text stands in for a missing icon, so it is checked where there is no icon to
    // show.
    if (icon.isEmpty())
        QCOMPARE(row.data(DeviceModel::BadgeTextRole).toString(), badge);
    QCOMPARE(row.data(DeviceModel::OsRole).toString(), os);
    // section() cuts out the text before the first line break, leaving the address lines of the
    // tooltip to toolTips().
    const QString firstLine = row.data(Qt::ToolTipRole).toString().section(u'\n', 0, 0);
    // The separator belongs to the platform name: without a name the line is the bare device name,
    // with no trailing dot.
    QCOMPARE(firstLine, os.isEmpty() ? QStringLiteral("name-1") : QStringLiteral("name-1 · ") + os);
}

// Three forms of one path: what the node reports, what the model stores and hands on, and the
// shorter label for the row.
void TestDeviceModel::mountPoints_data()
{
    QTest::addColumn<QString>("reported");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("label");
    // The expected paths are built from the home directory of whoever runs the test, so the "~"
    // rows hold on every account.
    const QString home = QDir::homePath();
    // On Windows "E:" alone means the current directory on that drive, while "E:\" is its root.
    // The stored path gets the backslash so that opening it leads to the root.
    QTest::newRow("drive letter") << "E:"
                                  << "E:\\"
                                  << "E:\\";
    QTest::newRow("drive root") << "E:\\"
                                << "E:\\"
                                << "E:\\";
    // A peer may be called "a:"; its folder is a folder, not a drive.
    QTest::newRow("folder ending in a colon") << home + "/Kestrelfen/a:" << home + "/Kestrelfen/a:"
                                              << "~/Kestrelfen/a:";
    QTest::newRow("in the home") << home + "/Kestrelfen/box" << home + "/Kestrelfen/box"
                                 << "~/Kestrelfen/box";
    // With a home of /home/u this path is /home/ux/Kestrelfen/box. It begins with the same
    // characters but lies outside the home, so a bare prefix test would wrongly shorten it to
    // "~x/Kestrelfen/box".
    QTest::newRow("a sibling of the home")
        << home + "x/Kestrelfen/box" << home + "x/Kestrelfen/box" << home + "x/Kestrelfen/box";
    QTest::newRow("elsewhere") << "/mnt/box"
                               << "/mnt/box"
                               << "/mnt/box";
}

void TestDeviceModel::mountPoints()
{
    QFETCH(QString, reported);
    QFETCH(QString, stored);
    QFETCH(QString, label);
    // The spy has to exist before the mount, since it records only signals sent after it is made.
    QSignalSpy mounted(m_model.get(), &DeviceModel::deviceMounted);
    m_model->onPeerAdded(peer(QStringLiteral("1")));
    m_model->onPeerMounted(QStringLiteral("1"), reported);
    QCOMPARE(m_model->index(0).data(DeviceModel::MountPointRole).toString(), stored);
    QCOMPARE(m_model->index(0).data(DeviceModel::MountLabelRole).toString(), label);
    QCOMPARE(mounted.size(), 1);
    // The event carries the device's name, not its id, and the stored path rather than the
    // reported one. With "E:" reported, listeners receive "E:\".
    QCOMPARE(mounted.first(), (QVariantList{QStringLiteral("name-1"), stored}));
    QCOMPARE(m_model->snapshot().first().mountPoint, stored);
}

void TestDeviceModel::toolTips()
{
    m_model->onPeerAdded(Connection{QStringLiteral("id"), QStringLiteral("desk"), QStringLiteral("192.168.1.20"), 5454,
                                    QStringLiteral("windows")});
    // This index may be kept through the steps below because they change the data of the row and
    // neither add nor remove rows.
    const QModelIndex row = m_model->index(0);
    QCOMPARE(row.data(Qt::ToolTipRole).toString(), QStringLiteral("desk · Windows\n\n192.168.1.20 : 5454"));
    m_model->onPeerMountFailed(QStringLiteral("id"), QStringLiteral("Could not reach 192.168.1.20 on port 5454."));
    QCOMPARE(row.data(Qt::ToolTipRole).toString(),
             QStringLiteral("desk · Windows\n\n192.168.1.20 : 5454\n\nCould not reach 192.168.1.20 on port 5454."));
    // retry() takes the row from failed back to mounting, and the failure text goes with the old
    // state. If it stayed, the tooltip would explain an error while a new attempt is under way.
    m_model->retry(QStringLiteral("id"));
    QCOMPARE(row.data(Qt::ToolTipRole).toString(), QStringLiteral("desk · Windows\n\n192.168.1.20 : 5454"));
}

// Taken together the rows rank the states: failed over not responding, not responding over
// mounted, mounting over mounted, mounted over waiting, waiting over offline. No row sets not
// responding against mounting.
void TestDeviceModel::summaryAndCount_data()
{
    // Rows by their states, in order of arrival; the worst state wins whatever the order.
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("text");
    QTest::newRow("none") << QStringList{} << QString() << "No devices yet";
    QTest::newRow("one mounting") << QStringList{"mounting"} << "mounting"
                                  << "1 device: 1 mounting";
    QTest::newRow("all mounted") << QStringList{"mounted", "mounted"} << "mounted"
                                 << "2 devices: 2 mounted";
    QTest::newRow("failed beside mounted") << QStringList{"mounted", "failed"} << "failed"
                                           << "2 devices: 1 mounted, 1 failed";
    QTest::newRow("failed beside not responding") << QStringList{"notResponding", "failed"} << "failed"
                                                  << "2 devices: 1 not responding, 1 failed";
    QTest::newRow("not responding beside mounted") << QStringList{"mounted", "notResponding"} << "notResponding"
                                                   << "2 devices: 1 mounted, 1 not responding";
    // The counts keep a fixed order whatever the arrival: offline came first here but is named
    // last. States without a device are left out of the text.
    QTest::newRow("mounting beside mounted and offline") << QStringList{"offline", "mounted", "mounting"} << "mounting"
                                                         << "3 devices: 1 mounted, 1 mounting, 1 offline";
    QTest::newRow("only offline") << QStringList{"offline", "offline"} << "offline"
                                  << "2 devices: 2 offline";
    QTest::newRow("mounted beside offline") << QStringList{"offline", "mounted"} << "mounted"
                                            << "2 devices: 1 mounted, 1 offline";
    // A device waiting for the person is no trouble: it shows only where nothing else does
    // but devices that are not here.
    QTest::newRow("waiting beside mounted") << QStringList{"awaitingConsent", "mounted"} << "mounted"
                                            << "2 devices: 1 mounted, 1 waiting for you";
    QTest::newRow("waiting beside offline") << QStringList{"offline", "awaitingConsent"} << "awaitingConsent"
                                            << "2 devices: 1 waiting for you, 1 offline";
    QTest::newRow("waiting beside failed") << QStringList{"awaitingConsent", "failed", "awaitingConsent"} << "failed"
                                           << "3 devices: 2 waiting for you, 1 failed";
}

void TestDeviceModel::summaryAndCount()
{
    QFETCH(QStringList, rows);
    QFETCH(QString, state);
    QFETCH(QString, text);
    // Ids start at 1 and rows keep the order of arrival, so device i + 1 sits at index i.
    for (int i = 0; i < rows.size(); ++i) {
        const QString id = QString::number(i + 1);
        const QString &wanted = rows[i];
        enterState(*m_model, id, wanted);
        // Checks the setup before the summary is looked at, so that a row which missed its state
        // fails here and not as a puzzling summary.
        QCOMPARE(m_model->index(i).data(DeviceModel::StateRole).toString(), wanted);
    }
    QCOMPARE(m_model->summaryState(), state);
    QCOMPARE(m_model->summaryText(), text);
}

void TestDeviceModel::countText()
{
    QCOMPARE(m_model->countText(), QStringLiteral("No devices yet"));
    m_model->onPeerAdded(peer(QStringLiteral("1")));
    QCOMPARE(m_model->countText(), QStringLiteral("1 device"));
    // Ids 11 and 12 repeat the addresses of 1 and 2, and the count still reaches 12: rows are
    // matched by id, not by address.
    for (int i = 2; i <= 12; ++i)
        m_model->onPeerAdded(peer(QString::number(i)));
    QCOMPARE(m_model->countText(), QStringLiteral("12 devices"));
}

void TestDeviceModel::eventsOnlyForWhatHappened()
{
    // The spies are made before the first signal and, apart from the change spy, not cleared, so
    // the totals at the end cover the whole test, the unknown peer included.
    QSignalSpy mounted(m_model.get(), &DeviceModel::deviceMounted);
    QSignalSpy unmounted(m_model.get(), &DeviceModel::deviceUnmounted);
    QSignalSpy failed(m_model.get(), &DeviceModel::deviceMountFailed);
    QSignalSpy retries(m_model.get(), &DeviceModel::retryRequested);
    QSignalSpy changes(m_model.get(), &DeviceModel::dataChanged);

    // Nothing for peers without a row.
    m_model->onPeerMounted(QStringLiteral("ghost"), QStringLiteral("/mnt/ghost"));
    m_model->onPeerMountFailed(QStringLiteral("ghost"), QStringLiteral("no"));
    m_model->onPeerUploaded(QStringLiteral("ghost"), 5);
    m_model->onPeerRemoved(QStringLiteral("ghost"));
    m_model->retry(QStringLiteral("ghost"));
    QCOMPARE(m_model->rowCount(), 0);

    // A second peerAdded keeps the row and its state.
    m_model->onPeerAdded(peer(QStringLiteral("1")));
    m_model->onPeerMountFailed(QStringLiteral("1"), QStringLiteral("no room"));
    Connection renamed = peer(QStringLiteral("1"));
    renamed.name = QStringLiteral("renamed");
    m_model->onPeerAdded(renamed);
    QCOMPARE(m_model->rowCount(), 1);
    // The name from the second onPeerAdded is dropped. Nor does the call restart the row: it stays
    // failed, whereas the same signal on an offline or waiting row sets it to mounting.
    QCOMPARE(m_model->index(0).data().toString(), QStringLiteral("name-1"));
    QCOMPARE(m_model->index(0).data(DeviceModel::StateRole).toString(), QStringLiteral("failed"));

    // Retry only from failed, once per failure.
    m_model->retry(QStringLiteral("1"));
    // The first retry already moved the row to mounting, so this one finds nothing failed and
    // sends no second request.
    m_model->retry(QStringLiteral("1"));
    QCOMPARE(retries.size(), 1);
    QCOMPARE(retries.first().first().toString(), QStringLiteral("1"));

    // Counters change the counters only, and never the state.
    changes.clear();
    // The list was cleared just before because adding, failing and retrying may each have reported
    // changes. What is counted from here comes from this one counter.
    m_model->onPeerDownloaded(QStringLiteral("1"), 2048);
    QCOMPARE(changes.size(), 1);
    // The third argument of dataChanged is the list of changed roles. An empty list would mean
    // that everything may have changed and make views refresh the whole row for each counter
    // update.
    QCOMPARE(changes.first().at(2).value<QList<int>>(), QList<int>{DeviceModel::DownloadedRole});
    QCOMPARE(m_model->index(0).data(DeviceModel::StateRole).toString(), QStringLiteral("mounting"));
    // Kept while not mounted, shown once mounted.
    QCOMPARE(m_model->index(0).data(DeviceModel::DownloadedRole).toString(), QString());
    // The 2048 bytes arrived while the row was mounting and turn up now as 2.00 KiB, so mounting
    // must not reset the counters.
    m_model->onPeerMounted(QStringLiteral("1"), QStringLiteral("/mnt/1"));
    QCOMPARE(m_model->index(0).data(DeviceModel::DownloadedRole).toString(), QStringLiteral("2.00 KiB"));
    QCOMPARE(m_model->index(0).data(DeviceModel::UploadedRole).toString(), QStringLiteral("0 bytes"));

    // Removal: an event only for the row that was mounted.
    m_model->onPeerAdded(peer(QStringLiteral("2")));
    m_model->onPeerAdded(peer(QStringLiteral("3")));
    m_model->onPeerMountFailed(QStringLiteral("3"), QStringLiteral("refused"));
    // At this point device 2 is mounting, 3 has failed and 1 is mounted, so of these removals only
    // that of 1 may report an unmount. The second removal of 1 finds no row and does nothing.
    m_model->onPeerRemoved(QStringLiteral("2"));
    m_model->onPeerRemoved(QStringLiteral("3"));
    m_model->onPeerRemoved(QStringLiteral("1"));
    m_model->onPeerRemoved(QStringLiteral("1"));
    QCOMPARE(unmounted.size(), 1);
    QCOMPARE(unmounted.first().first().toString(), QStringLiteral("name-1"));
    QCOMPARE(mounted.size(), 1);
    // The two failures are "no room" for device 1 and "refused" for device 3. The one reported for
    // the unknown peer must not be among them.
    QCOMPARE(failed.size(), 2);
    QCOMPARE(failed.last(), (QVariantList{QStringLiteral("name-3"), QStringLiteral("refused")}));
    QCOMPARE(m_model->rowCount(), 0);
}

void TestDeviceModel::snapshotInDisplayOrder()
{
    // Arrival order, not the order of the machine ids.
    for (const char *id : {"c", "a", "b"})
        m_model->onPeerAdded(peer(QString::fromLatin1(id)));
    m_model->onPeerMounted(QStringLiteral("a"), QStringLiteral("/mnt/a"));
    m_model->onPeerMountFailed(QStringLiteral("b"), QStringLiteral("no"));
    // A mount that ends in a failure leaves no folder to open.
    m_model->onPeerMounted(QStringLiteral("c"), QStringLiteral("/mnt/c"));
    // The failure has to clear the path stored a moment ago, or the snapshot would still offer
    // /mnt/c for a device that is failed.
    m_model->onPeerMountFailed(QStringLiteral("c"), QStringLiteral("lost"));
    const QList<DeviceSnapshot> rows = m_model->snapshot();
    QCOMPARE(rows.size(), 3);
    const QStringList names{rows[0].name, rows[1].name, rows[2].name};
    QCOMPARE(names, (QStringList{QStringLiteral("name-c"), QStringLiteral("name-a"), QStringLiteral("name-b")}));
    QCOMPARE(rows[0].mountPoint, QString());
    QCOMPARE(rows[0].state, QStringLiteral("failed"));
    QCOMPARE(rows[1].mountPoint, QStringLiteral("/mnt/a"));
    QCOMPARE(rows[1].state, QStringLiteral("mounted"));
    QCOMPARE(rows[2].mountPoint, QString());
    QCOMPARE(rows[2].state, QStringLiteral("failed"));
    // indexOf() finds a row by its id and follows the display order: b arrived third, so it is row
    // 2. An unknown id gives an invalid index, which callers can test for.
    QCOMPARE(m_model->indexOf(QStringLiteral("b")).row(), 2);
    QVERIFY(!m_model->indexOf(QStringLiteral("d")).isValid());
}

// Each case starts from one row in the given state and applies one event; the row's state
// afterwards, and whether the person is told the device went away.
void TestDeviceModel::stateTransitions_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("event");
    QTest::addColumn<QString>("to");
    QTest::addColumn<bool>("unmountedEvent");

    // Names each case after its state and event, as in "mounted + offline", so a failure tells
    // which step broke. The last argument defaults to false because few transitions report an
    // unmount.
    const auto row = [](const char *from, const char *event, const char *to, bool unmounted = false) {
        QTest::addRow("%s + %s", from, event)
            << QString::fromLatin1(from) << QString::fromLatin1(event) << QString::fromLatin1(to) << unmounted;
    };
    row("mounted", "notResponding", "notResponding");
    row("notResponding", "responding", "mounted");
    // Giving up on a silent device is a failure, not an unmount, so no unmounted event is
    // expected, unlike the offline case that follows.
    row("notResponding", "failed", "failed");
    // A device that has stopped responding still counts as mounted for this event; the person is
    // told when it finally goes.
    row("notResponding", "offline", "offline", true);
    row("mounted", "offline", "offline", true);
    // Silence and answers matter only to a device that has been mounted. In the other states tried
    // here both signals leave the row as it was.
    row("mounting", "notResponding", "mounting");
    row("failed", "notResponding", "failed");
    row("mounting", "responding", "mounting");
    row("failed", "responding", "failed");
    row("failed", "offline", "offline");
    row("offline", "added", "mounting");
    row("offline", "notResponding", "offline");
    row("mounted", "added", "mounted");
}

void TestDeviceModel::stateTransitions()
{
    QFETCH(QString, from);
    QFETCH(QString, event);
    QFETCH(QString, to);
    QFETCH(bool, unmountedEvent);

    const QString id = QStringLiteral("1");
    enterState(*m_model, id, from);
    QCOMPARE(m_model->index(0).data(DeviceModel::StateRole).toString(), from);

    // Made after enterState(), so that nothing sent while reaching the starting state is counted.
    QSignalSpy unmounted(m_model.get(), &DeviceModel::deviceUnmounted);
    if (event == u"notResponding")
        m_model->onPeerNotResponding(id);
    else if (event == u"responding")
        m_model->onPeerResponding(id);
    else if (event == u"failed")
        m_model->onPeerMountFailed(id, QStringLiteral("gave up"));
    else if (event == u"offline")
        m_model->onPeerOffline(peer(id));
    else if (event == u"added")
        m_model->onPeerAdded(peer(id));

    QCOMPARE(m_model->rowCount(), 1);
    QCOMPARE(m_model->index(0).data(DeviceModel::StateRole).toString(), to);
    QCOMPARE(unmounted.size(), unmountedEvent ? 1 : 0);
    const QString detail = m_model->index(0).data(DeviceModel::DetailRole).toString();
    if (to == u"notResponding")
        QCOMPARE(detail, QStringLiteral("Not responding"));
    if (to == u"offline")
        QCOMPARE(detail, QStringLiteral("Offline"));
    // No folder to open unless it answers.
    QCOMPARE(m_model->index(0).data(DeviceModel::MountPointRole).toString().isEmpty(), to != u"mounted");
}

void TestDeviceModel::rolesForTheRowMenu()
{
    m_model->onPeerAdded(Connection{"v4", "box", "192.168.1.20", 6000, "linux"});
    // Going offline is the first the model hears of this device, and it still gets a row. That is
    // how a device that is away can be listed and offered a reconnect.
    m_model->onPeerOffline(Connection{"v6", "far", "fe80::1", 5454, "linux"});
    const QModelIndex v4 = m_model->index(0);
    const QModelIndex v6 = m_model->index(1);
    QCOMPARE(v4.data(DeviceModel::AddressRole).toString(), QStringLiteral("192.168.1.20:6000"));
    // An IPv6 address is full of colons, so it is put in brackets to keep the port apart:
    // [fe80::1]:5454.
    QCOMPARE(v6.data(DeviceModel::AddressRole).toString(), QStringLiteral("[fe80::1]:5454"));
    QCOMPARE(v4.data(DeviceModel::CanReconnectRole).toBool(), false);
    QCOMPARE(v6.data(DeviceModel::CanReconnectRole).toBool(), true);
    QCOMPARE(v4.data(DeviceModel::RememberedRole).toBool(), false);

    // Three calls follow but one change is expected: a repeated value and an unknown id must both
    // pass without a signal.
    QSignalSpy changed(m_model.get(), &DeviceModel::dataChanged);
    m_model->onPeerRemembered("v4", true);
    m_model->onPeerRemembered("v4", true); // no change, no word
    m_model->onPeerRemembered("nobody", true);
    QCOMPARE(changed.size(), 1);
    QCOMPARE(v4.data(DeviceModel::RememberedRole).toBool(), true);
    // Stays remembered through its states.
    m_model->onPeerOffline(Connection{"v4", "box", "192.168.1.20", 6000, "linux"});
    m_model->onPeerAdded(Connection{"v4", "box", "192.168.1.20", 6000, "linux"});
    QCOMPARE(v4.data(DeviceModel::RememberedRole).toBool(), true);
    QCOMPARE(m_model->roleNames().value(DeviceModel::CanReconnectRole), QByteArray("canReconnect"));
}

void TestDeviceModel::rowActions_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<bool>("remembered");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("to"); // the row's state at once, or "gone"
    QTest::addColumn<bool>("requested"); // whether the node is asked

    // The case name carries "remembered" when the flag is set, which keeps rows such as the two
    // offline reconnects apart in the output.
    const auto row = [](const char *from, bool remembered, const char *action, const char *to, bool requested) {
        QTest::addRow("%s%s + %s", from, remembered ? " remembered" : "", action)
            << QString::fromLatin1(from) << remembered << QString::fromLatin1(action) << QString::fromLatin1(to)
            << requested;
    };
    // Reconnect works from offline alone and does not depend on the remembered flag.
    row("offline", true, "reconnect", "mounting", true);
    row("offline", false, "reconnect", "mounting", true);
    row("mounted", false, "reconnect", "mounted", false);
    row("failed", false, "reconnect", "failed", false);
    row("mounted", false, "disconnect", "offline", true);
    row("notResponding", false, "disconnect", "offline", true);
    row("mounting", false, "disconnect", "offline", true);
    row("failed", false, "disconnect", "offline", true);
    // The row is already offline, so there is nothing to disconnect and the node is not asked.
    row("offline", false, "disconnect", "offline", false);
    // Forgetting removes a row only when the device is offline. One that is mounted stays in the
    // list and just loses its flag, as the next case shows; without the flag, forget does nothing.
    row("offline", true, "forget", "gone", true);
    row("mounted", true, "forget", "mounted", true);
    row("mounted", false, "forget", "mounted", false);
    row("offline", false, "forget", "offline", false);
}

void TestDeviceModel::rowActions()
{
    QFETCH(QString, from);
    QFETCH(bool, remembered);
    QFETCH(QString, action);
    QFETCH(QString, to);
    QFETCH(bool, requested);

    const QString id = QStringLiteral("1");
    enterState(*m_model, id, from);
    // Sent after the row exists, because the model ignores this signal for an unknown id. With
    // false it changes nothing, as new rows start out not remembered.
    m_model->onPeerRemembered(id, remembered);
    QSignalSpy unmounted(m_model.get(), &DeviceModel::deviceUnmounted);
    QSignalSpy reconnects(m_model.get(), &DeviceModel::reconnectRequested);
    QSignalSpy disconnects(m_model.get(), &DeviceModel::disconnectRequested);
    QSignalSpy forgets(m_model.get(), &DeviceModel::forgetRequested);

    if (action == u"reconnect")
        m_model->reconnect(id);
    else if (action == u"disconnect")
        m_model->disconnectDevice(id);
    else
        m_model->forget(id);

    if (to == u"gone") {
        QCOMPARE(m_model->rowCount(), 0);
    } else {
        QCOMPARE(m_model->index(0).data(DeviceModel::StateRole).toString(), to);
        // Of the actions tried here only reconnect leads to mounting. The row must show the new
        // attempt at once, with the address and without the port, before the node has answered.
        if (to == u"mounting")
            QCOMPARE(m_model->index(0).data(DeviceModel::DetailRole).toString(), QStringLiteral("mounting · 10.0.0.1"));
        if (action == u"forget" && requested)
            QCOMPARE(m_model->index(0).data(DeviceModel::RememberedRole).toBool(), false);
    }
    // Picks the one spy this action may trigger. The sum over all three further down then proves
    // that no other request went out with it.
    const QSignalSpy &spy = action == u"reconnect" ? reconnects : action == u"disconnect" ? disconnects : forgets;
    QCOMPARE(spy.size(), requested ? 1 : 0);
    if (requested)
        QCOMPARE(spy.first().first().toString(), id);
    QCOMPARE(reconnects.size() + disconnects.size() + forgets.size(), requested ? 1 : 0);
    // What the person did themselves is not announced back to them.
    QCOMPARE(unmounted.size(), 0);
}

// Pairing is offered in each case but protected, and unpairing wherever a pairing exists. A
// changed identity allows both, since the old pairing is still there to be dropped or replaced.
void TestDeviceModel::protection_data()
{
    QTest::addColumn<QString>("protection");
    QTest::addColumn<QString>("text"); // the row's word for it, and the tooltip's last line
    QTest::addColumn<bool>("canPair");
    QTest::addColumn<bool>("canUnpair");
    QTest::newRow("unknown") << ""
                             << "" << true << false;
    QTest::newRow("protected") << "protected"
                               << "Encrypted · paired" << false << true;
    QTest::newRow("not protected") << "notProtected"
                                   << "Not protected" << true << false;
    // Paired again once the person has checked the code with it.
    QTest::newRow("identity changed") << "identityChanged"
                                      << "Identity changed" << true << true;
}

void TestDeviceModel::protection()
{
    QFETCH(QString, protection);
    QFETCH(QString, text);
    QFETCH(bool, canPair);
    QFETCH(bool, canUnpair);
    m_model->onPeerAdded(Connection{"id", "desk", "192.168.1.20", 5454, "windows"});
    m_model->onPeerMounted("id", "/mnt/desk");
    // Made after the mount, so the only changes counted are those of the protection signals.
    QSignalSpy changes(m_model.get(), &DeviceModel::dataChanged);
    m_model->onPeerProtection("id", protectionNamed(protection));
    m_model->onPeerProtection("id", protectionNamed(protection)); // no change, no word
    m_model->onPeerProtection("nobody", DeviceModel::Protection::Protected);
    // A new row starts as unknown, so reporting unknown is no change and sends nothing. The other
    // values send one change for the first call and none for the repeat.
    QCOMPARE(changes.size(), protection.isEmpty() ? 0 : 1);

    const QModelIndex row = m_model->index(0);
    QCOMPARE(row.data(DeviceModel::ProtectionRole).toString(), protection);
    QCOMPARE(row.data(DeviceModel::ProtectionTextRole).toString(), text);
    // Only the presence of the longer explanation is checked, not its wording, so that text may be
    // changed without touching this test.
    QCOMPARE(row.data(DeviceModel::ProtectionToolTipRole).toString().isEmpty(), protection.isEmpty());
    const QString tip = QStringLiteral("desk · Windows\n\n192.168.1.20 : 5454");
    // The protection text comes last, set off by a blank line, and adds no blank line when there
    // is nothing to say.
    QCOMPARE(row.data(Qt::ToolTipRole).toString(), text.isEmpty() ? tip : tip + "\n\n" + text);
    QCOMPARE(row.data(DeviceModel::CanPairRole).toBool(), canPair);
    QCOMPARE(row.data(DeviceModel::CanUnpairRole).toBool(), canUnpair);
    QCOMPARE(m_model->roleNames().value(DeviceModel::ProtectionRole), QByteArray("protection"));
}

void TestDeviceModel::protectionOutlivesStates()
{
    m_model->onPeerAdded(peer("1"));
    m_model->onPeerProtection("1", DeviceModel::Protection::Protected);
    m_model->onPeerMounted("1", "/mnt/1");
    m_model->onPeerOffline(peer("1"));
    const QModelIndex row = m_model->index(0);
    // Still paired while it is away, so it can be unpaired, not paired.
    QCOMPARE(row.data(DeviceModel::ProtectionRole).toString(), QStringLiteral("protected"));
    QVERIFY(row.data(DeviceModel::CanUnpairRole).toBool());
    QVERIFY(!row.data(DeviceModel::CanPairRole).toBool());
    m_model->onPeerAdded(peer("1"));
    QCOMPARE(row.data(DeviceModel::ProtectionRole).toString(), QStringLiteral("protected"));
    // A device that goes and comes again starts unknown.
    m_model->onPeerRemoved("1");
    m_model->onPeerAdded(peer("1"));
    // The index is fetched anew because removing the row invalidated the one held above.
    QCOMPARE(m_model->index(0).data(DeviceModel::ProtectionRole).toString(), QString());
}

// A device waiting for the person's word: how it gets there from each state, and on.
void TestDeviceModel::awaitingConsent_data()
{
    QTest::addColumn<QString>("from"); // the row's state before, or "none"
    QTest::addColumn<bool>("unmountedEvent");
    QTest::newRow("new device") << "none" << false;
    QTest::newRow("remembered, offline") << "offline" << false;
    QTest::newRow("mounting") << "mounting" << false;
    QTest::newRow("failed") << "failed" << false;
    // The folder of a mounted device goes away when consent is asked for again, so the person is
    // told. From states without a folder there is no event.
    QTest::newRow("mounted") << "mounted" << true;
    QTest::newRow("not responding") << "notResponding" << true;
    QTest::newRow("asked again") << "awaitingConsent" << false;
}

void TestDeviceModel::awaitingConsent()
{
    QFETCH(QString, from);
    QFETCH(bool, unmountedEvent);
    // For "none" the model stays empty, so onPeerAwaitingConsent itself has to make the row. In
    // the other cases it must reuse the one that is there, hence the row count of 1 below.
    if (from != u"none")
        enterState(*m_model, "1", from);
    QSignalSpy unmounted(m_model.get(), &DeviceModel::deviceUnmounted);
    QSignalSpy approved(m_model.get(), &DeviceModel::mountApproved);
    Connection moved = peer("1");
    moved.address = QStringLiteral("10.0.0.9");
    m_model->onPeerAwaitingConsent(moved);

    QCOMPARE(m_model->rowCount(), 1);
    const QModelIndex row = m_model->index(0);
    QCOMPARE(row.data(DeviceModel::StateRole).toString(), QStringLiteral("awaitingConsent"));
    QCOMPARE(row.data(DeviceModel::DetailRole).toString(), QStringLiteral("Waiting for you to allow it"));
    QCOMPARE(row.data(DeviceModel::MountPointRole).toString(), QString());
    QCOMPARE(row.data(DeviceModel::AddressRole).toString(), QStringLiteral("10.0.0.9:5454"));
    QCOMPARE(unmounted.size(), unmountedEvent ? 1 : 0);
    // Nothing to retry or reconnect; it may be paired before it is mounted.
    QVERIFY(!row.data(DeviceModel::CanReconnectRole).toBool());
    QVERIFY(row.data(DeviceModel::CanPairRole).toBool());

    // Allowed: mounting at once, and the node is asked once.
    m_model->approveMount("1");
    // The first call has already set the row to mounting, so this one finds nothing waiting and
    // must not ask the node a second time.
    m_model->approveMount("1");
    QCOMPARE(row.data(DeviceModel::StateRole).toString(), QStringLiteral("mounting"));
    QCOMPARE(approved.size(), 1);
    QCOMPARE(approved.first().first().toString(), QStringLiteral("1"));
    m_model->onPeerMounted("1", "/mnt/1");
    QCOMPARE(row.data(DeviceModel::StateRole).toString(), QStringLiteral("mounted"));

    // The node may also move it on by itself: a peerAdded puts it to mounting.
    m_model->onPeerAwaitingConsent(moved);
    m_model->onPeerAdded(moved);
    QCOMPARE(row.data(DeviceModel::StateRole).toString(), QStringLiteral("mounting"));
    // Still the one approval from before: when the node moves the row on, the model must not
    // report it as the person's own consent.
    QCOMPARE(approved.size(), 1);
}

// Pairing needs a device that is present and not already protected. Unpairing works offline too,
// but needs a pairing, be it intact or with a changed identity. Mounting can be approved only for
// a waiting row, so both mount cases here are refused.
void TestDeviceModel::trustActions_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("protection");
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("requested");

    const auto row = [](const char *from, const char *protection, const char *action, bool requested) {
        QTest::addRow("%s %s + %s", from, *protection ? protection : "unknown", action)
            << QString::fromLatin1(from) << QString::fromLatin1(protection) << QString::fromLatin1(action) << requested;
    };
    row("mounted", "", "pair", true);
    row("mounted", "notProtected", "pair", true);
    row("mounted", "identityChanged", "pair", true);
    row("failed", "identityChanged", "pair", true);
    row("awaitingConsent", "", "pair", true);
    row("mounted", "protected", "pair", false);
    row("offline", "notProtected", "pair", false);
    row("mounted", "protected", "unpair", true);
    row("offline", "protected", "unpair", true);
    row("failed", "identityChanged", "unpair", true);
    row("mounted", "notProtected", "unpair", false);
    row("mounted", "", "unpair", false);
    row("mounted", "", "mount", false);
    row("offline", "", "mount", false);
}

void TestDeviceModel::trustActions()
{
    QFETCH(QString, from);
    QFETCH(QString, protection);
    QFETCH(QString, action);
    QFETCH(bool, requested);
    enterState(*m_model, "1", from);
    // The protection is set after the state, since the row must exist first, and before the spies
    // are made, so its own change is not counted.
    m_model->onPeerProtection("1", protectionNamed(protection));
    QSignalSpy pairs(m_model.get(), &DeviceModel::pairRequested);
    QSignalSpy unpairs(m_model.get(), &DeviceModel::unpairRequested);
    QSignalSpy mounts(m_model.get(), &DeviceModel::mountApproved);
    QSignalSpy changes(m_model.get(), &DeviceModel::dataChanged);

    if (action == u"pair")
        m_model->pair("1");
    else if (action == u"unpair")
        m_model->unpair("1");
    else
        m_model->approveMount("1");

    const QSignalSpy &spy = action == u"pair" ? pairs : action == u"unpair" ? unpairs : mounts;
    QCOMPARE(spy.size(), requested ? 1 : 0);
    QCOMPARE(pairs.size() + unpairs.size() + mounts.size(), requested ? 1 : 0);
    // Pairing and unpairing only ask: the row stays as the node last said until it says more.
    QCOMPARE(m_model->index(0).data(DeviceModel::StateRole).toString(), from);
    QCOMPARE(m_model->index(0).data(DeviceModel::ProtectionRole).toString(), protection);
    // Any change at all would mean that the model guessed the outcome of a pairing before the node
    // reported it.
    QCOMPARE(changes.size(), 0);
}

// Runs with a QCoreApplication and no GUI, so the test needs no display. This works because the
// roles read here give plain values: the icon, for one, is a path and not a loaded image.
QTEST_GUILESS_MAIN(TestDeviceModel)

#include "tst_devicemodel.moc"
