#pragma once

// What Quit (or Restart now) asks while programs are using the folders of mounted devices:
// quitting unmounts them under those programs. Cancel is the default, so Return and Escape
// both keep everything as it is.

#include "ui/appdialog.h"

class QuitQuestionDialog : public AppDialog
{
    Q_OBJECT

public:
    // `devices`: the names of the devices whose folders are in use, in list order. `restart`:
    // asked for Restart now rather than Quit.
    QuitQuestionDialog(const QStringList &devices, bool restart, QWidget *parent = nullptr);
};
