#include "base/accountplaces.h"

#include <QDir>

QStringList placesIn(const QString &folder, std::initializer_list<const char *> names)
{
    QStringList places;
    for (const char *name : names)
        places << QDir(folder).filePath(QString::fromLatin1(name));
    return places;
}

QStringList homeKeyPlaces(const QString &home)
{
    // .ssh: keys and authorized_keys; .netrc: passwords curl, ftp and git send; .gitconfig:
    // git runs what it names (pager, hooks path, credential helper); .git-credentials: git's
    // stored passwords; .docker: registry logins and context keys; .aws, .kube: cloud and
    // cluster credentials.
    return placesIn(home, {".ssh", ".netrc", ".gitconfig", ".git-credentials", ".docker", ".aws", ".kube"});
}
