#include "ui/windowshadow.h"

#include <QGraphicsDropShadowEffect>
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
