#include "processor/image_codec.h"

#include <spng.h>

#include <array>
#include <memory>
#include <optional>

#include "processor/image_decode.h"

namespace vulo::processor {
namespace {

// The PNG only travels to the Typst compilation, which decodes it again at
// once, so an image of ordinary size is stored without compression (the
// fastest to write and to read); a larger one, which may have come from a
// small upload of few colours, is compressed quickly so the job does not
// hold it at full size. Filters cost more time than they save here.
constexpr std::size_t kMostStoredBytes = 8 * 1024 * 1024;

struct SpngFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

int append_to(spng_ctx*, void* user, void* data, std::size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(user);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + length);
  return 0;
}

// The PNG colour type of 1 to 4 channels: grey, grey + alpha, RGB, RGBA.
std::uint8_t color_type_of(std::uint8_t channels) {
  static constexpr std::array<std::uint8_t, 4> kTypes = {SPNG_COLOR_TYPE_GRAYSCALE, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA,
                                                         SPNG_COLOR_TYPE_TRUECOLOR, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA};
  return kTypes[channels - 1];
}

// The image in its own format: its channels and bit depth, the samples in
// the file's byte order.
std::optional<std::vector<std::uint8_t>> encode_png(const NativeImage& image) {
  const std::vector<std::uint8_t>& samples = image.samples;
  const bool stored = samples.size() <= kMostStoredBytes;
  std::vector<std::uint8_t> out;
  // A stored image takes its samples, a filter byte per row and a few bytes
  // per block and chunk.
  if (stored) out.reserve(samples.size() + image.height + samples.size() / 8192 + 4096);
  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx || image.channels < 1 || image.channels > 4) return std::nullopt;
  spng_ihdr ihdr{};
  ihdr.width = image.width;
  ihdr.height = image.height;
  ihdr.bit_depth = image.bit_depth;
  ihdr.color_type = color_type_of(image.channels);
  if (spng_set_png_stream(ctx.get(), append_to, &out) != 0 ||
      spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, stored ? 0 : 1) != 0 ||
      spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_DISABLE_FILTERING) != 0 ||
      spng_set_ihdr(ctx.get(), &ihdr) != 0 ||
      spng_encode_image(ctx.get(), samples.data(), samples.size(), SPNG_FMT_RAW, SPNG_ENCODE_FINALIZE) != 0) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

Result<std::vector<std::uint8_t>, backend::ImageRecodeFault> StandardImageCodec::recode_as_png(
    std::span<const std::uint8_t> image, backend::ImageFileFormat format, std::uint64_t max_pixels) const {
  using Out = Result<std::vector<std::uint8_t>, backend::ImageRecodeFault>;
  const ImageFormat own = format == backend::ImageFileFormat::Png ? ImageFormat::Png : ImageFormat::Jpeg;
  auto decoded = decode_native_image(image, own);
  if (!decoded) return Out(boost::system::in_place_error, backend::ImageRecodeFault::Undecodable);
  const std::uint64_t pixels = std::uint64_t{decoded->width} * decoded->height;
  if (pixels > max_pixels) return Out(boost::system::in_place_error, backend::ImageRecodeFault::TooManyPixels);
  auto png = encode_png(*decoded);
  if (!png) return Out(boost::system::in_place_error, backend::ImageRecodeFault::Unencodable);
  return std::move(*png);
}

}  // namespace vulo::processor
