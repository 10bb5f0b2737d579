#pragma once

class QWidget;

// The widget that casts the soft shadow of a frameless, translucent window: a child of `window`,
// lowered below its siblings and blind to the mouse. Its owner places it on the window's
// contents rectangle, and again on every resize.
QWidget *makeWindowShadow(QWidget *window);

// The room around a frameless window's frame that its shadow is drawn in: 18 pixels where a
// compositor blends the shadow, none where those pixels would show as a black band.
int shadowMargin(bool composited);

// Gives `window` its shadow margins for `composited`, shows or hides its shadow, and sets the
// window's "composited" property, under which the stylesheet squares the frame's corners:
// unblended, the pixels outside a rounded corner show black too. The caller fixes the size.
void applyCompositing(QWidget *window, QWidget *shadow, bool composited);
