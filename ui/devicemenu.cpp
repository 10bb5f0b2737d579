/*
 * Builds a context menu for one device from the model's roles, read once as the menu is made.
 * Those values decide which actions exist and which are enabled, and the menu does not follow
 * later changes. The copy actions write to the clipboard themselves, while the others only emit a
 * signal.
 */
#include "ui/devicemenu.h"

#include "ui/devicemodel.h"

#include <QApplication>
#include <QClipboard>

DeviceMenu::DeviceMenu(const QPersistentModelIndex &index, QWidget *parent)
    : QMenu(parent)
    , m_index(index)
{
    setObjectName("deviceMenu");
    setAccessibleName(tr("Device actions"));
    const QString state = index.data(DeviceModel::StateRole).toString();
    const QString folder = index.data(DeviceModel::MountPointRole).toString();

    QAction *open = addNamedAction(tr("&Open folder"), "deviceMenuOpen");
    // The role is empty unless the device is mounted, so both folder actions are also disabled
    // while it is not responding.
    open->setEnabled(!folder.isEmpty());
    connect(open, &QAction::triggered, this, &DeviceMenu::openFolderRequested);
    QAction *copyPath = addNamedAction(tr("Copy folder &path"), "deviceMenuCopyPath");
    copyPath->setEnabled(!folder.isEmpty());
    // Reads the folder at the click, through an index that follows its row when others are
    // removed. If the row itself has gone, the text is empty.
    connect(copyPath, &QAction::triggered, this,
            [this] { QApplication::clipboard()->setText(m_index.data(DeviceModel::MountPointRole).toString()); });
    QAction *copyAddress = addNamedAction(tr("Copy &address"), "deviceMenuCopyAddress");
    connect(copyAddress, &QAction::triggered, this,
            [this] { QApplication::clipboard()->setText(m_index.data(DeviceModel::AddressRole).toString()); });

    addSeparator();
    if (state == u"failed")
        connect(addNamedAction(tr("&Retry"), "deviceMenuRetry"), &QAction::triggered, this,
                &DeviceMenu::retryRequested);
    if (state == u"awaitingConsent")
        connect(addNamedAction(tr("&Mount"), "deviceMenuMount"), &QAction::triggered, this,
                &DeviceMenu::mountRequested);
    // Only an offline device can reconnect, so the menu has exactly one of these two.
    if (index.data(DeviceModel::CanReconnectRole).toBool())
        connect(addNamedAction(tr("&Reconnect"), "deviceMenuReconnect"), &QAction::triggered, this,
                &DeviceMenu::reconnectRequested);
    else
        connect(addNamedAction(tr("&Disconnect"), "deviceMenuDisconnect"), &QAction::triggered, this,
                &DeviceMenu::disconnectRequested);
    // Pair and Unpair are decided separately: a connected device whose identity changed gets both.
    if (index.data(DeviceModel::CanPairRole).toBool())
        connect(addNamedAction(tr("Pa&ir…"), "deviceMenuPair"), &QAction::triggered, this, &DeviceMenu::pairRequested);
    if (index.data(DeviceModel::CanUnpairRole).toBool())
        connect(addNamedAction(tr("&Unpair"), "deviceMenuUnpair"), &QAction::triggered, this,
                &DeviceMenu::unpairRequested);
    if (index.data(DeviceModel::RememberedRole).toBool())
        connect(addNamedAction(tr("&Forget"), "deviceMenuForget"), &QAction::triggered, this,
                &DeviceMenu::forgetRequested);
}

QAction *DeviceMenu::addNamedAction(const QString &text, const char *objectName)
{
    // The menu's accessible item names are the texts without their mnemonic marks.
    QAction *action = addAction(text);
    action->setObjectName(QString::fromLatin1(objectName));
    return action;
}
