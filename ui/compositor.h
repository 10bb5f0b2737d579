#pragma once

// Whether a compositor blends translucent windows on this screen. Without one, the pixels a
// frameless window leaves translucent for its soft shadow show as a black band, so the windows
// leave that room out. On X11 a running compositor owns the _NET_WM_CM_S<screen> selection;
// Windows, Wayland and the offscreen platform always blend.
bool compositorRunning();
