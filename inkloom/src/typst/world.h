// What one compilation lets the compiler see besides the two source files:
// the job's assets (the later of two with the same name wins), the compile
// input "vulo-assets" that lists their file stems, and how the compiler's
// error diagnostics become one message.
//
// Pure functions: any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "typst/asset.h"

namespace inkloom::typst {

// The key under which a body reads the asset list (sys.inputs).
inline constexpr std::string_view kAssetsInput = "vulo-assets";

// The last path component of `name` without its final extension ("tenant-logo"
// for "assets/tenant-logo.png"); none when the name ends in no file name.
std::optional<std::string> file_stem(std::string_view name);

// The stems of the asset names, in asset order; names without one are left out.
std::vector<std::string> asset_stems(std::span<const AssetView> assets);

// The value of the "vulo-assets" input: the stems joined with ",".
std::string assets_input(std::span<const AssetView> assets);

// The assets the compiler sees: one per name, the later asset of a name
// replacing the earlier, in the order of each name's first appearance.
std::vector<const AssetView*> visible_assets(std::span<const AssetView> assets);

// One diagnostic as the compiler reports it; severity 1 is an error, higher
// numbers are warnings, notes and hints.
struct Diagnostic {
  int severity = 1;
  std::string message;

  bool operator==(const Diagnostic&) const = default;
};
inline constexpr int kErrorSeverity = 1;

// The messages of the error diagnostics, in the compiler's order, joined
// with "; ". Warnings play no part.
std::string join_diagnostics(std::span<const Diagnostic> diagnostics);

}  // namespace inkloom::typst
