/*
 * Builds a dialog that names the shared folder and says what peers may do in it, with wording
 * picked by the read-only flag. Both buttons accept the dialog, so its result code can't tell them
 * apart; the caller reads settingsRequested() once exec() returns.
 */
#include "ui/firststartdialog.h"

#include <QBoxLayout>
#include <QDir>
#include <QLabel>
#include <QPushButton>

FirstStartDialog::FirstStartDialog(const QString &root, bool readOnly, QWidget *parent)
    : AppDialog(tr("Welcome to Kestrelfen"), 420, parent)
{
    setObjectName("firstStartDialog");

    auto *heading = wrappedLabel(tr("This PC now shares a folder"), "dialogHeading");
    // Shown with the platform's separators: on Windows, C:/Share reads C:\Share.
    auto *path = wrappedLabel(QDir::toNativeSeparators(root), "dialogPath");
    path->setTextInteractionFlags(Qt::TextSelectableByMouse);
    const QString reach = readOnly ? tr("Every device on this network that runs Kestrelfen can open and copy the "
                                        "files in it, but change nothing.")
                                   : tr("Every device on this network that runs Kestrelfen can open, change and "
                                        "delete the files in it.");
    // The access sentence is chosen above and joined here to text that fits both cases, so each
    // piece is translated separately.
    auto *intro = wrappedLabel(reach + QStringLiteral("\n\n")
                                   + tr("There is no password: being on the same network is enough.\n\n"
                                        "Choose another folder, or share it read-only, in Settings."),
                               "dialogIntro");
    contentLayout()->addWidget(heading);
    contentLayout()->addSpacing(10);
    contentLayout()->addWidget(path);
    contentLayout()->addSpacing(10);
    contentLayout()->addWidget(intro);

    QPushButton *settings = dialogButton(this, tr("Open Settings"), QStringLiteral("dialogSettingsBtn"));
    QPushButton *ok = dialogButton(this, tr("OK"), QStringLiteral("dialogConnectBtn"));
    ok->setDefault(true);
    buttonLayout()->addWidget(settings);
    buttonLayout()->addWidget(ok);
    connect(settings, &QPushButton::clicked, this, [this] {
        // Set before accept(), which ends exec(), so the caller finds the flag ready. OK or
        // closing the window leaves it false.
        m_settingsRequested = true;
        accept();
    });
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    ok->setFocus();
}
