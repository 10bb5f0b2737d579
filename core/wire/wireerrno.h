#pragma once

// Error numbers as peers exchange them, and this host's own numbers for them. Plain C++ and no
// Qt, so the Windows side checks its translation where it is built without Qt.

namespace Protocol {

// Wire error numbers. They are the same on every host; native numbers are translated.
enum Errno : int {
    EPERM_ = 1,
    ENOENT_ = 2,
    EIO_ = 5,
    EBADF_ = 9,
    ENOMEM_ = 12,
    EACCES_ = 13,
    EFAULT_ = 14,
    EBUSY_ = 16,
    EEXIST_ = 17,
    EXDEV_ = 18,
    ENOTDIR_ = 20,
    EISDIR_ = 21,
    EINVAL_ = 22,
    EMFILE_ = 24,
    ENOSPC_ = 28,
    EROFS_ = 30,
    EPIPE_ = 32,
    ENAMETOOLONG_ = 38,
    ENOSYS_ = 40,
    ENOTEMPTY_ = 41,
    EILSEQ_ = 42,
};

// The host's errno value for a wire error number, and back. Unknown numbers become EIO.
int wireErrno(int nativeErrno);
int nativeErrno(int wireErrno);

} // namespace Protocol
