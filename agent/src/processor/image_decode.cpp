/*
 * Turns a PNG or JPEG into a tightly packed RGBA raster. Both decoders follow the same order: read
 * the header, work out the decoded size, compare it with kDecodeLimitBytes, and only then allocate
 * and decode. Library failures become the same plain DecodeError, and unique_ptr releases the
 * library handle on every return path.
 */
#include "processor/image_decode.h"

#include <spng.h>
#include <turbojpeg.h>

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

Result<Raster, DecodeError> decode_png(std::span<const std::uint8_t> document) {
  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(0));
  if (!ctx) return DecodeError{};
  // The chunk limits are set before any input is read, so they already hold while the header is
  // parsed.
  if (spng_set_chunk_limits(ctx.get(), kChunkLimitBytes, kChunkLimitBytes) != 0 ||
      spng_set_png_buffer(ctx.get(), document.data(), document.size()) != 0) {
    return DecodeError{};
  }
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx.get(), &ihdr) != 0) return DecodeError{};
  std::size_t size = 0;
  if (spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0) return DecodeError{};
  // The limit is inclusive: 16384 × 8192 × 4 is exactly 512 MiB and passes. The second test
  // ensures that the buffer matches width × height × 4, which users of the raster rely on.
  if (size > kDecodeLimitBytes || size != std::uint64_t{ihdr.width} * ihdr.height * 4) return DecodeError{};
  Raster image;
  image.width = ihdr.width;
  image.height = ihdr.height;
  image.pixels.resize(size);
  // SPNG_DECODE_TRNS applies transparency stored in a tRNS chunk, which would otherwise be missing
  // from the alpha channel.
  if (spng_decode_image(ctx.get(), image.pixels.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0) {
    return DecodeError{};
  }
  return image;
}

Result<Raster, DecodeError> decode_jpeg(std::span<const std::uint8_t> document) {
  // TurboJPEG takes an unsigned long length.
  if (document.size() > 0xFFFFFFFFu) return DecodeError{};
  std::unique_ptr<void, TjFree> handle(tjInitDecompress());
  if (!handle) return DecodeError{};
  // The check above makes this cast lossless even where unsigned long has 32 bits, as on Windows.
  const auto length = static_cast<unsigned long>(document.size());
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(handle.get(), document.data(), length, &width, &height, &subsampling, &colorspace) != 0) {
    return DecodeError{};
  }
  // The dimensions are signed, so this must come before the conversion to unsigned: a negative
  // value would turn into a huge one.
  if (width <= 0 || height <= 0) return DecodeError{};
  const std::uint64_t size = std::uint64_t(width) * std::uint64_t(height) * 4;
  if (size > kDecodeLimitBytes) return DecodeError{};
  Raster image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  image.pixels.resize(size);
  // A corrupt-data warning (a truncated scan, say) still yields a picture;
  // only fatal errors refuse the image. Progressive files may not stall the
  // worker with an unbounded number of scans.
  if (tjDecompress2(handle.get(), document.data(), length, image.pixels.data(), width, 0, height, TJPF_RGBA,
                    TJFLAG_LIMITSCANS) != 0 &&
      tjGetErrorCode(handle.get()) != TJERR_WARNING) {
    return DecodeError{};
  }
  return image;
}

}  // namespace

// The caller's format alone picks the decoder; the content is not examined to choose another.
Result<Raster, DecodeError> decode_image(std::span<const std::uint8_t> document, ImageFormat format) {
  return format == ImageFormat::Png ? decode_png(document) : decode_jpeg(document);
}

}  // namespace vulo::processor
