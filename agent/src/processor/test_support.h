// Fixtures for the processor's tests and benchmarks: small PDFs of given page
// boxes, PNG and JPEG encodings of rasters, and a reader that turns an ESC/POS
// stream back into dot pages.
#pragma once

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

// A one-page PDF that draws a width × height RGB image of flate-compressed
// zeros over the whole page: small on disk, large once decoded.
Bytes pdf_with_image(std::uint32_t width, std::uint32_t height);

// Raster filled with one colour.
Raster solid(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> rgba);
Bytes make_png(const Raster& image);
// A colour JPEG, or a greyscale one of the image's red channel.
Bytes make_jpeg(const Raster& image, bool greyscale = false);

// A PNG whose header announces width × height RGBA pixels but whose data is
// a few bytes: what a decompression bomb looks like to the decoder.
Bytes png_claiming(std::uint32_t width, std::uint32_t height);
// A small JPEG whose frame header is rewritten to announce width × height.
Bytes jpeg_claiming(std::uint16_t width, std::uint16_t height);

// A PNG of any colour type and bit depth from its samples in the PNG's own
// layout (rows of width × channels × depth bits, rounded up to whole bytes,
// without filter bytes), with a palette and a transparency chunk when
// given, Adam7-interlaced on request (bit depths of 8 and 16 only).
struct RawPng {
  std::uint32_t width = 0, height = 0;
  std::uint8_t color_type = 0;  // 0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA
  std::uint8_t bit_depth = 8;
  Bytes samples;
  Bytes palette;       // PLTE: RGB triples
  Bytes transparency;  // tRNS as the chunk holds it
  bool interlaced = false;
};
Bytes encode_png(const RawPng& png);

// A greyscale PNG of one grey value, compressed as it is made, so that a
// huge one costs no memory: 12,000 × 12,000 pixels make about 168 KB.
Bytes uniform_grey_png(std::uint32_t width, std::uint32_t height, std::uint8_t grey);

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
