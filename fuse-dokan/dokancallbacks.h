#pragma once

// The callbacks Dokan calls for a mounted drive: each turns one Windows file-system request
// into calls of the instance's FUSE operations and their results back into NTSTATUS values
// and Windows records. The only per-open state is what Dokan keeps in its file information:
// the FUSE file handle in Context, and the IsDirectory and DeleteOnClose flags.

#include "fuse-dokan/dokanapi.h"

namespace DokanCallbacks {

// The record fuse_mount hands to Dokan; the entries this layer does not provide are null.
DOKAN_OPERATIONS operations();

} // namespace DokanCallbacks
