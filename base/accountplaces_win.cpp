// The account's keys and start-up places on Windows: those of the profile folder, the user's
// Startup folder and PowerShell's profiles.

#include "base/accountplaces.h"

#include <QDir>
#include <QStandardPaths>

QStringList accountPlaces()
{
    const QString home = QDir::homePath();
    QStringList places = homeKeyPlaces(home);
    // curl reads _netrc as well as .netrc here.
    places << placesIn(home, {"_netrc"});
    // The Start Menu's programs folder (the roaming profile's, or where policy moved it) holds
    // Startup, whose every entry runs at sign-in.
    const QString programs = QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
    if (!programs.isEmpty())
        places << placesIn(programs, {"Startup"});
    // Windows PowerShell's and PowerShell's profiles, run by every new session.
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!documents.isEmpty())
        places << placesIn(documents, {"WindowsPowerShell", "PowerShell"});
    // Gpg4win's keys.
    const QString roaming = qEnvironmentVariable("APPDATA");
    if (!roaming.isEmpty())
        places << placesIn(QDir::fromNativeSeparators(roaming), {"gnupg"});
    return places;
}
