#pragma once

// The desktop program: one copy per user, the node read from the settings once and handed with
// its device model to the main window and its tray. A later start of it only brings the
// running copy's window forward.

#include <QStringList>

namespace DesktopMode {

// "--tray" anywhere among the arguments, in exactly these letters: start in the tray.
bool startsInTray(const QStringList &arguments);
// Runs until Quit; the exit status. Starts the log once it is the running copy; after Restart
// now it starts the program again with the same arguments.
int run(int argc, char *argv[]);

} // namespace DesktopMode
