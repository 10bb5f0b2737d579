#pragma once

// The desktop program's executable links the widget and GUI libraries, whose pages a mount
// process would carry for its whole life without using them. Where the platform can replace
// a process's program in place, "--mount" is handed to the mount-only program, which keeps
// the process id, its standard streams and its exit status for whoever started it.

namespace MountHandover {

// Replaces this process's program with the mount-only one, given the same arguments.
// Returns only where that is not done (the platform has no such program, or it is missing
// or cannot be started); the caller then runs the mount itself.
void replaceProcess(char *argv[]);

} // namespace MountHandover
