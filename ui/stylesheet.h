#pragma once

// Dresses the whole application (windows, dialogs, menus, tooltips) in the stylesheet from the
// resources. Without it the program runs on in the platform's look, after one warning.
void applyStyleSheet();
