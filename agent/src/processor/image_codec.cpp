#include "processor/image_codec.h"

#include <optional>

#include "png/png_encode.h"
#include "processor/image_decode.h"

namespace vulo::processor {
namespace {

// The PNG only travels to the Typst compilation, which decodes it again at
// once, so an image of ordinary size is stored without compression (the
// fastest to write and to read); a larger one, which may have come from a
// small upload of few colours, is compressed quickly so the job does not
// hold it at full size. Filters cost more time than they save here.
constexpr std::size_t kMostStoredBytes = 8 * 1024 * 1024;

// The image in its own format: its channels and bit depth, the samples in
// the file's byte order.
std::optional<std::vector<std::uint8_t>> encode_png(const NativeImage& image) {
  const std::vector<std::uint8_t>& samples = image.samples;
  const bool stored = samples.size() <= kMostStoredBytes;
  png::EncodeOptions options;
  options.compression_level = stored ? 0 : 1;
  options.unfiltered = true;
  // A stored image takes its samples, a filter byte per row and a few bytes
  // per block and chunk.
  if (stored) options.reserve = samples.size() + image.height + samples.size() / 8192 + 4096;
  return png::encode({image.width, image.height, image.channels, image.bit_depth, samples}, options);
}

}  // namespace

Result<std::vector<std::uint8_t>, backend::ImageRecodeFault> StandardImageCodec::recode_as_png(
    std::span<const std::uint8_t> image, backend::ImageFileFormat format, std::uint64_t max_pixels) const {
  auto decoded = decode_native_image(image, format);
  if (!decoded) return backend::ImageRecodeFault::Undecodable;
  const std::uint64_t pixels = std::uint64_t{decoded->width} * decoded->height;
  if (pixels > max_pixels) return backend::ImageRecodeFault::TooManyPixels;
  auto png = encode_png(*decoded);
  if (!png) return backend::ImageRecodeFault::Unencodable;
  return std::move(*png);
}

}  // namespace vulo::processor
