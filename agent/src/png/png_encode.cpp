/*
 * Runs an image's samples through one libspng encoder context and returns the bytes it emits. The
 * context gets append_to as its sink and a local vector as that callback's user pointer; options,
 * header and pHYs data are set before the one call that writes the file. A step that fails gives
 * nullopt, and bytes already written go with the vector.
 */
#include "png/png_encode.h"

#include <spng.h>

#include <array>
#include <memory>

namespace vulo::png {
namespace {

struct SpngFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using EncoderHandle = std::unique_ptr<spng_ctx, SpngFree>;

// Called from C code, so a failed allocation is turned into an error code instead of an exception
// crossing C frames; the encode call then fails and encode returns nullopt.
int append_to(spng_ctx*, void* user, void* data, std::size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(user);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  try {
    out->insert(out->end(), bytes, bytes + length);
  } catch (const std::bad_alloc&) {
    return SPNG_IO_ERROR;
  }
  return 0;
}

// The PNG colour type of 1 to 4 channels: grey, grey + alpha, RGB, RGBA.
std::uint8_t color_type_of(std::uint8_t channels) {
  static constexpr std::array<std::uint8_t, 4> kTypes = {SPNG_COLOR_TYPE_GRAYSCALE, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA,
                                                         SPNG_COLOR_TYPE_TRUECOLOR, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA};
  return kTypes[channels - 1];
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode(const Image& image, const EncodeOptions& options) {
  // color_type_of indexes its table with channels - 1, so 0 or 5 has to stop here.
  if (image.channels < 1 || image.channels > 4) return std::nullopt;
  EncoderHandle ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(options.reserve);
  spng_ihdr ihdr{};
  ihdr.width = image.width;
  ihdr.height = image.height;
  ihdr.bit_depth = image.bit_depth;
  ihdr.color_type = color_type_of(image.channels);
  if (spng_set_png_stream(ctx.get(), append_to, &out) != 0) return std::nullopt;
  // Tests that a level is present, not its value, so level 0 still reaches the library.
  if (options.compression_level &&
      spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, *options.compression_level) != 0) {
    return std::nullopt;
  }
  if (options.unfiltered && spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_DISABLE_FILTERING) != 0) {
    return std::nullopt;
  }
  if (spng_set_ihdr(ctx.get(), &ihdr) != 0) return std::nullopt;
  if (options.pixels_per_metre) {
    spng_phys phys{};
    phys.ppu_x = phys.ppu_y = *options.pixels_per_metre;
    phys.unit_specifier = 1;  // metre
    if (spng_set_phys(ctx.get(), &phys) != 0) return std::nullopt;
  }
  if (spng_encode_image(ctx.get(), image.samples.data(), image.samples.size(), SPNG_FMT_RAW, SPNG_ENCODE_FINALIZE) !=
      0) {
    return std::nullopt;
  }
  return out;
}

}  // namespace vulo::png
