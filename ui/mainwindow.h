#pragma once

// The program's one top-level window and its tray icon: a frameless window with the device
// list and the settings page, this machine's address in the status bar, the tray menu with a
// dot per device, and the node, whose signals it hands to the pages and to tray messages.
// Closing the window hides it; only Quit ends the program.

#include <QHash>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QSystemTrayIcon>

class DeviceList;
class DeviceModel;
class LocalNode;
class PairingDialog;
class QAction;
class QMenu;
class QStackedWidget;
class SettingsPage;
class TitleBar;

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    // Takes the node and the devices it reports, both made and not yet wired; the node goes
    // first when the window does, before any widget that shows what it reports.
    MainWindow(LocalNode *node, DeviceModel *devices, QWidget *parent = nullptr);
    ~MainWindow() override;

    // After the event loop: the program was asked to start again (Restart now).
    bool restartRequested() const { return m_restartRequested; }

public slots:
    // Brings the window up from hidden or minimised and to the front.
    void restoreWindow();
    // Once per user, ever: what this machine shares and with whom, over the window; then, once
    // too, who may use the folder and whether new devices are mounted without asking.
    void showFirstStartNotice();
    // The node offers a pairing with a device: its code, over the window. A pairing with that
    // device still waiting for the person is brought to the front instead.
    void showPairing(const QString &machineId, const QString &name, const QString &code);
    // The pairing with the device ended; the open dialog for it, if any, says how.
    void pairingFinished(const QString &machineId, bool paired, const QString &reason);
    // Quit, or Restart now: asks first when programs use mounted devices' folders, then ends
    // the event loop.
    void requestQuit(bool restart = false);

signals:
    // The person's answer to the code shown for the device (see PairingDialog::answered).
    void pairingAnswered(QString machineId, bool confirmed);
    // The person's row actions, for the node.
    void pairRequested(QString machineId);
    void unpairRequested(QString machineId);
    void mountApproved(QString machineId);
    // The person chose whether new devices wait for their word; stored already.
    void askBeforeMountingChanged(bool ask);

protected:
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Shadow margins and rounded corners where a compositor blends them, neither where not.
    void setComposited(bool composited);
    void buildTray();
    // The icon's dot and the tooltip: the devices' worst state and how many are in each.
    void refreshTrayState();
    void rebuildTrayDevices();
    void buildStatusBar();
    void selectTab(int tab);
    void hideToTray();
    void showCloseNotice();
    // Device and thank-you notices: only where a tray was there at start and can show them.
    bool canShowTrayMessages() const;
    void showDeviceMessage(const QString &title, const QString &text, QSystemTrayIcon::MessageIcon icon);
    void showTrayMessage(const QString &title, const QString &text, QSystemTrayIcon::MessageIcon icon, int ms);
    void openFeedback();
    // A modal box over the window, titled with the program's name, with one OK button.
    void showMessageBox(QMessageBox::Icon icon, const QString &text, const QString &informative);

    QAction *m_deviceListAction = nullptr;
    QAction *m_quitAction = nullptr;
    QAction *m_settingsAction = nullptr;
    QAction *m_feedbackAction = nullptr;
    QSystemTrayIcon *m_trayIcon = nullptr;
    QMenu *m_trayMenu = nullptr;
    QString m_trayState; // the state the icon's dot shows
    QList<QAction *> m_deviceActions; // the tray menu's device entries and their separator
    TitleBar *m_titleBar = nullptr;
    QWidget *m_windowShadow = nullptr;
    QStackedWidget *m_contentStack = nullptr;
    DeviceList *m_deviceList = nullptr;
    SettingsPage *m_settingsPage = nullptr;
    bool m_composited = false;
    bool m_trayAvailable = false; // read once: a tray that comes or goes later changes nothing
    bool m_quitting = false; // the application is ending: closing may close for real
    bool m_restartRequested = false;
    LocalNode *m_node = nullptr;
    DeviceModel *m_devices = nullptr;
    QHash<QString, QPointer<PairingDialog>> m_pairings; // by machine id, while open
};
