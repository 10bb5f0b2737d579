#include "core/wire/wireerrno.h"

#include <cerrno>

namespace {

struct ErrnoPair
{
    int wire;
    int native;
};

// Every wire number with the host's own number for the same error.
constexpr ErrnoPair errnoTable[] = {
    {Protocol::EPERM_, EPERM},   {Protocol::ENOENT_, ENOENT},       {Protocol::EIO_, EIO},
    {Protocol::EBADF_, EBADF},   {Protocol::ENOMEM_, ENOMEM},       {Protocol::EACCES_, EACCES},
    {Protocol::EFAULT_, EFAULT}, {Protocol::EBUSY_, EBUSY},         {Protocol::EEXIST_, EEXIST},
    {Protocol::EXDEV_, EXDEV},   {Protocol::ENOTDIR_, ENOTDIR},     {Protocol::EISDIR_, EISDIR},
    {Protocol::EINVAL_, EINVAL}, {Protocol::EMFILE_, EMFILE},       {Protocol::ENOSPC_, ENOSPC},
    {Protocol::EROFS_, EROFS},   {Protocol::EPIPE_, EPIPE},         {Protocol::ENAMETOOLONG_, ENAMETOOLONG},
    {Protocol::ENOSYS_, ENOSYS}, {Protocol::ENOTEMPTY_, ENOTEMPTY}, {Protocol::EILSEQ_, EILSEQ},
};

// Host errors without a wire number, with the nearest meaning the peer understands. On Linux
// ENOTSUP is EOPNOTSUPP; the Windows runtime has two numbers for it and no disk quotas.
constexpr ErrnoPair nearestTable[] = {
    {Protocol::EACCES_, ELOOP},   {Protocol::EMFILE_, ENFILE},
#ifdef EDQUOT
    {Protocol::ENOSPC_, EDQUOT},
#endif
    {Protocol::EINVAL_, EFBIG},   {Protocol::ENOSYS_, EOPNOTSUPP},
    {Protocol::ENOSYS_, ENOTSUP}, {Protocol::EBUSY_, ETXTBSY},
};

} // namespace

namespace Protocol {

int wireErrno(int native)
{
    for (const auto &p : errnoTable)
        if (p.native == native)
            return p.wire;
    for (const auto &p : nearestTable)
        if (p.native == native)
            return p.wire;
    return EIO_;
}

int nativeErrno(int wire)
{
    for (const auto &p : errnoTable)
        if (p.wire == wire)
            return p.native;
    return EIO;
}

} // namespace Protocol
