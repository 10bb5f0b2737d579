/*
 * Builds the small widgets that forms share, each owned by the parent passed in and named so that
 * a stylesheet can select it, and joins items into a list that reads well in a sentence.
 */
#include "ui/formparts.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>

QWidget *separatorRule(QWidget *parent)
{
    auto *line = new QWidget(parent);
    line->setObjectName("settingsSeparator");
    // A plain QWidget paints no stylesheet background without this attribute.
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

QString spokenList(const QStringList &items)
{
    // For an empty list value(0) gives an empty string, where first() would have no item to
    // return.
    if (items.size() < 2)
        return items.value(0);
    QString list = items.first();
    // Stops before the last item: from a, b, c it makes "a, b".
    for (qsizetype i = 1; i + 1 < items.size(); ++i)
        list = QCoreApplication::translate("FormParts", "%1, %2").arg(list, items.at(i));
    return QCoreApplication::translate("FormParts", "%1 and %2").arg(list, items.last());
}
