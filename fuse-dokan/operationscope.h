#pragma once

// Held for the whole of a callback that calls FUSE operations: it takes the mount's
// operation lock, so one mount's operations run one at a time, and makes a context current
// on this thread for fuse_get_context, restoring the one it found when it ends.

#include "fuse-dokan/fuseinstance.h"

class OperationScope
{
public:
    OperationScope(fuse *instance, PDOKAN_FILE_INFO info);
    ~OperationScope();
    OperationScope(const OperationScope &) = delete;
    OperationScope &operator=(const OperationScope &) = delete;

private:
    std::lock_guard<std::mutex> m_guard;
    fuse_context m_context;
    fuse_context *m_previous;
};
