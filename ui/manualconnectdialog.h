#pragma once

// Asks for a peer's IPv4 address and transfer port where discovery finds nothing on its own.
// It never touches the network: the caller hands the answer to the node.

#include "ui/appdialog.h"

class IPv4Edit;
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

    IPv4Edit *addressEdit() const { return m_edit; }
    QLineEdit *portEdit() const { return m_port; }

private:
    IPv4Edit *m_edit = nullptr;
    QLineEdit *m_port = nullptr;
    QPushButton *m_connect = nullptr;
    QToolButton *m_addressRevert = nullptr;
    QToolButton *m_portRevert = nullptr;
    QString m_initialPort;
};
