/*
 * Falls back to a modal dialog when openUrl() returns false; exec() then holds the caller until
 * that dialog closes.
 */
#include "ui/openfolder.h"

#include "ui/folderpathdialog.h"

#include <QDesktopServices>
#include <QUrl>
#include <QtDebug>

void openFolder(const QString &path, QWidget *parent)
{
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
        return;
    qWarning() << "[openFolder] no file manager opened:" << path;
    FolderPathDialog dialog(path, parent);
    dialog.exec();
}
