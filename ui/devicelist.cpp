/*
 * Mirrors a DeviceModel as a column of row widgets and passes requests between them and the node.
 * Node signals change the model, the model's row signals create, refresh or delete widgets, and a
 * click on a row goes back to the model by machine id. m_rows holds one widget per model row at
 * the same position, which the handlers rely on when they use a model row number as an index.
 * Connecting by address runs beside this: a dialog emits the request, and the node's later answer
 * is matched to it by address.
 */
#include "ui/devicelist.h"

#include "base/settings.h"
#include "core/node/localnode.h"
#include "ui/devicemodel.h"
#include "ui/devicerow.h"
#include "ui/elidedlabel.h"
#include "ui/manualconnectdialog.h"
#include "ui/styleproperty.h"

#include <QHostAddress>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

DeviceList::DeviceList(DeviceModel *model, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
{
    setObjectName("deviceList");
    setAttribute(Qt::WA_StyledBackground);

    m_summary = new QWidget(this);
    m_summary->setObjectName("deviceSummary");
    m_count = new QLabel(m_summary);
    m_count->setObjectName("deviceCountLbl");
    m_count->setContentsMargins(0, 0, 0, 2);
    m_summaryDot = new QLabel(m_summary);
    m_summaryDot->setObjectName("deviceDot");
    m_summaryDot->setFixedSize(6, 6);
    auto *summaryLayout = new QHBoxLayout(m_summary);
    summaryLayout->setContentsMargins(5, 5, 5, 5);
    summaryLayout->setSpacing(7);
    summaryLayout->addWidget(m_count, 0, Qt::AlignVCenter);
    summaryLayout->addWidget(m_summaryDot, 0, Qt::AlignVCenter);
    summaryLayout->addSpacing(4);

    m_empty = new QWidget;
    auto *emptyTitle = new QLabel(tr("No devices yet"), m_empty);
    emptyTitle->setObjectName("deviceEmptyTitle");
    emptyTitle->setAlignment(Qt::AlignCenter);
    auto *emptyText = new QLabel(tr("Kestrelfen is listening for other machines on this network. Start it on one "
                                    "of them and it shows up here."),
                                 m_empty);
    emptyText->setObjectName("deviceEmptyText");
    emptyText->setAlignment(Qt::AlignCenter);
    emptyText->setWordWrap(true);
    auto *emptyLayout = new QVBoxLayout(m_empty);
    emptyLayout->setContentsMargins(28, 64, 28, 26);
    emptyLayout->setSpacing(8);
    emptyLayout->addWidget(emptyTitle);
    emptyLayout->addWidget(emptyText);

    auto *rows = new QWidget;
    rows->setObjectName("deviceRows");
    m_rowsLayout = new QVBoxLayout(rows);
    m_rowsLayout->setContentsMargins(6, 6, 6, 6);
    m_rowsLayout->setSpacing(2);
    // The empty state holds place 0 and the stretch stays last, so the widget of model row i sits
    // at place 1 + i. A widget added before these would shift every row.
    m_rowsLayout->addWidget(m_empty);
    m_rowsLayout->addStretch();

    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName("deviceScroll");
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Rows take the keyboard focus, not the scroll area around them.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_scroll->setWidget(rows);

    auto *footer = new QWidget(this);
    footer->setObjectName("deviceFooter");
    footer->setAttribute(Qt::WA_StyledBackground);
    auto *separator = new QWidget(footer);
    separator->setObjectName("deviceFooterSeparator");
    separator->setAttribute(Qt::WA_StyledBackground);
    separator->setFixedHeight(1);
    const QString hintText = tr("Some networks block automatic discovery.");
    auto *hint = new ElidedLabel(hintText, footer);
    hint->setObjectName("deviceFooterHint");
    hint->setToolTip(hintText);
    m_connectButton = new QPushButton(tr("Connect by IP…"), footer);
    m_connectButton->setObjectName("manualConnectBtn");
    m_connectButton->setCursor(Qt::PointingHandCursor);
    // Tab reaches the button, but a click on it leaves the keyboard focus where it was.
    m_connectButton->setFocusPolicy(Qt::TabFocus);
    connect(m_connectButton, &QPushButton::clicked, this, &DeviceList::askForAddress);
    auto *footerRow = new QHBoxLayout;
    footerRow->setContentsMargins(0, 0, 0, 0);
    footerRow->setSpacing(12);
    footerRow->addWidget(hint, 1, Qt::AlignVCenter);
    footerRow->addWidget(m_connectButton, 0, Qt::AlignVCenter);
    auto *footerLayout = new QVBoxLayout(footer);
    footerLayout->setContentsMargins(18, 12, 18, 12);
    footerLayout->setSpacing(12);
    footerLayout->addWidget(separator);
    footerLayout->addLayout(footerRow);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_scroll);
    layout->addWidget(footer);

    // Row widgets are made only here, on insertion, so the model is expected to have no rows yet
    // when the list is built.
    connect(m_model, &DeviceModel::rowsInserted, this,
            [this](const QModelIndex &, int first, int last) { onRowsInserted(first, last); });
    // Removal takes two signals. The widgets go while the model still has the rows; the summary
    // waits for rowsRemoved, because countText() counts the model's devices. With two devices and
    // one leaving, refreshing at the first signal would still say "2 devices".
    connect(m_model, &DeviceModel::rowsAboutToBeRemoved, this,
            [this](const QModelIndex &, int first, int last) { onRowsAboutToBeRemoved(first, last); });
    connect(m_model, &DeviceModel::rowsRemoved, this, &DeviceList::refreshSummary);
    connect(m_model, &DeviceModel::dataChanged, this,
            [this](const QModelIndex &topLeft, const QModelIndex &bottomRight) {
                onDataChanged(topLeft.row(), bottomRight.row());
            });
    refreshSummary();
}

DeviceModel::Protection DeviceList::protectionShown(VirtDisk::Protection protection)
{
    // A mount's result is never shown as Unknown: that value is left for a device about which
    // nothing has been reported. Without a default case, a compiler can warn when a new enum value
    // is not handled.
    switch (protection) {
    case VirtDisk::Protection::Encrypted: return DeviceModel::Protection::Protected;
    case VirtDisk::Protection::IdentityChanged: return DeviceModel::Protection::IdentityChanged;
    // Refused: the device no longer counts this one as paired; the row's reason says so.
    case VirtDisk::Protection::Plain:
    case VirtDisk::Protection::Refused: break;
    }
    return DeviceModel::Protection::NotProtected;
}

void DeviceList::connectNode(LocalNode *node)
{
    connect(node, &LocalNode::peerAdded, m_model, &DeviceModel::onPeerAdded);
    connect(node, &LocalNode::peerMounted, m_model, &DeviceModel::onPeerMounted);
    connect(node, &LocalNode::peerMountFailed, m_model, &DeviceModel::onPeerMountFailed);
    connect(node, &LocalNode::peerUploaded, m_model, &DeviceModel::onPeerUploaded);
    connect(node, &LocalNode::peerDownloaded, m_model, &DeviceModel::onPeerDownloaded);
    connect(node, &LocalNode::peerRemoved, m_model, &DeviceModel::onPeerRemoved);
    connect(node, &LocalNode::peerNotResponding, m_model, &DeviceModel::onPeerNotResponding);
    connect(node, &LocalNode::peerResponding, m_model, &DeviceModel::onPeerResponding);
    connect(node, &LocalNode::peerOffline, m_model, &DeviceModel::onPeerOffline);
    connect(node, &LocalNode::peerRemembered, m_model, &DeviceModel::onPeerRemembered);
    connect(node, &LocalNode::peerAwaitingConsent, m_model, &DeviceModel::onPeerAwaitingConsent);
    connect(node, &LocalNode::peerProtection, m_model, [this](const QString &id, VirtDisk::Protection protection) {
        m_model->onPeerProtection(id, protectionShown(protection));
    });
    connect(m_model, &DeviceModel::retryRequested, node, &LocalNode::retryMount);
    connect(m_model, &DeviceModel::reconnectRequested, node, &LocalNode::reconnectPeer);
    connect(m_model, &DeviceModel::disconnectRequested, node, &LocalNode::disconnectPeer);
    connect(m_model, &DeviceModel::forgetRequested, node, &LocalNode::forgetPeer);
    connect(this, &DeviceList::manualConnectRequested, node, &LocalNode::connectManually);
    connect(node, &LocalNode::manualConnectFailed, this, &DeviceList::onManualConnectFailed);
    connect(node, &LocalNode::manualConnectKnown, this, &DeviceList::onManualConnectKnown);
    // Connected after the model's slot for the same signal. Slots run in the order they were
    // connected, so the new device has its row before the dialog closes.
    connect(node, &LocalNode::peerAdded, this, &DeviceList::onPeerAdded);
}

void DeviceList::onRowsInserted(int first, int last)
{
    for (int i = first; i <= last; ++i) {
        auto *row = new DeviceRow(m_model->index(i), m_rowsLayout->parentWidget());
        // The handlers ask the row for its machine id at the click instead of keeping i, since row
        // numbers shift when an earlier device is removed.
        connect(row, &DeviceRow::retryClicked, this, [this, row] { m_model->retry(row->machineId()); });
        connect(row, &DeviceRow::reconnectClicked, this, [this, row] { m_model->reconnect(row->machineId()); });
        connect(row, &DeviceRow::disconnectClicked, this, [this, row] { m_model->disconnectDevice(row->machineId()); });
        connect(row, &DeviceRow::forgetClicked, this, [this, row] { m_model->forget(row->machineId()); });
        connect(row, &DeviceRow::mountClicked, this, [this, row] { m_model->approveMount(row->machineId()); });
        connect(row, &DeviceRow::pairClicked, this, [this, row] { m_model->pair(row->machineId()); });
        connect(row, &DeviceRow::unpairClicked, this, [this, row] { m_model->unpair(row->machineId()); });
        // After the empty state, which keeps the layout's first place.
        m_rowsLayout->insertWidget(1 + i, row);
        // In the keyboard's order too: just before the row it comes before, or before
        // "Connect by IP…".
        placeInTabOrder(row, i < m_rows.size() ? m_rows[i] : static_cast<QWidget *>(m_connectButton));
        // Only after placeInTabOrder(), which needs m_rows[i] to be the row that will follow. With
        // rows A and B, an insertion at 1 finds B there and goes before it; one at 2 finds nothing
        // and goes before the connect button.
        m_rows.insert(i, row);
    }
    refreshSummary();
}

void DeviceList::placeInTabOrder(QWidget *widget, QWidget *before)
{
    // Qt places a widget only after one that takes focus itself: find the one Tab comes from.
    QWidget *previous = before->previousInFocusChain();
    // Walks backwards round the focus chain, which is a ring, past widgets that take no focus and
    // past the new widget itself. Coming back to `before` means nothing else takes focus, and the
    // order is then left alone.
    while (previous != before && (previous == widget || previous->focusPolicy() == Qt::NoFocus))
        previous = previous->previousInFocusChain();
    if (previous != before)
        QWidget::setTabOrder(previous, widget);
}

// Goes from the last row to the first, so that taking one out does not move those still to go: for
// rows 1 to 2 it takes 2, then 1. Until the model finishes the removal, m_rows is shorter than the
// model.
void DeviceList::onRowsAboutToBeRemoved(int first, int last)
{
    // At once rather than later: a row left standing until the event loop turns would still
    // be counted, drawn and clickable with its folder already gone.
    for (int i = last; i >= first; --i)
        delete m_rows.takeAt(i);
}

void DeviceList::onDataChanged(int first, int last)
{
    // The changed roles are not looked at: a row is refreshed whole even when only a transfer
    // counter moved.
    for (int i = first; i <= last; ++i)
        m_rows[i]->refresh();
    refreshSummary();
}

// Has to run after m_rows and the model have both changed, as it reads the empty state from the
// one and the count and dot from the other. Without devices the dot's state is an empty string.
void DeviceList::refreshSummary()
{
    m_empty->setVisible(m_rows.isEmpty());
    m_count->setText(m_model->countText());
    setStyleProperty(m_summaryDot, "state", m_model->summaryState());
}

void DeviceList::askForAddress()
{
    auto *dialog = new ManualConnectDialog(this);
    // The dialog deletes itself once closed, and m_dialog, a QPointer, turns null with it. That is
    // how a late answer finds nobody waiting.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &ManualConnectDialog::connectRequested, this, [this, dialog](const QString &address, int port) {
        // The dialog learns of the attempt before the request goes out, because answers are
        // matched against its pending address and one could arrive while the signal is still being
        // emitted.
        dialog->setConnecting(address, port);
        // The dialog opens with them next time.
        setLastConnect(address, port);
        emit manualConnectRequested(address, port);
    });
    m_dialog = dialog;
    // Returns at once, unlike exec(); the outcome comes later through the manual-connect slots or
    // onPeerAdded().
    dialog->open();
}

ManualConnectDialog *DeviceList::dialogWaitingFor(const QString &address) const
{
    // An open dialog with no pending address has not asked for anything yet, so no answer belongs
    // to it.
    if (!m_dialog || m_dialog->pendingAddress().isEmpty())
        return nullptr;
    const QString pending = m_dialog->pendingAddress();
    // The node reports a new peer with the address its socket saw, which may be written
    // differently from what was typed (leading zeros).
    const QHostAddress typed(pending);
    // Text that does not parse as an IP address is compared letter by letter. Otherwise the
    // addresses themselves are compared, and isEqual() by default also matches an IPv4 address
    // with its IPv6-mapped form.
    const bool same = typed.isNull() ? pending == address : typed.isEqual(QHostAddress(address));
    return same ? m_dialog.data() : nullptr;
}

void DeviceList::onManualConnectFailed(const QString &address, const QString &reason)
{
    // A failure nobody waits for any more (the dialog was cancelled) is dropped: the person
    // gave up on that attempt.
    if (ManualConnectDialog *dialog = dialogWaitingFor(address))
        dialog->setFailed(reason);
}

void DeviceList::onManualConnectKnown(const QString &address, const QString &machineId)
{
    if (ManualConnectDialog *dialog = dialogWaitingFor(address)) {
        // Closed first: the dialog is modal to this window, and the row could not take the
        // keyboard while it is up.
        dialog->accept();
        showDevice(machineId);
    }
}

// Closes the dialog for a peer that turns up at the awaited address in any way, since the signal
// does not tell a manual connect from discovery.
void DeviceList::onPeerAdded(const Connection &conn)
{
    if (ManualConnectDialog *dialog = dialogWaitingFor(conn.address))
        dialog->accept();
}

void DeviceList::showDevice(const QString &machineId)
{
    // The device may have gone since the caller got its id; then there is nothing to point at.
    const QModelIndex index = m_model->indexOf(machineId);
    if (!index.isValid())
        return;
    DeviceRow *row = m_rows.at(index.row());
    m_scroll->ensureWidgetVisible(row);
    // The dialog that asked has just closed: the window takes the keyboard back at once.
    window()->activateWindow();
    row->setFocus(Qt::OtherFocusReason);
    row->flash();
}
