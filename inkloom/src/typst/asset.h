// AssetView: one file a compilation brings along (a logo, a banner, a QR
// code), visible to the compiler under its name relative to the project root.
// It borrows the caller's name and bytes, so a job's files reach the compile
// host without a copy.
//
// A plain view: valid while the caller keeps what it points at; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace inkloom::typst {

struct AssetView {
  // Path relative to the project root with "/" separators, e.g.
  // "assets/tenant-logo.png".
  std::string_view name;
  std::span<const std::uint8_t> bytes;
};

}  // namespace inkloom::typst
