#include "processor/image_decode.h"

#include <spng.h>
#include <turbojpeg.h>

#include <bit>
#include <cstring>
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

// What the decoding is to make: the image in its own format, or also the
// whole of it as RGBA, which then must keep within the limit as well.
enum class Whole : bool { Samples, Rgba };

// Whether the decoder's own image of width × height pixels, each of
// `channels` samples of `sample_bytes`, would pass the limit, or its RGBA
// form when that is to be made too.
bool over_limit(std::uint64_t width, std::uint64_t height, std::uint64_t channels, std::uint64_t sample_bytes,
                Whole whole) {
  const std::uint64_t pixels = width * height;  // both below 2^31
  if (pixels > kDecodeLimitBytes) return true;
  return pixels * channels * sample_bytes > kDecodeLimitBytes ||
         (whole == Whole::Rgba && pixels * 4 > kDecodeLimitBytes);
}

// A reader over the document with its header read; null when that fails.
PngReader open_png(std::span<const std::uint8_t> document, spng_ihdr& ihdr) {
  PngReader ctx(spng_ctx_new(0));
  if (!ctx || spng_set_chunk_limits(ctx.get(), kChunkLimitBytes, kChunkLimitBytes) != 0 ||
      spng_set_png_buffer(ctx.get(), document.data(), document.size()) != 0 || spng_get_ihdr(ctx.get(), &ihdr) != 0) {
    return nullptr;
  }
  return ctx;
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
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: return {SPNG_FMT_RAW, 0, 2, depth, false};
    default: return {SPNG_FMT_RAW, 0, 4, depth, false};
  }
}

Result<NativeImage, DecodeError> decode_png(std::span<const std::uint8_t> document, Whole whole) {
  spng_ihdr ihdr{};
  PngReader ctx = open_png(document, ihdr);
  if (!ctx) return DecodeError{};
  spng_trns trns{};
  const NativeTarget target = native_target(ihdr, spng_get_trns(ctx.get(), &trns) == 0);
  const std::uint8_t sample_bytes = target.bit_depth / 8;
  if (over_limit(ihdr.width, ihdr.height, target.channels, sample_bytes, whole)) return DecodeError{};
  std::size_t size = 0;
  if (spng_decoded_image_size(ctx.get(), target.fmt, &size) != 0 ||
      size != std::uint64_t{ihdr.width} * ihdr.height * target.channels * sample_bytes) {
    return DecodeError{};
  }
  NativeImage image{ihdr.width, ihdr.height, target.channels, target.bit_depth, {}};
  image.samples.resize(size);
  if (spng_decode_image(ctx.get(), image.samples.data(), size, target.fmt, target.flags) != 0) return DecodeError{};
  if (target.host_order && std::endian::native == std::endian::little) {
    for (std::size_t i = 0; i + 1 < image.samples.size(); i += 2) std::swap(image.samples[i], image.samples[i + 1]);
  }
  return image;
}

Result<NativeImage, DecodeError> decode_jpeg(std::span<const std::uint8_t> document, Whole whole) {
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
  // Grey stays grey; every other colour space (YCbCr, RGB, CMYK) becomes
  // RGB, the four-component ones counted at their own four for the limit.
  const bool grey = colorspace == TJCS_GRAY;
  const bool four = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  if (over_limit(std::uint64_t(width), std::uint64_t(height), grey ? 1 : four ? 4 : 3, 1, whole)) return DecodeError{};
  NativeImage image{static_cast<std::uint32_t>(width),
                    static_cast<std::uint32_t>(height),
                    static_cast<std::uint8_t>(grey ? 1 : 3),
                    8,
                    {}};
  image.samples.resize(std::size_t{image.width} * image.height * image.channels);
  // A corrupt-data warning (a truncated scan, say) still yields a picture;
  // only fatal errors refuse the image. Progressive files may not stall the
  // worker with an unbounded number of scans.
  if (tjDecompress2(handle.get(), document.data(), length, image.samples.data(), width, 0, height,
                    grey ? TJPF_GRAY : TJPF_RGB, TJFLAG_LIMITSCANS) != 0 &&
      tjGetErrorCode(handle.get()) != TJERR_WARNING) {
    return DecodeError{};
  }
  return image;
}

// Writes `count` pixels of `Channels` samples of `Bytes` bytes as 8-bit
// RGBA, taking pixel columns[i] for target pixel i, or pixel i when there
// are no columns. A 16-bit sample gives its first, most significant byte:
// what the PNG decoder's own 8-bit conversion gives.
template <int Channels, int Bytes>
void expand_pixels(const std::uint8_t* src, const std::uint32_t* columns, std::size_t count, std::uint8_t* out) {
  constexpr std::size_t kPixel = std::size_t{Channels} * Bytes;
  for (std::size_t i = 0; i < count; ++i, out += 4) {
    const std::uint8_t* px =
        src + std::size_t{columns != nullptr ? columns[i] : static_cast<std::uint32_t>(i)} * kPixel;
    if constexpr (Channels < 3) {
      out[0] = out[1] = out[2] = px[0];
      out[3] = Channels == 2 ? px[Bytes] : 255;
    } else {
      out[0] = px[0];
      out[1] = px[Bytes];
      out[2] = px[2 * Bytes];
      out[3] = Channels == 4 ? px[3 * Bytes] : 255;
    }
  }
}

template <int Bytes>
void expand_at_depth(const std::uint8_t* src, std::uint8_t channels, const std::uint32_t* columns, std::size_t count,
                     std::uint8_t* out) {
  switch (channels) {
    case 1: expand_pixels<1, Bytes>(src, columns, count, out); break;
    case 2: expand_pixels<2, Bytes>(src, columns, count, out); break;
    case 3: expand_pixels<3, Bytes>(src, columns, count, out); break;
    default:
      if (Bytes == 1 && columns == nullptr) {
        std::memcpy(out, src, count * 4);
      } else {
        expand_pixels<4, Bytes>(src, columns, count, out);
      }
      break;
  }
}

void expand_to_rgba(const NativeImage& image, std::uint32_t row, const std::uint32_t* columns, std::size_t count,
                    std::uint8_t* out) {
  const std::size_t sample_bytes = image.bit_depth / 8;
  const std::uint8_t* src = image.samples.data() + std::size_t{row} * image.width * image.channels * sample_bytes;
  if (sample_bytes == 2) {
    expand_at_depth<2>(src, image.channels, columns, count, out);
  } else {
    expand_at_depth<1>(src, image.channels, columns, count, out);
  }
}

}  // namespace

void NativeImage::rgba_row(std::uint32_t y, std::span<std::uint8_t> out) const {
  expand_to_rgba(*this, y, nullptr, width, out.data());
}

void NativeImage::resampled_row(const NearestSampler& sampler, std::uint32_t y, std::span<std::uint8_t> out) const {
  expand_to_rgba(*this, sampler.source_row(y), sampler.columns().data(), sampler.width(), out.data());
}

Result<NativeImage, DecodeError> decode_native_image(std::span<const std::uint8_t> document, ImageFormat format) {
  return format == ImageFormat::Png ? decode_png(document, Whole::Samples) : decode_jpeg(document, Whole::Samples);
}

Raster to_raster(const NativeImage& image) {
  Raster raster;
  raster.width = image.width;
  raster.height = image.height;
  raster.pixels.resize(std::size_t{image.width} * image.height * 4);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    image.rgba_row(y, std::span<std::uint8_t>(raster.pixels).subspan(y * raster.stride(), raster.stride()));
  }
  return raster;
}

Result<Raster, DecodeError> decode_image(std::span<const std::uint8_t> document, ImageFormat format) {
  auto decoded = format == ImageFormat::Png ? decode_png(document, Whole::Rgba) : decode_jpeg(document, Whole::Rgba);
  if (!decoded) return decoded.error();
  return to_raster(*decoded);
}

}  // namespace vulo::processor
