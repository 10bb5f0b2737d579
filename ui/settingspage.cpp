#include "ui/settingspage.h"

#include "base/autostart.h"
#include "base/logging.h"
#include "base/settings.h"
#include "ui/elidedlabel.h"
#include "ui/formparts.h"
#include "ui/revertbutton.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QIntValidator>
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
    box->setChecked(read());
    QObject::connect(box, &QCheckBox::toggled, box, [box, write = std::move(write), read = std::move(read)](bool on) {
        write(on);
        const QSignalBlocker blocker(box);
        box->setChecked(read());
    });
}

QString nativeRoot(const QString &path)
{
    return QDir::toNativeSeparators(path);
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
    const QMargins noteMargins(0, 0, 30, 0);
    QVBoxLayout *nameGroup = fieldGroup(
        nameRow,
        {noteLabel(tr("Devices already connected keep the old name until they connect again."), noteMargins, this)});

    // The shared root.
    m_root = new ElidedLabel(this);
    m_root->setObjectName("settingsPath");
    m_root->setElideMode(Qt::ElideMiddle);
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
    // Shown only for a root that hands every machine on the network more than a folder.
    m_exposure = noteLabel({}, noteMargins, this);
    m_exposure->setProperty("error", true);
    QVBoxLayout *rootGroup =
        fieldGroup(rootRow,
                   {noteLabel(tr("The folder this PC exposes to other devices. Everything else stays "
                                 "invisible. Served from the next time the app starts."),
                              noteMargins, this),
                    m_exposure});

    // The transfer port.
    m_port = new QLineEdit(QString::number(transferPort()), this);
    m_port->setObjectName("settingsInput");
    m_port->setFixedWidth(64);
    m_port->setValidator(new QIntValidator(1024, 65535, m_port));
    auto *tcp = new QLabel(tr("TCP"), this);
    tcp->setObjectName("settingsHint");
    tcp->setFixedHeight(m_port->sizeHint().height());
    m_portRevert = revertButton(this, tr("Back to %1").arg(defaultPort));
    QHBoxLayout *portRow = fieldRow(14);
    portRow->addWidget(m_port);
    portRow->addWidget(tcp);
    portRow->addStretch();
    portRow->addWidget(m_portRevert, 0, Qt::AlignVCenter);
    QVBoxLayout *portGroup = fieldGroup(
        portRow, {noteLabel(tr("The new port is taken up the next time the app starts."), noteMargins, this)});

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
        if (box != m_readOnly)
            contentLayout->addSpacing(12);
        contentLayout->addWidget(box);
        contentLayout->addSpacing(3);
        contentLayout->addWidget(noteLabel(note, switchNoteMargins, this));
    }
    contentLayout->addStretch();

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
    auto *footer = new QVBoxLayout;
    footer->setContentsMargins(18, 12, 18, 12);
    footer->setSpacing(12);
    footer->addWidget(separatorRule(this));
    footer->addLayout(feedbackRow);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(scroll);
    layout->addLayout(footer);

    connect(m_name, &QLineEdit::editingFinished, this, &SettingsPage::commitName);
    connect(m_port, &QLineEdit::editingFinished, this, &SettingsPage::commitPort);
    connect(m_name, &QLineEdit::textChanged, this, &SettingsPage::refreshRevertButtons);
    connect(m_port, &QLineEdit::textChanged, this, &SettingsPage::refreshRevertButtons);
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

    applyRoot(sharedRoot());
    refreshRevertButtons();
}

void SettingsPage::hideEvent(QHideEvent *event)
{
    commitName();
    commitPort();
    QWidget::hideEvent(event);
}

void SettingsPage::commitName()
{
    setMachineName(m_name->text());
    m_name->setText(machineName());
}

void SettingsPage::commitPort()
{
    QString text = m_port->text();
    int position = 0;
    if (m_port->validator()->validate(text, position) == QValidator::Acceptable)
        setTransferPort(text.toInt());
    m_port->setText(QString::number(transferPort()));
}

void SettingsPage::applyRoot(const QString &path)
{
    setSharedRoot(path);
    const QString root = sharedRoot();
    m_root->setText(nativeRoot(root));
    m_root->setToolTip(nativeRoot(root));
    m_rootRevert->setVisible(root != defaultSharedRoot());
    const QString exposure = sharedRootExposure(root);
    m_exposure->setText(exposure);
    m_exposure->setVisible(!exposure.isEmpty());
}

void SettingsPage::chooseRoot()
{
    const QString chosen = QFileDialog::getExistingDirectory(this, tr("Choose the folder Kestrelfen shares"),
                                                             sharedRoot(), QFileDialog::ShowDirsOnly);
    if (!chosen.isEmpty())
        applyRoot(chosen);
}

void SettingsPage::refreshRevertButtons()
{
    m_nameRevert->setVisible(m_name->text().trimmed() != QSysInfo::machineHostName());
    m_portRevert->setVisible(m_port->text().trimmed() != QString::number(defaultTransferPort()));
}
