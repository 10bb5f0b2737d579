#include "ui/trayicon.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>

QColor stateColour(const QString &state)
{
    if (state == u"mounted")
        return QColor(0x4E, 0xC9, 0x7A);
    if (state == u"mounting" || state == u"notResponding")
        return QColor(0xE0, 0xA3, 0x3C);
    if (state == u"failed")
        return QColor(0xE0, 0x57, 0x4C);
    if (state == u"awaitingConsent")
        return QColor(0xC7, 0xCB, 0xD1);
    // Lighter than the window's idle dot: on a dark panel that one would vanish.
    return QColor(0x8D, 0x92, 0x9A);
}

QIcon dotIcon(const QColor &colour)
{
    const qreal ratio = qGuiApp->devicePixelRatio();
    QPixmap pixmap(qRound(16 * ratio), qRound(16 * ratio));
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawEllipse(QRectF(4, 4, 8, 8));
    return QIcon(pixmap);
}

QIcon trayIcon(const QString &state)
{
    const QIcon glyph(QStringLiteral(":/assets/kestrelfen_tray_icon.svg"));
    QIcon icon;
    for (const int size : {16, 20, 22, 24, 32, 48, 64}) {
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        glyph.paint(&painter, image.rect());
        // In the glyph's own 32-unit square: the dot sits on the folder's top right corner,
        // ringed in the folder's dark so it stands apart from the light outline.
        painter.scale(size / 32.0, size / 32.0);
        painter.setPen(QPen(QColor(0x19, 0x1A, 0x1D), 2));
        painter.setBrush(stateColour(state));
        painter.drawEllipse(QPointF(25, 8), 6, 6);
        painter.end();
        icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}
