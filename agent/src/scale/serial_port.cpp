/*
 * Prefixes port names into device paths unless they already start with a separator; an empty name
 * gives the bare prefix.
 */
#include "scale/serial_port.h"

namespace vulo::scale {

std::string windows_device_name(std::string_view port) {
  if (port.starts_with('\\')) return std::string(port);
  return "\\\\.\\" + std::string(port);
}

std::string posix_device_name(std::string_view port) {
  if (port.starts_with('/')) return std::string(port);
  return "/dev/" + std::string(port);
}

}  // namespace vulo::scale
