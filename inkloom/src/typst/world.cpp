/*
 * Turns a job's asset list into what a compilation sees: the comma-joined stems for the compile
 * input, and one asset for each name. It also reduces the compiler's diagnostics to a single error
 * text. The functions keep no state between calls, and visible_assets returns pointers into the
 * caller's assets, which must outlive the result.
 */
#include "typst/world.h"

#include <unordered_map>

#include "inkloom/text.h"

namespace inkloom::typst {

std::optional<std::string> file_stem(std::string_view name) {
  // The last component that names something: "a/b/" ends in "b", "a/./" too.
  std::string_view last;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  if (last.empty() || last == "..") return std::nullopt;
  const std::size_t dot = last.rfind('.');
  // A dot in first place belongs to the name, so ".hidden" stays whole, while "archive.tar.gz"
  // loses only ".gz".
  if (dot == std::string_view::npos || dot == 0) return std::string(last);
  return std::string(last.substr(0, dot));
}

std::vector<std::string> asset_stems(std::span<const AssetView> assets) {
  std::vector<std::string> stems;
  for (const auto& asset : assets) {
    if (auto stem = file_stem(asset.name)) stems.push_back(std::move(*stem));
  }
  return stems;
}

std::string assets_input(std::span<const AssetView> assets) { return inkloom::text::join(asset_stems(assets), ","); }

std::vector<const AssetView*> visible_assets(std::span<const AssetView> assets) {
  std::vector<const AssetView*> visible;
  std::unordered_map<std::string_view, std::size_t> slot;
  for (const auto& asset : assets) {
    // For a new name the slot is the index about to be filled; for a known one try_emplace keeps
    // the old index.
    auto [it, inserted] = slot.try_emplace(asset.name, visible.size());
    if (inserted) {
      visible.push_back(&asset);
    } else {
      visible[it->second] = &asset;
    }
  }
  return visible;
}

std::string join_diagnostics(std::span<const Diagnostic> diagnostics) {
  std::vector<std::string> messages;
  for (const auto& d : diagnostics) {
    if (d.severity == kErrorSeverity) messages.push_back(d.message);
  }
  return inkloom::text::join(messages, "; ");
}

}  // namespace inkloom::typst
