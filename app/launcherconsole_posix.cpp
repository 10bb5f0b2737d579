#include "app/launcherconsole.h"

namespace LauncherConsole {

// Every process here inherits its launcher's streams.
void attach()
{ }

} // namespace LauncherConsole
