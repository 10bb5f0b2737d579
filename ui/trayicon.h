#pragma once

// The tray icon and the tray menu's dots: one folder glyph with a dot in the colour of the
// devices' worst state. The glyph is a dark fill inside a light outline, so it reads on dark and
// light panels alike: Qt cannot tell the colour of the panel an icon lands on (its palette is
// the program's, not the panel's), so no choice made from it could be trusted.

#include <QColor>
#include <QIcon>

// The dot colour of a row state ("mounted", "mounting", "notResponding", "failed", a light grey
// for "awaitingConsent"); grey for "offline" and for the empty state of no devices.
QColor stateColour(const QString &state);

// A dot of that colour on a transparent 16-pixel square, for menus, drawn for the screen's
// pixel ratio so it stays round and sharp.
QIcon dotIcon(const QColor &colour);

// The folder glyph with the state's dot, at the sizes trays ask for.
QIcon trayIcon(const QString &state);
