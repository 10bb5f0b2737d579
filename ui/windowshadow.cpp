/*
 * Draws a window's shadow with a blurred effect on a child widget, and switches the window between
 * its shadowed and plain look, re-polishing styles only when that look changes.
 */
#include "ui/windowshadow.h"

#include <QGraphicsDropShadowEffect>
#include <QStyle>
#include <QWidget>

QWidget *makeWindowShadow(QWidget *window)
{
    auto *shadow = new QWidget(window);
    shadow->setObjectName("windowShadow");
    shadow->setAttribute(Qt::WA_StyledBackground);
    shadow->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *effect = new QGraphicsDropShadowEffect(shadow);
    effect->setBlurRadius(28);
    effect->setOffset(0, 6);
    effect->setColor(QColor(0, 0, 0, 160));
    shadow->setGraphicsEffect(effect);
    shadow->lower();
    return shadow;
}

int shadowMargin(bool composited)
{
    return composited ? 18 : 0;
}

void applyCompositing(QWidget *window, QWidget *shadow, bool composited)
{
    const int margin = shadowMargin(composited);
    window->setContentsMargins(margin, margin, margin, margin);
    shadow->setVisible(composited);
    // An unset property also reads as false, so without isValid() a first call with composited
    // false would return here and leave the property unset.
    if (window->property("composited").isValid() && window->property("composited").toBool() == composited)
        return;
    window->setProperty("composited", composited);
    // The rules that read the property select on the window's descendants: each is polished
    // again, not only the window.
    QStyle *style = window->style();
    // findChildren() leaves out the window itself, so it is appended to the list.
    const QList<QWidget *> widgets = window->findChildren<QWidget *>() << window;
    for (QWidget *widget : widgets) {
        style->unpolish(widget);
        style->polish(widget);
    }
}
