/*
 * Builds the button hidden; its tooltip doubles as its accessible name, since it bears only an
 * icon.
 */
#include "ui/revertbutton.h"

#include <QIcon>
#include <QToolButton>

QToolButton *revertButton(QWidget *parent, const QString &tooltip)
{
    auto *button = new QToolButton(parent);
    button->setObjectName("revertBtn");
    button->setIcon(QIcon(":/assets/reverse.svg"));
    button->setIconSize(QSize(14, 14));
    button->setFixedSize(22, 22);
    button->setCursor(Qt::PointingHandCursor);
    button->setToolTip(tooltip);
    button->setAccessibleName(tooltip);
    // A click leaves the keyboard focus in the field being edited; Tab still reaches the button.
    button->setFocusPolicy(Qt::TabFocus);
    QSizePolicy policy = button->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    button->setSizePolicy(policy);
    button->hide();
    return button;
}
