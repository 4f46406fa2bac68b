#include "processor/image_decode.h"

#include <spng.h>
#include <turbojpeg.h>

#include <cstring>
#include <memory>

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

// What the decoding is to make: the image in its own channels, or also the
// whole of it as RGBA, which then must keep within the limit as well.
enum class Whole : bool { Samples, Rgba };

// Whether the decoder's own image of width × height pixels, each of
// `channels` samples of `sample_bytes`, would pass the limit, or its RGBA
// form when that is to be made too.
bool over_limit(std::uint64_t width, std::uint64_t height, std::uint64_t channels, std::uint64_t sample_bytes,
                Whole whole) {
  const std::uint64_t pixels = width * height;  // both below 2^31
  if (pixels > kDecodeLimitBytes) return true;
  return pixels * channels * sample_bytes > kDecodeLimitBytes || (whole == Whole::Rgba && pixels * 4 > kDecodeLimitBytes);
}

template <int Channels>
void expand_pixels(const std::uint8_t* src, const std::uint32_t* columns, std::size_t count, std::uint8_t* out) {
  for (std::size_t i = 0; i < count; ++i, out += 4) {
    const std::uint8_t* px = src + std::size_t{columns != nullptr ? columns[i] : static_cast<std::uint32_t>(i)} * Channels;
    if constexpr (Channels < 3) {
      out[0] = out[1] = out[2] = px[0];
      out[3] = Channels == 2 ? px[1] : 255;
    } else {
      out[0] = px[0];
      out[1] = px[1];
      out[2] = px[2];
      out[3] = Channels == 4 ? px[3] : 255;
    }
  }
}

// Writes `count` pixels of `channels` samples as RGBA, taking pixel
// columns[i] for target pixel i, or pixel i when there are no columns.
void expand_to_rgba(const std::uint8_t* src, std::uint8_t channels, const std::uint32_t* columns, std::size_t count,
                    std::uint8_t* out) {
  switch (channels) {
    case 1: expand_pixels<1>(src, columns, count, out); break;
    case 2: expand_pixels<2>(src, columns, count, out); break;
    case 3: expand_pixels<3>(src, columns, count, out); break;
    default:
      if (columns == nullptr) {
        std::memcpy(out, src, count * 4);
      } else {
        expand_pixels<4>(src, columns, count, out);
      }
      break;
  }
}

// The decoder gives every row as RGBA; the image keeps its own channels of
// it. Greyscale comes as equal red, green and blue.
void pack_rgba(const std::uint8_t* rgba, std::uint8_t channels, std::size_t count, std::uint8_t* out) {
  for (std::size_t i = 0; i < count; ++i, rgba += 4, out += channels) {
    out[0] = rgba[0];
    if (channels == 2) out[1] = rgba[3];
    if (channels >= 3) {
      out[1] = rgba[1];
      out[2] = rgba[2];
    }
    if (channels == 4) out[3] = rgba[3];
  }
}

Result<DecodedImage, DecodeError> decode_png(std::span<const std::uint8_t> document, Whole whole) {
  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(0));
  if (!ctx) return DecodeError{};
  if (spng_set_chunk_limits(ctx.get(), kChunkLimitBytes, kChunkLimitBytes) != 0 ||
      spng_set_png_buffer(ctx.get(), document.data(), document.size()) != 0) {
    return DecodeError{};
  }
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx.get(), &ihdr) != 0) return DecodeError{};
  DecodedImage image;
  image.width = ihdr.width;
  image.height = ihdr.height;
  // A palette is expanded to its colours; a transparency chunk adds alpha.
  switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE: image.channels = 1; break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: image.channels = 2; break;
    case SPNG_COLOR_TYPE_TRUECOLOR:
    case SPNG_COLOR_TYPE_INDEXED: image.channels = 3; break;
    default: image.channels = 4; break;
  }
  spng_trns trns{};
  if ((image.channels == 1 || image.channels == 3) && spng_get_trns(ctx.get(), &trns) == 0) ++image.channels;
  if (over_limit(image.width, image.height, image.channels, ihdr.bit_depth == 16 ? 2 : 1, whole)) return DecodeError{};

  std::size_t rgba_size = 0;
  if (spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &rgba_size) != 0 ||
      rgba_size != std::uint64_t{image.width} * image.height * 4) {
    return DecodeError{};
  }
  image.samples.resize(std::size_t{image.width} * image.height * image.channels);
  // The decoder writes most kinds of image in their own channels at once;
  // the rest (16-bit grey, grey with alpha) come row by row as RGBA.
  const bool small_grey = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE && ihdr.bit_depth <= 8;
  const int direct = image.channels == 4 ? SPNG_FMT_RGBA8
                     : image.channels == 3 ? SPNG_FMT_RGB8
                     : small_grey ? (image.channels == 1 ? SPNG_FMT_G8 : SPNG_FMT_GA8)
                                  : 0;
  if (direct != 0) {
    const int flags = direct == SPNG_FMT_G8 ? 0 : SPNG_DECODE_TRNS;
    if (spng_decode_image(ctx.get(), image.samples.data(), image.samples.size(), direct, flags) != 0) {
      return DecodeError{};
    }
    return image;
  }
  if (spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE) != 0) {
    return DecodeError{};
  }
  const std::size_t row_samples = std::size_t{image.width} * image.channels;
  std::vector<std::uint8_t> row(std::size_t{image.width} * 4);
  for (;;) {
    spng_row_info info{};
    if (spng_get_row_info(ctx.get(), &info) != 0 || info.row_num >= image.height) return DecodeError{};
    std::uint8_t* packed = image.samples.data() + info.row_num * row_samples;
    // An interlaced image fills each row in several passes, each pass
    // leaving the pixels of the others as they were.
    if (ihdr.interlace_method != 0) expand_to_rgba(packed, image.channels, nullptr, image.width, row.data());
    const int decoded = spng_decode_row(ctx.get(), row.data(), row.size());
    if (decoded != 0 && decoded != SPNG_EOI) return DecodeError{};
    pack_rgba(row.data(), image.channels, image.width, packed);
    if (decoded == SPNG_EOI) break;
  }
  return image;
}

Result<DecodedImage, DecodeError> decode_jpeg(std::span<const std::uint8_t> document, Whole whole) {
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
  const bool grey = colorspace == TJCS_GRAY;
  const bool four = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  if (over_limit(std::uint64_t(width), std::uint64_t(height), grey ? 1 : four ? 4 : 3, 1, whole)) return DecodeError{};
  DecodedImage image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  image.channels = grey ? 1 : 3;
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

}  // namespace

void DecodedImage::rgba_row(std::uint32_t y, std::span<std::uint8_t> out) const {
  expand_to_rgba(samples.data() + std::size_t{y} * width * channels, channels, nullptr, width, out.data());
}

void DecodedImage::resampled_row(const NearestSampler& sampler, std::uint32_t y, std::span<std::uint8_t> out) const {
  const std::uint8_t* src = samples.data() + std::size_t{sampler.source_row(y)} * width * channels;
  expand_to_rgba(src, channels, sampler.columns().data(), sampler.width(), out.data());
}

Result<DecodedImage, DecodeError> decode_image_samples(std::span<const std::uint8_t> document, ImageFormat format) {
  return format == ImageFormat::Png ? decode_png(document, Whole::Samples) : decode_jpeg(document, Whole::Samples);
}

Raster to_raster(const DecodedImage& image) {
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
