/*
 * Checks the raster helpers against hand-computed pixels and sizes, mostly from tables of cases
 * that sit right at a rounding or threshold boundary. Three small helpers build an image, change
 * one pixel and read one back, so that the expectations don't depend on the drawing code under
 * test. Several tests write a pixel's source position into its colour channels, which lets the
 * result show where each pixel came from.
 */
#include "processor/raster.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace vulo::processor {
namespace {

using config::PageMedia;

Raster filled(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> rgba) {
  Raster r;
  r.width = w;
  r.height = h;
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) r.pixels.insert(r.pixels.end(), rgba.begin(), rgba.end());
  return r;
}

// There is no bounds check: an x past the width lands in the next row, and a y past the height
// writes outside the vector.
void set_pixel(Raster& r, std::uint32_t x, std::uint32_t y, std::array<std::uint8_t, 4> rgba) {
  std::copy(rgba.begin(), rgba.end(), r.pixels.begin() + static_cast<std::ptrdiff_t>((y * r.width + x) * 4));
}

std::array<std::uint8_t, 4> pixel(const Raster& r, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = r.pixels.data() + (y * r.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

TEST(RasterTest, RowContentCompositesOverWhiteAtLuma128) {
  struct Case {
    std::array<std::uint8_t, 4> pixel;
    bool content;
  };
  const Case cases[] = {
      {{0, 0, 0, 255}, true},        {{0, 0, 0, 16}, false},        // below the alpha floor
      {{0, 0, 0, 17}, false},                                       // composites to 238
      {{0, 0, 0, 127}, false},                                      // composites to 128: luma sum 128000, not below
      {{0, 0, 0, 128}, true},                                       // composites to 127
      {{128, 128, 128, 255}, false}, {{127, 128, 128, 255}, true},  // 127·299 + 128·701 = 127701
      {{255, 255, 255, 255}, false}, {{0, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    // The pixel under test is the last of three, behind two white ones, so the scan has to reach
    // the end of the row to find it.
    Raster row = filled(3, 1, {255, 255, 255, 255});
    set_pixel(row, 2, 0, c.pixel);
    EXPECT_EQ(row_has_content(row.row(0)), c.content)
        << int{c.pixel[0]} << "," << int{c.pixel[1]} << "," << int{c.pixel[2]} << "," << int{c.pixel[3]};
  }
}

TEST(RasterTest, TrimKeepsTheRowsFromFirstToLastContent) {
  struct Case {
    const char* name;
    std::uint32_t height;
    std::vector<std::uint32_t> dark_rows;
    std::uint32_t kept_height;
    std::uint32_t first_kept;  // source row of the result's first row
  };
  const Case cases[] = {
      {"dark rows 10 to 19 of 50", 50, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, 10, 10},
      {"dark rows 10 and 19 of 50, blank between", 50, {10, 19}, 10, 10},
      {"content at both ends", 5, {0, 4}, 5, 0},
      {"content only at the top", 5, {0}, 1, 0},
      {"content only at the bottom", 5, {4}, 1, 4},
      {"blank image", 50, {}, 1, 0},
      {"single blank row", 1, {}, 1, 0},
      {"empty image", 0, {}, 0, 0},
  };
  for (const Case& c : cases) {
    Raster image = filled(4, c.height, {255, 255, 255, 255});
    // Red carries the row number, which identifies the source row after trimming. These markers
    // must not count as content themselves: even with red at 0 the luma sum is 255 × 701 = 178755,
    // above the limit of 128000. Row numbers have to fit in 8 bits.
    for (std::uint32_t y = 0; y < c.height; ++y) set_pixel(image, 0, y, {static_cast<std::uint8_t>(y), 255, 255, 255});
    for (std::uint32_t y : c.dark_rows) set_pixel(image, 1, y, {0, 0, 0, 255});
    const Raster trimmed = trim_blank_rows(image);
    EXPECT_EQ(trimmed.width, 4u) << c.name;
    // Height and size are asserted, not merely expected, because the pixel read below relies on
    // them. An empty image has no pixel to read and skips it.
    ASSERT_EQ(trimmed.height, c.kept_height) << c.name;
    ASSERT_EQ(trimmed.pixels.size(), 4u * 4 * c.kept_height) << c.name;
    if (c.kept_height > 0) {
      EXPECT_EQ(pixel(trimmed, 0, 0)[0], c.first_kept) << c.name;
    }
  }
  // A fully transparent 1 × 1 image is returned as it is.
  const Raster clear = filled(1, 1, {0, 0, 0, 0});
  EXPECT_EQ(trim_blank_rows(clear), clear);
}

TEST(RasterTest, DrawOverBlendsOntoWhiteLikeTheDotRule) {
  Raster canvas = white_canvas(4, 2);
  EXPECT_EQ(canvas.pixels, std::vector<std::uint8_t>(32, 0xFF));
  Raster image = filled(2, 1, {0, 0, 0, 128});
  set_pixel(image, 1, 0, {10, 20, 30, 255});
  // The two image pixels land at (1, 1) and (2, 1). The neighbours on both sides and the pixel
  // above are checked too, to catch a wrong offset.
  draw_over(canvas, image, 1, 1);
  EXPECT_EQ(pixel(canvas, 0, 1), (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
  EXPECT_EQ(pixel(canvas, 1, 1), (std::array<std::uint8_t, 4>{127, 127, 127, 255}));
  EXPECT_EQ(pixel(canvas, 2, 1), (std::array<std::uint8_t, 4>{10, 20, 30, 255}));
  EXPECT_EQ(pixel(canvas, 3, 1), (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
  EXPECT_EQ(pixel(canvas, 1, 0), (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
  // Transparent pixels leave the canvas untouched; overhanging parts are dropped.
  Raster wide = filled(6, 3, {0, 0, 0, 0});
  draw_over(canvas, wide, 0, 0);
  // Only column 3 of the canvas can take ink. Without clipping at the right edge, the other four
  // pixels of a row would run on into the start of the next canvas row.
  draw_over(canvas, filled(5, 5, {0, 0, 0, 255}), 3, 0);
  EXPECT_EQ(pixel(canvas, 3, 0), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));
  EXPECT_EQ(pixel(canvas, 2, 0), (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
}

TEST(RasterTest, NearestNeighbourTakesThePixelUnderEachCentre) {
  Raster image = filled(4, 4, {0, 0, 0, 255});
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x)
      set_pixel(image, x, y, {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 0, 9});
  }
  // Halving 4 to 2 puts the centres at 1 and 3: (1 × 4) / 4 and (3 × 4) / 4. The alpha of 9 has to
  // come through unchanged, since resizing copies pixels and does not blend.
  const Raster half = resize_nearest(image, 2, 2);
  ASSERT_EQ(half.pixels.size(), 16u);
  EXPECT_EQ(pixel(half, 0, 0), (std::array<std::uint8_t, 4>{1, 1, 0, 9}));
  EXPECT_EQ(pixel(half, 1, 1), (std::array<std::uint8_t, 4>{3, 3, 0, 9}));
  const Raster same = resize_nearest(image, 4, 4);
  EXPECT_EQ(same, image);
  // Both directions at once: column 7 of 8 reads (15 × 4) / 16 = 3, and the single row reads (1 ×
  // 4) / 2 = 2.
  const Raster stretched = resize_nearest(image, 8, 1);
  EXPECT_EQ(pixel(stretched, 0, 0)[0], 0);
  EXPECT_EQ(pixel(stretched, 7, 0)[0], 3);
  EXPECT_EQ(pixel(stretched, 0, 0)[1], 2);
}

TEST(PixelSizeTest, MediaAtResolution) {
  struct Case {
    PageMedia media;
    std::uint16_t dpi;
    std::optional<PixelSize> size;
  };
  // A4 at 300 dpi is 2100 × 300 / 254 = 2480.3 wide, which rounds up to 2481. The largest label
  // checks the cap at 65535. A side of 0 mm stays 0 and still yields a size, unlike the printer's
  // default paper, which yields none.
  const Case cases[] = {
      {PageMedia::a4(), 300, PixelSize{2481, 3508}},
      {PageMedia::a5(), 300, PixelSize{1749, 2481}},
      {PageMedia::a4(), 203, PixelSize{1679, 2374}},
      {PageMedia::label(80, 50), 300, PixelSize{945, 591}},
      // 1 mm at 254 dpi: 10 × 254 + 252 over 254 gives 10.
      {PageMedia::label(1, 1), 254, PixelSize{10, 10}},
      // An exact product stays, a remainder of 10 by 254 rounds up.
      {PageMedia::label(254, 255), 1, PixelSize{10, 11}},
      {PageMedia::label(65535, 65535), 65535, PixelSize{65535, 65535}},
      {PageMedia::label(0, 10), 300, PixelSize{0, 119}},
      {PageMedia::printer_default(), 300, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pixel_size(c.media, c.dpi), c.size) << config::diagnostic(c.media) << " at " << c.dpi;
  }
}

// Every medium's tenths are a multiple of 10, so its products are even and
// never leave the remainder 1 that sets 252 apart from 253; only the side
// rule itself shows it.
TEST(PixelSizeTest, SideRoundsUpButForARemainderOfOne) {
  struct Case {
    std::uint32_t tenths;
    std::uint16_t dpi;
    std::uint16_t pixels;
  };
  // The last case is the largest label side, 65535 mm, in tenths: its product needs more than 32
  // bits, so it checks the wide multiplication together with the cap.
  const Case cases[] = {
      {2541, 1, 10},  // remainder 1: down
      {363, 7, 10},   // the same product of 2541
      {2542, 1, 11},  // remainder 2: up
      {2540, 1, 10},  // 10 × 254: exact
      {2794, 1, 11},  // 11 × 254: exact
      {0, 300, 0},   {655350, 65535, 65535},
  };
  for (const Case& c : cases) EXPECT_EQ(side_pixels(c.tenths, c.dpi), c.pixels) << c.tenths << " at " << c.dpi;
}

}  // namespace
}  // namespace vulo::processor
