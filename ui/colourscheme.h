#pragma once

// Whether the desktop shows a dark colour scheme, which decides the tray icon: a light glyph
// for a dark panel and a dark one for a light panel.
bool colourSchemeIsDark();
