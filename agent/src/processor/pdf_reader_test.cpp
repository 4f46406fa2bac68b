#include "processor/pdf_reader.h"

#include <gtest/gtest.h>

#include "processor/test_support.h"

namespace vulo::processor {
namespace {

TEST(PdfReaderTest, WorkingMemoryIsCapped) {
  // 4000 × 4000 RGB, 48 MB decoded, from a few kilobytes. Drawn at 1000 ×
  // 1000 pixels MuPDF decodes it at a quarter of its size, 3 MB and more.
  const testing::Bytes pdf = testing::pdf_with_image(4000, 4000);
  ASSERT_LT(pdf.size(), 100000u);
  std::vector<std::uint8_t> raster(1000 * 1000 * 4, 0xFF);

  auto roomy = PdfReader::open(pdf);
  ASSERT_TRUE(roomy.has_value());
  EXPECT_TRUE(roomy->render(0, 1000, 1000, 10, 10, raster));
  EXPECT_EQ(raster[0], 0);  // the image is black

  auto tight = PdfReader::open(pdf, 4u * 1024 * 1024);
  ASSERT_TRUE(tight.has_value());
  ASSERT_EQ(tight->page_count(), 1u);
  EXPECT_TRUE(tight->render(0, 100, 100, 1, 1, std::span(raster).first(100 * 100 * 4)));
  EXPECT_FALSE(tight->render(0, 1000, 1000, 10, 10, raster));
}

// Drawn over an opaque background the raster stays opaque, so MuPDF's
// premultiplied colours are the plain ones: translucent black at half
// strength gives mid-grey at full alpha, and antialiased text stays opaque.
TEST(PdfReaderTest, TranslucentContentLeavesAnOpaqueRaster) {
  testing::PdfPage page{0, 0, 10, 10, 0, "BT /F1 6 Tf 5 2 Td (Ag) Tj ET /Half gs 0 0 0 rg 0 0 5 10 re f", "/ExtGState << /Half << /ca 0.5 >> >>"};
  const testing::Bytes pdf = testing::make_pdf({page});
  auto reader = PdfReader::open(pdf);
  ASSERT_TRUE(reader.has_value());
  std::vector<std::uint8_t> raster(10 * 10 * 4, 0xFF);
  ASSERT_TRUE(reader->render(0, 10, 10, 1, 1, raster));
  for (std::size_t i = 3; i < raster.size(); i += 4) ASSERT_EQ(raster[i], 255) << i;
  EXPECT_NEAR(raster[0], 128, 1);
  EXPECT_EQ(raster[9 * 4], 255);
  std::size_t inked = 0;
  for (std::size_t i = 0; i < raster.size(); i += 4) inked += raster[i] > 0 && raster[i] < 255 && i % 40 >= 20;
  EXPECT_GT(inked, 0u);  // grey glyph edges on the right half
}

TEST(PdfReaderTest, RefusesARasterOfTheWrongSize) {
  const testing::Bytes pdf = testing::make_pdf({testing::black_page(0, 0, 10, 10)});
  auto reader = PdfReader::open(pdf);
  ASSERT_TRUE(reader.has_value());
  std::vector<std::uint8_t> raster(10 * 10 * 4 - 1, 0xFF);
  EXPECT_FALSE(reader->render(0, 10, 10, 1, 1, raster));
  EXPECT_FALSE(reader->page_size(1).has_value());
}

}  // namespace
}  // namespace vulo::processor
