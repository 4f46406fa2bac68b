// PNG encoding of an image held in memory, with the few choices the agent's
// images differ in (compression, row filters, the physical pixel size).
// Pure function; any thread may call it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vulo::png {

// Rows from the top without padding: `channels` samples a pixel (1 grey,
// 2 grey and alpha, 3 RGB, 4 RGBA) of `bit_depth` bits (8 or 16, a 16-bit
// sample most significant byte first).
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 0;
  std::uint8_t bit_depth = 8;
  std::span<const std::uint8_t> samples;
};

struct EncodeOptions {
  // The zlib level (0 stores); the library's own choice when absent.
  std::optional<int> compression_level;
  // Without row filters; otherwise the library chooses them.
  bool unfiltered = false;
  // A pHYs chunk with this many pixels a metre both ways.
  std::optional<std::uint32_t> pixels_per_metre;
  // Bytes to reserve for the output up front.
  std::size_t reserve = 0;
};

// The PNG file, or nothing when the image does not make one (no channels or
// more than four, a size or depth the format refuses, samples that do not
// fill the rows) or memory runs out.
std::optional<std::vector<std::uint8_t>> encode(const Image& image, const EncodeOptions& options = {});

}  // namespace vulo::png
