// The dialog frame, the close choice, the elided label and the revert button.

#include "ui/closechoicedialog.h"
#include "ui/elidedlabel.h"
#include "ui/firststartdialog.h"
#include "ui/manualconnectdialog.h"
#include "ui/pairingdialog.h"
#include "ui/quitquestiondialog.h"
#include "ui/revertbutton.h"
#include "ui/stylesheet.h"
#include "ui/trustquestiondialog.h"
#include "ui/windowshadow.h"

#include "base/settings.h"
#include "testsupport.h"

#include <QAccessible>
#include <QApplication>
#include <QRadioButton>
#include <QSettings>
#include <QSignalSpy>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QToolButton>

// Shows the dialogs and two small widgets as real windows, drives many of them with key presses
// and clicks, and compares results, texts and geometry with what is expected. Qt Test runs the
// private slots in order, and a slot ending in _data fills the table from which the slot of the
// same name fetches one row per run. The helpers textsOf() and answer() gather a dialog's wording
// and finish it, so several tests need only a table and a few comparisons. Two things outlive a
// single test, the application's style sheet and the stored settings, so the tests that touch them
// reset them themselves. main() sets the names the settings are stored under before any slot runs.
class TestDialogs : public QObject
{
    Q_OBJECT

private slots:
    void closeChoice_data();
    void closeChoice();
    void centredOnParent_data();
    void centredOnParent();
    void withoutParentStaysPut();
    void frameSize();
    void withoutCompositorNoShadowMargin();
    void windowBehindIsDimmedWhole();
    void elidedLabelShrinksWithEllipsis_data();
    void elidedLabelShrinksWithEllipsis();
    void hiddenRevertButtonKeepsItsSpace();
    void quitQuestion_data();
    void quitQuestion();
    void firstStart_data();
    void firstStart();
    void pairing_data();
    void pairing();
    void pairingKeyboardAndNames();
    void trustQuestion_data();
    void trustQuestion();
};

namespace {

// Every label's text in the dialog, joined by "|".
QString textsOf(const QWidget &dialog)
{
    // The search goes through all levels of children, hidden labels included. The separator lets a
    // caller pin text to label borders: "|3 devices" matches only where a label after the first
    // begins with it.
    QStringList texts;
    for (const QLabel *label : dialog.findChildren<QLabel *>())
        texts << label->text();
    return texts.join(u'|');
}

// Shows `dialog`, does `action` (Return, Escape, or clicks the button of that object name)
// and returns the result it finished with.
int answer(QDialog &dialog, const QString &action)
{
    // Stays -1 when the action leaves the dialog open or names no button. QDialog's own results
    // are 0 for Rejected and 1 for Accepted, so -1 and the -2 below cannot be mistaken for them.
    int finished = -1;
    // finished is emitted while the key or click is being handled, so the value is in place when
    // the function returns and no event loop has to run in between.
    QObject::connect(&dialog, &QDialog::finished, &dialog, [&](int r) { finished = r; });
    dialog.show();
    if (!QTest::qWaitForWindowActive(&dialog))
        return -2;
    if (action == "Return")
        QTest::keyClick(&dialog, Qt::Key_Return);
    else if (action == "Escape")
        QTest::keyClick(&dialog, Qt::Key_Escape);
    else if (auto *button = dialog.findChild<QAbstractButton *>(action))
        QTest::mouseClick(button, Qt::LeftButton);
    return finished;
}

} // namespace

// Each row pairs one way of leaving the dialog with both outcomes it must have. Cancel, the title
// bar's close button and Escape must be indistinguishable: rejected, with NoChoice. Quit and Hide
// are both Accepted, so the result alone cannot tell them apart and the choice is checked too.
void TestDialogs::closeChoice_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("choice");
    QTest::addColumn<int>("result");
    QTest::newRow("Quit") << "dialogQuitBtn" << int(CloseChoiceDialog::QuitChoice) << int(QDialog::Accepted);
    QTest::newRow("Hide") << "dialogHideBtn" << int(CloseChoiceDialog::HideChoice) << int(QDialog::Accepted);
    QTest::newRow("Cancel") << "dialogCancelBtn" << int(CloseChoiceDialog::NoChoice) << int(QDialog::Rejected);
    QTest::newRow("title bar close") << "closeBtn" << int(CloseChoiceDialog::NoChoice) << int(QDialog::Rejected);
    QTest::newRow("Return hides") << "Return" << int(CloseChoiceDialog::HideChoice) << int(QDialog::Accepted);
    QTest::newRow("Escape") << "Escape" << int(CloseChoiceDialog::NoChoice) << int(QDialog::Rejected);
}

// Takes the same steps as answer(), but a button that cannot be found fails the row here instead
// of just leaving the dialog open.
void TestDialogs::closeChoice()
{
    QFETCH(QString, action);
    QFETCH(int, choice);
    QFETCH(int, result);

    CloseChoiceDialog dialog;
    // Before anything is pressed the choice must already read NoChoice, which is also what the
    // rejecting rows expect afterwards.
    QCOMPARE(dialog.choice(), CloseChoiceDialog::NoChoice);
    int finished = -1;
    connect(&dialog, &QDialog::finished, this, [&](int r) { finished = r; });
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));

    if (action == "Return")
        QTest::keyClick(&dialog, Qt::Key_Return);
    else if (action == "Escape")
        QTest::keyClick(&dialog, Qt::Key_Escape);
    else {
        auto *button = dialog.findChild<QAbstractButton *>(action);
        QVERIFY(button);
        QTest::mouseClick(button, Qt::LeftButton);
    }
    QCOMPARE(finished, result);
    QCOMPARE(int(dialog.choice()), choice);
    QVERIFY(!dialog.isVisible());
}

void TestDialogs::centredOnParent_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("close choice") << "close";
    QTest::newRow("connect") << "connect";
}

void TestDialogs::centredOnParent()
{
    QFETCH(QString, kind);

    // A stand-in for the main window: frameless, its shadow margins part of its geometry.
    QWidget window(nullptr, Qt::FramelessWindowHint);
    // With an odd width and height the centre is a whole pixel: x runs from 130 to 590 and y from
    // 90 to 640, giving (360, 365) if the window is placed as asked.
    window.setGeometry(130, 90, 461, 551);
    auto *inner = new QWidget(&window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    // Opened from a widget deep inside: the centre is the top-level window's.
    std::unique_ptr<AppDialog> dialog;
    if (kind == "close")
        dialog = std::make_unique<CloseChoiceDialog>(inner);
    else
        dialog = std::make_unique<ManualConnectDialog>(inner);
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
    // Frame geometries are compared because both are in screen coordinates. The dialog's parent is
    // the inner widget, so centring on the direct parent would give another point.
    QCOMPARE(dialog->frameGeometry().center(), window.frameGeometry().center());
}

void TestDialogs::withoutParentStaysPut()
{
    CloseChoiceDialog dialog;
    // The position is set before show(), so this catches a dialog that moves itself on showing
    // although it has no window to centre on.
    dialog.move(40, 50);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.pos(), QPoint(40, 50));
}

void TestDialogs::frameSize()
{
    CloseChoiceDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // The visible frame is 420 wide and the shadow margin adds 18 on either side, so the window
    // itself is 456 wide.
    QCOMPARE(dialog.width(), 420 + 36);
    QCOMPARE(dialog.innerWidth(), 420 - 38);
    auto *shadow = dialog.findChild<QWidget *>("windowShadow");
    QVERIFY(shadow);
    // The shadow widget fills exactly what the margins leave: the 456 wide window less 18 on each
    // side is 420, the width of the visible frame.
    QCOMPARE(shadow->geometry(), dialog.contentsRect());
    QCOMPARE(dialog.contentsRect(), dialog.rect().adjusted(18, 18, -18, -18));
    // Its content lies wholly inside the shadow's frame.
    for (const char *part : {"titleBar", "dialogContent", "dialogButtonBar"}) {
        auto *widget = dialog.findChild<QWidget *>(part);
        QVERIFY2(widget, part);
        QVERIFY2(shadow->geometry().contains(widget->geometry()), part);
    }
    // The buttons sit right of the bar's leading stretch, Hide last.
    auto *hide = dialog.findChild<QPushButton *>("dialogHideBtn");
    auto *quit = dialog.findChild<QPushButton *>("dialogQuitBtn");
    // Being the default button is what makes Return hide, as the "Return hides" row of
    // closeChoice_data() expects.
    QVERIFY(hide->isDefault());
    // Only a rough bound: without the stretch in front, Quit would start near the bar's left edge,
    // well within its first third.
    QVERIFY(quit->x() > dialog.findChild<QWidget *>("dialogButtonBar")->width() / 3);
    QVERIFY(hide->x() > quit->x());
}

void TestDialogs::withoutCompositorNoShadowMargin()
{
    // Offscreen a compositor is taken to run; the frame is then told there is none, as the
    // check on an X server without one would say.
    applyStyleSheet();
    // The style sheet belongs to the whole application. A failed QCOMPARE or QVERIFY returns from
    // the slot at once, so a guard is needed to clear it on every way out, or later tests would
    // run styled.
    const auto unstyled = qScopeGuard([] { qApp->setStyleSheet(QString()); });
    ManualConnectDialog dialog;
    // The starting state is checked first, so that the zero margins below are known to come from
    // applyCompositing() and not from a dialog that had none to begin with.
    QCOMPARE(dialog.contentsMargins(), QMargins(18, 18, 18, 18));
    QCOMPARE(dialog.width(), 380 + 36);
    QVERIFY(dialog.property("composited").toBool());
    auto *shadow = dialog.findChild<QWidget *>("windowShadow");
    applyCompositing(&dialog, shadow, false);
    QCOMPARE(dialog.contentsMargins(), QMargins(0, 0, 0, 0));
    QVERIFY(shadow->isHidden());
    // The 36 pixels of shadow no longer exist, so the test narrows the window from 416 to the 380
    // of the visible frame.
    dialog.setFixedWidth(380);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // Square corners: the frame's very corner pixels are its border, not left translucent.
    const QImage frame = dialog.grab().toImage();
    // The last pixel sits at width - 1 and height - 1. Alpha 255 means fully opaque; a rounded or
    // translucent corner would give less.
    for (const QPoint corner : {QPoint(0, 0), QPoint(frame.width() - 1, 0), QPoint(0, frame.height() - 1),
                                QPoint(frame.width() - 1, frame.height() - 1)})
        QCOMPARE(frame.pixelColor(corner).alpha(), 255);
}

void TestDialogs::windowBehindIsDimmedWhole()
{
    QWidget window(nullptr, Qt::FramelessWindowHint);
    window.setGeometry(130, 90, 461, 551);
    // The margins stand for the main window's own shadow, so its contents are the rectangle at
    // (18, 18) measuring 425 by 515. The dimming has to cover that and leave the shadow alone.
    window.setContentsMargins(18, 18, 18, 18);
    auto *inner = new QWidget(&window);
    inner->setGeometry(40, 200, 100, 40);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    {
        CloseChoiceDialog dialog(inner);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto *dim = window.findChild<QWidget *>("dialogDim");
        QVERIFY(dim);
        QVERIFY(dim->isVisible());
        QCOMPARE(dim->geometry(), window.contentsRect());
        // The centre of the contents is (230, 275), a point that inner, ending at y 239, does not
        // cover. Only a dimming widget lying there can be found.
        QCOMPARE(window.childAt(window.contentsRect().center()), dim);
        dialog.hide();
        // No events are processed between hide() and this search, so the dimming widget must be
        // gone from the window's children by the time hide() returns. A deferred deletion alone
        // would still be found.
        QVERIFY(!window.findChild<QWidget *>("dialogDim"));
    }
    // Searched once more after the dialog is destroyed, so that its destruction, following a hide,
    // leaves no dimming behind either.
    QVERIFY(!window.findChild<QWidget *>("dialogDim"));
}

void TestDialogs::elidedLabelShrinksWithEllipsis_data()
{
    // Where the ellipsis goes, and what of the text is left either side of it.
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("end");
    // An empty end means nothing of the text follows the ellipsis, so the test then expects the
    // ellipsis itself to come last. The middle row keeps the "it" that closes the path.
    QTest::newRow("at the right") << int(Qt::ElideRight) << "/ho" << QString();
    QTest::newRow("in the middle, for paths") << int(Qt::ElideMiddle) << "/ho"
                                              << "it";
}

void TestDialogs::elidedLabelShrinksWithEllipsis()
{
    QFETCH(int, mode);
    QFETCH(QString, start);
    QFETCH(QString, end);
    const QString text = "/home/someone/a folder with a rather long name/and one more inside it";
    QWidget window;
    auto *layout = new QHBoxLayout(&window);
    auto *label = new ElidedLabel(text, &window);
    // Eliding at the right is the default and is checked before the row's mode replaces it.
    QCOMPARE(label->elideMode(), Qt::ElideRight);
    label->setElideMode(Qt::TextElideMode(mode));
    layout->addWidget(label);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    // A layout holds its window to the minimum size of its contents. The window can reach 120 only
    // if the label accepts less room than its whole text needs, which a plain single-line QLabel
    // would not.
    window.resize(120, window.height());
    QTRY_COMPARE(window.width(), 120);
    // Makes sure the text truly does not fit; otherwise elidedText() would return it unchanged and
    // the comparison would prove nothing.
    QVERIFY(label->width() < label->fontMetrics().horizontalAdvance(text));

    // What it paints is exactly a plain label showing the shortened text.
    const QString elided = label->fontMetrics().elidedText(text, Qt::TextElideMode(mode), label->width());
    QVERIFY(elided.contains(QChar(0x2026)));
    QVERIFY(elided.startsWith(start));
    QVERIFY(elided.endsWith(end.isEmpty() ? QString(QChar(0x2026)) : end));
    // The reference takes over font, size and alignment, so the only thing left to differ is the
    // text drawn. Both images are converted to one format because images of different formats
    // would not compare reliably.
    QLabel plain(elided);
    plain.setFont(label->font());
    plain.resize(label->size());
    plain.setAlignment(label->alignment());
    QCOMPARE(label->grab().toImage().convertToFormat(QImage::Format_ARGB32),
             plain.grab().toImage().convertToFormat(QImage::Format_ARGB32));
}

void TestDialogs::hiddenRevertButtonKeepsItsSpace()
{
    QWidget window;
    auto *layout = new QHBoxLayout(&window);
    auto *field = new QLabel("field", &window);
    // The field expands into whatever the button leaves free, so its width shows whether the
    // hidden button still holds its place.
    field->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    layout->addWidget(field);
    QToolButton *button = revertButton(&window, "Back to 5454");
    layout->addWidget(button);
    window.resize(300, 40);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    // isHidden() is true only for a widget hidden in its own right, not for one whose window is
    // merely unshown, so revertButton() must hand the button out hidden.
    QVERIFY(button->isHidden());
    QCOMPARE(button->size(), QSize(22, 22));
    QCOMPARE(button->toolTip(), QString("Back to 5454"));
    // Reached by Tab when shown, and named for a screen reader by what it does.
    QCOMPARE(button->focusPolicy(), Qt::TabFocus);
    QCOMPARE(button->accessibleName(), QString("Back to 5454"));
    const int hiddenWidth = field->width();
    button->show();
    // A layout reacts to a shown widget through posted events. Without handling them here the
    // width would be compared before the layout had any chance to change it.
    QCoreApplication::processEvents();
    QCOMPARE(field->width(), hiddenWidth);
    QVERIFY(field->geometry().right() < button->geometry().left());
}

// Return and Escape must both cancel, so quitting takes a deliberate click. The expected text may
// span several labels joined by "|", which checks their order as well. One device gives the
// singular wording; three give the count and a list joined as "studio, A&B and attic", with the &
// kept as typed.
void TestDialogs::quitQuestion_data()
{
    QTest::addColumn<QStringList>("devices");
    QTest::addColumn<bool>("restart");
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("says");
    const QStringList one{"studio"};
    const QStringList three{"studio", "A&B", "attic"};
    QTest::newRow("Return cancels") << one << false << "Return" << int(QDialog::Rejected)
                                    << "Quit Kestrelfen|A device is still in use|Programs have files open, or are "
                                       "working, in the folder of studio.";
    QTest::newRow("Escape cancels") << three << false << "Escape" << int(QDialog::Rejected)
                                    << "|3 devices are still in use|Programs have files open, or are working, in "
                                       "the folders of studio, A&B and attic.";
    QTest::newRow("Quit anyway") << one << false << "dialogQuitBtn" << int(QDialog::Accepted) << "Quitting unmounts";
    QTest::newRow("Restart anyway") << three << true << "dialogQuitBtn" << int(QDialog::Accepted)
                                    << "Restart Kestrelfen|";
}

void TestDialogs::quitQuestion()
{
    QFETCH(QStringList, devices);
    QFETCH(bool, restart);
    QFETCH(QString, action);
    QFETCH(int, result);
    QFETCH(QString, says);
    QuitQuestionDialog dialog(devices, restart);
    // On failure the dialog's whole wording is printed, since a bare "does not contain" would not
    // show which part differs.
    QVERIFY2(textsOf(dialog).contains(says), qPrintable(textsOf(dialog)));
    QCOMPARE(dialog.findChild<QPushButton *>("dialogQuitBtn")->text(),
             restart ? QString("Restart anyway") : QString("Quit anyway"));
    QCOMPARE(answer(dialog, action), result);
}

// The read-only rows and the others expect different sentences about what devices may do with the
// files. Return and Escape both just close the dialog; only the settings button may set
// settingsRequested().
void TestDialogs::firstStart_data()
{
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("settings");
    QTest::addColumn<QString>("says");
    QTest::newRow("Return") << false << "Return" << false << "can open, change and delete the files in it.";
    QTest::newRow("Escape") << true << "Escape" << false << "can open and copy the files in it, but change nothing.";
    QTest::newRow("Open Settings") << false << "dialogSettingsBtn" << true << "There is no password";
}

void TestDialogs::firstStart()
{
    QFETCH(bool, readOnly);
    QFETCH(QString, action);
    QFETCH(bool, settings);
    QFETCH(QString, says);
    FirstStartDialog dialog("/home/ann/Public", readOnly);
    const QString texts = textsOf(dialog);
    // The bars on both sides require the folder to be a label of its own with others before and
    // after it, not merely a part of some sentence.
    QVERIFY2(texts.contains("|/home/ann/Public|") && texts.contains("Every device on this network that runs Kestrelfen")
                 && texts.contains(says),
             qPrintable(texts));
    // The finishing result is not compared here. What matters is that the dialog closed and
    // whether settings were requested.
    answer(dialog, action);
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.settingsRequested(), settings);
}

void TestDialogs::pairing_data()
{
    // Steps: a key ("Return", "Escape"), a button's object name, or "paired"/"refused" for the
    // outcome the node reports. Then what the person answered, how the dialog ended (-1: still
    // open), and what it says last.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("answers");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("says");
    const QString ask = "Check that studio shows the same code, then confirm on both devices.";
    const QString waiting = "Waiting for studio…";
    const QString paired = "Paired with studio. Traffic between you is now encrypted.";
    // With no steps the dialog must still be open, have sent no answer and show the question.
    QTest::newRow("asking") << QStringList{} << "" << -1 << ask;
    QTest::newRow("Return confirms") << QStringList{"Return"} << "yes" << -1 << waiting;
    QTest::newRow("Confirm") << QStringList{"dialogConnectBtn"} << "yes" << -1 << waiting;
    // After confirming, a second Return must do nothing: one "yes" and a dialog still waiting.
    // This guards against the key reaching Cancel once Confirm can no longer be pressed.
    QTest::newRow("Return again does not cancel") << QStringList{"Return", "Return"} << "yes" << -1 << waiting;
    QTest::newRow("Escape cancels") << QStringList{"Escape"} << "no" << int(QDialog::Rejected) << ask;
    QTest::newRow("Cancel") << QStringList{"dialogCancelBtn"} << "no" << int(QDialog::Rejected) << ask;
    QTest::newRow("title bar close") << QStringList{"closeBtn"} << "no" << int(QDialog::Rejected) << ask;
    // Giving up after confirming sends a second answer, so the expected text is "yes no" rather
    // than just "no".
    QTest::newRow("Cancel while waiting")
        << QStringList{"Return", "dialogCancelBtn"} << "yes no" << int(QDialog::Rejected) << waiting;
    // The good outcome alone does not close the dialog; the person gets to read it, and the next
    // row shows that Return then accepts.
    QTest::newRow("paired") << QStringList{"Return", "paired"} << "yes" << -1 << paired;
    QTest::newRow("paired, then Return closes")
        << QStringList{"Return", "paired", "Return"} << "yes" << int(QDialog::Accepted) << paired;
    QTest::newRow("refused, the reason's own full stop dropped")
        << QStringList{"Return", "refused", "dialogConnectBtn"} << "yes" << int(QDialog::Rejected)
        << "Not paired: studio did not confirm the code.";
    // The other side gave up before this one answered: nothing more is asked, nor answered.
    QTest::newRow("refused while asking, then Escape")
        << QStringList{"refused", "Escape"} << "" << int(QDialog::Rejected)
        << "Not paired: studio did not confirm the code.";
}

void TestDialogs::pairing()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, answers);
    QFETCH(int, result);
    QFETCH(QString, says);
    applyStyleSheet();
    // Clears the application-wide style sheet however the row ends, including through a failed
    // comparison.
    const auto unstyled = qScopeGuard([] { qApp->setStyleSheet(QString()); });
    PairingDialog dialog("studio", "123 456");
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Pair with studio"));
    QStringList answered;
    connect(&dialog, &PairingDialog::answered, this, [&](bool yes) { answered << (yes ? "yes" : "no"); });
    int finished = -1;
    connect(&dialog, &QDialog::finished, this, [&](int r) { finished = r; });
    dialog.show();
    // QApplication::focusWidget() is null until one of the application's windows is active, so the
    // key steps below depend on this wait.
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    for (const QString &step : steps) {
        if (step == "Return" || step == "Escape") {
            // Keys go to the widget that has the focus, as they would from a real keyboard, rather
            // than to the dialog as in answer(). That way a row also notices where the focus moves
            // after a step.
            QTest::keyClick(QApplication::focusWidget(), step == "Return" ? Qt::Key_Return : Qt::Key_Escape);
        } else if (step == "paired" || step == "refused") {
            // Plays the node's part directly. The same reason is passed for both outcomes, though
            // the row for a paired device expects only the success text.
            dialog.finish(step == "paired", "studio did not confirm the code.");
        } else {
            QAbstractButton *button = nullptr;
            // More than one button may carry the same object name, as the dialog's buttons change
            // with its state. Only a visible one can be clicked by a person, so hidden ones are
            // passed over.
            for (QAbstractButton *candidate : dialog.findChildren<QAbstractButton *>(step))
                if (candidate->isVisible())
                    button = candidate;
            QVERIFY2(button, qPrintable(step));
            QTest::mouseClick(button, Qt::LeftButton);
        }
    }
    QCOMPARE(answered.join(u' '), answers);
    QCOMPARE(finished, result);
    QVERIFY2(textsOf(dialog).contains(says), qPrintable(textsOf(dialog)));
    // The code must stay readable and unchanged through every step, whichever way the dialog
    // ended.
    QCOMPARE(dialog.findChild<QLabel *>("pairingCode")->text(), QStringLiteral("123 456"));
    // The failure reads in the failure colour, nothing else does.
    const bool refused = steps.contains("refused");
    // The status line is taken to be the last label named "dialogIntro". An unset property
    // converts to false, so rows without a refusal pass whether the property is false or was never
    // set.
    auto *status = dialog.findChildren<QLabel *>("dialogIntro").constLast();
    QCOMPARE(status->property("error").toBool(), refused);
}

void TestDialogs::pairingKeyboardAndNames()
{
    PairingDialog dialog("studio", "123 456");
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    auto *code = dialog.findChild<QLabel *>("pairingCode");
    QCOMPARE(code->accessibleName(), QStringLiteral("Pairing code"));
    // The digits are spaced out one by one, "123 456" becoming "1 2 3 4 5 6", so that a screen
    // reader speaks digits and not two large numbers.
    QCOMPARE(code->accessibleDescription(), QStringLiteral("1 2 3 4 5 6"));
    // Asks the accessibility interface rather than the widget, because that is what a screen
    // reader gets: it includes names Qt derives from the button's text.
    for (QPushButton *button : dialog.findChildren<QPushButton *>())
        QVERIFY2(!QAccessible::queryAccessibleInterface(button)->text(QAccessible::Name).isEmpty(),
                 qPrintable(button->text()));
    auto *confirm = dialog.findChildren<QPushButton *>("dialogConnectBtn").constFirst();
    QCOMPARE(confirm->text(), QStringLiteral("Confirm"));
    QVERIFY(confirm->isDefault());
    QVERIFY(confirm->hasFocus());
    // Shift+Tab reaches Cancel, left of it, and Space there cancels.
    QSignalSpy answered(&dialog, &PairingDialog::answered);
    // Qt reports Shift+Tab as its own key, Key_Backtab, with the Shift modifier still set.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("dialogCancelBtn"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    // Exactly one answer may be sent. The spy keeps one argument list per emission, so
    // first().first() is the bool of that single answer.
    QCOMPARE(answered.size(), 1);
    QCOMPARE(answered.first().first().toBool(), false);
    QVERIFY(!dialog.isVisible());
}

// Stored values are judged by where the choices end up, not by what was clicked: "Ask me first"
// followed by "Mount it automatically" is the default again. Escape after a changed choice must
// store neither the choice nor the fact that the question was answered.
void TestDialogs::trustQuestion_data()
{
    // The choices clicked (by their texts), then how the dialog is left; what is stored.
    QTest::addColumn<QStringList>("clicks");
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("answered");
    QTest::addColumn<bool>("pairedOnly");
    QTest::addColumn<bool>("ask");
    QTest::newRow("OK keeps the defaults") << QStringList{} << "Return" << true << false << false;
    QTest::newRow("both changed") << QStringList{"Paired devices only", "Ask me first"} << "dialogConnectBtn" << true
                                  << true << true;
    QTest::newRow("changed back") << QStringList{"Ask me first", "Mount it automatically"} << "Return" << true << false
                                  << false;
    QTest::newRow("Escape stores nothing") << QStringList{"Paired devices only"} << "Escape" << false << false << false;
}

void TestDialogs::trustQuestion()
{
    QFETCH(QStringList, clicks);
    QFETCH(QString, action);
    QFETCH(bool, answered);
    QFETCH(bool, pairedOnly);
    QFETCH(bool, ask);
    // Values stored by an earlier row would otherwise decide what this dialog shows and what is
    // read back at the end.
    QSettings().clear();
    TrustQuestionDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    const QString texts = textsOf(dialog);
    for (const char *line :
         {"Who may use my shared folder", "When a new device is found", "Only devices you have paired with"})
        QVERIFY2(texts.contains(line), qPrintable(texts));
    for (const QString &text : clicks) {
        QRadioButton *choice = nullptr;
        for (QRadioButton *radio : dialog.findChildren<QRadioButton *>())
            if (radio->text() == text)
                choice = radio;
        QVERIFY2(choice, qPrintable(text));
        // A click goes to the widget's centre by default, which can miss a radio button stretched
        // wider than its text, since only the indicator and text react. Eight pixels from the
        // left, at half height, aims at the indicator.
        QTest::mouseClick(choice, Qt::LeftButton, {}, QPoint(8, choice->height() / 2));
        QVERIFY(choice->isChecked());
    }
    // The dialog is already visible, so the show() in there changes nothing. The result is ignored
    // because the settings read below tell the outcome.
    answer(dialog, action);
    QVERIFY(!dialog.isVisible());
    QCOMPARE(trustQuestionAnswered(), answered);
    QCOMPARE(sharingPairedOnly(), pairedOnly);
    QCOMPARE(askBeforeMounting(), ask);
    // Defaults are not stored as values.
    QCOMPARE(QSettings().contains("sharing/pairedOnly"), pairedOnly);
}

int main(int argc, char *argv[])
{
    TestSupport::isolateUserFolders();
    QApplication app(argc, argv);
    // A QSettings built without arguments, as in trustQuestion(), finds its storage through these
    // two names, so they have to be set before the tests run.
    QCoreApplication::setOrganizationName(QStringLiteral("Kestrelfen"));
    QCoreApplication::setApplicationName(QStringLiteral("Kestrelfen"));
    TestDialogs test;
    // qExec() returns the number of failed tests, so the process exits with 0 only when none
    // failed.
    return QTest::qExec(&test, argc, argv);
}
#include "tst_dialogs.moc"
