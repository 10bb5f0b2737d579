#pragma once

// The user's settings, read and written one key at a time through these accessors. Each call
// opens its own QSettings (organisation and application "Kestrelfen"), so nothing is cached and
// any thread may call them. Writers remove a key rather than store its default, so the store
// only ever holds what the user changed.

#include <QObject>
#include <QString>

// Tells whoever shows or applies a setting that a writer below changed it. Start at sign-in
// lives apart (autostart.h); detailed logging is applied by whoever changes it, as logging
// does not read settings.
class Settings : public QObject
{
    Q_OBJECT

public:
    // Process-wide; emits on the thread of the writer that changed the value.
    static Settings &notifier();

signals:
    // `key` as stored ("logging/detailed"), once per write that changed what is stored.
    void changed(const QString &key);

private:
    Settings() = default;
};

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
void setDetailedLogging(bool on);
