#pragma once

// Sets a dynamic property that the stylesheet selects on ("state", "pressed", "focused",
// "error"). The style reads properties only when it polishes a widget, so the widget is
// polished again at once, unless the value is the one it has; without that the old look stays
// until something else re-polishes it.

#include <QVariant>

class QWidget;

void setStyleProperty(QWidget *widget, const char *name, const QVariant &value);
