#include "ui/colourscheme.h"

#include <QGuiApplication>
#include <QPalette>
#include <QStyleHints>

bool colourSchemeIsDark()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    switch (QGuiApplication::styleHints()->colorScheme()) {
    case Qt::ColorScheme::Dark: return true;
    case Qt::ColorScheme::Light: return false;
    case Qt::ColorScheme::Unknown: break;
    }
#endif
    // Without a reported scheme (or before Qt 6.5, which cannot report one), the palette tells.
    return QGuiApplication::palette().color(QPalette::Active, QPalette::Window).lightness() < 128;
}
