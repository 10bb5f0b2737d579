/*
 * Keeps a thread-local pointer to the context inside the live scope, so fuse_get_context answers
 * null on a thread without one.
 */
#include "fuse-dokan/operationscope.h"

namespace {

thread_local fuse_context *current = nullptr;

} // namespace

OperationScope::OperationScope(fuse *instance, PDOKAN_FILE_INFO info)
    : m_guard(instance->operationLock)
    , m_context{instance, uint32_t(instance->uid), uint32_t(instance->gid), info ? uint32_t(info->ProcessId) : 0,
                instance->privateData}
    , m_previous(current)
{
    current = &m_context;
}

OperationScope::~OperationScope()
{
    // Scopes on one thread must end innermost first.
    current = m_previous;
}

struct fuse_context *fuse_get_context(void)
{
    return current;
}
