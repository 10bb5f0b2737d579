/*
 * Shows a folder's path in a read-only field and offers to put it on the clipboard. Copy accepts
 * the dialog and Close rejects it.
 */
#include "ui/folderpathdialog.h"

#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

FolderPathDialog::FolderPathDialog(const QString &path, QWidget *parent)
    : AppDialog(tr("Open Folder"), 420, parent)
{
    setObjectName("folderPathDialog");

    auto *intro =
        wrappedLabel(tr("No file manager opened the folder. Copy its path to open it another way."), "dialogIntro");
    // Read-only but focusable, so the path can also be selected in part.
    m_path = new QLineEdit(path, this);
    m_path->setObjectName("dialogPath");
    m_path->setReadOnly(true);
    m_path->setAccessibleName(tr("Folder path"));
    // A line edit given text puts its cursor at the end, which would scroll a long path to its
    // tail; this shows its start.
    m_path->setCursorPosition(0);
    contentLayout()->addWidget(intro);
    contentLayout()->addSpacing(12);
    contentLayout()->addWidget(m_path);

    QPushButton *close = dialogButton(this, tr("Close"), "dialogCancelBtn");
    QPushButton *copy = dialogButton(this, tr("Copy"), "dialogCopyBtn");
    copy->setDefault(true);
    buttonLayout()->addWidget(close);
    buttonLayout()->addWidget(copy);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    // Captures the path by value, since the constructor's reference may be gone by the click. The
    // whole path is copied, whatever part is selected.
    connect(copy, &QPushButton::clicked, this, [this, path] {
        QApplication::clipboard()->setText(path);
        accept();
    });
    copy->setFocus();
}
