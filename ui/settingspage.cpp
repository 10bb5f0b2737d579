/*
 * Builds the settings form and keeps it in step with the stored settings, which decide what is
 * shown. Committing a field, switch or trust choice writes acceptable input to the settings and
 * then reads them back, so a refused or altered value shows as it was stored. Typing only
 * refreshes notes and revert buttons; name and port are written when editing finishes or the page
 * hides. m_started holds the values read at construction, and refreshRestartNote() compares the
 * settings with it to tell what waits for a restart.
 */
#include "ui/settingspage.h"

#include "base/autostart.h"
#include "base/logging.h"
#include "base/settings.h"
#include "ui/elidedlabel.h"
#include "ui/formparts.h"
#include "ui/revertbutton.h"
#include "ui/styleproperty.h"
#include "ui/trustchoices.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSysInfo>
#include <QToolButton>

#include <functional>

namespace {

// The most a machine name may hold: a DNS label's length, so it stays usable as a host name.
constexpr int NameLength = 63;
constexpr int LowestPort = 1024;
constexpr int HighestPort = 65535;

// A row of a form's field group: no margins, with the given spacing.
QHBoxLayout *fieldRow(int spacing)
{
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    return row;
}

// A field row stacked over its notes.
QVBoxLayout *fieldGroup(QLayout *row, std::initializer_list<QWidget *> notes)
{
    // A hidden note takes no room in a box layout, so a field without a problem leaves no gap
    // above its fixed note.
    auto *group = new QVBoxLayout;
    group->setContentsMargins(0, 0, 0, 0);
    group->setSpacing(6);
    group->addLayout(row);
    for (QWidget *note : notes)
        group->addWidget(note);
    return group;
}

// Every change to a switch is written at once and the switch then shows what the settings
// report, so a change the platform refused is visible straight away.
void bindSwitch(QCheckBox *box, std::function<void(bool)> write, std::function<bool()> read)
{
    // Set before the connection is made, so loading the stored value does not write it back.
    box->setChecked(read());
    QObject::connect(box, &QCheckBox::toggled, box, [box, write = std::move(write), read = std::move(read)](bool on) {
        write(on);
        // Without the blocker, putting the box back after a refused change would emit toggled
        // again and write a second time.
        const QSignalBlocker blocker(box);
        box->setChecked(read());
    });
}

QString nativeRoot(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

// A note beside a field says what is wrong with it. Note and field carry "error" when the
// input is refused rather than only explained; the field only while the note shows.
void showNote(QLabel *note, QWidget *field, const QString &text, bool error)
{
    note->setText(text);
    note->setVisible(!text.isEmpty());
    setStyleProperty(note, "error", error);
    // The text is tested too because the port and root callers pass error as true even when there
    // is no problem to show.
    setStyleProperty(field, "error", error && !text.isEmpty());
}

} // namespace

SettingsPage::SettingsPage(QWidget *parent)
    : QWidget(parent)
{
    setObjectName("settingsPage");
    const QString hostName = QSysInfo::machineHostName();
    const QString defaultPort = QString::number(defaultTransferPort());

    // This machine's name.
    m_name = new QLineEdit(machineName(), this);
    m_name->setObjectName("settingsInput");
    m_name->setMaxLength(NameLength);
    m_name->setPlaceholderText(hostName);
    m_nameRevert = revertButton(this, tr("Back to %1").arg(hostName));
    QHBoxLayout *nameRow = fieldRow(8);
    nameRow->addWidget(m_name, 1);
    nameRow->addWidget(m_nameRevert, 0, Qt::AlignVCenter);
    // 30 is the revert button's width of 22 plus the row spacing of 8, so a note under the name
    // ends where the name field ends.
    const QMargins noteMargins(0, 0, 30, 0);
    m_nameNote = noteLabel({}, noteMargins, this);
    QVBoxLayout *nameGroup = fieldGroup(
        nameRow,
        {m_nameNote,
         noteLabel(tr("Devices already connected keep the old name until they connect again."), noteMargins, this)});

    // The shared root.
    m_root = new ElidedLabel(this);
    m_root->setObjectName("settingsPath");
    m_root->setElideMode(Qt::ElideMiddle);
    // Gives the path label the height of a line edit, so this row lines up with the others.
    m_root->setFixedHeight(m_name->sizeHint().height());
    auto *choose = new QPushButton(tr("Choose…"), this);
    choose->setObjectName("settingsChooseBtn");
    choose->setCursor(Qt::PointingHandCursor);
    choose->setFocusPolicy(Qt::TabFocus);
    m_rootRevert = revertButton(this, tr("Back to %1").arg(nativeRoot(defaultSharedRoot())));
    QHBoxLayout *rootRow = fieldRow(8);
    rootRow->addWidget(m_root, 1);
    rootRow->addWidget(choose, 0, Qt::AlignVCenter);
    rootRow->addWidget(m_rootRevert, 0, Qt::AlignVCenter);
    // Shown only for a root that cannot be served, or that hands every machine on the network
    // more than a folder.
    m_rootNote = noteLabel({}, noteMargins, this);
    QVBoxLayout *rootGroup =
        fieldGroup(rootRow,
                   {m_rootNote,
                    noteLabel(tr("The folder this PC exposes to other devices. Everything else stays "
                                 "invisible. Served from the next time the app starts."),
                              noteMargins, this)});

    // The transfer port.
    m_port = new QLineEdit(QString::number(transferPort()), this);
    // No validator is set: QLineEdit would then hold back editingFinished for unacceptable text,
    // and commitPort() could not put the stored port back.
    m_port->setObjectName("settingsInput");
    m_port->setFixedWidth(64);
    auto *tcp = new QLabel(tr("TCP"), this);
    tcp->setObjectName("settingsHint");
    tcp->setFixedHeight(m_port->sizeHint().height());
    m_portRevert = revertButton(this, tr("Back to %1").arg(defaultPort));
    QHBoxLayout *portRow = fieldRow(14);
    portRow->addWidget(m_port);
    portRow->addWidget(tcp);
    portRow->addStretch();
    portRow->addWidget(m_portRevert, 0, Qt::AlignVCenter);
    m_portNote = noteLabel({}, noteMargins, this);
    QVBoxLayout *portGroup = fieldGroup(
        portRow,
        {m_portNote, noteLabel(tr("The new port is taken up the next time the app starts."), noteMargins, this)});

    auto *form = new QFormLayout;
    form->setContentsMargins(0, 0, 0, 0);
    form->setHorizontalSpacing(14);
    form->setVerticalSpacing(12);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    form->addRow(rowLabel(tr("This PC's name"), "settingsLabel", m_name, this), nameGroup);
    form->addRow(separatorRule(this));
    form->addRow(rowLabel(tr("Shared root"), "settingsLabel", m_root, this), rootGroup);
    form->addRow(separatorRule(this));
    form->addRow(rowLabel(tr("Transfer port"), "settingsLabel", m_port, this), portGroup);

    // The switches.
    const QMargins switchNoteMargins(SwitchTextIndent, 0, 0, 0);
    m_readOnly = switchBox(tr("Share read-only"), this);
    bindSwitch(m_readOnly, setShareReadOnly, sharesReadOnly);
    m_signIn = switchBox(tr("Start Kestrelfen when I sign in"), this);
    bindSwitch(m_signIn, setStartAtSignIn, startsAtSignIn);
    m_detailed = switchBox(tr("Write detailed logs"), this);
    bindSwitch(
        m_detailed,
        [](bool on) {
            // The stored value is applied and not the one asked for, so logging matches what the
            // switch shows.
            setDetailedLogging(on);
            applyDetailedLogging(detailedLogging());
        },
        detailedLogging);

    auto *content = new QWidget(this);
    content->setObjectName("settingsContent");
    auto *contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(18, 18, 18, 0);
    contentLayout->setSpacing(0);
    contentLayout->addLayout(form);
    contentLayout->addSpacing(16);
    contentLayout->addWidget(separatorRule(this));
    contentLayout->addSpacing(16);
    const std::pair<QCheckBox *, QString> switches[] = {
        {m_readOnly,
         tr("Other devices can open and copy what you share, but change nothing. Taken up the next "
            "time the app starts.")},
        {m_signIn, tr("Runs in the tray, no window")},
        {m_detailed, tr("Slower, and much larger files. Turn it on only to reproduce a problem.")},
    };
    for (const auto &[box, note] : switches) {
        // The first switch already has the 16 pixels added after the rule above it.
        if (box != m_readOnly)
            contentLayout->addSpacing(12);
        contentLayout->addWidget(box);
        contentLayout->addSpacing(3);
        contentLayout->addWidget(noteLabel(note, switchNoteMargins, this));
    }

    // Security: this machine's fingerprint, and the two questions of trust.
    contentLayout->addSpacing(16);
    contentLayout->addWidget(separatorRule(this));
    contentLayout->addSpacing(16);
    auto *security = new QLabel(tr("Security"), this);
    security->setObjectName("settingsSection");
    contentLayout->addWidget(security);
    contentLayout->addSpacing(12);
    auto *fingerprintLabel = new QLabel(tr("This PC's fingerprint"), this);
    fingerprintLabel->setObjectName("settingsLabel");
    m_fingerprint = new QLabel(this);
    m_fingerprint->setObjectName("settingsFingerprint");
    m_fingerprint->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_fingerprint->setAccessibleName(tr("This PC's fingerprint"));
    m_copyFingerprint = new QPushButton(tr("Copy"), this);
    m_copyFingerprint->setObjectName("settingsCopyBtn");
    m_copyFingerprint->setCursor(Qt::PointingHandCursor);
    m_copyFingerprint->setFocusPolicy(Qt::TabFocus);
    m_copyFingerprint->setAccessibleName(tr("Copy this PC's fingerprint"));
    QHBoxLayout *fingerprintRow = fieldRow(14);
    fingerprintRow->addWidget(m_fingerprint, 1);
    fingerprintRow->addWidget(m_copyFingerprint, 0, Qt::AlignTop);
    contentLayout->addWidget(fingerprintLabel);
    contentLayout->addSpacing(6);
    contentLayout->addLayout(fingerprintRow);
    contentLayout->addSpacing(3);
    contentLayout->addWidget(
        noteLabel(tr("Devices you pair with know this PC by it. Nobody else can show it."), noteMargins, this));
    contentLayout->addSpacing(16);
    m_trust = new TrustChoices(this);
    m_trust->setChoices(sharingPairedOnly(), askBeforeMounting());
    contentLayout->addWidget(m_trust);
    contentLayout->addSpacing(18);
    contentLayout->addStretch();
    // Puts the fingerprint row in its empty state, with Copy disabled, until the caller sets a
    // text; it needs the label and button made above.
    setFingerprint({});

    auto *scroll = new QScrollArea(this);
    scroll->setObjectName("settingsScroll");
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The fields take the keyboard focus, not the scroll area around them.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setWidget(content);

    // The footer stays in view however far the settings scroll.
    auto *feedbackLine = new ElidedLabel(tr("Something wrong, or an idea to share?"), this);
    feedbackLine->setObjectName("settingsHint");
    auto *feedback = new QPushButton(tr("Send feedback"), this);
    feedback->setObjectName("settingsFeedbackBtn");
    feedback->setCursor(Qt::PointingHandCursor);
    feedback->setFocusPolicy(Qt::TabFocus);
    QHBoxLayout *feedbackRow = fieldRow(14);
    feedbackRow->addWidget(feedbackLine, 1);
    feedbackRow->addWidget(feedback, 0, Qt::AlignVCenter);
    // Changes the running node only takes up when it starts: said where it stays in view,
    // with the way to do it.
    m_restartNote = new QWidget(this);
    m_restartNote->setObjectName("settingsRestartNote");
    m_restartNote->setAttribute(Qt::WA_StyledBackground);
    m_restartText = new QLabel(m_restartNote);
    m_restartText->setObjectName("settingsRestartText");
    m_restartText->setWordWrap(true);
    auto *restart = new QPushButton(tr("Restart now"), m_restartNote);
    restart->setObjectName("settingsRestartBtn");
    restart->setCursor(Qt::PointingHandCursor);
    restart->setAccessibleName(tr("Restart Kestrelfen now"));
    auto *restartRow = new QHBoxLayout(m_restartNote);
    restartRow->setContentsMargins(10, 6, 6, 6);
    restartRow->setSpacing(10);
    restartRow->addWidget(m_restartText, 1);
    restartRow->addWidget(restart, 0, Qt::AlignVCenter);
    // Hidden explicitly, which is the state restartPending() reads; refreshRestartNote() shows it
    // when a change waits.
    m_restartNote->hide();
    auto *footer = new QVBoxLayout;
    footer->setContentsMargins(18, 12, 18, 12);
    footer->setSpacing(12);
    footer->addWidget(m_restartNote);
    footer->addWidget(separatorRule(this));
    footer->addLayout(feedbackRow);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(scroll);
    layout->addLayout(footer);

    // editingFinished comes with Enter or on losing the focus; setText() does not emit it, so the
    // revert handlers below call the commit themselves.
    connect(m_name, &QLineEdit::editingFinished, this, &SettingsPage::commitName);
    connect(m_port, &QLineEdit::editingFinished, this, &SettingsPage::commitPort);
    connect(m_name, &QLineEdit::textChanged, this, &SettingsPage::refreshRevertButtons);
    connect(m_port, &QLineEdit::textChanged, this, &SettingsPage::refreshRevertButtons);
    connect(m_name, &QLineEdit::textChanged, this, &SettingsPage::refreshNameNote);
    connect(m_port, &QLineEdit::textChanged, this, &SettingsPage::refreshPortNote);
    // bindSwitch() connected to this signal first and Qt calls slots in the order of connection,
    // so the new value is already stored when the note compares it.
    connect(m_readOnly, &QCheckBox::toggled, this, &SettingsPage::refreshRestartNote);
    connect(restart, &QPushButton::clicked, this, &SettingsPage::restartRequested);
    // Copies the text as it was given, without the line breaks that the label adds.
    connect(m_copyFingerprint, &QPushButton::clicked, this,
            [this] { QApplication::clipboard()->setText(m_fingerprintText); });
    connect(m_trust, &TrustChoices::pairedOnlyChosen, this, [this](bool pairedOnly) {
        setSharingPairedOnly(pairedOnly);
        refreshTrustChoices();
    });
    connect(m_trust, &TrustChoices::askFirstChosen, this, [this](bool ask) {
        setAskBeforeMounting(ask);
        refreshTrustChoices();
        // Reports the stored answer, which may differ from the one clicked if the settings did not
        // take it.
        emit askBeforeMountingChanged(askBeforeMounting());
    });
    connect(m_nameRevert, &QToolButton::clicked, this, [this, hostName] {
        m_name->setText(hostName);
        commitName();
    });
    connect(m_portRevert, &QToolButton::clicked, this, [this, defaultPort] {
        m_port->setText(defaultPort);
        commitPort();
    });
    connect(m_rootRevert, &QToolButton::clicked, this, [this] { applyRoot(defaultSharedRoot()); });
    connect(choose, &QPushButton::clicked, this, &SettingsPage::chooseRoot);
    connect(feedback, &QPushButton::clicked, this, &SettingsPage::feedbackRequested);

    // Has to be filled before applyRoot(), whose refreshRestartNote() compares against it;
    // otherwise unchanged settings could be listed as waiting.
    m_started = {sharedRoot(), transferPort(), sharesReadOnly(), sharingPairedOnly()};
    applyRoot(sharedRoot());
    // The fields got their text before textChanged was connected, so these first states have to be
    // set by hand.
    refreshRevertButtons();
    refreshNameNote();
    refreshPortNote();
}

QString SettingsPage::portProblem(const QString &text)
{
    // Returns the message for the first rule broken, or an empty string for a port that may be
    // stored; spaces around the number do not count.
    const QString typed = text.trimmed();
    if (typed.isEmpty())
        return tr("Type a port from %1 to %2.").arg(LowestPort).arg(HighestPort);
    // Signs are refused here, since toInt() would read "+8080" as a number.
    for (const QChar c : typed) {
        if (c < u'0' || c > u'9')
            return tr("A port is a number from %1 to %2.").arg(LowestPort).arg(HighestPort);
    }
    // More digits than any port has would overflow the conversion below.
    const int port = typed.size() > 5 ? HighestPort + 1 : typed.toInt();
    // 80 ends here; 70000 reaches the next check as it is, and 1234567 reaches it as 65536 because
    // of the length test above.
    if (port < LowestPort)
        return tr("Ports below %1 are kept for the system: use %1 to %2.").arg(LowestPort).arg(HighestPort);
    if (port > HighestPort)
        return tr("Ports end at %2: use %1 to %2.").arg(LowestPort).arg(HighestPort);
    return {};
}

QString SettingsPage::nameProblem(const QString &text)
{
    // Peers put the name in hello documents and folder names, where a control character
    // turns into something else or nothing.
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control)
            return tr("A name cannot hold tabs, line breaks or other control characters.");
    }
    return {};
}

QString SettingsPage::nameHint(const QString &text)
{
    // Advice only, never a refusal: nameProblem() decides what is stored. An all-blank name counts
    // as empty.
    if (text.trimmed().isEmpty())
        return tr("Left empty, this PC goes by its host name, %1.").arg(QSysInfo::machineHostName());
    // The field's maximum length stops input at 63, so the hint comes up on reaching the limit,
    // not on passing it.
    if (text.size() >= NameLength)
        return tr("A name holds at most %1 characters.").arg(NameLength);
    return {};
}

QString SettingsPage::rootProblem(const QString &root)
{
    const QFileInfo info(root);
    // Tested before isDir(), which is false for a missing path too and would call it a file.
    if (!info.exists())
        return tr("This folder does not exist: other devices find nothing here until it does.");
    if (!info.isDir())
        return tr("This is a file, not a folder: other devices cannot open it.");
    // The folder itself is usable by now, so what is left to report is a root that shares too
    // much; an empty result hides the note.
    return sharedRootExposure(root);
}

void SettingsPage::hideEvent(QHideEvent *event)
{
    // Hiding the page may come with an edit still open, without Enter or a change of focus;
    // committing here stores it or puts the old value back.
    commitName();
    commitPort();
    QWidget::hideEvent(event);
}

void SettingsPage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The folder can appear or vanish while the page is out of sight, so its note is worked out
    // afresh.
    refreshRootNote();
}

void SettingsPage::commitName()
{
    // A refused name is not stored: the field goes back to the name in the settings.
    const QString before = machineName();
    if (nameProblem(m_name->text()).isEmpty())
        setMachineName(m_name->text());
    // Going back through machineName() shows the name in force, whatever the setter made of the
    // text.
    m_name->setText(machineName());
    // Tells listeners only of a real change: leaving the field untouched, or a hide after a
    // commit, compares equal and stays silent.
    if (machineName() != before)
        emit machineNameChanged(machineName());
}

void SettingsPage::commitPort()
{
    const QString text = m_port->text();
    // Trimmed like the check itself, so " 8080 " is stored as 8080; empty, malformed or
    // out-of-range text is not stored.
    if (portProblem(text).isEmpty())
        setTransferPort(text.trimmed().toInt());
    // When the text was refused this change emits textChanged, and refreshPortNote() then clears
    // the error.
    m_port->setText(QString::number(transferPort()));
    refreshRestartNote();
}

void SettingsPage::refreshNameNote()
{
    const QString problem = nameProblem(m_name->text());
    // A refusal takes the place of a hint; only the refusal marks the field as an error.
    showNote(m_nameNote, m_name, problem.isEmpty() ? nameHint(m_name->text()) : problem, !problem.isEmpty());
}

void SettingsPage::refreshPortNote()
{
    showNote(m_portNote, m_port, portProblem(m_port->text()), true);
}

void SettingsPage::refreshRootNote()
{
    showNote(m_rootNote, m_root, rootProblem(sharedRoot()), true);
}

void SettingsPage::refreshRestartNote()
{
    // Collected afresh from the stored values, so a setting put back to its starting value drops
    // out, and the note hides once none is left.
    QStringList waiting;
    if (sharedRoot() != m_started.root)
        waiting << tr("the shared root");
    if (transferPort() != m_started.port)
        waiting << tr("the transfer port");
    if (sharesReadOnly() != m_started.readOnly)
        waiting << tr("read-only sharing");
    if (sharingPairedOnly() != m_started.pairedOnly)
        waiting << tr("who may use the shared folder");
    m_restartText->setText(tr("Kestrelfen takes up %1 when it starts again.").arg(spokenList(waiting)));
    m_restartNote->setVisible(!waiting.isEmpty());
}

void SettingsPage::setFingerprint(const QString &text)
{
    m_fingerprintText = text;
    // Two lines of eight groups fit the page where one line of sixteen would not.
    QStringList groups = text.split(u' ', Qt::SkipEmptyParts);
    QStringList lines;
    // Each round takes up to eight groups and drops them from the list: 16 groups give lines of 8
    // and 8, 20 would give 8, 8 and 4. The list shrinks each time, so the loop ends.
    while (!groups.isEmpty()) {
        lines << groups.mid(0, 8).join(u' ');
        groups = groups.mid(8);
    }
    m_fingerprint->setText(text.isEmpty() ? tr("Not made yet") : lines.join(u'\n'));
    m_copyFingerprint->setEnabled(!text.isEmpty());
}

void SettingsPage::refreshTrustChoices()
{
    // Called after each write, so the choices fall back to the stored answer when a write did not
    // take.
    m_trust->setChoices(sharingPairedOnly(), askBeforeMounting());
    refreshRestartNote();
}

bool SettingsPage::restartPending() const
{
    // isVisible() would be false whenever the page itself is out of sight; isHidden() asks only
    // about the note's own state.
    return !m_restartNote->isHidden();
}

void SettingsPage::applyRoot(const QString &path)
{
    // The root is read back after writing, so the label, tooltip, revert button and notes all
    // describe what is stored rather than what was asked for.
    setSharedRoot(path);
    const QString root = sharedRoot();
    m_root->setText(nativeRoot(root));
    m_root->setToolTip(nativeRoot(root));
    m_rootRevert->setVisible(root != defaultSharedRoot());
    refreshRootNote();
    refreshRestartNote();
}

void SettingsPage::chooseRoot()
{
    const QString chosen = QFileDialog::getExistingDirectory(this, tr("Choose the folder Kestrelfen shares"),
                                                             sharedRoot(), QFileDialog::ShowDirsOnly);
    // Cancelling the file dialog returns an empty path, which leaves the root as it is.
    if (!chosen.isEmpty())
        applyRoot(chosen);
}

void SettingsPage::refreshRevertButtons()
{
    // Compares what is typed, not what is stored, so the buttons follow each keystroke; an emptied
    // field also differs and offers the way back.
    m_nameRevert->setVisible(m_name->text().trimmed() != QSysInfo::machineHostName());
    m_portRevert->setVisible(m_port->text().trimmed() != QString::number(defaultTransferPort()));
}
