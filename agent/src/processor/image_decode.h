// Decoding of PNG and JPEG documents, read strictly as the declared format
// and refused before any large allocation when the decoder's own image
// would pass the decoder limit. The decoded image keeps the pixel format the
// image itself has (its channels and its 8 or 16-bit samples; a greyscale
// image one byte a pixel), and gives its rows as 8-bit RGBA one at a time,
// plain or resampled, so that a large image need never exist whole as RGBA.
//
// Pure functions and values; callable from several threads at once.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "backend/image_codec.h"
#include "base/result.h"
#include "processor/raster.h"

namespace vulo::processor {

using ImageFormat = backend::ImageFileFormat;

// The most the decoder may allocate for one image: the image at its own
// channels and sample depth (a 16-bit sample counts two bytes).
inline constexpr std::uint64_t kDecodeLimitBytes = 512ull * 1024 * 1024;

struct DecodeError {
  bool operator==(const DecodeError&) const = default;
};

// An image in a pixel format of its own: `channels` samples per pixel (1
// grey, 2 grey and alpha, 3 RGB, 4 RGBA) of `bit_depth` bits (8 or 16),
// rows from the top without padding, 16-bit samples most significant byte
// first (as PNG stores them).
struct NativeImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 0;
  std::uint8_t bit_depth = 0;
  std::vector<std::uint8_t> samples;
  bool operator==(const NativeImage&) const = default;

  // Row y as 8-bit RGBA into `out`, which holds width × 4 bytes; a 16-bit
  // sample gives its most significant byte.
  void rgba_row(std::uint32_t y, std::span<std::uint8_t> out) const;
  // Row y of the image resampled by `sampler` (made from this image's size)
  // as 8-bit RGBA into `out`, which holds sampler.width() × 4 bytes.
  void resampled_row(const NearestSampler& sampler, std::uint32_t y, std::span<std::uint8_t> out) const;
};

// The image in the format it was stored in, as far as those formats hold
// it: a PNG keeps its channels and bit depth, except that grey of fewer than
// 8 bits becomes 8-bit grey, a palette becomes 8-bit RGB, and a
// transparency chunk becomes an alpha channel (at the image's depth); a
// JPEG is 8-bit grey when it is stored as grey and 8-bit RGB otherwise.
// DecodeError when the bytes are not a complete image of the declared
// format or the decoder's own image would pass the limit.
Result<NativeImage, DecodeError> decode_native_image(std::span<const std::uint8_t> document, ImageFormat format);

// The whole image as 8-bit RGBA.
Raster to_raster(const NativeImage& image);

// decode_native_image, then to_raster; refused as well, before anything is
// decoded, when the RGBA image would pass the limit.
Result<Raster, DecodeError> decode_image(std::span<const std::uint8_t> document, ImageFormat format);

}  // namespace vulo::processor
