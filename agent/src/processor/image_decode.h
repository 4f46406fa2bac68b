// Decoding of PNG and JPEG documents, read strictly as the declared format
// and refused before any large allocation when the decoder's own image
// would pass the decoder limit. The decoded image keeps the image's own
// channels (a greyscale image one byte a pixel), and gives its rows as RGBA
// one at a time, plain or resampled, so that a large image need never exist
// whole as RGBA.
//
// Pure functions and values; callable from several threads at once.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "processor/raster.h"

namespace vulo::processor {

enum class ImageFormat : std::uint8_t { Png, Jpeg };

// The most the decoder may allocate for one image: the image at its own
// channels and sample depth (a 16-bit sample counts two bytes).
inline constexpr std::uint64_t kDecodeLimitBytes = 512ull * 1024 * 1024;

struct DecodeError {
  bool operator==(const DecodeError&) const = default;
};

// An image as decoded: 8-bit samples of 1 (grey), 2 (grey and alpha), 3
// (RGB) or 4 (RGBA) channels a pixel, rows from the top, without padding.
struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 4;
  std::vector<std::uint8_t> samples;

  // Row y as RGBA into `out`, which holds width × 4 bytes.
  void rgba_row(std::uint32_t y, std::span<std::uint8_t> out) const;
  // Row y of the image resampled by `sampler` (made from this image's size)
  // as RGBA into `out`, which holds sampler.width() × 4 bytes.
  void resampled_row(const NearestSampler& sampler, std::uint32_t y, std::span<std::uint8_t> out) const;
};

// The image, or DecodeError when the bytes are not a complete image of the
// declared format or its decoding would pass the limit.
Result<DecodedImage, DecodeError> decode_image_samples(std::span<const std::uint8_t> document, ImageFormat format);

// The whole image as 8-bit RGBA.
Raster to_raster(const DecodedImage& image);

// decode_image_samples, then to_raster; refused as well, before anything is
// decoded, when the RGBA image would pass the limit.
Result<Raster, DecodeError> decode_image(std::span<const std::uint8_t> document, ImageFormat format);

}  // namespace vulo::processor
