#pragma once

// Pairing with another device, as the person sees it: the six-digit code both devices show,
// the question whether the two match, then a wait for the other person's answer, and at last
// the outcome. Confirm (the default: Enter) answers yes; Cancel, Escape or closing answers no,
// at any time until the outcome is shown. The dialog never talks to the node: it reports the
// person's answer through `answered` and is told the outcome through finish().

#include "ui/appdialog.h"

class QLabel;
class QPushButton;

class PairingDialog : public AppDialog
{
    Q_OBJECT

public:
    // `name`: the other device's name; `code`: the code as shown ("123 456").
    PairingDialog(const QString &name, const QString &code, QWidget *parent = nullptr);

    QString code() const { return m_code; }
    // The outcome has been shown: nothing more is asked of the person.
    bool isFinished() const { return m_phase == Phase::Finished; }

    // The pairing ended: paired, or not for `reason` (a sentence without its full stop).
    void finish(bool paired, const QString &reason);

signals:
    // The person's answer: true once for Confirm; false for Cancel, even after Confirm.
    void answered(bool confirmed);

public slots:
    void reject() override;

private:
    enum class Phase {
        Asking,
        Waiting,
        Finished
    };

    void confirm();

    QString m_name;
    QString m_code;
    Phase m_phase = Phase::Asking;
    bool m_paired = false;
    QLabel *m_question = nullptr;
    QLabel *m_status = nullptr;
    QPushButton *m_confirm = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_close = nullptr;
};
