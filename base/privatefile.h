#pragma once

#include <QByteArray>
#include <QString>

// Writes `bytes` to `path` readable and writable by this account alone, replacing any file there at once (a reader sees the old file or the new, never a part). False with a sentence in `error` when it cannot.
bool writePrivateFile(const QString &path, const QByteArray &bytes, QString *error);

// The folder of the program's files that only this account may read (its key pair): beside
// the settings file on Linux; on Windows, where the settings live in the registry, the
// account's own application data. Never served to peers, whatever the shared root.
QString privateFolder();
