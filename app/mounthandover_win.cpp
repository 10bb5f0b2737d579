#include "app/mounthandover.h"

namespace MountHandover {

// Windows cannot replace a process's program in place: a second process would change the id
// and the exit status its launcher waits on, so the desktop executable runs the mount itself.
void replaceProcess(char *[])
{ }

} // namespace MountHandover
