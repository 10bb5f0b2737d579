#pragma once

// One peer in the device list: badge, name, state dot and platform on the first line; the
// mount folder and the two counters, or the detail ("mounting · address", the failure reason)
// on the second; how the traffic with it is guarded (a lock, or a word) at the end of the first;
// Retry on a failed row, Mount on one that waits for the person. It shows what the model holds for its row and keeps no
// state of its own beyond the pressed look. A click on a mounted row opens its folder in the
// desktop's file browser; a right click, the Menu key or Shift+F10 opens its actions menu. From
// the keyboard a row takes the focus with Tab, and Enter or Space does what a click would: open a
// mounted row's folder, retry a failed one, mount one that waits.

#include <QPersistentModelIndex>
#include <QWidget>

class ElidedLabel;
class QLabel;
class QPushButton;

class DeviceRow : public QWidget
{
    Q_OBJECT

public:
    DeviceRow(const QPersistentModelIndex &index, QWidget *parent = nullptr);

    QString machineId() const;
    // Reads the row's state, texts and counters from the model again.
    void refresh();
    // Lights the row up for a moment, to point a person at it.
    void flash();

signals:
    void retryClicked();
    void mountClicked();
    // Chosen in the row's menu.
    void reconnectClicked();
    void disconnectClicked();
    void forgetClicked();
    void pairClicked();
    void unpairClicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    bool isMounted() const;
    // The lock, or the word, for how the traffic with the device is guarded.
    void refreshProtection(const QString &state);
    void openFolder();
    // At `globalPos`; it closes by itself and goes with the row should the row go first.
    void showMenu(const QPoint &globalPos);
    void setPressed(bool pressed);

    QPersistentModelIndex m_index;
    QLabel *m_dot = nullptr;
    ElidedLabel *m_mount = nullptr;
    QWidget *m_uploadGroup = nullptr;
    QWidget *m_downloadGroup = nullptr;
    QLabel *m_uploaded = nullptr;
    QLabel *m_downloaded = nullptr;
    ElidedLabel *m_detail = nullptr;
    QLabel *m_protection = nullptr;
    QPushButton *m_retry = nullptr;
    QPushButton *m_mountButton = nullptr;
    bool m_pressed = false;
};
