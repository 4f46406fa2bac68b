#include "processor/pdf_reader.h"

#include <gtest/gtest.h>

#include <string>

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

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
  testing::PdfPage page{0,
                        0,
                        10,
                        10,
                        0,
                        "BT /F1 6 Tf 5 2 Td (Ag) Tj ET /Half gs 0 0 0 rg 0 0 5 10 re f",
                        "/ExtGState << /Half << /ca 0.5 >> >>"};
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

constexpr std::uint16_t kWidth = 120;
constexpr std::uint16_t kHeight = 48;

// The page as MuPDF itself draws it, on the reader's terms (scale 2, over
// opaque white), with the document as it is.
std::vector<std::uint8_t> drawn_by_mupdf(const testing::Bytes& pdf) {
  std::vector<std::uint8_t> rgba(std::size_t{kWidth} * kHeight * 4, 0xFF);
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  fz_set_warning_callback(
      ctx, [](void*, const char*) {}, nullptr);
  fz_try(ctx) {
    fz_stream* input = fz_open_memory(ctx, pdf.data(), pdf.size());
    fz_document* doc = &pdf_open_document_with_stream(ctx, input)->super;
    fz_page* page = fz_load_page(ctx, doc, 0);
    fz_pixmap* pixmap =
        fz_new_pixmap_with_data(ctx, fz_device_rgb(ctx), kWidth, kHeight, nullptr, 1, kWidth * 4, rgba.data());
    const fz_matrix ctm = fz_scale(2, 2);
    const fz_irect clip = fz_round_rect(fz_transform_rect(fz_bound_page(ctx, page), ctm));
    fz_device* device = fz_new_draw_device_with_bbox(ctx, fz_identity, pixmap, &clip);
    fz_run_page(ctx, page, device, ctm, nullptr);
    fz_close_device(ctx, device);
    fz_drop_device(ctx, device);
    fz_drop_pixmap(ctx, pixmap);
    fz_drop_page(ctx, page);
    fz_drop_document(ctx, doc);
    fz_drop_stream(ctx, input);
  }
  fz_catch(ctx) { ADD_FAILURE() << "MuPDF could not draw the page"; }
  fz_drop_context(ctx);
  return rgba;
}

std::vector<std::uint8_t> drawn_by_reader(const testing::Bytes& pdf) {
  std::vector<std::uint8_t> rgba(std::size_t{kWidth} * kHeight * 4, 0xFF);
  auto reader = PdfReader::open(pdf);
  EXPECT_TRUE(reader.has_value());
  if (reader) {
    EXPECT_TRUE(reader->render(0, kWidth, kHeight, 2, 2, rgba));
  }
  return rgba;
}

std::size_t inked(const std::vector<std::uint8_t>& rgba) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < rgba.size(); i += 4) n += rgba[i] < 128;
  return n;
}

// The reader leaves out work on the fonts' Unicode maps where drawing does
// not use them; the pixels stay MuPDF's own, whatever state the font's file
// is in: embedded and sound, embedded and broken, or missing (both drawn
// with a substitute font).
TEST(PdfReaderTest, CompositeFontsDrawAsMuPdfDrawsThem) {
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  int length = 0;
  const unsigned char* data = fz_lookup_base14_font(ctx, "Helvetica", &length);
  ASSERT_NE(data, nullptr);
  const std::string sound(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  fz_drop_context(ctx);

  const struct {
    const char* name;
    std::string font_file;
  } cases[] = {
      {"sound embedded file", sound},
      {"broken embedded file", sound.substr(0, sound.size() / 3)},
      {"no embedded file", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool unicode_map : {true, false}) {
      const testing::Bytes pdf = testing::composite_font_pdf(c.font_file, unicode_map);
      const auto expected = drawn_by_mupdf(pdf);
      EXPECT_GT(inked(expected), 20u) << "unicode map " << unicode_map;
      EXPECT_EQ(drawn_by_reader(pdf), expected) << "unicode map " << unicode_map;
    }
  }
}

}  // namespace
}  // namespace vulo::processor
