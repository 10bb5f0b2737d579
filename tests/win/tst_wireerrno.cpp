// The wire's error numbers on Windows: the runtime numbers errors as the wire does, the errors
// it has beyond the wire's get the nearest meaning, and every error the file layer reports
// reaches the peer as itself.

#include "core/share/posixfs_win.h"
#include "core/wire/wireerrno.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(WireErrno, EveryWireNumberIsTheRuntimesOwn)
{
    const std::pair<int, int> rows[] = {
        {Protocol::EPERM_, EPERM},   {Protocol::ENOENT_, ENOENT},       {Protocol::EIO_, EIO},
        {Protocol::EBADF_, EBADF},   {Protocol::ENOMEM_, ENOMEM},       {Protocol::EACCES_, EACCES},
        {Protocol::EFAULT_, EFAULT}, {Protocol::EBUSY_, EBUSY},         {Protocol::EEXIST_, EEXIST},
        {Protocol::EXDEV_, EXDEV},   {Protocol::ENOTDIR_, ENOTDIR},     {Protocol::EISDIR_, EISDIR},
        {Protocol::EINVAL_, EINVAL}, {Protocol::EMFILE_, EMFILE},       {Protocol::ENOSPC_, ENOSPC},
        {Protocol::EROFS_, EROFS},   {Protocol::EPIPE_, EPIPE},         {Protocol::ENAMETOOLONG_, ENAMETOOLONG},
        {Protocol::ENOSYS_, ENOSYS}, {Protocol::ENOTEMPTY_, ENOTEMPTY}, {Protocol::EILSEQ_, EILSEQ},
    };
    for (const auto &[wire, native] : rows) {
        EXPECT_EQ(wire, native);
        EXPECT_EQ(Protocol::wireErrno(native), wire) << native;
        EXPECT_EQ(Protocol::nativeErrno(wire), native) << wire;
    }
}

TEST(WireErrno, ErrorsWithoutAWireNumber)
{
    const std::pair<int, int> rows[] = {
        {ELOOP, Protocol::EACCES_},
        {ENFILE, Protocol::EMFILE_},
        {EFBIG, Protocol::EINVAL_},
        {EOPNOTSUPP, Protocol::ENOSYS_},
        {ENOTSUP, Protocol::ENOSYS_},
        {ETXTBSY, Protocol::EBUSY_},
        // The runtime's numbers the wire has no meaning for at all.
        {ENOLCK, Protocol::EIO_},
        {EDEADLK, Protocol::EIO_},
        {ETIMEDOUT, Protocol::EIO_},
        {ECONNRESET, Protocol::EIO_},
        {0, Protocol::EIO_},
        {-1, Protocol::EIO_},
    };
    for (const auto &[native, wire] : rows)
        EXPECT_EQ(Protocol::wireErrno(native), wire) << native;
    // A peer's number this host does not know is an I/O error here.
    for (const int wire : {0, 3, 39, 43, 95, 1234, -2})
        EXPECT_EQ(Protocol::nativeErrno(wire), EIO) << wire;
}

TEST(WireErrno, FileLayerErrorsKeepTheirMeaning)
{
    // Every Win32 error the layer knows, and some it does not.
    for (unsigned long code = 0; code < 5000; ++code) {
        const int native = PosixFs::errnoFromWin32(code);
        EXPECT_EQ(Protocol::nativeErrno(Protocol::wireErrno(native)), native) << "code " << code;
    }
}

} // namespace
