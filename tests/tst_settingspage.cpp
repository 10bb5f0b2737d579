// The settings page against the real settings store and autostart folder of a private home:
// what each field stores, when it is written, what the page shows afterwards.

#include "base/autostart.h"
#include "base/settings.h"
#include "testsupport.h"
#include "ui/elidedlabel.h"
#include "ui/settingspage.h"

#include <QCheckBox>
#include <QClipboard>
#include <QRadioButton>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QSysInfo>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <memory>

namespace {

// The page as the main window holds it: one page of a stack, hidden when the other shows.
struct Window
{
    // The page is added first, and a stacked widget shows its first page, so the settings page is
    // current as soon as a Window exists. It reads the store as it is made, so a test that wants a
    // stored value shown sets it before building the Window.
    Window()
    {
        page = new SettingsPage(&stack);
        other = new QWidget(&stack);
        stack.addWidget(page);
        stack.addWidget(other);
        stack.resize(425, 480);
        stack.show();
    }
    // The two text fields share one object name and are told apart by their order in the page: 0
    // is the name, 1 is the port. QList::value() gives a null pointer past the end, so a missing
    // field shows up as a null, not as an out-of-range read.
    QLineEdit *name() const { return page->findChildren<QLineEdit *>("settingsInput").value(0); }
    QLineEdit *port() const { return page->findChildren<QLineEdit *>("settingsInput").value(1); }
    // The index is one of the Revert values below, which follow the order of the buttons in the
    // page.
    QToolButton *revert(int i) const { return page->findChildren<QToolButton *>("revertBtn").value(i); }
    // Switches share an object name too, so the visible text picks one out. It has to match
    // exactly; a reworded label gives null here.
    QCheckBox *toggle(const QString &text) const
    {
        for (QCheckBox *box : page->findChildren<QCheckBox *>("settingsSwitch"))
            if (box->text() == text)
                return box;
        return nullptr;
    }
    ElidedLabel *root() const { return page->findChild<ElidedLabel *>("settingsPath"); }
    // Finds the hint by its "error" property, not by its text or place. The label must carry the
    // property even while hidden, because showsWhatIsStored() looks it up with nothing to warn
    // about and then calls isHidden() on the result.
    QLabel *exposure() const
    {
        for (QLabel *label : page->findChildren<QLabel *>("settingsHint"))
            if (label->property("error").toBool())
                return label;
        return nullptr;
    }
    // Hides the page by bringing the other one to the front. The tests use this as the second way
    // to commit a field, next to pressing Return.
    void leave() { stack.setCurrentWidget(other); }
    // The note shown just under a field's row, by the field's place: name, root, port.
    QLabel *note(int i) const
    {
        // Name, root and port map to hints 0, 2 and 5, since other labels with the same object
        // name lie between them. For example note(2), the port's, is the sixth hint. A hint added
        // to or removed from the page ahead of one of these shifts the numbers.
        const QList<QLabel *> notes = page->findChildren<QLabel *>("settingsHint");
        return notes.value(i == 0 ? 0 : i == 1 ? 2 : 5);
    }
    QWidget *restartNote() const { return page->findChild<QWidget *>("settingsRestartNote"); }
    QString restartText() const { return page->findChild<QLabel *>("settingsRestartText")->text(); }
    // The radio buttons of both questions share one object name, so each answer needs a text of
    // its own for this lookup to be unambiguous.
    QRadioButton *choice(const QString &text) const
    {
        for (QRadioButton *radio : page->findChildren<QRadioButton *>("settingsChoice"))
            if (radio->text() == text)
                return radio;
        return nullptr;
    }

    // Held by value and parent of both pages, so the whole widget tree goes away when the Window
    // leaves scope. The two pointers below own nothing.
    QStackedWidget stack;
    SettingsPage *page;
    QWidget *other;
};

// The order is that of the buttons in the page. The enum is unscoped so that a value passes
// straight to revert(int).
enum Revert {
    NameRevert,
    RootRevert,
    PortRevert
};

// Reads the store behind the page's back. A missing key comes back as an invalid QVariant, which
// the tests take to mean that the default applies. A fresh QSettings still sees what another one
// in this process has just written, so no sync is needed first.
QVariant stored(const QString &key)
{
    return QSettings().value(key);
}

// Replaces the whole content of a field the way a user does: select all, then type.
void retype(QLineEdit *field, const QString &text)
{
    field->setFocus();
    field->selectAll();
    // Backspace removes the selection, and does nothing in a field that is already empty. With an
    // empty text nothing is typed afterwards, which is how the "empty" and "cleared" rows leave
    // the field blank.
    QTest::keyClick(field, Qt::Key_Backspace);
    // Real key events go through the field's own limits: 80 typed characters leave 63 in a field
    // with a maximum length of 63.
    QTest::keyClicks(field, text);
}

// Clicks a switch on its indicator, where a person clicks it.
void flip(QCheckBox *box)
{
    // The default click position is the centre of the widget, which can fall beyond the text when
    // the switch is stretched across its row. Ten pixels from the left at half height lands on the
    // indicator: a box 24 high is clicked at (10, 12).
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(10, box->height() / 2));
}

// Answers the next folder dialog with `folder`, or cancels it when `folder` is empty.
void answerFolderDialog(const QString &folder, QString *caption, QString *startedIn)
{
    // Must be called before the click that opens the dialog. That click does not return until the
    // dialog closes, so the zero timer fires inside the dialog's own event loop. The lambda copies
    // the two pointers, so the strings they point to have to live until then.
    QTimer::singleShot(0, [=] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        *caption = dialog->windowTitle();
        *startedIn = dialog->directory().absolutePath();
        // Caption and start folder are recorded before this branch, so a cancelled dialog reports
        // them as well.
        if (folder.isEmpty()) {
            dialog->reject();
            return;
        }
        dialog->setDirectory(folder);
        dialog->selectFile(folder);
        // QFileDialog::accept() is protected while QDialog::accept() is public, hence the cast.
        // The function is virtual, so the file dialog's own version still runs and takes the
        // selected folder.
        static_cast<QDialog *>(dialog)->accept();
    });
}

} // namespace

// Qt Test runs the private slots in the order declared here. A slot ending in _data supplies the
// rows for the one of the same name, and init() runs before each row, so no row relies on settings
// left by another.
class TestSettingsPage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void showsWhatIsStored();
    void name_data();
    void name();
    void port_data();
    void port();
    void revertButtons();
    void chooseRoot_data();
    void chooseRoot();
    void exposureWarning();
    void signInSwitch();
    void signInRefused();
    void readOnlyAndDetailedSwitches();
    void feedbackButton();
    void portNote_data();
    void portNote();
    void nameNote_data();
    void nameNote();
    void rootFlags_data();
    void rootFlags();
    void restartNote();
    void trustChoices_data();
    void trustChoices();
    void trustChoicesFromTheKeyboard();
    void trustChoicesStoredElsewhere();
    void fingerprint();
};

void TestSettingsPage::initTestCase()
{
    // Comes first, so that the settings and folders used below resolve inside the private home and
    // not in the account of whoever runs the tests.
    TestSupport::isolateUserFolders();
    // A QSettings made without arguments finds its store from these two names, so both are set
    // before the first one is used in init().
    QCoreApplication::setOrganizationName(QStringLiteral("Kestrelfen"));
    QCoreApplication::setApplicationName(QStringLiteral("Kestrelfen"));
    // The default root has to exist, or a page opened on default settings would flag it as a
    // missing folder.
    QVERIFY(QDir().mkpath(defaultSharedRoot()));
}

void TestSettingsPage::init()
{
    // Starts each test, and each data row, from defaults: no stored keys and no autostart entry.
    QSettings().clear();
    const QString folder = QFileInfo(startAtSignInEntry()).absolutePath();
    QDir(folder).removeRecursively();
    // signInRefused() puts a plain file where the autostart folder belongs. removeRecursively()
    // deals with a folder and this line with a file, so either state is cleared.
    QFile::remove(folder);
}

void TestSettingsPage::showsWhatIsStored()
{
    const QString root = TestSupport::isolatedHome() + "/elsewhere";
    QVERIFY(QDir().mkpath(root));
    QSettings settings;
    // Stored with blanks around it on purpose: the field is expected to show the trimmed "bench",
    // whoever wrote the value.
    settings.setValue("network/machineName", "  bench  ");
    settings.setValue("network/transferPort", 6001);
    settings.setValue("sharing/root", root);
    settings.sync();

    Window window;
    QCOMPARE(window.name()->text(), QString("bench"));
    QCOMPARE(window.name()->placeholderText(), QSysInfo::machineHostName());
    QCOMPARE(window.name()->maxLength(), 63);
    QCOMPARE(window.port()->text(), QString("6001"));
    QCOMPARE(window.root()->text(), QDir::toNativeSeparators(root));
    QCOMPARE(window.root()->toolTip(), QDir::toNativeSeparators(root));
    // All three values differ from their defaults, so each row has to offer its way back.
    for (const Revert revert : {NameRevert, RootRevert, PortRevert})
        QVERIFY(!window.revert(revert)->isHidden());
    QVERIFY(window.exposure()->isHidden());
}

void TestSettingsPage::name_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    // An invalid QVariant stands for "no key in the store", which is the expected result whenever
    // the name comes down to the host name.
    QTest::addColumn<QVariant>("key");
    const QString host = QSysInfo::machineHostName();
    QTest::newRow("cleared") << "" << host << QVariant();
    QTest::newRow("blanks") << "    " << host << QVariant();
    // Typing the host name out counts as the default and stores nothing, the same as clearing the
    // field.
    QTest::newRow("the host name") << host << host << QVariant();
    QTest::newRow("trimmed") << "  lab pc  "
                             << "lab pc" << QVariant("lab pc");
    // The field takes the first 63 of the 80 characters, and those 63 are what is stored.
    QTest::newRow("longer than a label") << QString(80, u'n') << QString(63, u'n') << QVariant(QString(63, u'n'));
}

void TestSettingsPage::name()
{
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    QFETCH(QVariant, key);

    // Committed by Return, and again by leaving the page: both leave the same state.
    for (const bool byLeaving : {false, true}) {
        // Each pass gets a page of its own, made after the store was emptied, so the second commit
        // cannot pass on what the first one left behind.
        Window window;
        QVERIFY(QTest::qWaitForWindowExposed(&window.stack));
        retype(window.name(), typed);
        if (byLeaving)
            window.leave();
        else
            QTest::keyClick(window.name(), Qt::Key_Return);
        QCOMPARE(window.name()->text(), shown);
        QCOMPARE(stored("network/machineName"), key);
        // machineName() is what the rest of the program reads. With no key stored it has to fall
        // back to the host name, which is also what the field shows.
        QCOMPARE(machineName(), shown);
        QCOMPARE(window.revert(NameRevert)->isHidden(), !key.isValid());
        // Clears the key for the second pass, since init() runs once per row and not between the
        // passes.
        QSettings().clear();
    }
}

void TestSettingsPage::port_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QVariant>("key");
    // What was stored before stays when the typed text is not a usable port.
    QTest::newRow("below the range") << "80"
                                     << "6001" << QVariant(6001);
    QTest::newRow("empty") << ""
                           << "6001" << QVariant(6001);
    // The default is stored as the absence of the key, so a valid entry of 5454 removes the 6001
    // that was there.
    QTest::newRow("the default") << "5454"
                                 << "5454" << QVariant();
    // Both ends of the range, 1024 and 65535, belong to it.
    QTest::newRow("lowest") << "1024"
                            << "1024" << QVariant(1024);
    QTest::newRow("highest") << "65535"
                             << "65535" << QVariant(65535);
    QTest::newRow("above the range") << "70000"
                                     << "6001" << QVariant(6001);
}

void TestSettingsPage::port()
{
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    QFETCH(QVariant, key);

    // Stored before the page is made, so the field starts at 6001 and a refused entry has
    // something to fall back to.
    setTransferPort(6001);
    Window window;
    QVERIFY(QTest::qWaitForWindowExposed(&window.stack));
    retype(window.port(), typed);
    // Switching to the other page commits whatever the field holds.
    window.leave();
    QCOMPARE(window.port()->text(), shown);
    // Presence is compared first, because toInt() on a missing key gives 0 and would blur the two
    // cases. The numbers are then compared as integers, so it does not matter whether the store
    // hands back a number or its text.
    QCOMPARE(stored("network/transferPort").isValid(), key.isValid());
    if (key.isValid())
        QCOMPARE(stored("network/transferPort").toInt(), key.toInt());
    // The page is hidden by now, so isVisible() would be false for everything on it. isHidden()
    // tells only whether the button itself was hidden, which is the question here.
    QCOMPARE(window.revert(PortRevert)->isHidden(), shown == "5454");
}

void TestSettingsPage::revertButtons()
{
    const QString root = TestSupport::isolatedHome() + "/elsewhere";
    QVERIFY(QDir().mkpath(root));
    setMachineName("bench");
    setTransferPort(6001);
    setSharedRoot(root);
    Window window;
    QVERIFY(QTest::qWaitForWindowExposed(&window.stack));

    QCOMPARE(window.revert(NameRevert)->toolTip(), "Back to " + QSysInfo::machineHostName());
    QCOMPARE(window.revert(RootRevert)->toolTip(), "Back to " + QDir::toNativeSeparators(defaultSharedRoot()));
    QCOMPARE(window.revert(PortRevert)->toolTip(), QString("Back to 5454"));

    // Typing shows and hides the revert button before anything is written.
    retype(window.name(), QSysInfo::machineHostName());
    // The button follows the text in the field, not the store: the field holds the host name while
    // "bench" is still stored.
    QVERIFY(window.revert(NameRevert)->isHidden());
    QCOMPARE(stored("network/machineName"), QVariant("bench"));
    retype(window.name(), "bench");
    QVERIFY(!window.revert(NameRevert)->isHidden());

    // A single click puts the default back and removes the key at once, with no Return and no
    // leaving of the page.
    QTest::mouseClick(window.revert(NameRevert), Qt::LeftButton);
    QCOMPARE(window.name()->text(), QSysInfo::machineHostName());
    QVERIFY(!stored("network/machineName").isValid());
    QVERIFY(window.revert(NameRevert)->isHidden());

    QTest::mouseClick(window.revert(PortRevert), Qt::LeftButton);
    QCOMPARE(window.port()->text(), QString("5454"));
    QVERIFY(!stored("network/transferPort").isValid());
    QVERIFY(window.revert(PortRevert)->isHidden());

    QTest::mouseClick(window.revert(RootRevert), Qt::LeftButton);
    QCOMPARE(window.root()->text(), QDir::toNativeSeparators(defaultSharedRoot()));
    QVERIFY(!stored("sharing/root").isValid());
    QVERIFY(window.revert(RootRevert)->isHidden());
}

void TestSettingsPage::chooseRoot_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("root");
    // Long enough not to fit a row of a page 425 pixels wide, so the label has to shorten it.
    const QString longFolder = TestSupport::isolatedHome()
        + "/a folder with a rather long name/and another one "
          "inside it that goes on for a while";
    QTest::newRow("another folder") << longFolder << longFolder;
    QTest::newRow("the default folder") << defaultSharedRoot() << defaultSharedRoot();
    // An empty folder makes answerFolderDialog() cancel. The root expected afterwards is the one
    // chooseRoot() stores before it opens the page.
    QTest::newRow("cancelled") << "" << TestSupport::isolatedHome() + "/before";
}

void TestSettingsPage::chooseRoot()
{
    QFETCH(QString, folder);
    QFETCH(QString, root);
    const QString before = TestSupport::isolatedHome() + "/before";
    // The dialog is expected to open in the current root, so that folder has to exist first.
    QVERIFY(QDir().mkpath(before));
    if (!folder.isEmpty())
        QVERIFY(QDir().mkpath(folder));
    setSharedRoot(before);

    Window window;
    QVERIFY(QTest::qWaitForWindowExposed(&window.stack));
    QString caption;
    QString startedIn;
    // Armed before the click, which returns only once the dialog is closed. By then both strings
    // are filled in and can be compared.
    answerFolderDialog(folder, &caption, &startedIn);
    QTest::mouseClick(window.page->findChild<QPushButton *>("settingsChooseBtn"), Qt::LeftButton);

    QCOMPARE(caption, QString("Choose the folder Kestrelfen shares"));
    QCOMPARE(startedIn, before);
    QCOMPARE(sharedRoot(), root);
    // Choosing the default folder by hand removes the key, just as the revert button does.
    QCOMPARE(stored("sharing/root").isValid(), root != defaultSharedRoot());
    QCOMPARE(window.root()->text(), QDir::toNativeSeparators(root));
    QCOMPARE(window.root()->toolTip(), QDir::toNativeSeparators(root));
    QCOMPARE(window.revert(RootRevert)->isHidden(), root == defaultSharedRoot());
    // A path longer than its row is shortened in the label; the tooltip keeps it whole.
    QVERIFY(window.root()->width() <= window.page->width());
}

void TestSettingsPage::exposureWarning()
{
    const QString home = TestSupport::isolatedHome();
    // The expected text comes from the same function the program uses, so rewording the warning
    // does not break this test. The check below makes sure that sharing the whole home does
    // produce one.
    const QString warning = sharedRootExposure(home);
    QVERIFY(!warning.isEmpty());
    setSharedRoot(home);
    Window window;
    QVERIFY(QTest::qWaitForWindowExposed(&window.stack));
    QCOMPARE(window.exposure()->text(), warning);
    QVERIFY(window.exposure()->isVisible());

    // The default root draws no warning, so reverting has to take the label away without the page
    // being reopened.
    QTest::mouseClick(window.revert(RootRevert), Qt::LeftButton);
    QVERIFY(window.exposure()->isHidden());
}

void TestSettingsPage::signInSwitch()
{
    Window window;
    QVERIFY(QTest::qWaitForWindowExposed(&window.stack));
    QCheckBox *box = window.toggle("Start Kestrelfen when I sign in");
    QVERIFY(box);
    QVERIFY(!box->isChecked());

    flip(box);
    QVERIFY(box->isChecked());
    QFile entry(startAtSignInEntry());
    QVERIFY(entry.open(QIODevice::ReadOnly));
    const QByteArray text = entry.readAll();
    // The newline before Exec= makes sure the key starts a line, and the one after --tray that the
    // option ends a line.
    QVERIFY2(text.contains("\nExec=") && text.contains(" --tray\n"), text.constData());
    QVERIFY(entry.fileName().startsWith(qEnvironmentVariable("XDG_CONFIG_HOME") + "/autostart/"));

    flip(box);
    QVERIFY(!box->isChecked());
    // Switching off deletes the entry itself; it is not kept in a disabled form.
    QVERIFY(!QFile::exists(startAtSignInEntry()));

    // Registered elsewhere before the page was made: the page shows it.
    setStartAtSignIn(true);
    Window again;
    QVERIFY(again.toggle("Start Kestrelfen when I sign in")->isChecked());
}

void TestSettingsPage::signInRefused()
{
    // A file where the autostart folder belongs: the entry cannot be written.
    const QString folder = QFileInfo(startAtSignInEntry()).absolutePath();
    TestSupport::writeFile(folder, "not a folder");
    Window window;
    QVERIFY(QTest::qWaitForWindowExposed(&window.stack));
    QCheckBox *box = window.toggle("Start Kestrelfen when I sign in");
    flip(box);
    // The switch goes back to off when the entry cannot be written, so it shows the real state and
    // not the wish.
    QVERIFY(!box->isChecked());
    QVERIFY(!startsAtSignIn());
}

void TestSettingsPage::readOnlyAndDetailedSwitches()
{
    Window window;
    QVERIFY(QTest::qWaitForWindowExposed(&window.stack));
    QCheckBox *readOnly = window.toggle("Share read-only");
    QCheckBox *detailed = window.toggle("Write detailed logs");
    QVERIFY(readOnly && detailed);
    QVERIFY(!readOnly->isChecked() && !detailed->isChecked());

    flip(readOnly);
    QVERIFY(readOnly->isChecked());
    QVERIFY(sharesReadOnly());

    // Detailed logs apply at once, without a restart.
    flip(detailed);
    QVERIFY(detailedLogging());
    QVERIFY(QLoggingCategory::defaultCategory()->isDebugEnabled());
    flip(detailed);
    QVERIFY(!detailedLogging());
    QVERIFY(!QLoggingCategory::defaultCategory()->isDebugEnabled());

    flip(readOnly);
    QVERIFY(!sharesReadOnly());
    // Off is the default, so the key is removed and not stored as false.
    QVERIFY(!stored("sharing/readOnly").isValid());
}

void TestSettingsPage::feedbackButton()
{
    Window window;
    QVERIFY(QTest::qWaitForWindowExposed(&window.stack));
    QSignalSpy requested(window.page, &SettingsPage::feedbackRequested);
    QTest::mouseClick(window.page->findChild<QPushButton *>("settingsFeedbackBtn"), Qt::LeftButton);
    QCOMPARE(requested.size(), 1);
}

void TestSettingsPage::portNote_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("note"); // empty: no note
    QTest::addColumn<int>("kept"); // the port stored after leaving the page
    const QString range = "from 1024 to 65535";
    QTest::newRow("80") << "80"
                        << "Ports below 1024 are kept for the system: use 1024 to 65535." << 6001;
    QTest::newRow("1023") << "1023"
                          << "Ports below 1024 are kept for the system: use 1024 to 65535." << 6001;
    QTest::newRow("1024") << "1024"
                          << "" << 1024;
    QTest::newRow("65535") << "65535"
                           << "" << 65535;
    QTest::newRow("65536") << "65536"
                           << "Ports end at 65535: use 1024 to 65535." << 6001;
    QTest::newRow("70000") << "70000"
                           << "Ports end at 65535: use 1024 to 65535." << 6001;
    // 100000000000 does not fit in 32 bits, whose largest unsigned value is 4294967295. It still
    // has to be reported as too high, not as something other than a number.
    QTest::newRow("twelve digits") << "100000000000"
                                   << "Ports end at 65535: use 1024 to 65535." << 6001;
    QTest::newRow("empty") << ""
                           << "Type a port " + range + "." << 6001;
    QTest::newRow("letters") << "abc"
                             << "A port is a number " + range + "." << 6001;
    QTest::newRow("digits then a letter") << "6000x"
                                          << "A port is a number " + range + "." << 6001;
    // The sign makes this "not a number". It is not read as minus six thousand, which would draw
    // the note about ports below 1024.
    QTest::newRow("a sign") << "-6000"
                            << "A port is a number " + range + "." << 6001;
}

void TestSettingsPage::portNote()
{
    QFETCH(QString, typed);
    QFETCH(QString, note);
    QFETCH(int, kept);
    setTransferPort(6001);
    Window window;
    QVERIFY(QTest::qWaitForWindowExposed(&window.stack));
    QLabel *portNote = window.note(2);
    QVERIFY(portNote->isHidden());
    QVERIFY(!window.port()->property("error").toBool());

    // Explained while typing, before anything is committed.
    retype(window.port(), typed);
    QCOMPARE(portNote->text(), note);
    // isVisible() needs the page and its window to be on screen as well, which is why the test
    // waits for exposure first.
    QCOMPARE(portNote->isVisible(), !note.isEmpty());
    QCOMPARE(window.port()->property("error").toBool(), !note.isEmpty());
    // An explained entry is still only a draft: the stored port stays 6001 until the field is
    // committed, even for a valid one such as 1024.
    QCOMPARE(transferPort(), 6001);

    window.leave();
    QCOMPARE(transferPort(), kept);
    // The field shows the stored port again, which needs no note.
    QCOMPARE(window.port()->text(), QString::number(kept));
    QVERIFY(portNote->isHidden());
    QVERIFY(!window.port()->property("error").toBool());
}

void TestSettingsPage::nameNote_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("note");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QString>("kept");
    const QString host = QSysInfo::machineHostName();
    QTest::newRow("an ordinary name") << "lab pc"
                                      << "" << false << "lab pc";
    // A note is not always a refusal. An empty name is accepted and only explained, so the field
    // is not marked as wrong and the host name takes over.
    QTest::newRow("empty") << ""
                           << "Left empty, this PC goes by its host name, " + host + "." << false << host;
    QTest::newRow("blanks") << "   "
                            << "Left empty, this PC goes by its host name, " + host + "." << false << host;
    // The note appears at exactly 63 characters, when the field is full, though nothing has been
    // cut off and the name is kept whole.
    QTest::newRow("63 characters") << QString(63, u'n') << "A name holds at most 63 characters." << false
                                   << QString(63, u'n');
    QTest::newRow("a tab") << "lab\tpc"
                           << "A name cannot hold tabs, line breaks or other control characters." << true << "bench";
    QTest::newRow("a line break") << "lab\npc"
                                  << "A name cannot hold tabs, line breaks or other control characters." << true
                                  << "bench";
}

void TestSettingsPage::nameNote()
{
    QFETCH(QString, text);
    QFETCH(QString, note);
    QFETCH(bool, refused);
    QFETCH(QString, kept);
    setMachineName("bench");
    Window window;
    QVERIFY(QTest::qWaitForWindowExposed(&window.stack));
    QLabel *nameNote = window.note(0);
    QVERIFY(nameNote->isHidden());

    // Set as a paste sets it: a tab typed into the field would move the focus instead.
    window.name()->setFocus();
    // setText() emits textChanged() but not textEdited(), so the note has to react to more than
    // typing to pass here.
    window.name()->setText(text);
    QCOMPARE(nameNote->text(), note);
    QCOMPARE(nameNote->isVisible(), !note.isEmpty());
    QCOMPARE(nameNote->property("error").toBool(), refused);
    QCOMPARE(window.name()->property("error").toBool(), refused);

    // A refused name is dropped on Return and "bench" comes back; an accepted one is stored, or
    // cleared in favour of the host name.
    QTest::keyClick(window.name(), Qt::Key_Return);
    QCOMPARE(machineName(), kept);
    QCOMPARE(window.name()->text(), kept);
    QVERIFY(!window.name()->property("error").toBool());
}

void TestSettingsPage::rootFlags_data()
{
    QTest::addColumn<QString>("make"); // "folder", "file" or nothing
    QTest::addColumn<QString>("note");
    QTest::newRow("missing") << ""
                             << "This folder does not exist: other devices find nothing here until it does.";
    QTest::newRow("a file") << "file"
                            << "This is a file, not a folder: other devices cannot open it.";
    QTest::newRow("a folder") << "folder"
                              << "";
}

void TestSettingsPage::rootFlags()
{
    QFETCH(QString, make);
    QFETCH(QString, note);
    // The row's name is part of the path, as in "shared-a file", so no row meets the folder
    // another one made.
    const QString root = TestSupport::isolatedHome() + "/shared-" + QTest::currentDataTag();
    // Together the two calls clear the path whether a folder or a file is there, so the row builds
    // its own starting state.
    QDir(root).removeRecursively();
    QFile::remove(root);
    if (make == "folder")
        QVERIFY(QDir().mkpath(root));
    else if (make == "file")
        TestSupport::writeFile(root, "not a folder");
    setSharedRoot(root);

    Window window;
    QVERIFY(QTest::qWaitForWindowExposed(&window.stack));
    QLabel *rootNote = window.note(1);
    QCOMPARE(rootNote->text(), note);
    QCOMPARE(rootNote->isVisible(), !note.isEmpty());
    QCOMPARE(window.root()->property("error").toBool(), !note.isEmpty());

    // Mended while the page was away: seen when it shows again.
    window.leave();
    // Serves all three rows: remove() takes away the file and has no effect on a folder or a
    // missing path, and mkpath() also succeeds when the folder is already there.
    QFile::remove(root);
    QVERIFY(QDir().mkpath(root));
    // Nothing tells the page that the disk has changed; showing it again is what makes it look at
    // the folder once more.
    window.stack.setCurrentWidget(window.page);
    QVERIFY(rootNote->isHidden());
    QVERIFY(!window.root()->property("error").toBool());
}

void TestSettingsPage::restartNote()
{
    Window window;
    QVERIFY(QTest::qWaitForWindowExposed(&window.stack));
    QWidget *note = window.restartNote();
    QVERIFY(note->isHidden());

    // Taken up at once, or not the node's: no restart waits for them.
    flip(window.toggle("Write detailed logs"));
    flip(window.toggle("Start Kestrelfen when I sign in"));
    QVERIFY(note->isHidden());

    retype(window.port(), "6020");
    // Typed but not yet committed: nothing waits yet.
    QVERIFY(note->isHidden());
    QTest::keyClick(window.port(), Qt::Key_Return);
    QVERIFY(note->isVisible());
    QCOMPARE(window.restartText(), QString("Kestrelfen takes up the transfer port when it starts again."));

    // A new name reaches the node at once and waits for nothing.
    QSignalSpy renamed(window.page, &SettingsPage::machineNameChanged);
    // Port and name are both changed by now, yet the restart text below still lists only the port.
    retype(window.name(), "lab pc");
    QTest::keyClick(window.name(), Qt::Key_Return);
    QCOMPARE(renamed.size(), 1);
    QCOMPARE(renamed.first().first().toString(), QStringLiteral("lab pc"));
    QCOMPARE(window.restartText(), QString("Kestrelfen takes up the transfer port when it starts again."));
    // Return on an unchanged name emits nothing, so the count stays at one.
    QTest::keyClick(window.name(), Qt::Key_Return);
    QCOMPARE(renamed.size(), 1);

    flip(window.toggle("Share read-only"));
    QCOMPARE(window.restartText(),
             QString("Kestrelfen takes up the transfer port and read-only sharing when it starts again."));

    // Back to what this run started with: nothing waits any more.
    QTest::mouseClick(window.revert(PortRevert), Qt::LeftButton);
    QTest::mouseClick(window.revert(NameRevert), Qt::LeftButton);
    flip(window.toggle("Share read-only"));
    QVERIFY(note->isHidden());

    const QString other = TestSupport::isolatedHome() + "/other";
    QVERIFY(QDir().mkpath(other));
    QString caption;
    QString startedIn;
    answerFolderDialog(other, &caption, &startedIn);
    QTest::mouseClick(window.page->findChild<QPushButton *>("settingsChooseBtn"), Qt::LeftButton);
    QCOMPARE(window.restartText(), QString("Kestrelfen takes up the shared root when it starts again."));

    QSignalSpy restart(window.page, &SettingsPage::restartRequested);
    auto *button = window.page->findChild<QPushButton *>("settingsRestartBtn");
    QVERIFY(!button->accessibleName().isEmpty());
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(restart.size(), 1);
    // From the keyboard too.
    button->setFocus();
    // Space presses a focused button in Qt, so the second request comes without the mouse.
    QTest::keyClick(button, Qt::Key_Space);
    QCOMPARE(restart.size(), 2);
}

void TestSettingsPage::trustChoices_data()
{
    // The choices clicked in turn; what is stored then, what waits for a restart, and what
    // the node is told at once.
    QTest::addColumn<QStringList>("clicks");
    QTest::addColumn<bool>("pairedOnly");
    QTest::addColumn<bool>("ask");
    QTest::addColumn<QString>("restart"); // the note's text, empty when hidden
    // The values the page announces for asking before a mount, in order and joined by blanks. The
    // choice between paired and all devices announces nothing here: it waits for a restart
    // instead.
    QTest::addColumn<QString>("told");
    const QString who = "Kestrelfen takes up who may use the shared folder when it starts again.";
    QTest::newRow("paired only") << QStringList{"Paired devices only"} << true << false << who << "";
    QTest::newRow("paired only, then every device")
        << QStringList{"Paired devices only", "Every device on this network"} << false << false << ""
        << "";
    QTest::newRow("ask first") << QStringList{"Ask me first"} << false << true << ""
                               << "true";
    QTest::newRow("ask first, then automatically")
        << QStringList{"Ask me first", "Mount it automatically"} << false << false << ""
        << "true false";
    // Both answers are already chosen at the start, so clicking them changes nothing: no key, no
    // restart note and no announcement.
    QTest::newRow("the chosen one again")
        << QStringList{"Every device on this network", "Mount it automatically"} << false << false << ""
        << "";
    // The two questions are independent, so one takes effect at once while the other waits for the
    // restart.
    QTest::newRow("both") << QStringList{"Ask me first", "Paired devices only"} << true << true << who << "true";
}

void TestSettingsPage::trustChoices()
{
    QFETCH(QStringList, clicks);
    QFETCH(bool, pairedOnly);
    QFETCH(bool, ask);
    QFETCH(QString, restart);
    QFETCH(QString, told);
    Window window;
    QVERIFY(QTest::qWaitForWindowExposed(&window.stack));
    QVERIFY(window.choice("Every device on this network")->isChecked());
    QVERIFY(window.choice("Mount it automatically")->isChecked());
    QStringList tells;
    connect(window.page, &SettingsPage::askBeforeMountingChanged, this,
            [&](bool on) { tells << (on ? "true" : "false"); });
    for (const QString &text : clicks) {
        QRadioButton *choice = window.choice(text);
        QVERIFY2(choice, qPrintable(text));
        // Aims at the radio button's indicator near the left edge, for the same reason as flip().
        QTest::mouseClick(choice, Qt::LeftButton, {}, QPoint(8, choice->height() / 2));
        QVERIFY(choice->isChecked());
    }
    QCOMPARE(sharingPairedOnly(), pairedOnly);
    QCOMPARE(askBeforeMounting(), ask);
    // Back at a default, the key is gone.
    QCOMPARE(QSettings().contains("sharing/pairedOnly"), pairedOnly);
    QCOMPARE(QSettings().contains("devices/askBeforeMount"), ask);
    QCOMPARE(window.restartNote()->isVisible(), !restart.isEmpty());
    QCOMPARE(window.page->restartPending(), !restart.isEmpty());
    if (!restart.isEmpty())
        QCOMPARE(window.restartText(), restart);
    QCOMPARE(tells.join(u' '), told);

    // A new page shows what is stored.
    Window again;
    QCOMPARE(again.choice("Paired devices only")->isChecked(), pairedOnly);
    QCOMPARE(again.choice("Ask me first")->isChecked(), ask);
    // A new page takes the stored values as its starting point, so a choice that made the first
    // page wait for a restart is not pending on this one.
    QVERIFY(!again.page->restartPending());
}

void TestSettingsPage::trustChoicesFromTheKeyboard()
{
    Window window;
    // A widget reports hasFocus() only in the active window, so exposure alone is not enough for
    // this test.
    window.stack.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window.stack));
    QRadioButton *every = window.choice("Every device on this network");
    every->setFocus(Qt::TabFocusReason);
    QVERIFY(every->hasFocus());
    // The arrows move between the two answers of one question, and no further.
    QTest::keyClick(every, Qt::Key_Down);
    QVERIFY(window.choice("Paired devices only")->hasFocus());
    QVERIFY(window.choice("Paired devices only")->isChecked());
    QVERIFY(sharingPairedOnly());
    QVERIFY(window.choice("Mount it automatically")->isChecked());
    QCOMPARE(window.choice("Ask me first")->accessibleDescription(),
             QStringLiteral("It waits in the list until you choose Mount."));
}

void TestSettingsPage::trustChoicesStoredElsewhere()
{
    Window window;
    QVERIFY(QTest::qWaitForWindowExposed(&window.stack));
    // These setters change the store without going through the page, which keeps showing the old
    // choices until it is told to refresh.
    setSharingPairedOnly(true);
    setAskBeforeMounting(true);
    QVERIFY(!window.choice("Paired devices only")->isChecked());
    // Set up after the setters and before the refresh, so it counts only what the refresh itself
    // announces.
    QSignalSpy told(window.page, &SettingsPage::askBeforeMountingChanged);
    window.page->refreshTrustChoices();
    QVERIFY(window.choice("Paired devices only")->isChecked());
    QVERIFY(window.choice("Ask me first")->isChecked());
    // The refresh shows the new value but keeps the old starting point, so paired-only sharing now
    // differs from it and waits for a restart.
    QVERIFY(window.page->restartPending());
    // Showing what is stored writes and tells nothing.
    QCOMPARE(told.size(), 0);
}

void TestSettingsPage::fingerprint()
{
    Window window;
    QVERIFY(QTest::qWaitForWindowExposed(&window.stack));
    auto *shown = window.page->findChild<QLabel *>("settingsFingerprint");
    auto *copy = window.page->findChild<QPushButton *>("settingsCopyBtn");
    QVERIFY(shown && copy);
    QCOMPARE(shown->text(), QStringLiteral("Not made yet"));
    QVERIFY(!copy->isEnabled());

    const QString text = "AB12 CD34 EF56 7890 AB12 CD34 EF56 7890 0000 1111 2222 3333 4444 5555 6666 7777";
    // Sixteen groups of four characters. The label breaks them after the eighth, which gives two
    // lines of eight groups each.
    window.page->setFingerprint(text);
    QCOMPARE(shown->text(),
             QStringLiteral("AB12 CD34 EF56 7890 AB12 CD34 EF56 7890\n"
                            "0000 1111 2222 3333 4444 5555 6666 7777"));
    QVERIFY(shown->textInteractionFlags() & Qt::TextSelectableByMouse);
    QVERIFY(shown->width() <= window.page->width());
    // Copied whole, on one line, wherever the page broke it.
    QApplication::clipboard()->clear();
    QTest::mouseClick(copy, Qt::LeftButton);
    QCOMPARE(QApplication::clipboard()->text(), text);
    QVERIFY(!copy->accessibleName().isEmpty());
}

// Creates the application object, runs the slots of the class and returns the number of failures.
// The moc file included after it is needed because the Q_OBJECT class is defined in this source
// file and not in a header.
QTEST_MAIN(TestSettingsPage)
#include "tst_settingspage.moc"
