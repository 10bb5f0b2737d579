#pragma once

// Shared by the tests that mount peers for real: a server to mount, shell commands on a
// mount under a time limit, and a safety net that leaves no mount behind a failed test.

#include "testhosts.h"

#include <QString>

namespace MountTesting {

// Starts a "--headless" node on a loopback test host (its shared root is
// hosts.sharedRoot(0), its port hosts.transferPort(0)) and waits until it takes
// connections. Empty on success, else what went wrong.
QString startServer(TestHosts &hosts);
// Whether the server at port takes connections within timeoutMs.
bool waitForServer(quint16 port, int timeoutMs);

// sh -c script, ended when it outlasts the limit: a mount that hangs fails the test
// instead of hanging it.
TestHosts::Result shell(const QString &script, int timeoutMs = 30000);

bool isMounted(const QString &path);
// Puts this process in a mount namespace of its own, so that a test killed half-way leaves
// nothing mounted on the machine. Call first thing in main().
void enterPrivateMountNamespace();
// Detaches whatever is still mounted in folder or below it.
void detachAllIn(const QString &folder);

} // namespace MountTesting
