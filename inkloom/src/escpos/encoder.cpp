/*
 * Builds the ESC/POS stream in one growing buffer that only push appends to, so that a single
 * check there holds the output bound. A page is taken in bands of 24 rows: mark_row sets the dots
 * of each pixel row in three rows of bytes, and encode_page turns these into the column order that
 * the printer reads. create writes the initialisation, later pages are preceded by a feed, and
 * finish consumes the encoder to add the ending. mark_row has an SSE2 path and a scalar one, which
 * must decide alike for each pixel.
 */
#include "escpos/encoder.h"

#include <algorithm>
#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace inkloom::escpos {

namespace {

// Three bytes per column. The band buffers, the 24-dot mode byte 0x21 in the image header and
// kLineSpacingBand all rest on this value and change together with it.
constexpr std::size_t kBandRows = 24;

constexpr std::array<std::uint8_t, 2> kInitialise{0x1B, 0x40};
constexpr std::array<std::uint8_t, 3> kLineSpacingBand{0x1B, 0x33, 0x18};
// Put back after each page, so that the feeds between pages and before the cut count lines of 30
// units and not of 24.
constexpr std::array<std::uint8_t, 3> kLineSpacingText{0x1B, 0x33, 0x1E};
constexpr std::array<std::uint8_t, 1> kLineFeed{0x0A};
constexpr std::array<std::uint8_t, 3> kFullCut{0x1D, 0x56, 0x00};
constexpr std::array<std::uint8_t, 3> kPartialCut{0x1D, 0x56, 0x01};

// ORs the dots of one pixel row into its group's column bytes at `bit`: a dot
// prints where the pixel's luma after compositing over white is below the
// threshold, the same arithmetic as dot_prints.
void mark_row(const std::uint8_t* pixels, std::size_t width, std::uint8_t threshold, unsigned bit,
              std::uint8_t* group) {
  // Shared by both loops: the vector loop stops at a multiple of 16 and the scalar loop goes on
  // from there.
  std::size_t x = 0;
#if defined(__SSE2__)
  // Sixteen pixels at a time. Every intermediate fits 16 bits: C·A + (255 −
  // A)·255 is at most 65025, and the division by 255 stays below 65280.
  const __m128i zero = _mm_setzero_si128();
  const __m128i c255 = _mm_set1_epi16(255);
  const __m128i one = _mm_set1_epi16(1);
  // One weight per 16-bit lane in the order R, G, B, A. The 0 drops alpha, and the multiply-add
  // leaves R·299 + G·587 and B·114 as two 32-bit sums per pixel.
  const __m128i weights = _mm_setr_epi16(299, 587, 114, 0, 299, 587, 114, 0);
  // luma / 1000 < threshold exactly when luma < threshold · 1000.
  const __m128i below = _mm_set1_epi32(threshold * 1000);
  const __m128i bit_mask = _mm_set1_epi8(static_cast<char>(1u << bit));
  const __m128i all_ones = _mm_set1_epi8(static_cast<char>(0xFF));
  const __m128i alpha_bytes = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  // Two pixels widened to 16 bits: their weighted sums, two lanes each.
  auto weighted = [&](__m128i two, bool opaque) {
    if (opaque) return _mm_madd_epi16(two, weights);
    // Copies each pixel's alpha into all four of its lanes.
    const __m128i alpha = _mm_shufflehi_epi16(_mm_shufflelo_epi16(two, 0xFF), 0xFF);
    const __m128i white = _mm_mullo_epi16(_mm_sub_epi16(c255, alpha), c255);
    const __m128i v = _mm_add_epi16(_mm_mullo_epi16(two, alpha), white);
    // Exact v / 255, rounded down, for this range. Black at alpha 128 gives v = 127 · 255 = 32385,
    // and (32385 + 1 + 126) >> 8 = 127; without the 1 it would be 126.
    const __m128i over_white = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(v, one), _mm_srli_epi16(v, 8)), 8);
    return _mm_madd_epi16(over_white, weights);
  };
  auto dots_of_four = [&](__m128i four, bool opaque) {
    const __m128 lo = _mm_castsi128_ps(weighted(_mm_unpacklo_epi8(four, zero), opaque));
    const __m128 hi = _mm_castsi128_ps(weighted(_mm_unpackhi_epi8(four, zero), opaque));
    // Adds the R+G sums (even lanes) to the B sums (odd lanes), which gives four lumas in pixel
    // order. The float casts only reinterpret bits.
    const __m128i luma = _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0))),
                                       _mm_castps_si128(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1))));
    return _mm_cmplt_epi32(luma, below);
  };
  for (; x + 16 <= width; x += 16) {
    const auto* p = reinterpret_cast<const __m128i*>(pixels + 4 * x);
    const __m128i p0 = _mm_loadu_si128(p), p1 = _mm_loadu_si128(p + 1);
    const __m128i p2 = _mm_loadu_si128(p + 2), p3 = _mm_loadu_si128(p + 3);
    // A bit stays set only if all four registers have it, so one comparison answers for sixteen
    // pixels.
    const __m128i common = _mm_and_si128(_mm_and_si128(p0, p1), _mm_and_si128(p2, p3));
    // Opaque white (luma 255000) never prints, whatever the threshold; it is
    // most of a receipt.
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(common, all_ones)) == 0xFFFF) continue;
    // Opaque pixels are their own colour over white.
    const bool opaque = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(common, alpha_bytes), alpha_bytes)) == 0xFFFF;
    // The comparisons yield 0 or -1, which signed saturation keeps through both packs, so each
    // pixel ends as a byte 0x00 or 0xFF in its original order.
    const __m128i first = _mm_packs_epi32(dots_of_four(p0, opaque), dots_of_four(p1, opaque));
    const __m128i second = _mm_packs_epi32(dots_of_four(p2, opaque), dots_of_four(p3, opaque));
    const __m128i dots = _mm_and_si128(_mm_packs_epi16(first, second), bit_mask);
    auto* out = reinterpret_cast<__m128i*>(group + x);
    // ORed, since the group already holds the bits of the rows above.
    _mm_storeu_si128(out, _mm_or_si128(_mm_loadu_si128(out), dots));
  }
#endif
  for (; x < width; ++x) {
    const std::uint8_t* p = pixels + 4 * x;
    if (dot_prints(p[0], p[1], p[2], p[3], threshold)) {
      group[x] = static_cast<std::uint8_t>(group[x] | (1u << bit));
    }
  }
}

RenderError mismatch() { return RenderError::escpos("rendered pixels do not match the thermal profile"); }

}  // namespace

// 65528 is the largest width that passes. create returns this error unchanged.
inkloom::Result<void, RenderError> check_dot_width(std::uint16_t dot_width) {
  if (dot_width == 0 || dot_width % 8 != 0) {
    return RenderError::invalid_request("dotWidth must be a non-zero multiple of 8");
  }
  return {};
}

inkloom::Result<EscPosEncoder, RenderError> EscPosEncoder::create(std::uint16_t dot_width, std::uint8_t threshold,
                                                                  std::uint8_t feed_lines, std::uint8_t cut_feed_lines,
                                                                  CutMode cut_mode, std::uint64_t max_output) {
  if (auto checked = check_dot_width(dot_width); !checked) return checked.error();
  EscPosEncoder encoder;
  // Must be set before the first push: the default bound of 0 refuses every byte.
  encoder.max_output_ = max_output;
  encoder.dot_width_ = dot_width;
  encoder.threshold_ = threshold;
  encoder.feed_lines_ = feed_lines;
  encoder.cut_feed_lines_ = cut_feed_lines;
  encoder.cut_mode_ = cut_mode;
  if (auto pushed = encoder.push(kInitialise); !pushed) return pushed.error();
  return encoder;
}

// Appends all of `bytes` or nothing. The first test keeps the subtraction from wrapping. With 41
// bytes written, a bound of 44 still takes a 3-byte cut and a bound of 43 refuses it.
inkloom::Result<void, RenderError> EscPosEncoder::push(std::span<const std::uint8_t> bytes) {
  // Compared as "room left" so that the sum cannot wrap.
  if (output_.size() > max_output_ || bytes.size() > max_output_ - output_.size()) {
    return RenderError::limit_exceeded("ESC/POS output is too large");
  }
  output_.insert(output_.end(), bytes.begin(), bytes.end());
  return {};
}

inkloom::Result<void, RenderError> EscPosEncoder::feed(std::uint8_t lines) {
  // Zero lines leave the command out altogether.
  if (lines == 0) return {};
  const std::array<std::uint8_t, 3> command{0x1B, 0x64, lines};
  return push(command);
}

inkloom::Result<void, RenderError> EscPosEncoder::encode_page(std::span<const std::uint8_t> pixels, std::uint16_t width,
                                                              std::uint16_t height) {
  // The product is taken in 64 bits because the largest pages pass 32 bits. Height 0 with no
  // pixels is accepted.
  if (width != dot_width_ || pixels.size() != std::uint64_t{width} * height * 4) return mismatch();
  if (page_written_) {
    if (auto fed = feed(feed_lines_); !fed) return fed;
  }
  // Set even for a page of height 0, which therefore also gets a feed before the next page and an
  // ending.
  page_written_ = true;
  if (auto pushed = push(kLineSpacingBand); !pushed) return pushed;

  const std::size_t w = width;
  const std::size_t stride = w * 4;
  // The width goes low byte first: 576 is 0x0240, sent as 40 02. The printer then takes 3 × width
  // bytes as dots, so columns_ must have exactly that size.
  const std::array<std::uint8_t, 5> image_header{0x1B, 0x2A, 0x21, static_cast<std::uint8_t>(width & 0xFF),
                                                 static_cast<std::uint8_t>(width >> 8)};
  groups_.resize(3 * w);
  columns_.resize(3 * w);
  // A height of 25 gives bands at 0 and 24, with 24 rows and 1 row.
  for (std::size_t top = 0; top < height; top += kBandRows) {
    const std::size_t rows = std::min<std::size_t>(kBandRows, height - top);
    // Rows past the end of a short last band leave their bits at 0.
    std::fill(groups_.begin(), groups_.end(), std::uint8_t{0});
    for (std::size_t r = 0; r < rows; ++r) {
      // The topmost row of a group is the highest bit: row 10 goes to the second group, bit 5.
      mark_row(pixels.data() + (top + r) * stride, w, threshold_, 7 - r % 8, groups_.data() + r / 8 * w);
    }
    // Column x takes its three bytes from top to bottom. The dot at x 3, row 8 moves from
    // groups_[w + 3] to columns_[10].
    for (std::size_t x = 0; x < w; ++x) {
      columns_[3 * x] = groups_[x];
      columns_[3 * x + 1] = groups_[w + x];
      columns_[3 * x + 2] = groups_[2 * w + x];
    }
    // A refusal here can leave part of the page in output_.
    if (auto pushed = push(image_header); !pushed) return pushed;
    if (auto pushed = push(columns_); !pushed) return pushed;
    if (auto pushed = push(kLineFeed); !pushed) return pushed;
  }
  return push(kLineSpacingText);
}

inkloom::Result<std::vector<std::uint8_t>, RenderError> EscPosEncoder::finish() && {
  if (!page_written_) return std::move(output_);
  // The feed precedes the cut so that the blank lines stay on this job's paper. CutMode::None
  // still gets the feed.
  if (auto fed = feed(cut_feed_lines_); !fed) return fed.error();
  switch (cut_mode_) {
    case CutMode::None: break;
    case CutMode::Full:
      if (auto pushed = push(kFullCut); !pushed) return pushed.error();
      break;
    case CutMode::Partial:
      if (auto pushed = push(kPartialCut); !pushed) return pushed.error();
      break;
  }
  return std::move(output_);
}

}  // namespace inkloom::escpos
