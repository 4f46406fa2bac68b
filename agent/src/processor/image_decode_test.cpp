/*
 * Checks decoding against small generated images, then checks refusals with wrong formats, empty
 * input and headers that claim huge dimensions. PNG is compared exactly and JPEG within a
 * tolerance, because JPEG is lossy.
 */
#include "processor/image_decode.h"

#include <gtest/gtest.h>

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
  // The near misses sit just past the limit of 536870912 bytes. One PNG row of 16384 pixels takes
  // 65536 bytes, so 8192 rows fit and 8193 do not. For a square JPEG, 11585 pixels a side would
  // fit with 536848900 bytes, while 11586 needs 536941584.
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
      {"JPEG just over 512 MiB", testing::jpeg_claiming(11586, 11586), ImageFormat::Jpeg},
  };
  for (const Case& c : cases) EXPECT_FALSE(decode_image(c.document, c.format).has_value()) << c.name;
}

}  // namespace
}  // namespace vulo::processor
