/*
 * Works on whole RGBA buffers held by value. Drawing changes a canvas the caller owns, while
 * scaling and trimming return a raster whose width, height and byte count agree, which the stride
 * arithmetic relies on. Trimming puts the row test to rows from the top down, then from the bottom
 * up, and both sides of a paper size go through one rounding rule.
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
  // With x and y inside the canvas the subtractions below cannot wrap; an image 5 wide at x = 3 of
  // a 4-wide canvas is cut to 1 column.
  if (x >= canvas.width || y >= canvas.height) return;
  const std::uint32_t w = std::min(image.width, canvas.width - x);
  const std::uint32_t h = std::min(image.height, canvas.height - y);
  for (std::uint32_t row = 0; row < h; ++row) {
    const std::uint8_t* src = image.pixels.data() + row * image.stride();
    std::uint8_t* dst = canvas.pixels.data() + (y + row) * canvas.stride() + std::size_t{x} * 4;
    for (std::uint32_t col = 0; col < w; ++col, src += 4, dst += 4) {
      const std::uint32_t a = src[3];
      if (a == 255) {
        std::memcpy(dst, src, 4);
        continue;
      }
      const std::uint32_t inverse = 255 - a;
      // The division rounds down: black at alpha 128 over white gives 255 * 127 / 255 = 127. By
      // the same weights an opaque canvas stays opaque, 128 + 127 = 255.
      for (int c = 0; c < 3; ++c) dst[c] = static_cast<std::uint8_t>((src[c] * a + dst[c] * inverse) / 255);
      dst[3] = static_cast<std::uint8_t>(a + dst[3] * inverse / 255);
    }
  }
}

Raster resize_nearest(const Raster& image, std::uint32_t width, std::uint32_t height) {
  Raster out;
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t{width} * height * 4);
  std::vector<std::size_t> source_x(width);
  for (std::uint32_t x = 0; x < width; ++x) {
    // Doubling keeps the pixel centres in integers: from 4 columns to 2, x = 1 reads column 3 * 4
    // / 4 = 3. The factor 4 makes it a byte offset.
    source_x[x] = static_cast<std::size_t>((2 * std::uint64_t{x} + 1) * image.width / (2 * std::uint64_t{width})) * 4;
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto sy = static_cast<std::uint32_t>((2 * std::uint64_t{y} + 1) * image.height / (2 * std::uint64_t{height}));
    const std::uint8_t* src = image.pixels.data() + sy * image.stride();
    std::uint8_t* dst = out.pixels.data() + y * out.stride();
    for (std::uint32_t x = 0; x < width; ++x, dst += 4) std::memcpy(dst, src + source_x[x], 4);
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

Raster trim_blank_rows(Raster image) {
  std::uint32_t top = 0;
  while (top < image.height && !row_has_content(image.row(top))) ++top;
  if (top == image.height) {
    // Height 0 also leaves here, so height - 1 below cannot wrap.
    if (image.height <= 1) return image;
    image.height = 1;
    image.pixels.resize(image.stride());
    return image;
  }
  std::uint32_t bottom = image.height - 1;
  while (bottom > top && !row_has_content(image.row(bottom))) --bottom;
  if (top == 0 && bottom == image.height - 1) return image;
  const std::size_t stride = image.stride();
  // The tail goes first, since erasing the head would shift the rows and spoil the offset of
  // bottom + 1.
  image.pixels.erase(image.pixels.begin() + static_cast<std::ptrdiff_t>((bottom + 1) * stride), image.pixels.end());
  image.pixels.erase(image.pixels.begin(), image.pixels.begin() + static_cast<std::ptrdiff_t>(top * stride));
  image.height = bottom - top + 1;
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

// An inch is 254 tenths of a millimetre, so 2100 tenths at 300 dpi give (630000 + 252) / 254 =
// 2481. The cap must come before the narrowing cast, which would otherwise wrap.
std::uint16_t side_pixels(std::uint32_t tenths, std::uint16_t dpi) {
  // 252, not 253: a product with remainder 1 by 254 rounds down, any other
  // non-zero remainder up.
  return static_cast<std::uint16_t>(std::min<std::uint64_t>((std::uint64_t{tenths} * dpi + 252) / 254, 65535));
}

}  // namespace vulo::processor
