#pragma once

// Helpers shared by the tests: a private home, settings and data folder per test process,
// so that tests never touch the user's own and can run side by side; a listing of the file
// layer gathered into one record.

#include "protocol.h"
#include "share.h"

#include <QString>
#include <QTemporaryDir>

namespace TestSupport {

// Points HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR at a fresh temporary
// folder for the rest of the process. Call first thing in initTestCase().
void isolateUserFolders();
QString isolatedHome();

// LocalKF_readdir's members and status in one record, as a peer would decode them.
ReaddirResultPtr readdirListing(const Share &share, const QByteArray &path);

} // namespace TestSupport
