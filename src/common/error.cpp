#include "common/error.h"

#include <cerrno>

namespace vantrel {

std::string_view errorName(Error e) {
  switch (e) {
#define VANTREL_ERROR_CASE(name) \
  case Error::name:              \
    return #name;
    VANTREL_ERRORS(VANTREL_ERROR_CASE)
#undef VANTREL_ERROR_CASE
  }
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
    case EAGAIN: return Error::Timeout;
    case ETIMEDOUT: return Error::Timeout;
    case EFBIG: return Error::FileTooBig;
    case ENOSPC:
    case EDQUOT: return Error::WriteFailed;
    case ECANCELED:
    case EINTR: return Error::Canceled;
    default: return Error::Unexpected;
  }
}

}  // namespace vantrel
