// JobAsset: one file a Typst job brings along (a logo, a banner, a QR code),
// visible to the compiler under its name relative to the project root.
//
// A plain value: built by the caller, copied freely between threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace inkloom::typst {

struct JobAsset {
  // Path relative to the project root with "/" separators, e.g.
  // "assets/tenant-logo.png".
  std::string name;
  std::vector<std::uint8_t> bytes;

  bool operator==(const JobAsset&) const = default;
};

}  // namespace inkloom::typst
