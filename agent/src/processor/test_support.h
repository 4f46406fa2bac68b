// Fixtures for the processor's tests and benchmarks: small PDFs of given page
// boxes, PNG and JPEG encodings of rasters, and a reader that turns an ESC/POS
// stream back into dot pages.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "processor/raster.h"

namespace vulo::processor::testing {

using Bytes = std::vector<std::uint8_t>;

struct PdfPage {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // MediaBox
  int rotate = 0;
  std::string content;  // content stream; Helvetica is available as /F1
  // More entries of the page's resource dictionary, e.g. "/ExtGState << ... >>".
  std::string resources = {};
};

// A page whose whole box, and a margin around it, is painted black.
PdfPage black_page(float x0, float y0, float x1, float y1, int rotate = 0);
inline PdfPage a4_black() { return black_page(0, 0, 595.276f, 841.89f); }
inline PdfPage letter_black() { return black_page(0, 0, 612, 792); }

Bytes make_pdf(const std::vector<PdfPage>& pages);

// Lines of 9-point Helvetica with a rule every few lines, on a page `width`
// points wide: what a till's receipt looks like to the processor.
PdfPage text_page(float width, float height);
// An 80 mm receipt of text lines, about 20 cm long.
const Bytes& receipt_pdf();

// A 60 × 24 point page of text in a composite font with the Identity-H
// encoding (what Typst and most producers write), its descendant embedding
// `font_file` (none when it is empty), with a ToUnicode map when asked.
Bytes composite_font_pdf(const std::string& font_file, bool unicode_map);

// A one-page PDF that draws a width × height RGB image of flate-compressed
// zeros over the whole page: small on disk, large once decoded.
Bytes pdf_with_image(std::uint32_t width, std::uint32_t height);

// Raster filled with one colour.
Raster solid(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> rgba);
Bytes make_png(const Raster& image);
// A JPEG of the image's colours, or of its grey alone (one component).
Bytes make_jpeg(const Raster& image, bool grey = false);

// A PNG of exactly this header and these samples, the rows as PNG stores
// them (packed below 8 bits, 16-bit samples most significant byte first),
// with a palette and a transparency chunk when given (the transparent grey
// value; the transparent red, green and blue; or an alpha per palette entry),
// Adam7-interlaced on request.
struct PngShape {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t color_type = 0;
  std::uint8_t bit_depth = 8;
  Bytes samples;
  std::vector<std::array<std::uint8_t, 3>> palette = {};
  std::vector<std::uint16_t> transparency = {};
  bool interlaced = false;
};
Bytes make_png_of(const PngShape& shape);
// The PNG as the decoder library's own 8-bit RGBA conversion makes it (with
// its transparency chunk as alpha); empty when it does not decode.
Raster decoder_rgba8(const Bytes& png);

// A PNG whose header announces width × height RGBA pixels but whose data is
// a few bytes: what a decompression bomb looks like to the decoder.
Bytes png_claiming(std::uint32_t width, std::uint32_t height);
// A small JPEG whose frame header is rewritten to announce width × height.
Bytes jpeg_claiming(std::uint16_t width, std::uint16_t height);

// A greyscale PNG of one grey value (at 16 bits both bytes of each sample),
// compressed as it is made, so that a huge one costs no memory: 12,000 ×
// 12,000 8-bit pixels make about 168 KB.
Bytes uniform_grey_png(std::uint32_t width, std::uint32_t height, std::uint8_t grey, std::uint8_t bit_depth = 8);

// One page of an ESC/POS stream: every band row, 24 per band, dots row-major.
struct DotPage {
  std::uint16_t width = 0;
  std::uint32_t rows = 0;
  std::vector<bool> dots;
  bool at(std::uint32_t x, std::uint32_t y) const { return dots[std::size_t{y} * width + x]; }
  // One past the last row with a printed dot (0 when nothing prints).
  std::uint32_t printed_height() const;
};

// The pages of a stream written as initialise, pages, feed and cut; none when
// the stream does not have that shape.
std::optional<std::vector<DotPage>> read_escpos(const Bytes& stream);

}  // namespace vulo::processor::testing
