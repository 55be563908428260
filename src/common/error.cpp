/*
 * Names errors for the user and turns errno values into the program's error set. errorName expands
 * the same VANTREL_ERRORS list that declares the enum, so each enumerator gets a case returning
 * its own spelling, and a new list entry needs no change here. errorFromErrno is a fixed switch
 * where several errno values may share one name.
 */
#include "common/error.h"

#include <cerrno>

namespace vantrel {

std::string_view errorName(Error e) {
  switch (e) {
// #name turns the enumerator into text, so Error::FileNotFound prints as "FileNotFound".
#define VANTREL_ERROR_CASE(name) \
  case Error::name:              \
    return #name;
    VANTREL_ERRORS(VANTREL_ERROR_CASE)
#undef VANTREL_ERROR_CASE
  }
  // Reached only for a value matching no enumerator, such as one cast from an arbitrary uint16_t.
  return "Unexpected";
}

Error errorFromErrno(int err) {
  switch (err) {
    case ENOMEM: return Error::OutOfMemory;
    case ENOENT: return Error::FileNotFound;
    case EACCES: return Error::AccessDenied;
    case EPERM: return Error::PermissionDenied;
    case ENAMETOOLONG: return Error::NameTooLong;
    case ENOTDIR: return Error::NotDir;
    case EISDIR: return Error::IsDir;
    case ELOOP: return Error::SymLinkLoop;
    case EROFS: return Error::ReadOnlyFileSystem;
    case EMFILE: return Error::ProcessFdQuotaExceeded;
    case ENFILE: return Error::SystemFdQuotaExceeded;
    case EADDRINUSE: return Error::AddressInUse;
    case EAFNOSUPPORT: return Error::AddressFamilyUnsupported;
    case EPROTONOSUPPORT: return Error::ProtocolUnsupportedBySystem;
    case ECONNREFUSED: return Error::ConnectionRefused;
    case ECONNRESET: return Error::ConnectionResetByPeer;
    case EPIPE: return Error::BrokenPipe;
    // EAGAIN and ETIMEDOUT both become Timeout, so callers cannot tell them apart.
    case EAGAIN: return Error::Timeout;
    case ETIMEDOUT: return Error::Timeout;
    case EFBIG:
    case EOVERFLOW: return Error::FileTooBig;
    case EEXIST: return Error::PathAlreadyExists;
    case ENOTEMPTY: return Error::DirNotEmpty;
    case ENOSPC: return Error::NoSpaceLeft;
    case EDQUOT: return Error::DiskQuota;
    case EIO: return Error::InputOutput;
    case EBUSY: return Error::DeviceBusy;
    case ETXTBSY: return Error::FileBusy;
    case ENXIO:
    case ENODEV: return Error::NoDevice;
    case EXDEV: return Error::RenameAcrossMountPoints;
    case EMLINK: return Error::LinkQuotaExceeded;
    case EINVAL: return Error::InvalidArgument;
    case EOPNOTSUPP: return Error::OperationNotSupported;
    case ESTALE: return Error::StaleFileHandle;
    case ENOBUFS:
    case ENOLCK: return Error::SystemResources;
    case ENOTCONN: return Error::SocketNotConnected;
    case ECONNABORTED: return Error::ConnectionAborted;
    // ECANCELED and an interrupted call (EINTR) both report as Canceled.
    case ECANCELED:
    case EINTR: return Error::Canceled;
    // Any errno not listed, EBADF and EFAULT among them, becomes Unexpected.
    default: return Error::Unexpected;
  }
}

}  // namespace vantrel
