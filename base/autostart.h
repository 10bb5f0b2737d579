#pragma once

// Whether the program starts when the user signs in. Each platform keeps the wish in its own
// place (an XDG autostart entry, the Run key on Windows); the build picks the file that
// implements these two for the platform it builds for.

#include <QString>

namespace Autostart {

// What the entry passes to the program: it starts in the tray, without a window.
inline constexpr char TrayArgument[] = "--tray";

} // namespace Autostart

bool startsAtSignIn();
void setStartAtSignIn(bool on);
// The file that makes the program start at sign-in; empty where that is not a file.
QString startAtSignInEntry();
