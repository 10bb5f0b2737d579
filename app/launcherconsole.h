#pragma once

// Where the mount mode's report lines reach whoever started it. A terminal's program writes to
// the terminal it inherits; a Windows program built for the window subsystem has none, so one
// started from a console writes to that console instead (its output, when redirected, is
// kept as it is).

namespace LauncherConsole {

// Lets this process's standard output and error reach the launcher's console, where they
// would otherwise go nowhere. Call before anything is written.
void attach();

} // namespace LauncherConsole
