#include "ui/styleproperty.h"

#include <QStyle>
#include <QWidget>

void setStyleProperty(QWidget *widget, const char *name, const QVariant &value)
{
    // Polishing is not free, and rows refresh with every traffic report.
    if (widget->property(name) == value)
        return;
    widget->setProperty(name, value);
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}
