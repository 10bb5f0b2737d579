// Start at sign-in on Windows: a value under the user's Run key that starts the program
// with its tray argument.

#include "base/autostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>

namespace {

const QString RunKey = QStringLiteral(R"(HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run)");
const QString RunValueName = QStringLiteral("Kestrelfen");

} // namespace

bool startsAtSignIn()
{
    return QSettings(RunKey, QSettings::NativeFormat).contains(RunValueName);
}

void setStartAtSignIn(bool on)
{
    QSettings run(RunKey, QSettings::NativeFormat);
    if (!on) {
        run.remove(RunValueName);
        return;
    }
    const QString program = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
    run.setValue(RunValueName, QStringLiteral("\"%1\" %2").arg(program, QLatin1String(Autostart::TrayArgument)));
}

QString startAtSignInEntry()
{
    return {};
}
