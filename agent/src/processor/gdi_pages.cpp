#include "processor/gdi_pages.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "backend/gdi_payload.h"
#include "log/log.h"
#include "log/targets.h"
#include "processor/processor.h"
#include "processor/raster.h"

namespace vulo::processor {

namespace {

// The printer's default paper takes the page's own size: points to pixels
// rounded up, within 1 to 65535.
std::uint16_t side_from_points(float points, std::uint16_t dpi) {
  // At 300 dpi, 612 points give 2550 pixels, and 595 points give 2479.17, so 2480. The clamp has
  // to come before the cast to 16 bits, which would wrap 65536 to 0.
  return static_cast<std::uint16_t>(std::clamp<std::uint64_t>(ceil_saturating(points / 72.0f * dpi), 1, 65535));
}

}  // namespace

Result<backend::ProcessedDocument, backend::ProcessError> render_pdf_for_gdi(std::span<const std::uint8_t> document,
                                                                             const config::SystemQueueProfile& profile,
                                                                             const config::Limits& limits) {
  if (document.empty()) return backend::ProcessError::no_pages();
  auto reader = open_pdf(document, limits.max_pages);
  if (!reader) return reader.error();

  const std::uint16_t dpi = profile.raster_dpi;
  const std::optional<PixelSize> paper = pixel_size(profile.media, dpi);
  backend::GdiPayload payload(dpi);
  std::uint64_t total = 0;
  for (std::uint64_t index = 0; index < reader->page_count(); ++index) {
    auto size = usable_page_size(*reader, index);
    if (!size) return size.error();
    PixelSize page =
        paper ? *paper : PixelSize{side_from_points(size->width, dpi), side_from_points(size->height, dpi)};
    // A medium may be configured with a zero width; a page is never narrower than one pixel.
    page.width = std::max<std::uint16_t>(page.width, 1);
    if (page.height == 0 || page.height > limits.max_page_height_dots) {
      return backend::ProcessError::page_too_high(index + 1, page.height, limits.max_page_height_dots);
    }
    const std::uint64_t pixels = std::uint64_t{page.width} * page.height;
    if (pixels > UINT64_MAX - total || total + pixels > limits.max_rendered_pixels)
      return backend::ProcessError::pixel_limit();
    total += pixels;

    // Same scale on both axes: the page keeps its proportions, the strip it
    // leaves on the right or at the bottom stays white.
    const float scale =
        std::min(static_cast<float>(page.width) / size->width, static_cast<float>(page.height) / size->height);
    // Drawn straight into the payload: no page raster beside it.
    if (!reader->render(index, page.width, page.height, scale, scale,
                        payload.push_white_page(page.width, page.height))) {
      return backend::ProcessError::invalid_pdf();
    }
  }

  std::vector<std::uint8_t> bytes = std::move(payload).take_bytes();
  log::info(log::targets::kProcessor, "processed PDF for Windows GDI queue",
            {{"page_count", reader->page_count()},
             {"media", config::diagnostic(profile.media)},
             {"raster_dpi", dpi},
             {"rendered_pixels", total},
             {"bytes", bytes.size()}});
  return backend::ProcessedDocument{std::move(bytes), reader->page_count(), backend::OutputKind::WindowsGdiRgbaPages};
}

Result<backend::ProcessedDocument, backend::ProcessError> render_image_for_gdi(
    std::span<const std::uint8_t> document, ImageFormat format, const config::SystemQueueProfile& profile,
    std::uint64_t max_rendered_pixels, std::uint16_t max_page_height_dots) {
  if (document.empty()) return backend::ProcessError::no_pages();
  auto decoded = decode_native_image(document, format);
  if (!decoded || decoded->width == 0 || decoded->height == 0) return backend::ProcessError::invalid_image();
  const NativeImage& image = *decoded;

  const std::uint16_t dpi = profile.raster_dpi;
  PixelSize page = pixel_size(profile.media, dpi)
                       .value_or(PixelSize{static_cast<std::uint16_t>(std::min<std::uint32_t>(image.width, 65535)),
                                           static_cast<std::uint16_t>(std::min<std::uint32_t>(image.height, 65535))});
  page.width = std::max<std::uint16_t>(page.width, 1);

  // The page is never larger than its limits allow: they are held before the
  // paper is allocated, which changes no outcome since drawing cannot fail.
  if (page.height == 0 || page.height > max_page_height_dots) {
    return backend::ProcessError::page_too_high(1, page.height, max_page_height_dots);
  }
  if (std::uint64_t{page.width} * page.height > max_rendered_pixels) return backend::ProcessError::pixel_limit();

  // Scaled down to fit, never enlarged.
  const float fit = std::min({static_cast<float>(page.width) / static_cast<float>(image.width),
                              static_cast<float>(page.height) / static_cast<float>(image.height), 1.0f});
  auto target = [fit](std::uint32_t side, std::uint16_t room) {
    const float scaled = std::round(static_cast<float>(side) * fit);
    return std::clamp<std::uint32_t>(static_cast<std::uint32_t>(scaled), 1, room);
  };
  const std::uint32_t w = target(image.width, page.width);
  const std::uint32_t h = target(image.height, page.height);

  // Drawn one resampled RGBA row at a time (at the same size, resampling
  // takes every pixel as it is) straight into the payload: no RGBA copy of
  // the whole image is made, nor a page raster beside the payload.
  backend::GdiPayload payload(dpi);
  const std::span<std::uint8_t> paper_pixels = payload.push_white_page(page.width, page.height);
  const NearestSampler sampler(image.width, image.height, w, h);
  std::vector<std::uint8_t> row(std::size_t{w} * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    image.resampled_row(sampler, y, row);
    draw_row_over(paper_pixels, page.width, row, (page.width - w) / 2, (page.height - h) / 2 + y);
  }

  std::vector<std::uint8_t> bytes = std::move(payload).take_bytes();
  log::info(log::targets::kProcessor, "processed image for Windows GDI queue",
            {{"media", config::diagnostic(profile.media)},
             {"raster_dpi", dpi},
             {"page_width", std::uint32_t{page.width}},
             {"page_height", std::uint32_t{page.height}},
             {"bytes", bytes.size()}});
  return backend::ProcessedDocument{std::move(bytes), 1, backend::OutputKind::WindowsGdiRgbaPages};
}

}  // namespace vulo::processor
