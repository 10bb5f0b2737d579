// Start at sign-in on desktops that follow the XDG autostart convention: an entry in
// ~/.config/autostart that runs the program with its tray argument.

#include "base/autostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

QString autostartEntryPath()
{
    // GenericConfigLocation follows XDG_CONFIG_HOME and falls back to ~/.config.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/autostart/kestrelfen.desktop");
}

// One Exec argument: quoted so that blanks and reserved characters survive, with the
// characters that stay special inside quotes escaped, "%" doubled so no launcher reads a
// field code, and finally the escapes every string value in a desktop entry goes through.
QString execArgument(const QString &argument)
{
    QString quoted;
    for (const QChar c : argument) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        quoted += c;
    }
    quoted = u'"' + quoted + u'"';
    quoted.replace(u'%', QStringLiteral("%%"));

    QString value;
    for (const QChar c : std::as_const(quoted)) {
        switch (c.unicode()) {
        case '\\': value += QStringLiteral("\\\\"); break;
        case '\n': value += QStringLiteral("\\n"); break;
        case '\t': value += QStringLiteral("\\t"); break;
        case '\r': value += QStringLiteral("\\r"); break;
        default: value += c;
        }
    }
    return value;
}

} // namespace

bool startsAtSignIn()
{
    return QFile::exists(autostartEntryPath());
}

void setStartAtSignIn(bool on)
{
    const QString path = autostartEntryPath();
    if (!on) {
        QFile::remove(path);
        return;
    }
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return;

    const QString entry =
        QStringLiteral("[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name=Kestrelfen\n"
                       "Exec=%1 %2\n"
                       "Terminal=false\n")
            .arg(execArgument(QCoreApplication::applicationFilePath()), QLatin1String(Autostart::TrayArgument));
    // Written whole or not at all, so a half-written entry never starts a broken command.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(entry.toUtf8());
    file.commit();
}

QString startAtSignInEntry()
{
    return autostartEntryPath();
}
