#pragma once

// Opens a device's folder in the desktop's file manager; where none answers, shows the path
// in a dialog over `parent` instead, to be copied. Every place that opens a folder uses it.

class QString;
class QWidget;

void openFolder(const QString &path, QWidget *parent);
