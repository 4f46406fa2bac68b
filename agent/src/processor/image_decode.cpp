#include "processor/image_decode.h"

#include <spng.h>
#include <turbojpeg.h>

#include <bit>
#include <memory>
#include <utility>

namespace vulo::processor {

namespace {

// Ancillary chunks (text, profiles) are bounded apart from the image itself.
constexpr std::size_t kChunkLimitBytes = 16u * 1024 * 1024;

struct SpngFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
struct TjFree {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using PngReader = std::unique_ptr<spng_ctx, SpngFree>;

// A reader over the document with its header read; null when that fails.
PngReader open_png(std::span<const std::uint8_t> document, spng_ihdr& ihdr) {
  PngReader ctx(spng_ctx_new(0));
  if (!ctx || spng_set_chunk_limits(ctx.get(), kChunkLimitBytes, kChunkLimitBytes) != 0 ||
      spng_set_png_buffer(ctx.get(), document.data(), document.size()) != 0 ||
      spng_get_ihdr(ctx.get(), &ihdr) != 0) {
    return nullptr;
  }
  return ctx;
}

// The image decoded as `fmt` into `out`, whose size must come to `expected`
// bytes and stay within the limit; false otherwise or for a broken image.
bool decode_png_as(spng_ctx* ctx, int fmt, int flags, std::uint64_t expected, std::vector<std::uint8_t>& out) {
  std::size_t size = 0;
  if (spng_decoded_image_size(ctx, fmt, &size) != 0) return false;
  if (size > kDecodeLimitBytes || size != expected) return false;
  out.resize(size);
  return spng_decode_image(ctx, out.data(), size, fmt, flags) == 0;
}

Result<Raster, DecodeError> decode_png(std::span<const std::uint8_t> document) {
  spng_ihdr ihdr{};
  PngReader ctx = open_png(document, ihdr);
  if (!ctx) return DecodeError{};
  Raster image{ihdr.width, ihdr.height, {}};
  if (!decode_png_as(ctx.get(), SPNG_FMT_RGBA8, SPNG_DECODE_TRNS, std::uint64_t{ihdr.width} * ihdr.height * 4,
                     image.pixels)) {
    return DecodeError{};
  }
  return image;
}

// How a PNG is decoded into its own format: the decoder's output format and
// flags, what that gives, and whether its 16-bit samples come in the host's
// byte order (the converting formats) rather than the file's (SPNG_FMT_RAW).
struct NativeTarget {
  int fmt;
  int flags;
  std::uint8_t channels;
  std::uint8_t bit_depth;
  bool host_order;
};

NativeTarget native_target(const spng_ihdr& ihdr, bool transparency) {
  const std::uint8_t depth = ihdr.bit_depth;
  const bool deep = depth == 16;
  switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
      if (transparency) {
        return deep ? NativeTarget{SPNG_FMT_GA16, SPNG_DECODE_TRNS, 2, 16, true}
                    : NativeTarget{SPNG_FMT_GA8, SPNG_DECODE_TRNS, 2, 8, false};
      }
      // G8 also widens 1, 2 and 4-bit grey.
      return deep ? NativeTarget{SPNG_FMT_RAW, 0, 1, 16, false} : NativeTarget{SPNG_FMT_G8, 0, 1, 8, false};
    case SPNG_COLOR_TYPE_TRUECOLOR:
      if (transparency) {
        return deep ? NativeTarget{SPNG_FMT_RGBA16, SPNG_DECODE_TRNS, 4, 16, true}
                    : NativeTarget{SPNG_FMT_RGBA8, SPNG_DECODE_TRNS, 4, 8, false};
      }
      return {SPNG_FMT_RAW, 0, 3, depth, false};
    case SPNG_COLOR_TYPE_INDEXED:
      return transparency ? NativeTarget{SPNG_FMT_RGBA8, SPNG_DECODE_TRNS, 4, 8, false}
                          : NativeTarget{SPNG_FMT_RGB8, 0, 3, 8, false};
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      return {SPNG_FMT_RAW, 0, 2, depth, false};
    default:
      return {SPNG_FMT_RAW, 0, 4, depth, false};
  }
}

Result<NativeImage, DecodeError> decode_native_png(std::span<const std::uint8_t> document) {
  spng_ihdr ihdr{};
  PngReader ctx = open_png(document, ihdr);
  if (!ctx) return DecodeError{};
  spng_trns trns{};
  const NativeTarget target = native_target(ihdr, spng_get_trns(ctx.get(), &trns) == 0);
  NativeImage image{ihdr.width, ihdr.height, target.channels, target.bit_depth, {}};
  const std::uint64_t bytes = std::uint64_t{ihdr.width} * ihdr.height * target.channels * (target.bit_depth / 8);
  if (!decode_png_as(ctx.get(), target.fmt, target.flags, bytes, image.samples)) return DecodeError{};
  if (target.host_order && std::endian::native == std::endian::little) {
    for (std::size_t i = 0; i + 1 < image.samples.size(); i += 2) std::swap(image.samples[i], image.samples[i + 1]);
  }
  return image;
}

struct JpegPixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 0;
  std::vector<std::uint8_t> pixels;
};

// A JPEG decoded into the TurboJPEG pixel format that `pixel_format_of`
// chooses for the colour space the file stores.
Result<JpegPixels, DecodeError> decode_jpeg(std::span<const std::uint8_t> document, int (*pixel_format_of)(int)) {
  // TurboJPEG takes an unsigned long length.
  if (document.size() > 0xFFFFFFFFu) return DecodeError{};
  std::unique_ptr<void, TjFree> handle(tjInitDecompress());
  if (!handle) return DecodeError{};
  const auto length = static_cast<unsigned long>(document.size());
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(handle.get(), document.data(), length, &width, &height, &subsampling, &colorspace) != 0) {
    return DecodeError{};
  }
  if (width <= 0 || height <= 0) return DecodeError{};
  const int pixel_format = pixel_format_of(colorspace);
  const auto channels = static_cast<std::uint8_t>(tjPixelSize[pixel_format]);
  const std::uint64_t size = std::uint64_t(width) * std::uint64_t(height) * channels;
  if (size > kDecodeLimitBytes) return DecodeError{};
  JpegPixels image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), channels, {}};
  image.pixels.resize(size);
  // A corrupt-data warning (a truncated scan, say) still yields a picture;
  // only fatal errors refuse the image. Progressive files may not stall the
  // worker with an unbounded number of scans.
  if (tjDecompress2(handle.get(), document.data(), length, image.pixels.data(), width, 0, height, pixel_format,
                    TJFLAG_LIMITSCANS) != 0 &&
      tjGetErrorCode(handle.get()) != TJERR_WARNING) {
    return DecodeError{};
  }
  return image;
}

}  // namespace

Result<Raster, DecodeError> decode_image(std::span<const std::uint8_t> document, ImageFormat format) {
  if (format == ImageFormat::Png) return decode_png(document);
  auto jpeg = decode_jpeg(document, [](int) { return static_cast<int>(TJPF_RGBA); });
  if (!jpeg) return DecodeError{};
  return Raster{jpeg->width, jpeg->height, std::move(jpeg->pixels)};
}

Result<NativeImage, DecodeError> decode_native_image(std::span<const std::uint8_t> document, ImageFormat format) {
  if (format == ImageFormat::Png) return decode_native_png(document);
  // Grey stays grey; every other colour space (YCbCr, RGB, CMYK) becomes RGB.
  auto jpeg = decode_jpeg(document, [](int colorspace) {
    return static_cast<int>(colorspace == TJCS_GRAY ? TJPF_GRAY : TJPF_RGB);
  });
  if (!jpeg) return DecodeError{};
  return NativeImage{jpeg->width, jpeg->height, jpeg->channels, 8, std::move(jpeg->pixels)};
}

}  // namespace vulo::processor
