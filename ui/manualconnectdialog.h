#pragma once

// Asks for a peer's IPv4 address and transfer port where discovery finds nothing on its own.
// It never touches the network: Connect asks through connectRequested, and the caller tells it
// the outcome. It stays open while the answer is awaited and shows a failure inside, so the
// person can correct the address and try again; the caller closes it on success.

#include "ui/appdialog.h"

class IPv4Edit;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

class ManualConnectDialog : public AppDialog
{
    Q_OBJECT

public:
    explicit ManualConnectDialog(QWidget *parent = nullptr);

    QString address() const;
    // 0 when the field does not hold a number.
    int port() const;
    void refreshControls();

    // Waiting for the answer about `address`:`port`: Connect and the fields are disabled and a
    // short line says what is going on.
    void setConnecting(const QString &address, int port);
    // The attempt failed: the line says so with the address, port and reason, and the fields
    // are back for another try.
    void setFailed(const QString &reason);
    // The address text of the attempt under way; empty while none is.
    QString pendingAddress() const { return m_pendingAddress; }

    IPv4Edit *addressEdit() const { return m_edit; }
    QLineEdit *portEdit() const { return m_port; }

signals:
    void connectRequested(QString address, int port);

private:
    void showStatus();

    IPv4Edit *m_edit = nullptr;
    QLineEdit *m_port = nullptr;
    QPushButton *m_connect = nullptr;
    QPushButton *m_cancel = nullptr;
    QToolButton *m_addressRevert = nullptr;
    QToolButton *m_portRevert = nullptr;
    QLabel *m_status = nullptr; // "dialogStatus": connecting, or why it failed
    QString m_initialPort;
    QString m_pendingAddress;
    int m_pendingPort = 0;
};
