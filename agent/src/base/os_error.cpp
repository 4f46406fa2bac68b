#include "base/os_error.h"

#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace vulo {
namespace {

const char* kind_of(int code) {
  switch (code) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case EEXIST: return "AlreadyExists";
    case EINVAL: return "InvalidInput";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case EROFS: return "ReadOnlyFilesystem";
    case ENOSPC: return "StorageFull";
    case ETIMEDOUT: return "TimedOut";
    case EINTR: return "Interrupted";
    default: return "Uncategorized";
  }
}

}  // namespace

OsError OsError::last() { return from_code(errno); }

OsError OsError::from_code(int code) {
  char buf[256];
  const char* msg = strerror_r(code, buf, sizeof buf);
  return OsError{code, msg};
}

std::string OsError::display() const { return message + " (os error " + std::to_string(code) + ")"; }

std::string OsError::diagnostic() const {
  return "Os { code: " + std::to_string(code) + ", kind: " + kind_of(code) + ", message: " + text::quoted(message) +
         " }";
}

}  // namespace vulo
