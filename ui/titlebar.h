#pragma once

// The title bar that replaces the native one: in the window form it carries the two page tabs
// and the caption buttons, in the dialog form only the icon, the title and the close button.

#include <QIcon>
#include <QWidget>

class QLabel;
class QToolButton;

inline constexpr int TITLEBAR_HEIGHT = 36;
inline constexpr int TITLEBAR_TAB_HEIGHT = 32;

class TitleBar : public QWidget
{
    Q_OBJECT

public:
    enum Tab {
        DeviceListTab = 0,
        SettingsTab = 1
    };
    Q_ENUM(Tab)

    explicit TitleBar(bool dialogForm, QWidget *parent = nullptr);

    void setTitle(const QString &text);
    // Checks the tab's button and announces it, also when it was current already, so whoever
    // switches pages on the signal never misses a request. Does nothing in the dialog form.
    void setCurrentTab(Tab tab);

signals:
    void tabSelected(TitleBar::Tab tab);
    // A left press on the bar's empty area asked the window manager to move the window.
    void moveStarted();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QToolButton *tabButton(const QString &objectName, const QString &tooltip, const QString &glyph);
    QToolButton *captionButton(const QString &objectName, const QString &name, const QString &normal,
                               const QString &hover);

    QLabel *m_icon = nullptr;
    QLabel *m_title = nullptr;
    QToolButton *m_deviceListTab = nullptr;
    QToolButton *m_settingsTab = nullptr;
    QToolButton *m_minimise = nullptr;
    QToolButton *m_maximise = nullptr;
    QToolButton *m_close = nullptr;
    QIcon m_closeIcon;
};
