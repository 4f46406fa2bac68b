// OsError: an operating-system failure (errno on Linux, GetLastError on
// Windows) with the system's own message, as the agent reports it.
#pragma once

#include <string>

namespace vulo {

struct OsError {
  int code = 0;
  std::string message;  // the system's text, e.g. "No such file or directory"

  // The current errno.
  static OsError last();
  static OsError from_code(int code);

  // "No such file or directory (os error 2)"
  std::string display() const;
  // "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }"
  std::string diagnostic() const;
};

}  // namespace vulo
