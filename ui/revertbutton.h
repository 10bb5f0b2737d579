#pragma once

// The small button beside a field that puts the field back to where it started. It is hidden at
// first and keeps its space while hidden, so showing it never shifts its row; the caller decides
// when it shows and what it does.

#include <QString>

class QToolButton;
class QWidget;

QToolButton *revertButton(QWidget *parent, const QString &tooltip);
