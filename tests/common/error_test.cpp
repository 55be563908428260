#include "common/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vantrel {
namespace {

// What the user reads after "error: " when a file or socket operation fails:
// each condition by its own name, never "Unexpected".
TEST(ErrorFromErrno, EveryFileSystemFailureHasItsName) {
  const struct {
    int err;
    const char* name;
  } cases[] = {
      {EEXIST, "PathAlreadyExists"},  // a directory left at the temporary path
      {ENOTEMPTY, "DirNotEmpty"},
      {EISDIR, "IsDir"},
      {ENOTDIR, "NotDir"},
      {ENOENT, "FileNotFound"},
      {EACCES, "AccessDenied"},
      {EPERM, "PermissionDenied"},
      {EROFS, "ReadOnlyFileSystem"},
      {ENOSPC, "NoSpaceLeft"},
      {EDQUOT, "DiskQuota"},
      {EFBIG, "FileTooBig"},
      {EOVERFLOW, "FileTooBig"},
      {EIO, "InputOutput"},
      {EBUSY, "DeviceBusy"},
      {ETXTBSY, "FileBusy"},
      {ENXIO, "NoDevice"},
      {ENODEV, "NoDevice"},
      {EXDEV, "RenameAcrossMountPoints"},
      {EMLINK, "LinkQuotaExceeded"},
      {ELOOP, "SymLinkLoop"},
      {ENAMETOOLONG, "NameTooLong"},
      {EINVAL, "InvalidArgument"},
      {EOPNOTSUPP, "OperationNotSupported"},
      {ESTALE, "StaleFileHandle"},
      {EMFILE, "ProcessFdQuotaExceeded"},
      {ENFILE, "SystemFdQuotaExceeded"},
      {ENOMEM, "OutOfMemory"},
      {ENOBUFS, "SystemResources"},
      {ENOLCK, "SystemResources"},
      {EPIPE, "BrokenPipe"},
      {ECONNRESET, "ConnectionResetByPeer"},
      {ENOTCONN, "SocketNotConnected"},
      {ECONNABORTED, "ConnectionAborted"},
      {EAGAIN, "Timeout"},
      {EINTR, "Canceled"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorName(errorFromErrno(c.err)), c.name) << "errno " << c.err;
  // Only a fault of the program itself stays unnamed.
  EXPECT_EQ(errorFromErrno(EBADF), Error::Unexpected);
  EXPECT_EQ(errorFromErrno(EFAULT), Error::Unexpected);
}

}  // namespace
}  // namespace vantrel
