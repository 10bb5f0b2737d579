#pragma once

// The user's settings, read and written one key at a time through these accessors. Each call
// opens its own QSettings (organisation and application "Kestrelfen"), so nothing is cached and
// any thread may call them. Writers remove a key rather than store its default, so the store
// only ever holds what the user changed.

#include <QString>

QString sharedRoot();
void setSharedRoot(const QString &path);
QString defaultSharedRoot();

QString machineName();
void setMachineName(const QString &name);

int portSetting(const QString &key, int fallback);
int discoveryPort();
int transferPort();
int defaultTransferPort();
void setTransferPort(int port);

bool detailedLogging();
// Also switches the running process's debug output and the flag the log header reports.
void setDetailedLogging(bool on);

bool startsAtSignIn();
void setStartAtSignIn(bool on);
