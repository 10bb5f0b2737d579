#pragma once

// The second page of the main window: this machine's name, the shared root, the transfer port,
// read-only sharing, start at sign-in and detailed logs. It keeps nothing of its own: every
// value is read from the settings, and after each write the field shows what the settings now
// report, so the page always shows the value in effect.

#include <QWidget>

class ElidedLabel;
class QCheckBox;
class QLabel;
class QLineEdit;
class QToolButton;

class SettingsPage : public QWidget
{
    Q_OBJECT

public:
    explicit SettingsPage(QWidget *parent = nullptr);

signals:
    // "Send feedback" was clicked; the main window opens the feedback dialog.
    void feedbackRequested();

protected:
    // Name and port are written lazily; leaving the page must not lose what was typed.
    void hideEvent(QHideEvent *event) override;

private:
    void commitName();
    void commitPort();
    void applyRoot(const QString &path);
    void chooseRoot();
    void refreshRevertButtons();

    QLineEdit *m_name = nullptr;
    QLineEdit *m_port = nullptr;
    ElidedLabel *m_root = nullptr;
    QLabel *m_exposure = nullptr;
    QToolButton *m_nameRevert = nullptr;
    QToolButton *m_rootRevert = nullptr;
    QToolButton *m_portRevert = nullptr;
    QCheckBox *m_readOnly = nullptr;
    QCheckBox *m_signIn = nullptr;
    QCheckBox *m_detailed = nullptr;
};
