#include "ui/trustchoices.h"

#include "ui/formparts.h"

#include <QLabel>
#include <QRadioButton>
#include <QVBoxLayout>

#include <tuple>

namespace {

// The radio's indicator width plus its spacing in the stylesheet (16 + 10): a choice's note
// starts under its text. Change both together.
constexpr int ChoiceTextIndent = 26;

struct Choice
{
    QString text;
    QString meaning;
};

// A question with its two choices, each over the line saying what it means. The choices share
// a parent of their own, so that they exclude each other and no other.
QWidget *question(const QString &text, const Choice &first, const Choice &second, QRadioButton **firstButton,
                  QRadioButton **secondButton, QWidget *parent)
{
    auto *group = new QWidget(parent);
    group->setAccessibleName(text);
    auto *layout = new QVBoxLayout(group);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto *label = new QLabel(text, group);
    label->setObjectName("settingsLabel");
    layout->addWidget(label);
    for (const auto &[choice, button] : {std::pair{&first, firstButton}, std::pair{&second, secondButton}}) {
        layout->addSpacing(8);
        *button = new QRadioButton(choice->text, group);
        (*button)->setObjectName("settingsChoice");
        (*button)->setCursor(Qt::PointingHandCursor);
        (*button)->setAccessibleDescription(choice->meaning);
        layout->addWidget(*button);
        layout->addSpacing(2);
        layout->addWidget(noteLabel(choice->meaning, QMargins(ChoiceTextIndent, 0, 0, 0), group));
    }
    return group;
}

} // namespace

TrustChoices::TrustChoices(QWidget *parent)
    : QWidget(parent)
{
    setObjectName("trustChoices");
    QWidget *who =
        question(tr("Who may use my shared folder"),
                 {tr("Every device on this network"), tr("Any device here that runs Kestrelfen can open your folder.")},
                 {tr("Paired devices only"), tr("Only devices you have paired with, and never unencrypted.")},
                 &m_everyDevice, &m_pairedOnly, this);
    QWidget *found = question(
        tr("When a new device is found"), {tr("Mount it automatically"), tr("Its folder shows up here at once.")},
        {tr("Ask me first"), tr("It waits in the list until you choose Mount.")}, &m_automatic, &m_askFirst, this);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    layout->addWidget(who);
    layout->addWidget(found);
    setChoices(false, false);

    // Only a choice being made is announced, not the one it replaces.
    const std::tuple<QRadioButton *, void (TrustChoices::*)(bool), bool> answers[] = {
        {m_everyDevice, &TrustChoices::pairedOnlyChosen, false},
        {m_pairedOnly, &TrustChoices::pairedOnlyChosen, true},
        {m_automatic, &TrustChoices::askFirstChosen, false},
        {m_askFirst, &TrustChoices::askFirstChosen, true},
    };
    for (const auto &[button, signal, value] : answers) {
        connect(button, &QRadioButton::toggled, this, [this, signal = signal, value = value](bool on) {
            if (on)
                emit(this->*signal)(value);
        });
    }
}

bool TrustChoices::pairedOnly() const
{
    return m_pairedOnly->isChecked();
}

bool TrustChoices::askFirst() const
{
    return m_askFirst->isChecked();
}

void TrustChoices::setChoices(bool pairedOnly, bool askFirst)
{
    const QSignalBlocker blocker(this);
    (pairedOnly ? m_pairedOnly : m_everyDevice)->setChecked(true);
    (askFirst ? m_askFirst : m_automatic)->setChecked(true);
}
