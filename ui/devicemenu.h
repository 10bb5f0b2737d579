#pragma once

// What a device row offers on a right click, the Menu key or Shift+F10: open or copy its
// folder, copy its address, retry, mount or reconnect it, disconnect it, pair or unpair it,
// forget it. Only the actions
// that apply to the row as it is now are there; the folder's two stay in place, disabled,
// while there is no folder. Copying is done here; the rest is asked for through the signals,
// which the row hands on.

#include <QMenu>
#include <QPersistentModelIndex>

class DeviceMenu : public QMenu
{
    Q_OBJECT

public:
    DeviceMenu(const QPersistentModelIndex &index, QWidget *parent);

signals:
    void openFolderRequested();
    void retryRequested();
    void reconnectRequested();
    void disconnectRequested();
    void forgetRequested();
    void mountRequested();
    void pairRequested();
    void unpairRequested();

private:
    QAction *addNamedAction(const QString &text, const char *objectName);

    QPersistentModelIndex m_index;
};
