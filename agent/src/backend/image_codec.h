// ImageCodec: what the Typst bundle asks of the image decoders: an uploaded
// PNG or JPEG image decoded into its own pixel format and written again as a
// PNG file of that format. The processor implements it; the API knows it
// only through this interface.
//
// Implementations are stateless: any thread may call them, several at once.
// A call blocks for as long as decoding and encoding take.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace vulo::backend {

enum class ImageFileFormat : std::uint8_t { Png, Jpeg };

enum class ImageRecodeFault : std::uint8_t {
  Undecodable,    // not a complete image of the format, or larger than the decoder may allocate
  TooManyPixels,  // width times height above the bound the caller gave
  Unencodable,    // the PNG encoder failed
};

class ImageCodec {
 public:
  virtual ~ImageCodec() = default;
  // The image decoded (under the decoder's own allocation limit) into its
  // own pixel format and encoded as a PNG file of that format, every sample
  // kept; TooManyPixels, once decoded, when it has more than `max_pixels`.
  virtual Result<std::vector<std::uint8_t>, ImageRecodeFault> recode_as_png(std::span<const std::uint8_t> image,
                                                                            ImageFileFormat format,
                                                                            std::uint64_t max_pixels) const = 0;
};

}  // namespace vulo::backend
