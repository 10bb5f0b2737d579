#include "ui/formparts.h"

#include <QCheckBox>
#include <QLabel>

QWidget *separatorRule(QWidget *parent)
{
    auto *line = new QWidget(parent);
    line->setObjectName("settingsSeparator");
    line->setAttribute(Qt::WA_StyledBackground);
    line->setFixedHeight(1);
    return line;
}

QLabel *rowLabel(const QString &text, const QString &objectName, QWidget *firstLine, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(objectName);
    label->setFixedHeight(firstLine->sizeHint().height());
    return label;
}

QLabel *noteLabel(const QString &text, const QMargins &margins, QWidget *parent)
{
    auto *note = new QLabel(text, parent);
    note->setObjectName("settingsHint");
    note->setWordWrap(true);
    note->setContentsMargins(margins);
    return note;
}

QCheckBox *switchBox(const QString &text, QWidget *parent)
{
    auto *box = new QCheckBox(text, parent);
    box->setObjectName("settingsSwitch");
    box->setCursor(Qt::PointingHandCursor);
    return box;
}
