// EscPosEncoder: turns RGBA page rasters, one after the other, into a single
// ESC/POS byte stream for a thermal receipt printer: initialisation, each page
// as 24-dot bit-image bands, feeds between pages, a feed and a cut at the end.
// The stream never grows past the configured output bound.
//
// One encoder per job, owned and used by one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "escpos/error.h"
#include "inkloom/result.h"

namespace inkloom::escpos {

// The paper cut that ends a job: none, a full cut or a partial one.
enum class CutMode : std::uint8_t { None, Full, Partial };

// R'·299 + G'·587 + B'·114 of a pixel composited over white with integer
// arithmetic (C' = (C·A + (255 − A)·255) / 255, rounding down). Divided by 1000
// it is the luma on which the dot decision is taken; the processor's blank-row
// test compares the undivided sum.
constexpr std::uint32_t weighted_luma(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
  const std::uint32_t white = (255 - a) * 255;
  return (r * a + white) / 255 * 299 + (g * a + white) / 255 * 587 + (b * a + white) / 255 * 114;
}

// Whether the dot of an RGBA pixel prints at `threshold`.
constexpr bool dot_prints(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a, std::uint8_t threshold) {
  return weighted_luma(r, g, b, a) / 1000 < threshold;
}

class EscPosEncoder {
 public:
  // The encoder with the initialisation already written; fails on a bad dot
  // width or when even the initialisation passes `max_output`.
  static inkloom::Result<EscPosEncoder, RenderError> create(std::uint16_t dot_width, std::uint8_t threshold,
                                                            std::uint8_t feed_lines, std::uint8_t cut_feed_lines,
                                                            CutMode cut_mode, std::uint64_t max_output);

  // Appends one page: `pixels` is width × height RGBA, rows from the top, no
  // padding, and width must equal the dot width. After an error the encoder
  // must be dropped.
  inkloom::Result<void, RenderError> encode_page(std::span<const std::uint8_t> pixels, std::uint16_t width,
                                                 std::uint16_t height);

  // Appends the end of the job (feed and cut, once a page was written) and
  // hands over the stream.
  inkloom::Result<std::vector<std::uint8_t>, RenderError> finish() &&;

 private:
  EscPosEncoder() = default;

  inkloom::Result<void, RenderError> push(std::span<const std::uint8_t> bytes);
  inkloom::Result<void, RenderError> feed(std::uint8_t lines);

  std::vector<std::uint8_t> output_;
  std::uint64_t max_output_ = 0;
  std::uint16_t dot_width_ = 0;
  std::uint8_t threshold_ = 0;
  std::uint8_t feed_lines_ = 0;
  std::uint8_t cut_feed_lines_ = 0;
  CutMode cut_mode_ = CutMode::None;
  bool page_written_ = false;
  // One band's dots as three rows of bytes (one per group of 8 dot rows) and
  // as column bytes, kept between bands and pages.
  std::vector<std::uint8_t> groups_;
  std::vector<std::uint8_t> columns_;
};

}  // namespace inkloom::escpos
