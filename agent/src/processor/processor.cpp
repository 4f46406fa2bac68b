#include "processor/processor.h"

#include <cmath>
#include <mutex>
#include <utility>

#include "escpos/encoder.h"
#include "processor/gdi_pages.h"
#include "processor/raster.h"

namespace vulo::processor {

namespace {

using inkloom::escpos::EscPosEncoder;
using inkloom::escpos::RenderError;
using inkloom::escpos::RenderErrorKind;

// Only whether the output limit stopped the encoder reaches the caller.
backend::ProcessError encoder_error(const RenderError& error) {
  return backend::ProcessError::encoder(error.kind == RenderErrorKind::LimitExceeded);
}

// The profile's paper cut as the encoder names it.
inkloom::escpos::CutMode escpos_cut(config::CutMode mode) {
  switch (mode) {
    case config::CutMode::Full: return inkloom::escpos::CutMode::Full;
    case config::CutMode::Partial: return inkloom::escpos::CutMode::Partial;
    case config::CutMode::None: break;
  }
  return inkloom::escpos::CutMode::None;
}

Result<EscPosEncoder, backend::ProcessError> new_encoder(const config::ThermalProfile& profile,
                                                         const config::Limits& limits) {
  auto encoder = EscPosEncoder::create(profile.dot_width, profile.threshold, profile.feed_lines, profile.cut_feed_lines,
                                       escpos_cut(profile.cut_mode), limits.max_output_bytes);
  if (!encoder) return encoder_error(encoder.error());
  return std::move(*encoder);
}

// Takes the encoder by value and finishes it as an rvalue, so the caller gives it up. `pages` is
// what the caller counted and is reported unchanged.
Result<backend::ProcessedDocument, backend::ProcessError> finish(EscPosEncoder encoder, std::uint64_t pages) {
  auto bytes = std::move(encoder).finish();
  if (!bytes) return encoder_error(bytes.error());
  return backend::ProcessedDocument{std::move(*bytes), pages, backend::OutputKind::EscPosRaw};
}

// A receipt's page raster takes megabytes. Windows' heap hands a block that
// large straight back to the system when it is freed, so a raster made anew
// for each job is mapped again and each of its pages faulted in afresh, which
// costs more than drawing the page. One raster therefore outlives its job, for
// the next one to take, up to a size that ordinary receipts stay below; a job
// that finds it taken by another makes its own. Any thread.
class KeptRaster {
 public:
  static constexpr std::size_t kMaxKeptBytes = 8u * 1024 * 1024;

  KeptRaster() {
    const std::lock_guard lock(mutex_);
    pixels.swap(kept_);
  }
  ~KeptRaster() {
    if (pixels.capacity() > kMaxKeptBytes) return;
    const std::lock_guard lock(mutex_);
    if (kept_.capacity() < pixels.capacity()) kept_.swap(pixels);
  }
  KeptRaster(const KeptRaster&) = delete;
  KeptRaster& operator=(const KeptRaster&) = delete;

  std::vector<std::uint8_t> pixels;

 private:
  static inline std::mutex mutex_;
  static inline std::vector<std::uint8_t> kept_;
};

Result<backend::ProcessedDocument, backend::ProcessError> native_pdf(std::span<const std::uint8_t> document,
                                                                     const config::Limits& limits) {
  auto reader = open_pdf(document, limits.max_pages);
  if (!reader) return reader.error();
  return backend::ProcessedDocument{{document.begin(), document.end()}, reader->page_count(), backend::OutputKind::Pdf};
}

Result<backend::ProcessedDocument, backend::ProcessError> pdf_for_escpos(std::span<const std::uint8_t> document,
                                                                         const config::ThermalProfile& profile,
                                                                         const config::Limits& limits) {
  auto reader = open_pdf(document, limits.max_pages);
  if (!reader) return reader.error();
  auto encoder = new_encoder(profile, limits);
  if (!encoder) return encoder.error();

  const std::uint16_t width = profile.dot_width;
  std::uint64_t total = 0;
  // One page raster at a time, reused from page to page and from job to job.
  KeptRaster kept;
  std::vector<std::uint8_t>& raster = kept.pixels;
  for (std::uint64_t index = 0; index < reader->page_count(); ++index) {
    auto size = usable_page_size(*reader, index);
    if (!size) return size.error();
    // The page's width fills the printable width; its height follows.
    const float scale = static_cast<float>(width) / size->width;
    const std::uint64_t height = ceil_saturating(size->height * scale);
    if (height == 0 || height > limits.max_page_height_dots) {
      return backend::ProcessError::page_too_high(index + 1, height, limits.max_page_height_dots);
    }
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (pixels > UINT64_MAX - total || total + pixels > limits.max_rendered_pixels)
      return backend::ProcessError::pixel_limit();
    total += pixels;

    const auto rows = static_cast<std::uint16_t>(height);
    raster.assign(pixels * 4, 0xFF);
    if (!reader->render(index, width, rows, scale, scale, raster)) return backend::ProcessError::invalid_pdf();
    if (auto encoded = encoder->encode_page(raster, width, rows); !encoded) return encoder_error(encoded.error());
  }
  return finish(std::move(*encoder), reader->page_count());
}

ImageFormat image_format(backend::DocumentKind kind) {
  return kind == backend::DocumentKind::Png ? ImageFormat::Png : ImageFormat::Jpeg;
}

}  // namespace

// The reader refers to `document` without copying it, so the bytes must outlive the returned
// reader.
Result<PdfReader, backend::ProcessError> open_pdf(std::span<const std::uint8_t> document, std::uint64_t max_pages) {
  auto reader = PdfReader::open(document);
  if (!reader) return backend::ProcessError::invalid_pdf();
  const std::uint64_t pages = reader->page_count();
  if (pages == 0) return backend::ProcessError::no_pages();
  if (pages > max_pages) return backend::ProcessError::too_many_pages(pages, max_pages);
  // PdfReader can be moved but not copied, so it has to be moved out of the optional.
  return std::move(*reader);
}

// Callers divide by the width, so zero, negative, infinite and NaN sizes are turned away here.
Result<PageSize, backend::ProcessError> usable_page_size(PdfReader& reader, std::uint64_t index) {
  auto size = reader.page_size(index);
  if (!size || !std::isfinite(size->width) || !std::isfinite(size->height) || !(size->width > 0) ||
      !(size->height > 0)) {
    return backend::ProcessError::invalid_pdf();
  }
  return *size;
}

std::uint64_t ceil_saturating(float value) {
  const float up = std::ceil(value);
  // Written as a negation so that NaN ends up here too, along with zero and negative values.
  if (!(up > 0)) return 0;
  // The constant is 2^64, which a float holds exactly. Converting a value that large to 64 bits is
  // undefined in C++, so it is caught before the cast.
  if (up >= 18446744073709551616.0f) return UINT64_MAX;
  return static_cast<std::uint64_t>(up);
}

Result<backend::ProcessedDocument, backend::ProcessError> render_image_for_escpos(
    std::span<const std::uint8_t> document, ImageFormat format, const config::ThermalProfile& profile,
    const config::Limits& limits) {
  auto decoded = decode_native_image(document, format);
  if (!decoded || decoded->width == 0 || decoded->height == 0) return backend::ProcessError::invalid_image();
  const NativeImage& image = *decoded;
  const std::uint32_t width = profile.dot_width;

  auto check_height = [&](std::uint64_t height) -> Result<void, backend::ProcessError> {
    if (height == 0 || height > limits.max_page_height_dots) {
      return backend::ProcessError::page_too_high(1, height, limits.max_page_height_dots);
    }
    if (std::uint64_t{width} * height > limits.max_rendered_pixels) return backend::ProcessError::pixel_limit();
    return {};
  };

  // The image is resized (when wider than the paper) and trimmed one RGBA
  // row at a time: the rows kept are found first, the limits held, and only
  // then is the page allocated, so that no RGBA copy of the whole image,
  // resized or not, is ever made.
  Raster page;
  if (image.width > width) {
    const std::uint64_t product = std::uint64_t{image.height} * width;
    const auto height = static_cast<std::uint32_t>((product + image.width - 1) / image.width);
    const NearestSampler sampler(image.width, image.height, width, height);
    std::vector<std::uint8_t> scratch(std::size_t{width} * 4);
    const RowRange kept = kept_rows(height, [&](std::uint32_t y) {
      image.resampled_row(sampler, y, scratch);
      return std::span<const std::uint8_t>(scratch);
    });
    if (auto ok = check_height(kept.count); !ok) return ok.error();
    page.width = width;
    page.height = kept.count;
    page.pixels.resize(std::size_t{width} * kept.count * 4);
    for (std::uint32_t y = 0; y < kept.count; ++y) {
      image.resampled_row(sampler, kept.first + y,
                          std::span<std::uint8_t>(page.pixels).subspan(y * page.stride(), page.stride()));
    }
  } else {
    // Never enlarged: a narrower image is centred on a white strip as wide as
    // the paper.
    std::vector<std::uint8_t> scratch(std::size_t{image.width} * 4);
    auto row = [&](std::uint32_t y) {
      image.rgba_row(y, scratch);
      return std::span<const std::uint8_t>(scratch);
    };
    const RowRange kept = kept_rows(image.height, row);
    if (auto ok = check_height(kept.count); !ok) return ok.error();
    page = white_canvas(width, kept.count);
    for (std::uint32_t y = 0; y < kept.count; ++y)
      draw_row_over(page, row(kept.first + y), (width - image.width) / 2, y);
  }
  decoded->samples = std::vector<std::uint8_t>();  // released before the encoding

  auto encoder = new_encoder(profile, limits);
  if (!encoder) return encoder.error();
  if (auto encoded = encoder->encode_page(page.pixels, static_cast<std::uint16_t>(page.width),
                                          static_cast<std::uint16_t>(page.height));
      !encoded) {
    return encoder_error(encoded.error());
  }
  return finish(std::move(*encoder), 1);
}

Result<backend::ProcessedDocument, backend::ProcessError> process_document(std::span<const std::uint8_t> document,
                                                                           backend::DocumentKind kind,
                                                                           const config::PrinterProfile& profile,
                                                                           const config::Limits& limits) {
  if (const auto* thermal = profile.thermal()) {
    if (kind == backend::DocumentKind::Pdf || kind == backend::DocumentKind::PdfRaster)
      return pdf_for_escpos(document, *thermal, limits);
    return render_image_for_escpos(document, image_format(kind), *thermal, limits);
  }
  const config::SystemQueueProfile& queue = *profile.system_queue();
  switch (kind) {
    case backend::DocumentKind::Pdf:
      if (queue.prefer_native_pdf) return native_pdf(document, limits);
      return render_pdf_for_gdi(document, queue, limits);
    case backend::DocumentKind::PdfRaster: return render_pdf_for_gdi(document, queue, limits);
    case backend::DocumentKind::Png:
    case backend::DocumentKind::Jpeg:
      return render_image_for_gdi(document, image_format(kind), queue, limits.max_rendered_pixels,
                                  limits.max_page_height_dots);
  }
  return backend::ProcessError::invalid_pdf();
}

Result<backend::ProcessedDocument, backend::ProcessError> StandardDocumentProcessor::process(
    std::span<const std::uint8_t> document, backend::DocumentKind kind, const config::PrinterProfile& profile,
    const config::Limits& limits) const {
  return process_document(document, kind, profile, limits);
}

}  // namespace vulo::processor
