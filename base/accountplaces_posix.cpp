// The account's keys and start-up places on desktops that follow the XDG base directories.

#include "base/accountplaces.h"

#include <QDir>

namespace {

// The folder an XDG variable names and the default it stands for. Both are kept where they
// differ: the sign-in that reads them may see the variable otherwise than this process does.
QStringList xdgFolders(const char *variable, const QString &fallback)
{
    QStringList folders{QDir::cleanPath(fallback)};
    const QString named = qEnvironmentVariable(variable);
    // The XDG rules ignore a relative path.
    if (QDir::isAbsolutePath(named) && !folders.contains(QDir::cleanPath(named)))
        folders << QDir::cleanPath(named);
    return folders;
}

} // namespace

QStringList accountPlaces()
{
    const QString home = QDir::homePath();
    QStringList places = homeKeyPlaces(home);
    // Keys: OpenPGP, and the certificate store browsers share.
    places << placesIn(home, {".gnupg", ".pki"});
    // Read by login shells, interactive shells and X sessions as they start (.bash_aliases by
    // Debian's .bashrc, .pam_environment by the sign-in itself).
    places << placesIn(home,
                       {".profile", ".bash_profile", ".bash_login", ".bashrc", ".bash_aliases", ".bash_logout",
                        ".zshrc", ".zshenv", ".zprofile", ".zlogin", ".zlogout", ".xprofile", ".xsession",
                        ".xsessionrc", ".xinitrc", ".pam_environment"});
    // Put before the system's folders on the command path by Debian's .profile: a program left
    // there runs in place of the one the user types.
    places << placesIn(home, {"bin", ".local/bin"});
    for (const QString &config : xdgFolders("XDG_CONFIG_HOME", home + QStringLiteral("/.config"))) {
        // Entries started at sign-in, the user's services and their environment, fish's start-up
        // files, git's configuration and stored passwords, and the scripts Plasma runs at sign-in.
        places << placesIn(
            config,
            {"autostart", "systemd/user", "environment.d", "fish", "git", "autostart-scripts", "plasma-workspace/env"});
    }
    for (const QString &data : xdgFolders("XDG_DATA_HOME", home + QStringLiteral("/.local/share"))) {
        // The user's installed services, and the keyrings that hold their passwords.
        places << placesIn(data, {"systemd/user", "keyrings"});
    }
    return places;
}
