/*
 * Checks the encoder's output byte by byte against streams written by hand, and its dot decisions
 * against dot_prints. Most tests take a Settings, change the fields under test and pass it with
 * their pages to run, which goes through create, encode_page and finish and returns the first
 * error. Many switch the closing feed and cut off, so that the stream ends with the page and
 * offsets are easy to count. The remaining tests cover refused pages, widths and output bounds,
 * and the texts of the errors.
 */
#include "escpos/encoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace inkloom::escpos {
namespace {

using inkloom::escpos::CutMode;
using Bytes = std::vector<std::uint8_t>;

struct Rgba {
  std::uint8_t r, g, b, a;
};

Bytes page_of(std::size_t width, std::size_t height, Rgba colour) {
  Bytes pixels;
  pixels.reserve(width * height * 4);
  for (std::size_t i = 0; i < width * height; ++i)
    pixels.insert(pixels.end(), {colour.r, colour.g, colour.b, colour.a});
  return pixels;
}

constexpr Rgba kBlack{0, 0, 0, 255};
constexpr Rgba kWhite{255, 255, 255, 255};

// With these defaults a single black row makes the 44-byte reference job: 2 initialisation, 3
// spacing, 5 header, 24 dots, 1 line feed, 3 spacing, 3 feed and 3 cut.
struct Settings {
  std::uint16_t dot_width = 8;
  std::uint8_t threshold = 128;
  std::uint8_t feed_lines = 4;
  std::uint8_t cut_feed_lines = 16;
  CutMode cut_mode = CutMode::Full;
  std::uint64_t max_output = 1 << 20;
};

// Only for settings that create accepts: the expectation does not stop the test, and the value is
// taken right after it.
EscPosEncoder make(const Settings& s) {
  auto encoder =
      EscPosEncoder::create(s.dot_width, s.threshold, s.feed_lines, s.cut_feed_lines, s.cut_mode, s.max_output);
  EXPECT_TRUE(encoder.has_value());
  return std::move(*encoder);
}

// Encodes the pages in order and finishes; the error of the first failing step.
inkloom::Result<Bytes, RenderError> run(const Settings& s, const std::vector<std::pair<Bytes, std::uint16_t>>& pages) {
  auto encoder =
      EscPosEncoder::create(s.dot_width, s.threshold, s.feed_lines, s.cut_feed_lines, s.cut_mode, s.max_output);
  if (!encoder) return encoder.error();
  for (const auto& [pixels, height] : pages) {
    // The width comes from the settings, so a page of another width has to be given to encode_page
    // directly.
    if (auto r = encoder->encode_page(pixels, s.dot_width, height); !r) return r.error();
  }
  return std::move(*encoder).finish();
}

const Bytes kBlackRowOf8 = page_of(8, 1, kBlack);

// The expected stream spelled out without the encoder's own constants, so that a wrong constant
// there shows up here.
Bytes one_black_row_job(CutMode cut, std::uint8_t cut_feed) {
  Bytes job{0x1B, 0x40, 0x1B, 0x33, 0x18, 0x1B, 0x2A, 0x21, 0x08, 0x00};
  // Eight columns of three bytes. Only the top row is black, hence the highest bit of each first
  // byte.
  for (int i = 0; i < 8; ++i) job.insert(job.end(), {0x80, 0x00, 0x00});
  job.insert(job.end(), {0x0A, 0x1B, 0x33, 0x1E});
  if (cut_feed != 0) job.insert(job.end(), {0x1B, 0x64, cut_feed});
  if (cut == CutMode::Full) job.insert(job.end(), {0x1D, 0x56, 0x00});
  if (cut == CutMode::Partial) job.insert(job.end(), {0x1D, 0x56, 0x01});
  return job;
}

TEST(EscPosEncoderTest, OneBlackRowIsTheExactStreamForEachEnding) {
  struct Case {
    CutMode cut;
    std::uint8_t cut_feed;
    std::size_t length;
  };
  // The stream without an ending is 38 bytes; a feed and a cut add 3 each. A feed of 0 lines adds
  // nothing, so the full cut without feed has 41, as has the feed without cut.
  for (const Case& c : {Case{CutMode::Full, 16, 44}, Case{CutMode::None, 16, 41}, Case{CutMode::Full, 0, 41},
                        Case{CutMode::Partial, 16, 44}, Case{CutMode::None, 0, 38}}) {
    Settings s;
    s.cut_mode = c.cut;
    s.cut_feed_lines = c.cut_feed;
    auto job = run(s, {{kBlackRowOf8, 1}});
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(*job, one_black_row_job(c.cut, c.cut_feed));
    EXPECT_EQ(job->size(), c.length);
  }
  // The reference job written out byte for byte.
  Settings s;
  auto job = run(s, {{kBlackRowOf8, 1}});
  ASSERT_TRUE(job.has_value());
  const Bytes expected{0x1B, 0x40, 0x1B, 0x33, 0x18, 0x1B, 0x2A, 0x21, 0x08, 0x00, 0x80, 0x00, 0x00, 0x80, 0x00,
                       0x00, 0x80, 0x00, 0x00, 0x80, 0x00, 0x00, 0x80, 0x00, 0x00, 0x80, 0x00, 0x00, 0x80, 0x00,
                       0x00, 0x80, 0x00, 0x00, 0x0A, 0x1B, 0x33, 0x1E, 0x1B, 0x64, 0x10, 0x1D, 0x56, 0x00};
  EXPECT_EQ(*job, expected);
}

TEST(EscPosEncoderTest, FeedsGoBetweenPagesOnly) {
  const Bytes single = one_black_row_job(CutMode::None, 0);
  // Without the two initialisation bytes, and with no feed or cut at the end, what is left is the
  // page alone, which can be repeated.
  const Bytes page_body(single.begin() + 2, single.end());
  // The feed of 0 checks that two pages then follow each other with no command between them.
  for (std::uint8_t feed : {std::uint8_t{4}, std::uint8_t{0}}) {
    Settings s;
    s.feed_lines = feed;
    s.cut_mode = CutMode::None;
    s.cut_feed_lines = 0;
    auto job = run(s, {{kBlackRowOf8, 1}, {kBlackRowOf8, 1}});
    ASSERT_TRUE(job.has_value());
    Bytes expected{0x1B, 0x40};
    expected.insert(expected.end(), page_body.begin(), page_body.end());
    if (feed != 0) expected.insert(expected.end(), {0x1B, 0x64, feed});
    expected.insert(expected.end(), page_body.begin(), page_body.end());
    EXPECT_EQ(*job, expected) << "feed lines " << int{feed};
  }
}

TEST(EscPosEncoderTest, FinishWithoutPageIsOnlyTheInitialisation) {
  // The default settings ask for 16 lines of feed and a full cut; neither may appear when no page
  // was written.
  auto job = std::move(make(Settings{})).finish();
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(*job, (Bytes{0x1B, 0x40}));
}

TEST(EscPosEncoderTest, PageOfHeightZeroWritesOnlyLineSpacings) {
  Settings s;
  s.cut_mode = CutMode::None;
  s.cut_feed_lines = 0;
  auto job = run(s, {{kBlackRowOf8, 1}, {Bytes{}, 0}});
  ASSERT_TRUE(job.has_value());
  // The last 9 bytes are the feed of 4 lines and the two line spacings, with no image header or
  // line feed between them: the empty page counts as a page but has no band.
  const Bytes tail(job->end() - 9, job->end());
  EXPECT_EQ(tail, (Bytes{0x1B, 0x64, 0x04, 0x1B, 0x33, 0x18, 0x1B, 0x33, 0x1E}));
}

// Each dark pixel of a band sets exactly one bit: column x, group row/8, bit 0x80 >> row%8.
TEST(EscPosEncoderTest, DotsLandOnTheirColumnGroupAndBit) {
  struct Case {
    std::size_t x, row;
  };
  // The rows are the first and the last of each group of 8, where a wrong group or a reversed bit
  // order would show.
  for (const Case& c : {Case{0, 0}, Case{7, 7}, Case{3, 8}, Case{5, 15}, Case{1, 16}, Case{6, 23}}) {
    Bytes pixels = page_of(8, 24, kWhite);
    // Clears the three colour bytes and leaves alpha at 255, which makes the pixel opaque black.
    std::fill_n(pixels.begin() + static_cast<std::ptrdiff_t>((c.row * 8 + c.x) * 4), 3, std::uint8_t{0});
    Settings s;
    s.cut_mode = CutMode::None;
    s.cut_feed_lines = 0;
    auto job = run(s, {{pixels, 24}});
    ASSERT_TRUE(job.has_value());
    ASSERT_EQ(job->size(), 2 + 3 + 5 + 24 + 1 + 3u);
    // The dots start after 2 + 3 + 5 bytes and take 3 bytes for each of the 8 columns.
    Bytes columns(job->begin() + 10, job->begin() + 34);
    Bytes expected(24, 0);
    // For x 3, row 8 this is byte 10 with 0x80; for x 5, row 15 it is byte 16 with 0x01.
    expected[3 * c.x + c.row / 8] = static_cast<std::uint8_t>(0x80 >> (c.row % 8));
    EXPECT_EQ(columns, expected) << "x " << c.x << " row " << c.row;
  }
}

TEST(EscPosEncoderTest, TwentyFiveRowsMakeTwoBandsTheSecondWithOneRow) {
  Settings s;
  s.cut_mode = CutMode::None;
  s.cut_feed_lines = 0;
  auto job = run(s, {{page_of(8, 25, kBlack), 25}});
  ASSERT_TRUE(job.has_value());
  Bytes expected{0x1B, 0x40, 0x1B, 0x33, 0x18, 0x1B, 0x2A, 0x21, 0x08, 0x00};
  for (int i = 0; i < 8; ++i) expected.insert(expected.end(), {0xFF, 0xFF, 0xFF});
  expected.insert(expected.end(), {0x0A, 0x1B, 0x2A, 0x21, 0x08, 0x00});
  // 80 00 00 also shows that the buffer is cleared between bands: dots left over from the first
  // band would give FF FF FF. The second band has its own header but no new line spacing.
  for (int i = 0; i < 8; ++i) expected.insert(expected.end(), {0x80, 0x00, 0x00});
  expected.insert(expected.end(), {0x0A, 0x1B, 0x33, 0x1E});
  EXPECT_EQ(*job, expected);
}

TEST(EscPosEncoderTest, WidthIsWrittenLowByteFirst) {
  Settings s;
  s.dot_width = 576;
  auto job = run(s, {{page_of(576, 1, kWhite), 1}});
  ASSERT_TRUE(job.has_value());
  // The header follows 5 bytes of initialisation and line spacing. 576 is 2 · 256 + 64, hence 40
  // 02.
  EXPECT_EQ(Bytes(job->begin() + 5, job->begin() + 10), (Bytes{0x1B, 0x2A, 0x21, 0x40, 0x02}));
}

TEST(EscPosEncoderTest, DotDecisionCompositesOverWhiteThenThresholds) {
  struct Case {
    Rgba pixel;
    std::uint8_t threshold;
    bool prints;
  };
  const Case cases[] = {
      {{128, 128, 128, 255}, 128, false},                                // L = 128
      {{128, 128, 128, 255}, 129, true},  {{0, 0, 0, 128}, 128, true},   // composites to 127
      {{0, 0, 0, 128}, 127, false},       {{0, 0, 0, 0}, 255, false},    // transparent is white
      {{0, 0, 0, 255}, 0, false},                                        // threshold 0 prints nothing
      {{0, 0, 0, 255}, 1, true},          {{255, 0, 0, 255}, 77, true},  // 255·299/1000 = 76
      {{255, 0, 0, 255}, 76, false},
  };
  for (const Case& c : cases) {
    Settings s;
    s.threshold = c.threshold;
    s.cut_mode = CutMode::None;
    s.cut_feed_lines = 0;
    auto job = run(s, {{page_of(8, 1, c.pixel), 1}});
    ASSERT_TRUE(job.has_value());
    // Byte 10 is the first column's top byte, and a single row can set only its highest bit. At 8
    // dots wide these pages stay below a batch of 16, so they test the scalar path; the next test
    // covers the batches.
    EXPECT_EQ((*job)[10], c.prints ? 0x80 : 0x00) << int{c.pixel.r} << "," << int{c.pixel.g} << "," << int{c.pixel.b}
                                                  << "," << int{c.pixel.a} << " at " << int{c.threshold};
  }
}

// Every pixel of a wide page, whichever way the encoder batches its pixels
// (translucent, opaque and white runs), follows the integer rule: composite
// over white, luma, compare.
TEST(EscPosEncoderTest, WidePageFollowsTheDotRuleAtEveryPixel) {
  constexpr std::uint16_t kWidth = 72;  // batches of 16 and a remainder
  // One full band and one of 6 rows.
  constexpr std::uint16_t kHeight = 30;
  // Used as alpha values: both ends of the range, their neighbours and the middle, where rounding
  // in the compositing matters most.
  const std::uint8_t edges[] = {0, 1, 16, 17, 127, 128, 129, 254, 255};
  enum class Fill { Translucent, Opaque, MostlyWhite };
  for (Fill fill : {Fill::Translucent, Fill::Opaque, Fill::MostlyWhite}) {
    Bytes pixels(std::size_t{kWidth} * kHeight * 4);
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      // A fixed seed and unsigned arithmetic that wraps give the same pixels on every run. The
      // value is taken from bits 16 to 23, as the low bits of such a generator repeat after short
      // periods.
      state = state * 1103515245 + 12345;
      const auto random = static_cast<std::uint8_t>(state >> 16);
      const bool alpha = i % 4 == 3;
      // Translucent needs the compositing, Opaque can go without it, and MostlyWhite mixes batches
      // that are skipped as white with batches holding a dark pixel. Its dark channels are at most
      // 63, so these pixels print at 128 and above.
      switch (fill) {
        case Fill::Translucent: pixels[i] = alpha ? edges[random % 9] : random; break;
        case Fill::Opaque: pixels[i] = alpha ? 255 : random; break;
        // White but for a dark pixel in about one of 40.
        case Fill::MostlyWhite: pixels[i] = (i / 4) % 40 == 7 && !alpha ? random / 4 : 255; break;
      }
    }
    // 0 prints nothing and 255 prints all but a luma of 255; 1 prints only a luma of 0.
    for (std::uint8_t threshold :
         {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{128}, std::uint8_t{200}, std::uint8_t{255}}) {
      Settings s;
      s.dot_width = kWidth;
      s.threshold = threshold;
      s.cut_mode = CutMode::None;
      s.cut_feed_lines = 0;
      auto job = run(s, {{pixels, kHeight}});
      ASSERT_TRUE(job.has_value());
      // Two bands of 5 + 3 × width + 1 bytes after 1B 40 1B 33 18.
      const std::size_t band_bytes = 5 + 3 * std::size_t{kWidth} + 1;
      // 222 bytes per band, so 5 + 444 + 3 = 452 in all.
      ASSERT_EQ(job->size(), 5 + 2 * band_bytes + 3);
      for (std::size_t y = 0; y < kHeight; ++y) {
        for (std::size_t x = 0; x < kWidth; ++x) {
          const std::uint8_t* p = &pixels[(y * kWidth + x) * 4];
          const std::size_t band = y / 24, row = y % 24;
          // Skips the bands before this one and its own header. Pixel 3,25 lies in band 1, row 1:
          // byte 5 + 222 + 5 + 9 = 241, mask 0x40.
          const std::uint8_t byte = (*job)[5 + band * band_bytes + 5 + 3 * x + row / 8];
          const bool printed = (byte & (0x80 >> (row % 8))) != 0;
          // The expected value comes from the header's own rule, so this proves only that the
          // encoder agrees with it; the assertions below pin the rule itself.
          ASSERT_EQ(printed, dot_prints(p[0], p[1], p[2], p[3], threshold))
              << "pixel " << x << "," << y << " = " << int{p[0]} << "," << int{p[1]} << "," << int{p[2]} << ","
              << int{p[3]} << " at " << int{threshold};
        }
      }
    }
  }
  // The rule itself, worked by hand.
  static_assert(weighted_luma(0, 0, 0, 128) == 127000);
  static_assert(weighted_luma(128, 128, 128, 255) == 128000);
  static_assert(weighted_luma(9, 9, 9, 0) == 255000);
}

TEST(EscPosEncoderTest, PageThatDoesNotMatchTheProfileFails) {
  struct Case {
    std::size_t bytes;
    std::uint16_t width, height;
  };
  // One byte short, one byte over, a buffer that fits its own width but not the profile's, and the
  // pixels of one row for a height of two.
  for (const Case& c :
       {Case{576 * 4 - 1, 576, 1}, Case{576 * 4 + 1, 576, 1}, Case{568 * 4, 568, 1}, Case{576 * 4, 576, 2}}) {
    Settings s;
    s.dot_width = 576;
    auto encoder = make(s);
    auto result = encoder.encode_page(Bytes(c.bytes, 0xFF), c.width, c.height);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), RenderError::escpos("rendered pixels do not match the thermal profile"));
    EXPECT_EQ(result.error().message(), "ESC/POS encoding failed: rendered pixels do not match the thermal profile");
  }
}

TEST(EscPosEncoderTest, OutputBoundAllowsExactlyTheStream) {
  const RenderError too_large = RenderError::limit_exceeded("ESC/POS output is too large");
  struct Case {
    std::uint64_t max_output;
    bool ok;
  };
  // The reference job is 44 bytes; new alone needs 2.
  for (const Case& c : {Case{0, false}, Case{1, false}, Case{2, false}, Case{43, false}, Case{44, true}, Case{45, true},
                        Case{UINT64_MAX, true}}) {
    Settings s;
    s.max_output = c.max_output;
    auto job = run(s, {{kBlackRowOf8, 1}});
    EXPECT_EQ(job.has_value(), c.ok) << c.max_output;
    if (!job) {
      EXPECT_EQ(job.error(), too_large);
    }
  }
  auto encoder = EscPosEncoder::create(8, 128, 4, 16, CutMode::Full, 1);
  ASSERT_FALSE(encoder.has_value());
  EXPECT_EQ(encoder.error().message(), "rendering limit exceeded: ESC/POS output is too large");
}

TEST(EscPosEncoderTest, DotWidthMustBeANonZeroMultipleOfEight) {
  // Zero, a width below 8, one past a multiple (72 · 8 + 1) and the largest 16-bit value.
  for (std::uint16_t width : {0, 4, 577, 65535}) {
    auto checked = check_dot_width(width);
    ASSERT_FALSE(checked.has_value()) << width;
    EXPECT_EQ(checked.error().message(), "invalid request: dotWidth must be a non-zero multiple of 8");
    // The bound of 100 leaves room for the initialisation, so the width is the only reason to
    // fail.
    auto encoder = EscPosEncoder::create(width, 128, 0, 0, CutMode::None, 100);
    ASSERT_FALSE(encoder.has_value());
    EXPECT_EQ(encoder.error(), checked.error());
  }
  for (std::uint16_t width : {8, 384, 576, 65528}) EXPECT_TRUE(check_dot_width(width).has_value()) << width;
}

// Each kind puts its own prefix before the text it is given, which is why the tests above expect
// longer messages than the encoder passes in.
TEST(RenderErrorTest, DisplayTextsWrapTheMessage) {
  EXPECT_EQ(RenderError::invalid_request("m").message(), "invalid request: m");
  EXPECT_EQ(RenderError::typst_compile("m").message(), "Typst compilation failed: m");
  EXPECT_EQ(RenderError::pdf_export("m").message(), "Typst PDF export failed: m");
  EXPECT_EQ(RenderError::limit_exceeded("m").message(), "rendering limit exceeded: m");
  EXPECT_EQ(RenderError::escpos("m").message(), "ESC/POS encoding failed: m");
}

}  // namespace
}  // namespace inkloom::escpos
