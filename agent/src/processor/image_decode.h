// Decoding of PNG and JPEG documents into RGBA rasters, or into the pixel
// format the image itself has, read strictly as the declared format and
// refused before any large allocation when the decoded image would pass the
// decoder limit.
//
// Pure functions; callable from several threads at once.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "processor/raster.h"

namespace vulo::processor {

enum class ImageFormat : std::uint8_t { Png, Jpeg };

// The most a decoded image may take, in the format it is decoded to.
inline constexpr std::uint64_t kDecodeLimitBytes = 512ull * 1024 * 1024;

struct DecodeError {
  bool operator==(const DecodeError&) const = default;
};

// The image as 8-bit RGBA, or DecodeError when the bytes are not a complete
// image of the declared format or would decode to more than the limit.
Result<Raster, DecodeError> decode_image(std::span<const std::uint8_t> document, ImageFormat format);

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
};

// The image in the format it was stored in, as far as those formats hold
// it: a PNG keeps its channels and bit depth, except that grey of fewer than
// 8 bits becomes 8-bit grey, a palette becomes 8-bit RGB, and a
// transparency chunk becomes an alpha channel (at the image's depth); a
// JPEG is 8-bit grey when it is stored as grey and 8-bit RGB otherwise.
// DecodeError as for decode_image, the limit counting this format's bytes.
Result<NativeImage, DecodeError> decode_native_image(std::span<const std::uint8_t> document, ImageFormat format);

}  // namespace vulo::processor
