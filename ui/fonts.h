#pragma once

// Registers the two Inconsolata cuts from the resources and makes the monospaced family list
// the application's font, before any window exists.
void applyFonts();
