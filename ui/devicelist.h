#pragma once

// The device list page: a row per peer in a scrolling column, an empty state while there is
// none, a footer with "Connect by IP…", and the summary (dot and count) that the main window
// puts in its status bar. Everything it shows comes from its DeviceModel, fed by the node's
// peer signals; the model's three events are what the main window turns into tray messages.
// The list never calls the node: it asks for retries and connects through signals.

#include "core/mount/virtdisk.h"
#include "core/wire/connection.h"
#include "ui/devicemodel.h"

#include <QList>
#include <QPointer>
#include <QWidget>

class DeviceRow;
class LocalNode;
class ManualConnectDialog;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

class DeviceList : public QWidget
{
    Q_OBJECT

public:
    // Shows `model`, which its owner keeps for longer than the list.
    explicit DeviceList(DeviceModel *model, QWidget *parent = nullptr);

    // The node's peer signals to the model, the model's retries and the list's connect
    // requests to the node. Once, right after both exist.
    void connectNode(LocalNode *node);
    // What a row shows for how a mount's connection turned out.
    static DeviceModel::Protection protectionShown(VirtDisk::Protection protection);

    DeviceModel *model() const { return m_model; }
    // "deviceSummary": created as the list's child; the main window moves it to its status bar.
    QWidget *summaryWidget() const { return m_summary; }

    // Scrolls to the peer's row, gives it the keyboard focus and lights it up for a moment.
    void showDevice(const QString &machineId);

public slots:
    // Outcomes of a connect by address, for the dialog that asked (if it is still open and
    // waiting for that address): a failure is shown in it; a peer already listed closes it
    // and points at its row; a peer added from that address closes it.
    void onManualConnectFailed(const QString &address, const QString &reason);
    void onManualConnectKnown(const QString &address, const QString &machineId);
    void onPeerAdded(const Connection &conn);

signals:
    // The person confirmed the connect-by-address dialog.
    void manualConnectRequested(QString address, int port);

private:
    void onRowsInserted(int first, int last);
    void onRowsAboutToBeRemoved(int first, int last);
    // Puts `widget` just before `before` in the order Tab takes.
    static void placeInTabOrder(QWidget *widget, QWidget *before);
    void onDataChanged(int first, int last);
    void refreshSummary();
    void askForAddress();
    // The open dialog when it waits for an answer about `address`.
    ManualConnectDialog *dialogWaitingFor(const QString &address) const;

    DeviceModel *m_model = nullptr;
    QWidget *m_summary = nullptr;
    QLabel *m_summaryDot = nullptr;
    QLabel *m_count = nullptr;
    QWidget *m_empty = nullptr;
    QVBoxLayout *m_rowsLayout = nullptr;
    QScrollArea *m_scroll = nullptr;
    QPushButton *m_connectButton = nullptr;
    QList<DeviceRow *> m_rows; // in the model's order
    QPointer<ManualConnectDialog> m_dialog; // the open connect dialog, if any
};
