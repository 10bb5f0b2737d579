/*
 * Asks a question with three buttons and keeps the answer in m_choice, using the frame, labels and
 * buttons of AppDialog.
 */
#include "ui/closechoicedialog.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>

CloseChoiceDialog::CloseChoiceDialog(QWidget *parent)
    : AppDialog(tr("Close Kestrelfen"), 420, parent)
{
    setObjectName("closeChoiceDialog");

    auto *heading = wrappedLabel(tr("Close the window, or quit Kestrelfen?"), "dialogHeading");
    auto *intro = wrappedLabel(tr("There is no system tray on this desktop, so Kestrelfen has nowhere to sit "
                                  "while it runs.\n\nQuitting unmounts every connected device and drops all "
                                  "connections.\n\nHiding keeps them running. Start Kestrelfen again to bring "
                                  "this window back."),
                               "dialogIntro");
    contentLayout()->addWidget(heading);
    contentLayout()->addSpacing(10);
    contentLayout()->addWidget(intro);

    QPushButton *quit = dialogButton(this, tr("Quit"), "dialogQuitBtn");
    QPushButton *cancel = dialogButton(this, tr("Cancel"), "dialogCancelBtn");
    QPushButton *hide = dialogButton(this, tr("Hide"), "dialogHideBtn");
    // Enter picks the button that keeps everything running.
    hide->setDefault(true);
    buttonLayout()->addWidget(quit);
    buttonLayout()->addWidget(cancel);
    buttonLayout()->addWidget(hide);

    connect(quit, &QPushButton::clicked, this, [this] {
        // Set before accept(), which ends exec(): the caller reads choice() right after that. Quit
        // and Hide both accept, so the result code cannot tell them apart.
        m_choice = QuitChoice;
        accept();
    });
    connect(hide, &QPushButton::clicked, this, [this] {
        m_choice = HideChoice;
        accept();
    });
    // Cancel leaves m_choice at NoChoice, and so does Escape, which also ends in reject().
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}
