#pragma once

// What closing the main window asks where the desktop has no system tray: hide the window and
// keep running, quit, or cancel. The caller reads choice() after exec(), not the result code.

#include "ui/appdialog.h"

class CloseChoiceDialog : public AppDialog
{
    Q_OBJECT

public:
    enum Choice {
        NoChoice = 0,
        HideChoice = 1,
        QuitChoice = 2
    };

    explicit CloseChoiceDialog(QWidget *parent = nullptr);

    Choice choice() const { return m_choice; }

private:
    Choice m_choice = NoChoice;
};
