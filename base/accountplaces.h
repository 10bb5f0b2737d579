#pragma once

// The user account's keys and the places that run code as the user (at sign-in, in a new
// shell, at the next command typed): never served, whatever the shared root is. A peer that
// could read them would hold the user's keys; one that could write them would run its own
// program the next time the user signs in. Each platform names its own; the build picks the
// file that lists them. A place is named whether it exists or not, so that none can be made.

#include <QStringList>

#include <initializer_list>

QStringList accountPlaces();
// The keys that command-line tools keep in the home folder alike on every platform: remote
// logins, source hosting, containers, cloud and cluster accounts. Part of accountPlaces().
QStringList homeKeyPlaces(const QString &home);
// `names` (ASCII, relative) in `folder`, for the platforms' lists.
QStringList placesIn(const QString &folder, std::initializer_list<const char *> names);
