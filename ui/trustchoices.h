#pragma once

// The two questions of trust, each with its two choices and a line on what each means: who
// may use the shared folder (every device on this network, or paired devices only) and what
// happens when a new device is found (mounted at once, or only once the person allows it).
// The settings page and the first-start question show the same widget; it stores nothing
// itself. Arrow keys move between the two choices of a question, Tab between questions.

#include <QWidget>

class QRadioButton;

class TrustChoices : public QWidget
{
    Q_OBJECT

public:
    explicit TrustChoices(QWidget *parent = nullptr);

    bool pairedOnly() const;
    bool askFirst() const;
    // Shows the choices without announcing them.
    void setChoices(bool pairedOnly, bool askFirst);

signals:
    // The person picked a choice.
    void pairedOnlyChosen(bool pairedOnly);
    void askFirstChosen(bool askFirst);

private:
    QRadioButton *m_everyDevice = nullptr;
    QRadioButton *m_pairedOnly = nullptr;
    QRadioButton *m_automatic = nullptr;
    QRadioButton *m_askFirst = nullptr;
};
