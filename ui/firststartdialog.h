#pragma once

// Shown once, at the first start: which folder this machine shares, that every device on the
// network running Kestrelfen reaches it, and that no password guards it, with the way to
// Settings to change that.

#include "ui/appdialog.h"

class FirstStartDialog : public AppDialog
{
    Q_OBJECT

public:
    // `root`: the shared folder; `readOnly`: whether peers may only read it.
    FirstStartDialog(const QString &root, bool readOnly, QWidget *parent = nullptr);

    // After exec(): the person asked for the settings.
    bool settingsRequested() const { return m_settingsRequested; }

private:
    bool m_settingsRequested = false;
};
