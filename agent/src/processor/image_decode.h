// Decoding of PNG and JPEG documents into RGBA rasters, read strictly as the
// declared format and refused before any large allocation when the decoded
// image would pass the decoder limit.
//
// Pure functions; callable from several threads at once.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "processor/raster.h"

namespace vulo::processor {

enum class ImageFormat : std::uint8_t { Png, Jpeg };

// The most a decoded image may take, as 8-bit RGBA.
inline constexpr std::uint64_t kDecodeLimitBytes = 512ull * 1024 * 1024;

struct DecodeError {
  bool operator==(const DecodeError&) const = default;
};

// The image as 8-bit RGBA, or DecodeError when the bytes are not a complete
// image of the declared format or would decode to more than the limit.
Result<Raster, DecodeError> decode_image(std::span<const std::uint8_t> document, ImageFormat format);

}  // namespace vulo::processor
