#pragma once

class QWidget;

// The widget that casts the soft shadow of a frameless, translucent window: a child of `window`,
// lowered below its siblings and blind to the mouse. Its owner places it on the window's
// contents rectangle, and again on every resize.
QWidget *makeWindowShadow(QWidget *window);
