// POSIX binding of the computer's names: gethostname.
#include <unistd.h>

#include <climits>
#include <cstring>

#include "base/computer_names.h"

namespace vulo {

std::vector<std::string> computer_names() {
#ifdef HOST_NAME_MAX
  char name[HOST_NAME_MAX + 1] = {};
#else
  char name[256] = {};
#endif
  // POSIX leaves open whether a cut name is terminated; the zeroed buffer and the size one short
  // keep a zero at the end.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  const std::size_t length = ::strnlen(name, sizeof name);
  if (length == 0) return {};
  return {std::string(name, length)};
}

}  // namespace vulo
