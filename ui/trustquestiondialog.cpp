/*
 * Shows the stored trust choices in a TrustChoices widget, which stores nothing itself, and writes
 * them back only in accept(), the one path here that changes the settings.
 */
#include "ui/trustquestiondialog.h"

#include "base/settings.h"
#include "ui/trustchoices.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>

TrustQuestionDialog::TrustQuestionDialog(QWidget *parent)
    : AppDialog(tr("Welcome to Kestrelfen"), 420, parent)
{
    setObjectName("trustQuestionDialog");

    auto *heading = wrappedLabel(tr("Two choices before you start"), "dialogHeading");
    auto *intro = wrappedLabel(tr("You can change both later in Settings."), "dialogIntro");
    m_choices = new TrustChoices(this);
    m_choices->setFixedWidth(innerWidth());
    // The widget starts from the stored settings, so pressing OK without a change writes the same
    // values back.
    m_choices->setChoices(sharingPairedOnly(), askBeforeMounting());
    contentLayout()->addWidget(heading);
    contentLayout()->addSpacing(6);
    contentLayout()->addWidget(intro);
    contentLayout()->addSpacing(16);
    contentLayout()->addWidget(m_choices);

    QPushButton *ok = dialogButton(this, tr("OK"), QStringLiteral("dialogConnectBtn"));
    ok->setAccessibleName(tr("Save these choices"));
    ok->setDefault(true);
    buttonLayout()->addWidget(ok);
    connect(ok, &QPushButton::clicked, this, &TrustQuestionDialog::accept);
    ok->setFocus();
}

void TrustQuestionDialog::accept()
{
    // Both choices go in before the answered mark, so the mark is never set ahead of the answers
    // it stands for.
    setSharingPairedOnly(m_choices->pairedOnly());
    setAskBeforeMounting(m_choices->askFirst());
    setTrustQuestionAnswered(true);
    AppDialog::accept();
}
