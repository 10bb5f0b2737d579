#pragma once

// Helpers shared by the tests: a private home, settings and data folder per test process,
// so that tests never touch the user's own and can run side by side.

#include <QString>
#include <QTemporaryDir>

namespace TestSupport {

// Points HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR at a fresh temporary
// folder for the rest of the process. Call first thing in initTestCase().
void isolateUserFolders();
QString isolatedHome();

} // namespace TestSupport
