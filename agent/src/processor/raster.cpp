/*
 * Both whole-image and single-row drawing end in the overload that takes a bare pixel span, so
 * clipping and blending happen in one place. Trimming rests on a single row test: it first settles
 * which rows stay and only then moves bytes. Resizing looks its columns up in a table computed
 * once per call and finds its rows one at a time. No state is shared between calls; results are
 * returned by value or written into the caller's pixels.
 */
#include "processor/raster.h"

#include <algorithm>
#include <cstring>

#include "escpos/encoder.h"

namespace vulo::processor {

Raster white_canvas(std::uint32_t width, std::uint32_t height) {
  Raster canvas;
  canvas.width = width;
  canvas.height = height;
  canvas.pixels.assign(std::size_t{width} * height * 4, 0xFF);
  return canvas;
}

void draw_over(Raster& canvas, const Raster& image, std::uint32_t x, std::uint32_t y) {
  for (std::uint32_t row = 0; row < image.height; ++row) draw_row_over(canvas, image.row(row), x, y + row);
}

void draw_row_over(Raster& canvas, std::span<const std::uint8_t> row, std::uint32_t x, std::uint32_t y) {
  draw_row_over(canvas.pixels, canvas.width, row, x, y);
}

void draw_row_over(std::span<std::uint8_t> pixels, std::uint32_t width, std::span<const std::uint8_t> row,
                   std::uint32_t x, std::uint32_t y) {
  const std::size_t stride = std::size_t{width} * 4;
  // The test of x comes first: a width of 0 returns here before the division by a stride of 0. The
  // row count is derived from the buffer's size, so a row below the last one is dropped.
  if (x >= width || y >= pixels.size() / stride) return;
  const std::size_t w = std::min<std::size_t>(row.size() / 4, width - x);
  const std::uint8_t* src = row.data();
  std::uint8_t* dst = pixels.data() + y * stride + std::size_t{x} * 4;
  for (std::size_t col = 0; col < w; ++col, src += 4, dst += 4) {
    const std::uint32_t a = src[3];
    if (a == 255) {
      std::memcpy(dst, src, 4);
      continue;
    }
    const std::uint32_t inverse = 255 - a;
    // Black at alpha 128 over white gives (0 × 128 + 255 × 127) / 255 = 127. The canvas's own
    // alpha has no part in the colour, which is why the canvas must be opaque; an opaque one stays
    // so, as 128 + 127 = 255.
    for (int c = 0; c < 3; ++c) dst[c] = static_cast<std::uint8_t>((src[c] * a + dst[c] * inverse) / 255);
    dst[3] = static_cast<std::uint8_t>(a + dst[3] * inverse / 255);
  }
}

NearestSampler::NearestSampler(std::uint32_t from_width, std::uint32_t from_height, std::uint32_t width,
                               std::uint32_t height)
    : columns_(width), from_height_(from_height), height_(height) {
  for (std::uint32_t x = 0; x < width; ++x) {
    // Doubling both sides expresses the half-pixel centre in integers. From 4 columns to 2, x = 1
    // gives 3 × 4 / 4 = 3, and the result stays below from_width.
    columns_[x] = static_cast<std::uint32_t>((2 * std::uint64_t{x} + 1) * from_width / (2 * std::uint64_t{width}));
  }
}

Raster resize_nearest(const Raster& image, std::uint32_t width, std::uint32_t height) {
  const NearestSampler sampler(image.width, image.height, width, height);
  Raster out;
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* src = image.pixels.data() + sampler.source_row(y) * image.stride();
    std::uint8_t* dst = out.pixels.data() + y * out.stride();
    for (const std::uint32_t column : sampler.columns()) {
      std::memcpy(dst, src + std::size_t{column} * 4, 4);
      dst += 4;
    }
  }
  return out;
}

bool row_has_content(std::span<const std::uint8_t> row) {
  for (std::size_t i = 0; i + 3 < row.size(); i += 4) {
    if (row[i + 3] > 16 && inkloom::escpos::weighted_luma(row[i], row[i + 1], row[i + 2], row[i + 3]) < 128000) {
      return true;
    }
  }
  return false;
}

RowRange kept_rows(std::uint32_t height, const std::function<std::span<const std::uint8_t>(std::uint32_t)>& row) {
  std::uint32_t top = 0;
  while (top < height && !row_has_content(row(top))) ++top;
  // Leaving here also keeps height - 1 below from wrapping when the height is 0, for which the
  // range is empty.
  if (top == height) return RowRange{0, std::min<std::uint32_t>(height, 1)};
  std::uint32_t bottom = height - 1;
  while (bottom > top && !row_has_content(row(bottom))) --bottom;
  return RowRange{top, bottom - top + 1};
}

Raster trim_blank_rows(Raster image) {
  const RowRange kept = kept_rows(image.height, [&](std::uint32_t y) { return image.row(y); });
  if (kept.first == 0 && kept.count == image.height) return image;
  const std::size_t stride = image.stride();
  // The tail goes first because both offsets count from the original top; erasing the front first
  // would shift the rows and make the tail offset wrong.
  image.pixels.erase(image.pixels.begin() + static_cast<std::ptrdiff_t>((kept.first + kept.count) * stride),
                     image.pixels.end());
  image.pixels.erase(image.pixels.begin(), image.pixels.begin() + static_cast<std::ptrdiff_t>(kept.first * stride));
  image.height = kept.count;
  return image;
}

std::optional<PixelSize> pixel_size(const config::PageMedia& media, std::uint16_t dpi) {
  std::uint32_t tenths_w = 0;
  std::uint32_t tenths_h = 0;
  switch (media.kind) {
    case config::PageMedia::Kind::PrinterDefault: return std::nullopt;
    case config::PageMedia::Kind::A4:
      tenths_w = 2100;
      tenths_h = 2970;
      break;
    case config::PageMedia::Kind::A5:
      tenths_w = 1480;
      tenths_h = 2100;
      break;
    case config::PageMedia::Kind::Labels:
      tenths_w = std::uint32_t{media.labels.width_mm} * 10;
      tenths_h = std::uint32_t{media.labels.height_mm} * 10;
      break;
  }
  return PixelSize{side_pixels(tenths_w, dpi), side_pixels(tenths_h, dpi)};
}

std::uint16_t side_pixels(std::uint32_t tenths, std::uint16_t dpi) {
  // 252, not 253: a product with remainder 1 by 254 rounds down, any other
  // non-zero remainder up.
  return static_cast<std::uint16_t>(std::min<std::uint64_t>((std::uint64_t{tenths} * dpi + 252) / 254, 65535));
}

}  // namespace vulo::processor
