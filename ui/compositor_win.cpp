#include "ui/compositor.h"

bool compositorRunning()
{
    // The desktop window manager composites every window since Windows 8.
    return true;
}
