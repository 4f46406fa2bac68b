/*
 * Turns an operating-system error number into an OsError, whose display and diagnostic then format
 * it. One half is compiled per platform, each with its own kind_of, last and from_code; the
 * formatting at the end is shared. The message is fetched once, in from_code, while the kind is
 * worked out from the code each time diagnostic runs.
 */
#include "base/os_error.h"

#include "base/text.h"
#include "base/utf16.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#endif

namespace vulo {
namespace {

#ifdef _WIN32

// Win32 and Winsock codes share one switch because their numbers do not overlap: 5 and 10013 both
// give PermissionDenied. A code not listed still yields a name, Uncategorized, so the result is
// never null.
const char* kind_of(int code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "NotFound";
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return "PermissionDenied";
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return "AlreadyExists";
    case ERROR_INVALID_PARAMETER: return "InvalidInput";
    case ERROR_DISK_FULL: return "StorageFull";
    case WSAEADDRINUSE: return "AddrInUse";
    case WSAEADDRNOTAVAIL: return "AddrNotAvailable";
    case WSAEACCES: return "PermissionDenied";
    case WSAECONNREFUSED: return "ConnectionRefused";
    case WSAECONNRESET: return "ConnectionReset";
    case WSAETIMEDOUT: return "TimedOut";
    default: return "Uncategorized";
  }
}

#else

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

#endif

}  // namespace

#ifdef _WIN32

// The thread's code is read before from_code runs, since FormatMessageW may overwrite it.
OsError OsError::last() { return from_code(static_cast<int>(::GetLastError())); }

OsError OsError::from_code(int code) {
  // The wide form: the ANSI one would give the text in the code page of the
  // user's language, not UTF-8.
  wchar_t buf[512];
  // IGNORE_INSERTS is needed because no arguments are passed: a text holding %1 would otherwise
  // fail. The size is counted in wide characters, not bytes.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(code), 0, buf, sizeof buf / sizeof buf[0], nullptr);
  // Zero also covers a text too long for buf.
  if (n == 0) {
    // A code the system has no text for would otherwise read as nothing
    // before its number.
    const DWORD why = ::GetLastError();
    return OsError{
        code, "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " + std::to_string(why) + ")"};
  }
  // The system's texts end with a full stop and CR LF; the trailing line end is dropped.
  while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n')) --n;
  return OsError{code, utf16::readable(utf16::to_utf8(std::wstring_view(buf, n)))};
}

#else

OsError OsError::last() { return from_code(errno); }

OsError OsError::from_code(int code) {
  // This relies on the GNU strerror_r, which returns a pointer that need not be buf; OsError
  // copies the text before buf goes out of scope.
  char buf[256];
  const char* msg = strerror_r(code, buf, sizeof buf);
  return OsError{code, msg};
}

#endif

std::string OsError::display() const { return message + " (os error " + std::to_string(code) + ")"; }

std::string OsError::diagnostic() const {
  return "Os { code: " + std::to_string(code) + ", kind: " + kind_of(code) + ", message: " + text::quoted(message) +
         " }";
}

}  // namespace vulo
