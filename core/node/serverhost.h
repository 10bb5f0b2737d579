#pragma once

// What the request server asks of the host it runs on: room in the descriptor table, and
// how a connection ended. Each platform brings its own file.

#include <cstdint>

namespace ServerHost {

// Raises this process's limit on open descriptors to the most it is allowed, and returns the
// limit then in force; 0 where the platform keeps no such table.
std::int64_t raiseDescriptorLimit();

// Whether the peer of this connected socket reset it, or it died, rather than was closed in
// order; false when that cannot be told.
bool wasResetByPeer(std::intptr_t descriptor);

} // namespace ServerHost
