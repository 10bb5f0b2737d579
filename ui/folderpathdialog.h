#pragma once

// Shown when no file manager opens a device's folder: the folder's path, to be copied and
// opened another way.

#include "ui/appdialog.h"

class QLineEdit;

class FolderPathDialog : public AppDialog
{
    Q_OBJECT

public:
    explicit FolderPathDialog(const QString &path, QWidget *parent = nullptr);

    QLineEdit *pathField() const { return m_path; }

private:
    QLineEdit *m_path = nullptr;
};
