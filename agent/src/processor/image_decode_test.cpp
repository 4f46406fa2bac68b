#include "processor/image_decode.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "processor/test_support.h"

namespace vulo::processor {
namespace {

using testing::Bytes;

TEST(DecodeImageTest, DecodesToRgbaAsDeclared) {
  Raster image = testing::solid(3, 2, {10, 20, 30, 40});
  // Changes the red value of the second pixel, so the image is not uniform and misplaced pixels
  // would be noticed.
  image.pixels[4] = 200;
  auto png = decode_image(testing::make_png(image), ImageFormat::Png);
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(*png, image);

  auto jpeg = decode_image(testing::make_jpeg(testing::solid(17, 9, {250, 250, 250, 255})), ImageFormat::Jpeg);
  ASSERT_TRUE(jpeg.has_value());
  EXPECT_EQ(jpeg->width, 17u);
  EXPECT_EQ(jpeg->height, 9u);
  ASSERT_EQ(jpeg->pixels.size(), 17u * 9 * 4);
  // JPEG carries no alpha, so the decoder has to fill in 255.
  EXPECT_EQ(jpeg->pixels[3], 255);
  EXPECT_NEAR(jpeg->pixels[0], 250, 2);
}

TEST(DecodeImageTest, RefusesWrongFormatsAndOversizedImagesBeforeDecoding) {
  struct Case {
    const char* name;
    Bytes document;
    ImageFormat format;
  };
  const Case cases[] = {
      {"PNG read as JPEG", testing::make_png(testing::solid(4, 4, {0, 0, 0, 255})), ImageFormat::Jpeg},
      {"JPEG read as PNG", testing::make_jpeg(testing::solid(4, 4, {0, 0, 0, 255})), ImageFormat::Png},
      {"empty PNG", {}, ImageFormat::Png},
      {"empty JPEG", {}, ImageFormat::Jpeg},
      {"PNG data far short of its header", testing::png_claiming(64, 64), ImageFormat::Png},
      {"PNG bomb of 30000 × 30000", testing::png_claiming(30000, 30000), ImageFormat::Png},
      {"PNG just over 512 MiB", testing::png_claiming(16384, 8193), ImageFormat::Png},
      {"PNG of 2^31 rows", testing::png_claiming(1, 0x80000000u), ImageFormat::Png},
      {"JPEG claiming 65000 × 65000", testing::jpeg_claiming(65000, 65000), ImageFormat::Jpeg},
      // Three bytes a pixel, as the decoder keeps a colour JPEG.
      {"JPEG just over 512 MiB", testing::jpeg_claiming(13378, 13378), ImageFormat::Jpeg},
      // Two bytes a sample: 16384 × 16385 16-bit grey.
      {"16-bit PNG just over 512 MiB",
       [] {
         Bytes png = testing::png_claiming(16384, 16385);
         png[24] = 16;  // bit depth
         png[25] = 0;   // grey
         return png;
       }(),
       ImageFormat::Png},
  };
  for (const Case& c : cases) EXPECT_FALSE(decode_image(c.document, c.format).has_value()) << c.name;
}

// Each image keeps its own channels, and every one of them reads back as the
// same RGBA, row by row or whole.
TEST(DecodeImageTest, KeepsTheImagesOwnChannels) {
  struct Case {
    const char* name;
    testing::PngShape png;
    std::uint8_t channels;
    Bytes rgba;  // the two pixels of row 1
  };
  // 2 × 2 images; row 1 is what each case checks.
  const auto raw = [](std::uint8_t color_type, std::uint8_t depth, Bytes samples,
                      std::vector<std::array<std::uint8_t, 3>> palette = {},
                      std::vector<std::uint16_t> transparency = {}) {
    return testing::PngShape{2, 2, color_type, depth, std::move(samples), std::move(palette), std::move(transparency)};
  };
  const Case cases[] = {
      {"grey", raw(0, 8, {1, 2, 30, 40}), 1, {30, 30, 30, 255, 40, 40, 40, 255}},
      {"grey of 1 bit", raw(0, 1, {0x40, 0x80}), 1, {255, 255, 255, 255, 0, 0, 0, 255}},
      {"grey with a transparent value", raw(0, 8, {1, 2, 30, 40}, {}, {40}), 2, {30, 30, 30, 255, 40, 40, 40, 0}},
      {"16-bit grey",
       raw(0, 16, {0, 1, 0, 2, 0x12, 0x34, 0xAB, 0xCD}),
       1,
       {0x12, 0x12, 0x12, 255, 0xAB, 0xAB, 0xAB, 255}},
      {"grey and alpha", raw(4, 8, {1, 2, 3, 4, 30, 31, 40, 41}), 2, {30, 30, 30, 31, 40, 40, 40, 41}},
      {"RGB", raw(2, 8, {0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6}), 3, {1, 2, 3, 255, 4, 5, 6, 255}},
      {"palette", raw(3, 8, {0, 0, 1, 0}, {{9, 8, 7}, {6, 5, 4}}), 3, {6, 5, 4, 255, 9, 8, 7, 255}},
      {"palette with alpha", raw(3, 8, {0, 0, 1, 0}, {{9, 8, 7}, {6, 5, 4}}, {100}), 4, {6, 5, 4, 255, 9, 8, 7, 100}},
      {"RGBA", raw(6, 8, {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}), 4, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = decode_native_image(testing::make_png_of(c.png), ImageFormat::Png);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->channels, c.channels);
    const std::uint8_t depth = c.png.bit_depth == 16 ? 16 : 8;
    EXPECT_EQ(image->bit_depth, depth);
    EXPECT_EQ(image->samples.size(), std::size_t{4} * c.channels * (depth / 8));
    Bytes row(8);
    image->rgba_row(1, row);
    EXPECT_EQ(row, c.rgba);
    auto raster = decode_image(testing::make_png_of(c.png), ImageFormat::Png);
    ASSERT_TRUE(raster.has_value());
    EXPECT_EQ(Bytes(raster->pixels.begin() + 8, raster->pixels.end()), c.rgba);
  }
  // A greyscale JPEG keeps one channel, a colour one three.
  const Raster grey = testing::solid(16, 8, {90, 90, 90, 255});
  for (const bool greyscale : {true, false}) {
    auto jpeg = decode_native_image(testing::make_jpeg(grey, greyscale), ImageFormat::Jpeg);
    ASSERT_TRUE(jpeg.has_value());
    EXPECT_EQ(jpeg->channels, greyscale ? 1 : 3);
    Bytes row(16 * 4);
    jpeg->rgba_row(7, row);
    EXPECT_NEAR(row[60], 90, 2);
    EXPECT_EQ(row[61], row[60]);
    EXPECT_EQ(row[63], 255);
  }
}

// The RGBA rows the processor draws are, byte for byte, what the PNG
// decoder's own 8-bit RGBA conversion makes of the file, at every colour
// type and depth (a 16-bit sample giving its high byte), plain or resampled.
TEST(DecodeImageTest, RgbaRowsMatchTheDecodersOwnConversion) {
  constexpr std::uint32_t kW = 7;
  constexpr std::uint32_t kH = 5;
  struct Kind {
    std::uint8_t color_type;
    std::uint8_t depth;
    std::uint8_t channels;  // in the file
    std::vector<std::uint16_t> transparency;
  };
  const Kind kinds[] = {
      {0, 1, 1, {}},
      {0, 2, 1, {}},
      {0, 4, 1, {}},
      {0, 8, 1, {}},
      {0, 16, 1, {}},
      {0, 8, 1, {7}},
      {0, 16, 1, {0x0707}},
      {4, 8, 2, {}},
      {4, 16, 2, {}},
      {2, 8, 3, {}},
      {2, 16, 3, {}},
      {2, 8, 3, {7, 7, 7}},
      {2, 16, 3, {0x0707, 0x0707, 0x0707}},
      {6, 8, 4, {}},
      {6, 16, 4, {}},
      {3, 8, 1, {}},
      {3, 4, 1, {3, 200}},
  };
  for (const Kind& k : kinds) {
    for (const bool interlaced : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "type " << int{k.color_type} << " depth " << int{k.depth}
                                        << (k.transparency.empty() ? "" : " tRNS") << (interlaced ? " Adam7" : ""));
      const std::size_t row_bytes = (std::size_t{kW} * k.channels * k.depth + 7) / 8;
      testing::PngShape shape{kW, kH, k.color_type, k.depth, {}, {}, k.transparency, interlaced};
      // Every sample 7 on the first row (the transparent value), varied after.
      for (std::size_t i = 0; i < row_bytes * kH; ++i) {
        shape.samples.push_back(i < row_bytes ? (k.depth < 8 ? 0 : 7) : std::uint8_t(i * 73 + 11));
      }
      if (k.color_type == 3) {
        for (int i = 0; i < (1 << k.depth); ++i) {
          shape.palette.push_back({std::uint8_t(i * 16), std::uint8_t(255 - i * 16), std::uint8_t(i * 5)});
        }
      }
      const Bytes png = testing::make_png_of(shape);
      const Raster expected = testing::decoder_rgba8(png);
      ASSERT_EQ(expected.pixels.size(), std::size_t{kW} * kH * 4);
      auto raster = decode_image(png, ImageFormat::Png);
      ASSERT_TRUE(raster.has_value());
      EXPECT_EQ(*raster, expected);
      auto image = decode_native_image(png, ImageFormat::Png);
      ASSERT_TRUE(image.has_value());
      const NearestSampler sampler(kW, kH, 3, 2);
      Bytes row(3 * 4);
      image->resampled_row(sampler, 1, row);
      const Raster resized = resize_nearest(expected, 3, 2);
      EXPECT_EQ(row, Bytes(resized.row(1).begin(), resized.row(1).end())) << "resampled";
    }
  }
}

// Interlaced rows arrive in seven passes, each filling some of the pixels:
// the image comes out the same as when it is not interlaced.
TEST(DecodeImageTest, InterlacedImagesComeOutWhole) {
  for (const std::uint8_t color_type : {std::uint8_t{0}, std::uint8_t{2}, std::uint8_t{4}, std::uint8_t{6}}) {
    SCOPED_TRACE(int{color_type});
    const std::uint8_t channels = color_type == 0 ? 1 : color_type == 2 ? 3 : color_type == 4 ? 2 : 4;
    testing::PngShape png{11, 9, color_type, 8, {}};
    for (std::size_t i = 0; i < std::size_t{11} * 9 * channels; ++i) png.samples.push_back(std::uint8_t(i * 7 + 1));
    const auto plain = decode_image(testing::make_png_of(png), ImageFormat::Png);
    png.interlaced = true;
    const auto interlaced = decode_image(testing::make_png_of(png), ImageFormat::Png);
    ASSERT_TRUE(plain.has_value() && interlaced.has_value());
    EXPECT_EQ(*interlaced, *plain);
  }
}

// The bound is on what the decoder keeps: a greyscale image of 144,000,000
// pixels takes 144 MB, though as RGBA it would pass 512 MiB.
TEST(DecodeImageTest, TheLimitCountsTheImagesOwnChannels) {
  const Bytes png = testing::uniform_grey_png(12000, 12000, 0);
  EXPECT_LT(png.size(), 200'000u);
  auto image = decode_native_image(png, ImageFormat::Png);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->channels, 1);
  EXPECT_EQ(image->samples.size(), 144'000'000u);
  // Made whole as RGBA it would pass the limit: refused before decoding.
  EXPECT_FALSE(decode_image(png, ImageFormat::Png).has_value());
}

}  // namespace
}  // namespace vulo::processor
