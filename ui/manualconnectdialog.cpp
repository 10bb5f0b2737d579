/*
 * Builds the address and port form and moves it between editing and waiting. A change in either
 * field runs refreshControls(), which works out afresh what is enabled and shown from the current
 * text and m_pendingAddress. A click on Connect only emits connectRequested; the form locks when
 * the caller answers with setConnecting(), and setFailed() unlocks it. Both change the pending
 * address before showStatus(), because that call refreshes the controls from it.
 */
#include "ui/manualconnectdialog.h"

#include "base/settings.h"
#include "core/node/identity.h"
#include "ui/formparts.h"
#include "ui/ipv4edit.h"
#include "ui/revertbutton.h"
#include "ui/styleproperty.h"

#include <QFormLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

ManualConnectDialog::ManualConnectDialog(QWidget *parent)
    : AppDialog(tr("Connect to a Device"), 380, parent)
{
    setObjectName("manualConnectDialog");

    auto *intro = wrappedLabel(tr("Kestrelfen finds devices by announcing itself over UDP. Some networks do not "
                                  "carry that, and then nothing is found on its own.\n\nType the other device's "
                                  "address instead - it is shown at the bottom of the Kestrelfen window running "
                                  "there."),
                               "dialogIntro");

    m_edit = new IPv4Edit(this);
    // The address confirmed last time, else this machine's own network.
    const QString lastAddress = lastConnectAddress();
    if (lastAddress.isEmpty())
        m_edit->setInitialAddress(localIPv4Address());
    else
        m_edit->setInitialAddress(lastAddress, IPv4Edit::WholeAddress);

    // Kept as text so that refreshControls() can compare it with the field as typed; the revert
    // button and its tooltip use the same string.
    m_initialPort = QString::number(lastConnectPort());
    m_port = new QLineEdit(m_initialPort, this);
    m_port->setObjectName("dialogInput");
    m_port->setFixedWidth(64);
    // The validator lets a partial number such as 80 stand while it is typed, since more digits
    // may follow; refreshControls() keeps Connect disabled until the number is in range.
    m_port->setValidator(new QIntValidator(1024, 65535, m_port));
    auto *note = new QLabel(tr("TCP"), this);
    note->setObjectName("dialogNote");

    m_connect = dialogButton(this, tr("Connect"), "dialogConnectBtn");
    m_connect->setDefault(true);
    m_cancel = dialogButton(this, tr("Cancel"), "dialogCancelBtn");

    // Read back after setInitialAddress(), so the tooltip names what the form started with; after
    // an empty start it offers to clear the address instead.
    const QString initialAddress = m_edit->initialText();
    m_addressRevert =
        revertButton(this, initialAddress.isEmpty() ? tr("Clear the address") : tr("Back to %1").arg(initialAddress));
    m_portRevert = revertButton(this, tr("Back to %1").arg(m_initialPort));

    connect(m_connect, &QPushButton::clicked, this, [this] { emit connectRequested(address(), port()); });
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_addressRevert, &QToolButton::clicked, m_edit, &IPv4Edit::revert);
    connect(m_portRevert, &QToolButton::clicked, this, [this] { m_port->setText(m_initialPort); });
    connect(m_edit, &IPv4Edit::addressChanged, this, &ManualConnectDialog::refreshControls);
    connect(m_port, &QLineEdit::textChanged, this, &ManualConnectDialog::refreshControls);

    auto *addressRow = new QHBoxLayout;
    addressRow->setContentsMargins(0, 0, 0, 0);
    addressRow->setSpacing(0);
    addressRow->addWidget(m_edit);
    addressRow->addStretch();
    addressRow->addWidget(m_addressRevert, 0, Qt::AlignVCenter);

    auto *portRow = new QHBoxLayout;
    portRow->setContentsMargins(0, 0, 0, 0);
    portRow->setSpacing(14);
    portRow->addWidget(m_port);
    portRow->addWidget(note);
    portRow->addStretch();
    portRow->addWidget(m_portRevert, 0, Qt::AlignVCenter);

    auto *form = new QFormLayout;
    form->setContentsMargins(0, 0, 0, 0);
    form->setHorizontalSpacing(14);
    form->setVerticalSpacing(12);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    form->addRow(rowLabel(tr("IP address"), "dialogLabel", m_edit, this), addressRow);
    form->addRow(rowLabel(tr("Transfer port"), "dialogLabel", m_port, this), portRow);

    contentLayout()->setContentsMargins(18, 18, 18, 0);
    contentLayout()->addWidget(intro);
    contentLayout()->addSpacing(16);
    contentLayout()->addWidget(separatorRule(this));
    contentLayout()->addSpacing(16);
    contentLayout()->addLayout(form);
    contentLayout()->addSpacing(16);

    m_status = new QLabel(this);
    m_status->setObjectName("dialogStatus");
    m_status->setWordWrap(true);
    // A fixed width makes a long reason wrap, so the label grows in height and not sideways.
    m_status->setFixedWidth(innerWidth());
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_status->hide();
    contentLayout()->addWidget(m_status);
    contentLayout()->addSpacing(16);

    buttonLayout()->addWidget(m_cancel);
    buttonLayout()->addWidget(m_connect);

    // The connections were made after the fields got their text, so no change signal has set the
    // first state of the controls; this call does.
    refreshControls();
    m_edit->focusFirstEmpty();
}

QString ManualConnectDialog::address() const
{
    return m_edit->address();
}

int ManualConnectDialog::port() const
{
    return m_port->text().toInt();
}

void ManualConnectDialog::refreshControls()
{
    QString portText = m_port->text();
    int position = 0;
    // validate() takes its arguments by non-const reference, hence the local copies. 1023 falls
    // short of Acceptable, 1024 reaches it.
    const bool portAcceptable = m_port->validator()->validate(portText, position) == QValidator::Acceptable;
    // A non-empty pending address is the only mark of waiting, so setConnecting() needs a
    // non-empty address to lock the form.
    const bool waiting = !m_pendingAddress.isEmpty();
    const bool ready = !waiting && !address().isEmpty() && portAcceptable;
    m_connect->setEnabled(ready);
    m_connect->setCursor(ready ? Qt::PointingHandCursor : Qt::ArrowCursor);
    m_edit->setEnabled(!waiting);
    m_port->setEnabled(!waiting);
    m_addressRevert->setVisible(!waiting && !m_edit->isUnchanged());
    m_portRevert->setVisible(!waiting && m_port->text() != m_initialPort);
}

void ManualConnectDialog::setConnecting(const QString &address, int port)
{
    m_pendingAddress = address;
    m_pendingPort = port;
    // Clears the mark a failed attempt may have left, so a retry does not look like an error.
    setStyleProperty(m_status, "error", false);
    m_status->setText(tr("Connecting to %1:%2…").arg(address).arg(port));
    showStatus();
    // Keyboard focus stays in the dialog: Cancel is what is left to press.
    m_cancel->setFocus();
}

void ManualConnectDialog::setFailed(const QString &reason)
{
    // Copied for the message because the clearing below ends the waiting state, which has to
    // happen before showStatus() refreshes the controls.
    const QString address = m_pendingAddress;
    m_pendingAddress.clear();
    setStyleProperty(m_status, "error", true);
    m_status->setText(tr("Could not connect to %1:%2.").arg(address).arg(m_pendingPort) + u'\n' + reason);
    showStatus();
    // Comes after showStatus(), which enables the fields again: a disabled field cannot take the
    // focus.
    m_edit->focusFirstEmpty();
}

void ManualConnectDialog::showStatus()
{
    // Shown before adjustSize(), since a hidden label takes no part in the layout and would be
    // left out of the new size.
    m_status->show();
    refreshControls();
    // The dialog grows by the status line instead of squeezing the text above it, and stays
    // centred on the window.
    adjustSize();
    if (isVisible())
        centreOnOwner();
}
