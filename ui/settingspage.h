#pragma once

// The second page of the main window: this machine's name, the shared root, the transfer port,
// read-only sharing, start at sign-in, detailed logs, and security: this machine's fingerprint,
// who may use the shared folder and whether new devices are mounted without asking. It keeps nothing of its own: every
// value is read from the settings, and after each write the field shows what the settings now
// report, so the page always shows the value in effect.

#include <QWidget>

class ElidedLabel;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class TrustChoices;

class SettingsPage : public QWidget
{
    Q_OBJECT

public:
    explicit SettingsPage(QWidget *parent = nullptr);

    // What is wrong with a typed port or name, in a sentence for beside the field; empty when
    // it can be stored. A name is "hint"-only when it is stored as something else (empty: the
    // host name; cut at the most it may hold).
    static QString portProblem(const QString &text);
    static QString nameProblem(const QString &text);
    static QString nameHint(const QString &text);
    // Why `root` cannot be served as it is (missing, not a folder), or what sharing it exposes;
    // empty for an ordinary folder.
    static QString rootProblem(const QString &root);

    // This machine's certificate fingerprint as groups of four hexadecimal digits; empty when
    // it has none.
    void setFingerprint(const QString &text);
    // The two trust choices were stored elsewhere (the first-start question): shown again.
    void refreshTrustChoices();
    // A change waits for the next start.
    bool restartPending() const;

signals:
    // "Send feedback" was clicked; the main window opens the feedback dialog.
    void feedbackRequested();
    // "Restart now" was clicked: quit in order and start the program again.
    void restartRequested();
    // The machine name was committed with another value: the node says it in its next hello.
    void machineNameChanged(QString name);
    // The person chose whether new devices wait for their word; stored already.
    void askBeforeMountingChanged(bool ask);

protected:
    // Name and port are written lazily; leaving the page must not lose what was typed.
    void hideEvent(QHideEvent *event) override;
    // The shared root may have gone or changed meanwhile.
    void showEvent(QShowEvent *event) override;

private:
    void commitName();
    void commitPort();
    void applyRoot(const QString &path);
    void chooseRoot();
    void refreshRevertButtons();
    void refreshNameNote();
    void refreshPortNote();
    void refreshRootNote();
    void refreshRestartNote();

    QLineEdit *m_name = nullptr;
    QLineEdit *m_port = nullptr;
    ElidedLabel *m_root = nullptr;
    QLabel *m_rootNote = nullptr;
    QLabel *m_nameNote = nullptr;
    QLabel *m_portNote = nullptr;
    QWidget *m_restartNote = nullptr;
    QLabel *m_restartText = nullptr;
    QToolButton *m_nameRevert = nullptr;
    QToolButton *m_rootRevert = nullptr;
    QToolButton *m_portRevert = nullptr;
    QCheckBox *m_readOnly = nullptr;
    QCheckBox *m_signIn = nullptr;
    QCheckBox *m_detailed = nullptr;
    QLabel *m_fingerprint = nullptr;
    QPushButton *m_copyFingerprint = nullptr;
    QString m_fingerprintText;
    TrustChoices *m_trust = nullptr;

    // What this run started with: the node takes these up only when it is created.
    struct Started
    {
        QString root;
        int port = 0;
        bool readOnly = false;
        bool pairedOnly = false;
    } m_started;
};
