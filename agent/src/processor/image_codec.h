// The processor's image codec for the Typst bundle's branding images: the
// document decoders of image_decode.h and a PNG encoder behind the
// backend::ImageCodec interface.
//
// Stateless: any thread may call it, several at once; each call blocks.
#pragma once

#include "backend/image_codec.h"

namespace vulo::processor {

class StandardImageCodec final : public backend::ImageCodec {
 public:
  Result<std::vector<std::uint8_t>, backend::ImageRecodeFault> recode_as_png(std::span<const std::uint8_t> image,
                                                                             backend::ImageFileFormat format,
                                                                             std::uint64_t max_pixels) const override;
};

}  // namespace vulo::processor
