/*
 * Reads the whole sheet as UTF-8 and hands it to qApp, so the QApplication must exist before the
 * call.
 */
#include "ui/stylesheet.h"

#include <QApplication>
#include <QFile>
#include <QtDebug>

void applyStyleSheet()
{
    QFile file(":/assets/kestrelfen.qss");
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qWarning() << "[applyStyleSheet] could not open the stylesheet:" << file.errorString();
        return;
    }
    qApp->setStyleSheet(QString::fromUtf8(file.readAll()));
}
