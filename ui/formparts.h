#pragma once

// Small parts that the pages and dialogs lay out their forms with.

#include <QMargins>
#include <QString>
#include <QStringList>

class QCheckBox;
class QLabel;
class QWidget;

// The switch's indicator width plus its spacing in the stylesheet (34 + 12): a note under a
// switch is indented by it so that it starts under the switch's text. Change both together.
inline constexpr int SwitchTextIndent = 46;

// A full-width 1-pixel rule ("settingsSeparator") between groups of a form.
QWidget *separatorRule(QWidget *parent);

// A form row's label, its height fixed at the size-hint height of `firstLine` (the first line
// of its group), so the label lines up with the field and not with any note beneath it.
QLabel *rowLabel(const QString &text, const QString &objectName, QWidget *firstLine, QWidget *parent);

// A word-wrapped note ("settingsHint") with `margins` around its text.
QLabel *noteLabel(const QString &text, const QMargins &margins, QWidget *parent);

// Items as a sentence names them: "a", "a and b", "a, b and c" (in the program's language,
// whatever the system's locale).
QString spokenList(const QStringList &items);

// An on/off switch ("settingsSwitch"): a check box the stylesheet draws as a switch.
QCheckBox *switchBox(const QString &text, QWidget *parent);
