/*
 * Drives one pairing through the phases Asking, Waiting and Finished, with m_phase guarding each
 * step. confirm() moves on to Waiting and emits the yes; finish() shows the outcome and swaps the
 * buttons for Close; reject() counts as a no only while no outcome is known. confirm() and
 * reject() change the phase before they emit, so a listener that calls back into the dialog finds
 * the new state.
 */
#include "ui/pairingdialog.h"

#include "ui/styleproperty.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace {

// The reason goes inside a sentence of ours, which brings its own full stop.
QString sentenceBody(const QString &reason)
{
    QString body = reason.trimmed();
    // Strips repeated stops as well: "Timed out..." becomes "Timed out".
    while (body.endsWith(u'.'))
        body.chop(1);
    return body;
}

} // namespace

PairingDialog::PairingDialog(const QString &name, const QString &code, QWidget *parent)
    : AppDialog(tr("Pair with %1").arg(name), 380, parent)
    , m_name(name)
    , m_code(code)
{
    setObjectName("pairingDialog");

    auto *codeLabel = new QLabel(code, this);
    codeLabel->setObjectName("pairingCode");
    codeLabel->setAlignment(Qt::AlignCenter);
    codeLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Read out digit by digit, as the person compares it.
    codeLabel->setAccessibleName(tr("Pairing code"));
    // Splitting on an empty string gives single characters plus empty ends, which SkipEmptyParts
    // drops: "123 456" is read as "1 2 3 4 5 6".
    codeLabel->setAccessibleDescription(QString(code).remove(u' ').split(QString(), Qt::SkipEmptyParts).join(u' '));
    m_question = wrappedLabel(tr("Do the codes match?"), "dialogHeading");
    m_question->setAlignment(Qt::AlignCenter);
    m_status =
        wrappedLabel(tr("Check that %1 shows the same code, then confirm on both devices.").arg(name), "dialogIntro");
    m_status->setAlignment(Qt::AlignCenter);
    contentLayout()->addWidget(codeLabel);
    contentLayout()->addSpacing(14);
    contentLayout()->addWidget(m_question);
    contentLayout()->addSpacing(8);
    contentLayout()->addWidget(m_status);

    m_cancel = dialogButton(this, tr("Cancel"), QStringLiteral("dialogCancelBtn"));
    m_cancel->setAccessibleName(tr("Cancel pairing"));
    // Enter never cancels, even once Cancel is the only button left with the focus.
    m_cancel->setAutoDefault(false);
    m_confirm = dialogButton(this, tr("Confirm"), QStringLiteral("dialogConnectBtn"));
    m_confirm->setAccessibleName(tr("Confirm that the codes match"));
    m_confirm->setDefault(true);
    m_close = dialogButton(this, tr("Close"), QStringLiteral("dialogConnectBtn"));
    m_close->hide();
    buttonLayout()->addWidget(m_cancel);
    buttonLayout()->addWidget(m_confirm);
    buttonLayout()->addWidget(m_close);
    connect(m_cancel, &QPushButton::clicked, this, &PairingDialog::reject);
    connect(m_confirm, &QPushButton::clicked, this, &PairingDialog::confirm);
    // done() is used so that this button reports the stored outcome and does not pass through
    // reject().
    connect(m_close, &QPushButton::clicked, this, [this] { done(m_paired ? Accepted : Rejected); });
    m_confirm->setFocus();
}

void PairingDialog::confirm()
{
    if (m_phase != Phase::Asking)
        return;
    m_phase = Phase::Waiting;
    m_confirm->hide();
    m_question->setText(tr("Waiting for %1…").arg(m_name));
    m_status->setText(tr("Confirm the same code on %1 to finish.").arg(m_name));
    m_cancel->setFocus();
    // Emitted last: if a listener calls finish() at once, its outcome text is not overwritten by
    // the waiting text.
    emit answered(true);
}

void PairingDialog::finish(bool paired, const QString &reason)
{
    // An outcome that arrives after a cancel, or a second one, is ignored.
    if (m_phase == Phase::Finished)
        return;
    m_phase = Phase::Finished;
    m_paired = paired;
    // Confirm is still visible here when the outcome arrives before the person has answered.
    m_confirm->hide();
    m_cancel->hide();
    m_close->show();
    m_close->setDefault(true);
    m_close->setFocus();
    m_question->setText(paired ? tr("Paired") : tr("Not paired"));
    m_status->setText(paired ? tr("Paired with %1. Traffic between you is now encrypted.").arg(m_name)
                             : tr("Not paired: %1.").arg(sentenceBody(reason)));
    setStyleProperty(m_status, "error", !paired);
}

void PairingDialog::reject()
{
    // Until the outcome is known, leaving is the person's no.
    if (m_phase != Phase::Finished) {
        // Set first, so that a finish() called from the listener changes nothing and a second
        // reject() does not answer again.
        m_phase = Phase::Finished;
        emit answered(false);
    }
    AppDialog::reject();
}
