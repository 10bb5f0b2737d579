/*
 * Words the warning for one or several devices and for quitting or restarting, then leaves the
 * decision to the dialog result. Going ahead ends in accept() and Cancel in reject(); the dialog
 * itself unmounts nothing, so the caller has to act on the result.
 */
#include "ui/quitquestiondialog.h"

#include "ui/formparts.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>

QuitQuestionDialog::QuitQuestionDialog(const QStringList &devices, bool restart, QWidget *parent)
    : AppDialog(restart ? tr("Restart Kestrelfen") : tr("Quit Kestrelfen"), 420, parent)
{
    setObjectName("quitQuestionDialog");

    // Exactly one device gets the singular wording; other counts get the number, so two names read
    // "2 devices are still in use".
    auto *heading = wrappedLabel(devices.size() == 1 ? tr("A device is still in use")
                                                     : tr("%1 devices are still in use").arg(devices.size()),
                                 "dialogHeading");
    const QString names = spokenList(devices);
    const QString consequence = restart
        ? tr("Restarting unmounts them first, and those programs lose access to their files. Save your work and close "
             "them, then restart.")
        : tr("Quitting unmounts them, and those programs lose access to their files. Save your work and close them, "
             "then quit.");
    // The inner parentheses make arg() work on whichever sentence was chosen; the consequence is
    // added after it, as a second paragraph.
    auto *intro =
        wrappedLabel((devices.size() == 1 ? tr("Programs have files open, or are working, in the folder of %1.")
                                          : tr("Programs have files open, or are working, in the folders of %1."))
                             .arg(names)
                         + QStringLiteral("\n\n") + consequence,
                     "dialogIntro");
    contentLayout()->addWidget(heading);
    contentLayout()->addSpacing(10);
    contentLayout()->addWidget(intro);

    QPushButton *quit =
        dialogButton(this, restart ? tr("Restart anyway") : tr("Quit anyway"), QStringLiteral("dialogQuitBtn"));
    QPushButton *cancel = dialogButton(this, tr("Cancel"), QStringLiteral("dialogCancelBtn"));
    cancel->setDefault(true);
    buttonLayout()->addWidget(quit);
    buttonLayout()->addWidget(cancel);
    connect(quit, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // With the focus here Space cancels too, not just Return.
    cancel->setFocus();
}
