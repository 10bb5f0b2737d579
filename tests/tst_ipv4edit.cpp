// The IPv4 editor and the connect-by-address dialog, driven by real key and mouse events.

#include "ui/ipv4edit.h"
#include "ui/manualconnectdialog.h"
#include "ui/octetvalidator.h"

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

// Each test builds its own window or dialog, but the network namespace is shared. Qt Test runs the
// slots in the order declared here, so the interface added by opensOnThisMachinesPrefix() has to
// be gone again before acceptKeepsAddressAsTyped(), which expects no address to be found.
class TestIPv4Edit : public QObject
{
    Q_OBJECT

private slots:
    void validator_data();
    void validator();
    void keys_data();
    void keys();
    void clickSelectsWholeOctet();
    void focusedPropertyFollowsFocus();
    void revertRestoresStart();
    void connectEnabled_data();
    void connectEnabled();
    void opensOnThisMachinesPrefix();
    void acceptKeepsAddressAsTyped();
};

namespace {

// Gives the index of the octet with the keyboard focus, 0 to 3, or -1 when the focus is elsewhere.
int focusedOctet(const IPv4Edit &edit)
{
    for (int i = 0; i < 4; ++i) {
        if (edit.octet(i)->hasFocus())
            return i;
    }
    return -1;
}

// Always gives four entries, with "" for an empty field, so a partly filled editor can be compared
// although address() is empty then.
QStringList texts(const IPv4Edit &edit)
{
    QStringList out;
    for (int i = 0; i < 4; ++i)
        out << edit.octet(i)->text();
    return out;
}

// Plays a script at whatever has focus: plain characters are typed, <BS> <L> <R> are Backspace
// and the arrows, <P:text> pastes text through the clipboard with Ctrl+V.
void play(const QString &script)
{
    // The named tokens stand before the single "." alternative, so "<BS>" is taken whole and not
    // as four typed characters. Pasted text cannot contain ">", which ends the token.
    static const QRegularExpression token(R"(<BS>|<L>|<R>|<P:[^>]*>|.)");
    for (auto it = token.globalMatch(script); it.hasNext();) {
        const QString t = it.next().captured();
        // Looked up anew for every token, because a key may move the focus: in "2557" the 7 has to
        // go to the second field.
        QWidget *target = QApplication::focusWidget();
        // A failure here returns from this helper only; the calling test is marked as failed but
        // runs on.
        QVERIFY(target);
        if (t == "<BS>")
            QTest::keyClick(target, Qt::Key_Backspace);
        else if (t == "<L>")
            QTest::keyClick(target, Qt::Key_Left);
        else if (t == "<R>")
            QTest::keyClick(target, Qt::Key_Right);
        else if (t.startsWith("<P:")) {
            // Cuts off the three characters "<P:" and the closing ">": "<P:42>" has 6 characters,
            // so 2 are taken from position 3.
            QApplication::clipboard()->setText(t.mid(3, t.size() - 4));
            QTest::keyClick(target, Qt::Key_V, Qt::ControlModifier);
        } else
            QTest::keyClicks(target, t);
    }
}

// This test's own network namespace gets an interface at `address`, with the default route on
// it, so the address probe finds it; nothing leaves the namespace (both ends of the pair are in it).
bool giveThisMachine(const QString &address)
{
    // The order matters: the pair must exist before it gets an address, and kf0 must be up before
    // a route can use it.
    const QList<QStringList> steps = {
        {"link", "add", "kf0", "type", "veth", "peer", "name", "kf1"},
        {"addr", "add", address + "/24", "dev", "kf0"},
        {"link", "set", "kf0", "up"},
        {"link", "set", "kf1", "up"},
        {"route", "add", "default", "dev", "kf0"},
    };
    // Any result but 0 counts as failure, including the negative ones execute() returns when "ip"
    // cannot be started or crashes.
    for (const QStringList &step : steps) {
        if (QProcess::execute("ip", step) != 0)
            return false;
    }
    return true;
}

} // namespace

// A QLineEdit refuses an edit that makes its text Invalid, while Intermediate text may stay in the
// field though it is not finished. An emptied octet therefore has to be Intermediate.
void TestIPv4Edit::validator_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<int>("state");
    QTest::newRow("empty") << "" << int(QValidator::Intermediate);
    QTest::newRow("zero") << "0" << int(QValidator::Acceptable);
    QTest::newRow("255") << "255" << int(QValidator::Acceptable);
    // Invalid and not Intermediate, as no further digit could bring it back into range. This is
    // what stops the 6 in the "256 cannot be typed" row of keys_data().
    QTest::newRow("256") << "256" << int(QValidator::Invalid);
    QTest::newRow("leading zeros") << "007" << int(QValidator::Acceptable);
    QTest::newRow("four digits") << "1000" << int(QValidator::Invalid);
    QTest::newRow("letter") << "1a" << int(QValidator::Invalid);
    QTest::newRow("minus") << "-1" << int(QValidator::Invalid);
    QTest::newRow("blank") << " 1" << int(QValidator::Invalid);
    // Text with dots has to pass, or a pasted address would be refused before the editor could
    // spread it over the fields.
    QTest::newRow("dotted") << "10.0.0.1" << int(QValidator::Acceptable);
    // The range is not judged for dotted text; a part that is too big is dropped later, when the
    // paste is spread (see "first part too big" in keys_data()).
    QTest::newRow("dotted past 255") << "300.1" << int(QValidator::Acceptable);
    QTest::newRow("dot alone") << "." << int(QValidator::Acceptable);
    QTest::newRow("dotted letter") << "10.a" << int(QValidator::Invalid);
    // A digit by Unicode's reckoning, but only 0 to 9 are allowed.
    QTest::newRow("arabic-indic digit") << QString::fromUtf8("\u0661") << int(QValidator::Invalid);
    QTest::newRow("dotted arabic-indic digit") << QString::fromUtf8("1.\u0661") << int(QValidator::Invalid);
    // More than a 32-bit integer holds, so a failed conversion has to count as Invalid and not as
    // the value 0.
    QTest::newRow("too long to parse") << "99999999999" << int(QValidator::Invalid);
}

void TestIPv4Edit::validator()
{
    QFETCH(QString, input);
    QFETCH(int, state);
    OctetValidator v;
    int pos = 0;
    QCOMPARE(int(v.validate(input, pos)), state);
}

// A row gives the address the editor starts from, the field that has the focus, the keys to play,
// and then the expected texts, focused field, selected text and cursor position.
void TestIPv4Edit::keys_data()
{
    QTest::addColumn<QString>("initial");
    QTest::addColumn<int>("start");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QStringList>("fields");
    QTest::addColumn<int>("focus");
    QTest::addColumn<QString>("selected");
    QTest::addColumn<int>("cursor");

    const QString none;
    // A field is left as soon as no further digit can fit. 25 may still become 250 to 255 and
    // stays; 26 could only become 260 or more, so the next row moves on.
    QTest::newRow("2 then 5 stays") << none << 0 << "25" << QStringList{"25", "", "", ""} << 0 << "" << 2;
    QTest::newRow("26 moves on") << none << 0 << "26" << QStringList{"26", "", "", ""} << 1 << "" << 0;
    QTest::newRow("255 moves on after the third digit")
        << none << 0 << "2557" << QStringList{"255", "7", "", ""} << 1 << "" << 1;
    QTest::newRow("256 cannot be typed") << none << 0 << "256" << QStringList{"25", "", "", ""} << 0 << "" << 2;
    // 192 and 168 fill their fields and move on by themselves, so the dots typed after them land
    // in empty fields and are swallowed. After the 1, which could still grow, the dot does the
    // moving.
    QTest::newRow("typed key by key") << none << 0 << "192.168.1.20" << QStringList{"192", "168", "1", "20"} << 3 << ""
                                      << 2;
    QTest::newRow("commas") << none << 0 << "10,0,0,5" << QStringList{"10", "0", "0", "5"} << 3 << "" << 1;
    QTest::newRow("dot in an empty field is swallowed")
        << none << 0 << "." << QStringList{"", "", "", ""} << 0 << "" << 0;
    QTest::newRow("dot in the last field stays") << none << 3 << "5." << QStringList{"", "", "", "5"} << 3 << "" << 1;
    // The editor starts as 192, 168, 1 and an empty field. "10." replaces the selected 192 and
    // moves on, which selects 168; the second dot finds that field untouched and does nothing, and
    // 0 then replaces 168.
    QTest::newRow("dot in a selected field does not skip")
        << "192.168.1.7" << 0 << "10..0" << QStringList{"10", "0", "1", ""} << 1 << "" << 1;
    // 168 moves the focus to the empty third field. Backspace there only steps back, to the end of
    // 168, hence cursor 3; the next row shows that a second one deletes the 8.
    QTest::newRow("backspace in an empty field moves back without deleting")
        << none << 0 << "192168<BS>" << QStringList{"192", "168", "", ""} << 1 << "" << 3;
    QTest::newRow("second backspace deletes")
        << none << 0 << "192168<BS><BS>" << QStringList{"192", "16", "", ""} << 1 << "" << 2;
    QTest::newRow("backspace in the first field does nothing")
        << none << 0 << "<BS>1" << QStringList{"1", "", "", ""} << 0 << "" << 1;
    // 26 has already moved on, so Left goes back behind the 6 and Backspace deletes that digit.
    QTest::newRow("left at the start moves to the end of the one before")
        << none << 0 << "26<L><BS>" << QStringList{"2", "", "", ""} << 0 << "" << 1;
    QTest::newRow("left inside a field moves the cursor")
        << none << 0 << "5<L>1" << QStringList{"15", "", "", ""} << 0 << "" << 1;
    // 12 could still become 120 to 129, so the focus is in the first field until Right moves it.
    QTest::newRow("right at the end moves on")
        << none << 0 << "12<R>3" << QStringList{"12", "3", "", ""} << 1 << "" << 1;
    QTest::newRow("right in the last field stays")
        << none << 3 << "1<R>2" << QStringList{"", "", "", "12"} << 3 << "" << 2;
    // The parts fill the fields from the focused one onwards. When the last field is filled the
    // focus stays there with its text selected; otherwise it goes to the field after the last
    // part.
    QTest::newRow("paste a whole address")
        << none << 0 << "<P:10.0.0.5>" << QStringList{"10", "0", "0", "5"} << 3 << "5" << 1;
    // 300 leaves its field empty but still uses it up, so the 1 goes into the third field and the
    // focus to the fourth.
    QTest::newRow("paste into the second field, first part too big")
        << none << 1 << "<P:300.1>" << QStringList{"", "", "1", ""} << 3 << "" << 0;
    QTest::newRow("paste more than four parts")
        << none << 0 << "<P:192.168.1.20.99>" << QStringList{"192", "168", "1", "20"} << 3 << "20" << 2;
    // The dot at the end does not count as another part; it only leaves the focus on the third
    // field.
    QTest::newRow("paste a prefix") << none << 0 << "<P:172.16.>" << QStringList{"172", "16", "", ""} << 2 << "" << 0;
    QTest::newRow("paste into the last field")
        << none << 3 << "<P:1.2>" << QStringList{"", "", "", "1"} << 3 << "1" << 1;
    // Fields before the focused one keep their text. 10 and 0 fill the last two and the remaining
    // parts are dropped.
    QTest::newRow("paste over a start") << "192.168.1.7" << 2 << "<P:10.0.0.5>" << QStringList{"192", "168", "10", "0"}
                                        << 3 << "0" << 1;
    QTest::newRow("paste of non-digits is refused")
        << none << 0 << "<P:abc>" << QStringList{"", "", "", ""} << 0 << "" << 0;
    // One octet without a dot moves on by the same rule as typing, since 42 cannot take a third
    // digit.
    QTest::newRow("paste of one octet") << none << 0 << "<P:42>" << QStringList{"42", "", "", ""} << 1 << "" << 0;
}

void TestIPv4Edit::keys()
{
    QFETCH(QString, initial);
    QFETCH(int, start);
    QFETCH(QString, script);
    QFETCH(QStringList, fields);
    QFETCH(int, focus);
    QFETCH(QString, selected);
    QFETCH(int, cursor);

    QWidget window;
    auto *edit = new IPv4Edit(&window);
    edit->setInitialAddress(initial);
    window.show();
    window.activateWindow();
    // Without an active window no field has the focus, and play() would find nothing to send keys
    // to.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    edit->octet(start)->setFocus();
    // Selects the start text, so that the first key or paste replaces it instead of adding to it.
    edit->octet(start)->selectAll();
    // Set up after the initial address and the focus, so it records only what the script causes.
    QSignalSpy changed(edit, &IPv4Edit::addressChanged);

    play(script);
    // Lets anything still queued by the key events run before the fields are read.
    QCoreApplication::processEvents();

    QCOMPARE(texts(*edit), fields);
    QCOMPARE(focusedOctet(*edit), focus);
    QCOMPARE(edit->octet(focus)->selectedText(), selected);
    QCOMPARE(edit->octet(focus)->cursorPosition(), cursor);
    // The address is empty until all four fields have text; a partial one is not handed out.
    QCOMPARE(edit->address(), fields.contains("") ? QString() : fields.join('.'));
    // Whoever shows the address hears of every edit (a refused paste or a swallowed dot is none).
    if (texts(*edit) != (initial.isEmpty() ? QStringList{"", "", "", ""} : QStringList{"192", "168", "1", ""}))
        QVERIFY(!changed.isEmpty());
}

void TestIPv4Edit::clickSelectsWholeOctet()
{
    QWidget window;
    auto *edit = new IPv4Edit(&window);
    edit->setInitialAddress("192.168.1.7");
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    // The focus starts in another field, so it is the click that has to bring it to the second
    // one.
    edit->octet(3)->setFocus();

    QTest::mouseClick(edit->octet(1), Qt::LeftButton, {}, QPoint(4, edit->octet(1)->height() / 2));
    // Retried, so the selection may also be made after the click event itself has been handled.
    QTRY_COMPARE(edit->octet(1)->selectedText(), QString("168"));
    QVERIFY(edit->octet(1)->hasFocus());
}

void TestIPv4Edit::focusedPropertyFollowsFocus()
{
    QWidget window;
    auto *edit = new IPv4Edit(&window);
    auto *other = new QLineEdit(&window);
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));

    other->setFocus();
    QTRY_COMPARE(edit->property("focused").toBool(), false);
    edit->octet(2)->setFocus();
    QTRY_COMPARE(edit->property("focused").toBool(), true);
    // Crossing between two octets never reads as the editor losing focus.
    QTest::keyClick(edit->octet(2), Qt::Key_Left);
    // If the editor reported the loss of focus late, it would show up here, before the property is
    // read.
    QCoreApplication::processEvents();
    QVERIFY(edit->octet(1)->hasFocus());
    // Compared once and without retrying, as a retry would let a value that is false at first
    // pass.
    QCOMPARE(edit->property("focused").toBool(), true);
    other->setFocus();
    QTRY_COMPARE(edit->property("focused").toBool(), false);
}

void TestIPv4Edit::revertRestoresStart()
{
    QWidget window;
    auto *edit = new IPv4Edit(&window);
    edit->setInitialAddress("10.1.2.3");
    QCOMPARE(edit->initialText(), QString("10.1.2."));
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QVERIFY(edit->isUnchanged());

    edit->octet(0)->setFocus();
    play("<P:172.16.5.9>");
    QVERIFY(!edit->isUnchanged());
    QSignalSpy changed(edit, &IPv4Edit::addressChanged);
    edit->revert();
    QCOMPARE(changed.size(), 1);
    QCOMPARE(texts(*edit), (QStringList{"10", "1", "2", ""}));
    QVERIFY(edit->isUnchanged());
    // The focus goes to the fourth field, the one the start leaves to be filled in.
    QCOMPARE(focusedOctet(*edit), 3);

    // Not an address: the start stays as it was.
    edit->setInitialAddress("10.1.2");
    // Neither a three-part text nor an IPv6 address replaces the start.
    edit->setInitialAddress("::1");
    QCOMPARE(edit->initialText(), QString("10.1.2."));
}

// Connect needs all four octets and a port from 1024 to 65535; the rows sit on and just outside
// those limits.
void TestIPv4Edit::connectEnabled_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("port");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("complete") << "192.168.1.20"
                              << "5454" << true;
    QTest::newRow("fourth octet missing") << "192.168.1."
                                          << "5454" << false;
    QTest::newRow("port 1023") << "192.168.1.20"
                               << "1023" << false;
    QTest::newRow("port 1024") << "192.168.1.20"
                               << "1024" << true;
    QTest::newRow("port 65535") << "192.168.1.20"
                                << "65535" << true;
    QTest::newRow("port 70000") << "192.168.1.20"
                                << "70000" << false;
    QTest::newRow("no port") << "192.168.1.20"
                             << "" << false;
}

void TestIPv4Edit::connectEnabled()
{
    QFETCH(QString, address);
    QFETCH(QString, port);
    QFETCH(bool, enabled);

    ManualConnectDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    auto *connectButton = dialog.findChild<QPushButton *>("dialogConnectBtn");
    // Both revert buttons share one object name and are told apart by position: 0 is the
    // address's, 1 the port's.
    auto *portRevert = dialog.findChildren<QToolButton *>("revertBtn").at(1);
    QVERIFY(connectButton);
    QVERIFY(!connectButton->isEnabled());

    dialog.addressEdit()->octet(0)->setFocus();
    play("<P:" + address + ">");
    // The port field's own validator refuses 70000 as typed, so it is put there as a paste
    // might leave it in another field: the dialog still must not accept it.
    dialog.portEdit()->setText(port);
    QCOMPARE(connectButton->isEnabled(), enabled);
    QCOMPARE(connectButton->cursor().shape(), enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // The port's revert button shows whenever the text differs from the default 5454, and an empty
    // field counts as different.
    QCOMPARE(portRevert->isVisible(), port != "5454");

    if (portRevert->isVisible()) {
        QTest::mouseClick(portRevert, Qt::LeftButton);
        QCOMPARE(dialog.portEdit()->text(), QString("5454"));
        QVERIFY(portRevert->isHidden());
    }
}

void TestIPv4Edit::opensOnThisMachinesPrefix()
{
    // The interface has to be there before the dialog is made, since the prefix it opens with
    // comes from this address.
    if (!giveThisMachine("192.168.1.7"))
        QSKIP("cannot add an interface in this network namespace");
    // Also runs when a check below fails and returns early. Deleting kf0 removes its peer kf1 as
    // well.
    const auto removeInterface = qScopeGuard([] { QProcess::execute("ip", {"link", "del", "kf0"}); });

    ManualConnectDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    IPv4Edit *edit = dialog.addressEdit();
    auto *connectButton = dialog.findChild<QPushButton *>("dialogConnectBtn");
    auto *addressRevert = dialog.findChildren<QToolButton *>("revertBtn").at(0);
    QCOMPARE(texts(*edit), (QStringList{"192", "168", "1", ""}));
    QCOMPARE(focusedOctet(*edit), 3);
    QCOMPARE(addressRevert->toolTip(), QString("Back to 192.168.1."));
    QVERIFY(!connectButton->isEnabled());
    QVERIFY(addressRevert->isHidden());

    // Taken while the button is still hidden, to show below that its appearing does not shift the
    // row.
    const int revertX = addressRevert->x();
    play("2");
    QVERIFY(connectButton->isEnabled());
    QVERIFY(addressRevert->isVisible());
    QCOMPARE(addressRevert->x(), revertX);

    QTest::mouseClick(addressRevert, Qt::LeftButton);
    QCOMPARE(texts(*edit), (QStringList{"192", "168", "1", ""}));
    QVERIFY(!connectButton->isEnabled());
    QVERIFY(addressRevert->isHidden());
    QCOMPARE(focusedOctet(*edit), 3);
}

void TestIPv4Edit::acceptKeepsAddressAsTyped()
{
    ManualConnectDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    // No address of this machine is known here (loopback only): every field starts empty.
    QCOMPARE(dialog.findChildren<QToolButton *>("revertBtn").at(0)->toolTip(), QString("Clear the address"));
    const QList<QLineEdit *> octets = dialog.addressEdit()->findChildren<QLineEdit *>("ipOctet");
    // The spoken part numbers count from 1, while octet() counts from 0.
    QCOMPARE(octets.first()->accessibleName(), QString("IP address, part 1 of 4"));
    QCOMPARE(octets.last()->accessibleName(), QString("IP address, part 4 of 4"));
    QCOMPARE(focusedOctet(*dialog.addressEdit()), 0);

    // Connect asks with the address exactly as typed; the dialog stays open for the answer.
    QSignalSpy requested(&dialog, &ManualConnectDialog::connectRequested);
    // 010 has three digits and moves on by itself, so the dot after it is swallowed and the zero
    // in front is kept.
    play("010.0.0.1");
    QTest::mouseClick(dialog.findChild<QPushButton *>("dialogConnectBtn"), Qt::LeftButton);
    QCOMPARE(requested.size(), 1);
    // The address travels as text, so "010" is not turned into 10; the port is the default, passed
    // as a number.
    QCOMPARE(requested.first(), (QVariantList{QString("010.0.0.1"), 5454}));
    QVERIFY(dialog.isVisible());
    QCOMPARE(dialog.address(), QString("010.0.0.1"));
    QCOMPARE(dialog.port(), 5454);
}

// Widgets, focus and the clipboard need a full QApplication, which this macro creates.
QTEST_MAIN(TestIPv4Edit)
#include "tst_ipv4edit.moc"
