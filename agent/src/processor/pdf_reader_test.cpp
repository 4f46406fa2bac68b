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

TEST(PdfReaderTest, RefusesARasterOfTheWrongSize) {
  auto reader = PdfReader::open(testing::make_pdf({testing::black_page(0, 0, 10, 10)}));
  ASSERT_TRUE(reader.has_value());
  std::vector<std::uint8_t> raster(10 * 10 * 4 - 1, 0xFF);
  EXPECT_FALSE(reader->render(0, 10, 10, 1, 1, raster));
  EXPECT_FALSE(reader->page_size(1).has_value());
}

}  // namespace
}  // namespace vulo::processor
