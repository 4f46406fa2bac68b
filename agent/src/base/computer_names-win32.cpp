// Windows binding of the computer's names: GetComputerNameExW for the DNS
// host name and the fully qualified DNS name.
#include <windows.h>

#include <algorithm>

#include "base/computer_names.h"
#include "base/utf16.h"

namespace vulo {
namespace {

// The name of `format`, or empty when the system gives none.
std::string computer_name(COMPUTER_NAME_FORMAT format) {
  DWORD size = 0;
  // Asked with no room, the call fails and sets `size` to the characters
  // needed, the terminating zero included.
  ::GetComputerNameExW(format, nullptr, &size);
  if (size == 0) return {};
  std::wstring name(size, L'\0');
  if (!::GetComputerNameExW(format, name.data(), &size)) return {};
  name.resize(size);
  return utf16::to_utf8(std::wstring_view(name));
}

}  // namespace

std::vector<std::string> computer_names() {
  std::vector<std::string> names;
  for (COMPUTER_NAME_FORMAT format : {ComputerNameDnsHostname, ComputerNameDnsFullyQualified}) {
    std::string name = computer_name(format);
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace vulo
