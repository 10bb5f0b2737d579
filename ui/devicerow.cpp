/*
 * Shows one device of the model as a two-line row and turns clicks, keys and menu choices into an
 * opened folder or a signal for the owner to act on. The constructor builds every widget and reads
 * the badge, name and platform once; refresh() reads the rest through the persistent index.
 * Nothing here subscribes to the model, so a change shows only after refresh() has run. Input
 * handlers ask the model for the mounted state again, while Retry and Mount follow the buttons
 * that refresh() left visible.
 */
#include "ui/devicerow.h"

#include "ui/devicemenu.h"
#include "ui/devicemodel.h"
#include "ui/elidedlabel.h"
#include "ui/openfolder.h"
#include "ui/styleproperty.h"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

namespace {

constexpr int FlashMs = 1500;

// The size is in layout pixels. With the widget's ratio passed on, a 22 pixel glyph on a screen of
// ratio 2 is rendered 44 pixels wide and still takes up 22.
QPixmap glyph(const QString &resource, int size, const QWidget *widget)
{
    return QIcon(resource).pixmap(QSize(size, size), widget->devicePixelRatioF());
}

// Comes back without a parent, so the caller must put it into a widget or another layout, which
// then owns it. The margins are zero because the row's outermost layout carries the padding.
QHBoxLayout *line(int spacing)
{
    auto *layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// A counter behind its arrow, in a group that shows and hides as one.
QWidget *counter(const QString &arrow, QLabel *value, QWidget *parent)
{
    auto *group = new QWidget(parent);
    auto *icon = new QLabel(group);
    icon->setObjectName("deviceArrow");
    icon->setPixmap(glyph(arrow, 9, parent));
    // The value label arrives without a parent; from here the group owns it, and hiding the group
    // hides it too.
    value->setParent(group);
    QHBoxLayout *layout = line(4);
    group->setLayout(layout);
    layout->addWidget(icon, 0, Qt::AlignVCenter);
    layout->addWidget(value, 0, Qt::AlignVCenter);
    group->hide();
    return group;
}

} // namespace

DeviceRow::DeviceRow(const QPersistentModelIndex &index, QWidget *parent)
    : QWidget(parent)
    , m_index(index)
{
    setObjectName("deviceRow");
    setAttribute(Qt::WA_StyledBackground);
    // From Tab only: a click opens the folder at once and needs no focus ring left behind.
    setFocusPolicy(Qt::TabFocus);

    auto *badge = new QLabel(this);
    badge->setObjectName("deviceBadge");
    badge->setFixedSize(34, 34);
    badge->setAlignment(Qt::AlignCenter);
    const QString icon = index.data(DeviceModel::BadgeIconRole).toString();
    // A platform without a glyph resource gets the short text instead, so the badge square is used
    // either way.
    if (icon.isEmpty())
        badge->setText(index.data(DeviceModel::BadgeTextRole).toString());
    else
        badge->setPixmap(glyph(icon, 22, this));

    auto *name = new ElidedLabel(index.data(Qt::DisplayRole).toString(), this);
    name->setObjectName("deviceName");
    m_dot = new QLabel(this);
    m_dot->setObjectName("deviceDot");
    m_dot->setFixedSize(6, 6);

    QHBoxLayout *first = line(7);
    first->addWidget(name);
    first->addWidget(m_dot, 0, Qt::AlignVCenter);
    const QString os = index.data(DeviceModel::OsRole).toString();
    if (!os.isEmpty()) {
        auto *osLabel = new QLabel(os, this);
        osLabel->setObjectName("deviceOs");
        first->addWidget(osLabel, 0, Qt::AlignVCenter);
    }
    // Takes the spare width, which pushes the protection mark to the right edge whatever the
    // length of the name.
    first->addStretch();
    m_protection = new QLabel(this);
    m_protection->setObjectName("deviceProtection");
    first->addWidget(m_protection, 0, Qt::AlignVCenter);

    // Both counter labels stay without an owner until counter() below adopts them.
    m_uploaded = new QLabel;
    m_uploaded->setObjectName("deviceUploaded");
    m_downloaded = new QLabel;
    m_downloaded->setObjectName("deviceDownloaded");
    m_uploadGroup = counter(QStringLiteral(":/assets/arrow-up.svg"), m_uploaded, this);
    m_downloadGroup = counter(QStringLiteral(":/assets/arrow-down.svg"), m_downloaded, this);
    m_mount = new ElidedLabel(this);
    m_mount->setObjectName("deviceMount");
    // Cutting the middle keeps both the start of the path and the last folder readable.
    m_mount->setElideMode(Qt::ElideMiddle);
    m_mount->hide();
    m_detail = new ElidedLabel(this);
    m_detail->setObjectName("deviceDetail");
    // A failure reason's end says what went wrong; its middle can go.
    m_detail->setElideMode(Qt::ElideMiddle);

    // Hidden widgets take no room in a layout, so this one line serves both looks: path and
    // counters while mounted, the detail otherwise. refresh() picks between them.
    QHBoxLayout *second = line(18);
    second->addWidget(m_mount);
    second->addWidget(m_uploadGroup);
    second->addWidget(m_downloadGroup);
    second->addWidget(m_detail);
    second->addStretch();

    auto *lines = new QVBoxLayout;
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(3);
    lines->addLayout(first);
    lines->addLayout(second);

    m_retry = new QPushButton(tr("Retry"), this);
    m_retry->setObjectName("deviceRetryBtn");
    m_retry->setCursor(Qt::PointingHandCursor);
    // The row stays a single Tab stop; keyPressEvent() stands in for the button.
    m_retry->setFocusPolicy(Qt::NoFocus);
    m_retry->hide();
    connect(m_retry, &QPushButton::clicked, this, &DeviceRow::retryClicked);
    // Reached from the keyboard through the row, like Retry: Enter on the row mounts.
    m_mountButton = new QPushButton(tr("Mount"), this);
    m_mountButton->setObjectName("deviceMountBtn");
    m_mountButton->setCursor(Qt::PointingHandCursor);
    m_mountButton->setFocusPolicy(Qt::NoFocus);
    // Several rows can show the same "Mount" caption, so a screen reader is told which device it
    // belongs to.
    m_mountButton->setAccessibleName(tr("Mount %1").arg(index.data(Qt::DisplayRole).toString()));
    m_mountButton->hide();
    connect(m_mountButton, &QPushButton::clicked, this, &DeviceRow::mountClicked);

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 9, 10, 9);
    layout->setSpacing(11);
    layout->addWidget(badge, 0, Qt::AlignVCenter);
    layout->addLayout(lines, 1);
    layout->addWidget(m_retry, 0, Qt::AlignVCenter);
    layout->addWidget(m_mountButton, 0, Qt::AlignVCenter);

    // Has to come last, as it touches the labels, groups and buttons created above.
    refresh();
}

// Empty once the model has dropped the row, because the persistent index is then invalid.
QString DeviceRow::machineId() const
{
    return m_index.data(DeviceModel::MachineIdRole).toString();
}

void DeviceRow::refresh()
{
    // "notResponding" does not count as mounted here: such a row hides its path and counters,
    // shows a coloured detail line, offers neither button and does not open on a click.
    const QString state = m_index.data(DeviceModel::StateRole).toString();
    const bool mounted = state == u"mounted";
    const bool failed = state == u"failed";

    setStyleProperty(m_dot, "state", state);
    // Only trouble colours the detail; the mounting and offline lines stay muted.
    const bool troubled = failed || state == u"notResponding";
    setStyleProperty(m_detail, "state", troubled ? QVariant(state) : QVariant());
    m_detail->setText(m_index.data(DeviceModel::DetailRole).toString());
    m_detail->setVisible(!mounted);
    const QString mountLabel = m_index.data(DeviceModel::MountLabelRole).toString();
    m_mount->setText(mountLabel);
    // The tooltip gives the full path, since the label may be shortened by "~" and by eliding.
    m_mount->setToolTip(m_index.data(DeviceModel::MountPointRole).toString());
    m_mount->setVisible(mounted && !mountLabel.isEmpty());
    m_uploaded->setText(m_index.data(DeviceModel::UploadedRole).toString());
    m_downloaded->setText(m_index.data(DeviceModel::DownloadedRole).toString());
    m_uploadGroup->setVisible(mounted);
    m_downloadGroup->setVisible(mounted);
    m_retry->setVisible(failed);
    m_mountButton->setVisible(state == u"awaitingConsent");
    refreshProtection(state);
    setCursor(mounted ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setToolTip(m_index.data(Qt::ToolTipRole).toString());
    setAccessibleName(m_index.data(Qt::DisplayRole).toString());
    setAccessibleDescription(m_index.data(Qt::ToolTipRole).toString());
    // A row that stops being mounted under a held button would otherwise keep its pressed
    // look, since its release no longer concerns it.
    if (!mounted && m_pressed)
        setPressed(false);
}

void DeviceRow::mousePressEvent(QMouseEvent *event)
{
    // Other buttons and rows that are not mounted go to the base class, which leaves the event for
    // the parent widget.
    if (event->button() != Qt::LeftButton || !isMounted()) {
        QWidget::mousePressEvent(event);
        return;
    }
    setPressed(true);
    event->accept();
}

void DeviceRow::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !isMounted()) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    // Kept before setPressed() clears it. The folder opens only if the press began on this row and
    // the release is still inside it, so dragging off cancels the click.
    const bool wasPressed = m_pressed;
    setPressed(false);
    event->accept();
    if (wasPressed && rect().contains(event->position().toPoint()))
        openFolder();
}

void DeviceRow::contextMenuEvent(QContextMenuEvent *event)
{
    // From the keyboard the menu opens over the row, wherever the pointer is.
    showMenu(event->reason() == QContextMenuEvent::Mouse ? event->globalPos() : mapToGlobal(rect().center()));
    event->accept();
}

void DeviceRow::keyPressEvent(QKeyEvent *event)
{
    // The platform turns the Menu key into a context menu event; Shift+F10 is left to us.
    if (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier) {
        showMenu(mapToGlobal(rect().center()));
        event->accept();
        return;
    }
    const int key = event->key();
    if (key != Qt::Key_Return && key != Qt::Key_Enter && key != Qt::Key_Space) {
        QWidget::keyPressEvent(event);
        return;
    }
    // Accepted even when no branch below applies: on a mounting, offline or not responding row,
    // Enter and Space do nothing and go no further.
    event->accept();
    if (isMounted())
        openFolder();
    else if (m_retry->isVisible())
        emit retryClicked();
    else if (m_mountButton->isVisible())
        emit mountClicked();
}

// Takes the state refresh() has already read. An empty protection, whether unknown or blanked for
// an offline row, hides the mark.
void DeviceRow::refreshProtection(const QString &state)
{
    // Offline, nothing is exchanged to be guarded; pairing is still in the row's menu.
    const QString protection = state == u"offline" ? QString() : m_index.data(DeviceModel::ProtectionRole).toString();
    const QString text = m_index.data(DeviceModel::ProtectionTextRole).toString();
    setStyleProperty(m_protection, "protection", protection);
    if (protection == u"protected") {
        m_protection->setPixmap(glyph(QStringLiteral(":/assets/lock.svg"), 12, this));
    } else {
        // A label holds either a pixmap or text, and setting a pixmap clears the text, so the old
        // lock must go before the text is set.
        m_protection->setPixmap(QPixmap());
        m_protection->setText(text);
    }
    // The lock carries no text, so the wording reaches a screen reader this way.
    m_protection->setAccessibleName(text);
    // As rich text, so that a long sentence wraps rather than running off the screen.
    const QString tip = m_index.data(DeviceModel::ProtectionToolTipRole).toString();
    // Escaped so that characters such as "<" appear as written. An empty tip stays empty, as
    // wrapping it would leave a non-empty string.
    m_protection->setToolTip(tip.isEmpty() ? tip : QStringLiteral("<p>%1</p>").arg(tip.toHtmlEscaped()));
    m_protection->setVisible(!protection.isEmpty());
}

void DeviceRow::showMenu(const QPoint &globalPos)
{
    // popup() returns at once, so the menu has to delete itself on closing; as a child of the row
    // it also goes if the row is destroyed first.
    auto *menu = new DeviceMenu(m_index, this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // Queued: a request may remove this row, which must not happen under the menu's own
    // event handling.
    connect(menu, &DeviceMenu::openFolderRequested, this, &DeviceRow::openFolder, Qt::QueuedConnection);
    connect(menu, &DeviceMenu::retryRequested, this, &DeviceRow::retryClicked, Qt::QueuedConnection);
    connect(menu, &DeviceMenu::reconnectRequested, this, &DeviceRow::reconnectClicked, Qt::QueuedConnection);
    connect(menu, &DeviceMenu::disconnectRequested, this, &DeviceRow::disconnectClicked, Qt::QueuedConnection);
    connect(menu, &DeviceMenu::forgetRequested, this, &DeviceRow::forgetClicked, Qt::QueuedConnection);
    connect(menu, &DeviceMenu::mountRequested, this, &DeviceRow::mountClicked, Qt::QueuedConnection);
    connect(menu, &DeviceMenu::pairRequested, this, &DeviceRow::pairClicked, Qt::QueuedConnection);
    connect(menu, &DeviceMenu::unpairRequested, this, &DeviceRow::unpairClicked, Qt::QueuedConnection);
    menu->popup(globalPos);
}

// Hands over the real mount point, not the label with "~". The leading :: is needed because this
// method hides the free function of the same name.
void DeviceRow::openFolder()
{
    // Over the window, which outlives the row should the device go while the path is shown.
    ::openFolder(m_index.data(DeviceModel::MountPointRole).toString(), window());
}

void DeviceRow::flash()
{
    setStyleProperty(this, "highlight", true);
    // With the row as the timer's context, the call is dropped if the row is destroyed before the
    // time is up.
    QTimer::singleShot(FlashMs, this, [this] { setStyleProperty(this, "highlight", false); });
}

// Asks the model each time, so a click arriving before the next refresh() still follows the
// current state.
bool DeviceRow::isMounted() const
{
    return m_index.data(DeviceModel::StateRole).toString() == u"mounted";
}

// The flag decides whether a release opens the folder and the property drives the pressed look;
// changing both here keeps them in step.
void DeviceRow::setPressed(bool pressed)
{
    m_pressed = pressed;
    setStyleProperty(this, "pressed", pressed);
}
