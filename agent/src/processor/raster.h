// Raster helpers shared by the thermal and the system-queue roads: the RGBA
// raster, the white canvas, "over" blending, nearest-neighbour resizing,
// blank-row trimming and the page size of a medium in pixels.
//
// Pure functions on values; callable from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "config/model.h"

namespace vulo::processor {

// 8-bit RGBA, rows from the top, width × height × 4 bytes without padding.
struct Raster {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;

  std::size_t stride() const { return std::size_t{width} * 4; }
  std::span<const std::uint8_t> row(std::uint32_t y) const {
    return std::span<const std::uint8_t>(pixels).subspan(y * stride(), stride());
  }
  bool operator==(const Raster&) const = default;
};

// Every byte 0xFF: opaque white.
Raster white_canvas(std::uint32_t width, std::uint32_t height);

// Draws `image` onto the opaque `canvas` with its top-left corner at (x, y)
// by "over" blending; whatever falls outside the canvas is dropped. On an
// opaque white canvas the result is the same integer compositing over white
// that the ESC/POS dot decision applies.
void draw_over(Raster& canvas, const Raster& image, std::uint32_t x, std::uint32_t y);

// The same for one RGBA row of an image, drawn at (x, y).
void draw_row_over(Raster& canvas, std::span<const std::uint8_t> row, std::uint32_t x, std::uint32_t y);

// The same onto RGBA pixels laid out as a Raster's, `width` pixels a row,
// held elsewhere (a page of a payload).
void draw_row_over(std::span<std::uint8_t> pixels, std::uint32_t width, std::span<const std::uint8_t> row,
                   std::uint32_t x, std::uint32_t y);

// Nearest-neighbour resampling from one size to another (all sides at least
// 1): each target pixel takes the source pixel under its centre.
class NearestSampler {
 public:
  NearestSampler(std::uint32_t from_width, std::uint32_t from_height, std::uint32_t width, std::uint32_t height);
  std::uint32_t width() const { return static_cast<std::uint32_t>(columns_.size()); }
  // The source column of each target column, in order.
  std::span<const std::uint32_t> columns() const { return columns_; }
  std::uint32_t source_row(std::uint32_t y) const {
    return static_cast<std::uint32_t>((2 * std::uint64_t{y} + 1) * from_height_ / (2 * std::uint64_t{height_}));
  }

 private:
  std::vector<std::uint32_t> columns_;
  std::uint32_t from_height_;
  std::uint32_t height_;
};

Raster resize_nearest(const Raster& image, std::uint32_t width, std::uint32_t height);

// Whether a row holds a pixel with alpha above 16 that is dark (luma below
// 128) once composited over white.
bool row_has_content(std::span<const std::uint8_t> row);

// The rows that blank-row trimming keeps of an image `height` rows high,
// whose row y as RGBA `row(y)` gives: from the first to the last row with
// content, or only the first row of an image without any.
struct RowRange {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
};
RowRange kept_rows(std::uint32_t height, const std::function<std::span<const std::uint8_t>(std::uint32_t)>& row);

// Drops the blank rows above the first and below the last row with content.
// An image without any content keeps only its first row.
Raster trim_blank_rows(Raster image);

struct PixelSize {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

// The paper of a medium at `dpi` in pixels; none for the printer's default
// paper, whose size comes from the document.
std::optional<PixelSize> pixel_size(const config::PageMedia& media, std::uint16_t dpi);

// One side of the paper: `tenths` of a millimetre at `dpi`, in pixels, at
// most 65535.
std::uint16_t side_pixels(std::uint32_t tenths, std::uint16_t dpi);

}  // namespace vulo::processor
