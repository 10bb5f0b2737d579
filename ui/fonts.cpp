#include "ui/fonts.h"

#include <QApplication>
#include <QFontDatabase>
#include <QtDebug>

void applyFonts()
{
    QStringList families;
    for (const char *file : {":/assets/Inconsolata-Regular.ttf", ":/assets/Inconsolata-SemiBold.ttf"}) {
        const int id = QFontDatabase::addApplicationFont(file);
        if (id >= 0)
            families << QFontDatabase::applicationFontFamilies(id);
    }
    // The stylesheet names the family once; a cut registered under another name would leave
    // every widget on the fallback.
    if (!families.contains("Inconsolata")) {
        qWarning() << "[applyFonts] Inconsolata did not register under the name the stylesheet"
                   << "asks for; got" << families;
    }
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setFamilies({"Inconsolata", "Inconsolata SemiBold", "Cascadia Mono", "Consolas", "monospace"});
    QApplication::setFont(font);
}
