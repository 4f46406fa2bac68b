/*
 * Checks the way from process_document to the printer bytes, mostly as tables of cases that run a
 * generated PDF, PNG or JPEG under a chosen profile and limits. Thermal output is read back with
 * read_escpos, so assertions speak of dots on the paper, not of command bytes. Where the computed
 * height of a page matters, the same document runs again under no_height() and the error reports
 * the number. Failures are compared as whole ProcessError values, figures included, so a limit
 * check moved ahead of another can surface as a different error.
 */
#include "processor/processor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "processor/test_support.h"

namespace vulo::processor {
namespace {

using config::Limits;
using config::PageMedia;
using config::PrinterProfile;
using config::SystemQueueProfile;
using config::ThermalProfile;
using testing::Bytes;

// Only the dot width departs from the default profile; threshold, feeds and cut stay as they are
// there.
ThermalProfile thermal(std::uint16_t dot_width) {
  ThermalProfile p = ThermalProfile::default_80mm();
  p.dot_width = dot_width;
  return p;
}

PrinterProfile thermal_profile(std::uint16_t dot_width = 576) { return PrinterProfile{thermal(dot_width)}; }

// `native` is the profile's prefer_native_pdf. At the default of 72 dpi one dot equals one PDF
// point.
PrinterProfile queue_profile(bool native, PageMedia media = PageMedia::printer_default(), std::uint16_t dpi = 72) {
  return PrinterProfile{SystemQueueProfile{media, dpi, native}};
}

// Takes a plain function pointer, so the lambdas passed in cannot capture; limits they leave alone
// keep their defaults.
Limits limits_with(void (*change)(Limits&)) {
  Limits l;
  change(l);
  return l;
}

// The rendered height shows in the error once the height limit is 0.
Limits no_height() {
  // With a maximum of 0 the height check refuses whatever height it is given, and page_too_high
  // carries that height out. Nothing has been rendered by then.
  return limits_with([](Limits& l) { l.max_page_height_dots = 0; });
}

const Bytes kJunk{'n', 'o', 't', ' ', 'a', ' ', 'P', 'D', 'F'};

TEST(ProcessDocumentTest, DispatchesByProfileAndKind) {
  const Bytes pdf = testing::make_pdf({testing::black_page(0, 0, 100, 100)});
  const Bytes png = testing::make_png(testing::solid(10, 10, {0, 0, 0, 255}));
  const Bytes jpeg = testing::make_jpeg(testing::solid(10, 10, {0, 0, 0, 255}));
  struct Case {
    const char* name;
    const Bytes& document;
    backend::DocumentKind kind;
    PrinterProfile profile;
    backend::OutputKind output;
  };
  // native_pdf is reached by one combination only: kind Pdf on a queue that prefers it. PdfRaster
  // and the image kinds give GDI pages even when the preference is set, and a thermal profile
  // gives ESC/POS for all four kinds.
  const Case cases[] = {
      {"thermal pdf", pdf, backend::DocumentKind::Pdf, thermal_profile(), backend::OutputKind::EscPosRaw},
      {"thermal pdf raster", pdf, backend::DocumentKind::PdfRaster, thermal_profile(), backend::OutputKind::EscPosRaw},
      {"thermal png", png, backend::DocumentKind::Png, thermal_profile(), backend::OutputKind::EscPosRaw},
      {"thermal jpeg", jpeg, backend::DocumentKind::Jpeg, thermal_profile(), backend::OutputKind::EscPosRaw},
      {"queue pdf, native", pdf, backend::DocumentKind::Pdf, queue_profile(true), backend::OutputKind::Pdf},
      {"queue pdf, raster", pdf, backend::DocumentKind::Pdf, queue_profile(false),
       backend::OutputKind::WindowsGdiRgbaPages},
      {"queue pdf raster, native preferred", pdf, backend::DocumentKind::PdfRaster, queue_profile(true),
       backend::OutputKind::WindowsGdiRgbaPages},
      {"queue png", png, backend::DocumentKind::Png, queue_profile(true), backend::OutputKind::WindowsGdiRgbaPages},
      {"queue jpeg", jpeg, backend::DocumentKind::Jpeg, queue_profile(false), backend::OutputKind::WindowsGdiRgbaPages},
  };
  // Goes through the class, so its forwarding to process_document is covered too; the tests below
  // call the function directly.
  const StandardDocumentProcessor processor;
  for (const Case& c : cases) {
    auto result = processor.process(c.document, c.kind, c.profile, Limits{});
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
    EXPECT_EQ(result->kind, c.output) << c.name;
    EXPECT_EQ(result->pages, 1u) << c.name;
  }
}

TEST(ProcessDocumentTest, NativePdfIsTheInputUnchanged) {
  // The third page, 10 × 99999 points, would break the height limit on the thermal road. Here it
  // passes, because the native road opens the PDF to count its pages but neither measures nor
  // draws them.
  const Bytes pdf =
      testing::make_pdf({testing::a4_black(), testing::letter_black(), testing::black_page(0, 0, 10, 99999)});
  auto result = process_document(pdf, backend::DocumentKind::Pdf, queue_profile(true), Limits{});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->bytes, pdf);
  EXPECT_EQ(result->pages, 3u);
  EXPECT_EQ(result->kind, backend::OutputKind::Pdf);
}

TEST(ProcessDocumentTest, ThermalPdfPageFillsTheDotWidth) {
  struct Case {
    const char* name;
    testing::PdfPage page;
    std::uint16_t dot_width;
    std::uint32_t height;
  };
  // Heights are the page height × dot width / page width, rounded up: A4 gives 841.89 × 576 /
  // 595.276 = 814.6, so 815. Rotation exchanges the sides first: 595.276 × 576 / 841.89 = 407.3,
  // so 408. The box away from the origin has A4's size and must come out the same, black in both
  // corners checked below.
  const Case cases[] = {
      {"A4 on 80 mm", testing::a4_black(), 576, 815},
      {"A4 on 58 mm", testing::a4_black(), 384, 544},
      {"Letter on 80 mm", testing::letter_black(), 576, 746},
      {"A4 box away from the origin", testing::black_page(100, 200, 695.276f, 1041.89f), 576, 815},
      {"A4 rotated landscape", testing::black_page(0, 0, 595.276f, 841.89f, 90), 576, 408},
  };
  for (const Case& c : cases) {
    const Bytes pdf = testing::make_pdf({c.page});
    auto result = process_document(pdf, backend::DocumentKind::Pdf, thermal_profile(c.dot_width), Limits{});
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
    auto pages = testing::read_escpos(result->bytes);
    ASSERT_TRUE(pages.has_value()) << c.name;
    ASSERT_EQ(pages->size(), 1u) << c.name;
    EXPECT_EQ((*pages)[0].width, c.dot_width) << c.name;
    // The page is black to its edges, so every rendered row prints.
    EXPECT_EQ((*pages)[0].printed_height(), c.height) << c.name;
    EXPECT_TRUE((*pages)[0].at(0, 0) && (*pages)[0].at(c.dot_width - 1, c.height - 1)) << c.name;

    // Printed rows alone would not reveal an extra blank row at the bottom, so the computed height
    // is checked as well.
    auto measured = process_document(pdf, backend::DocumentKind::Pdf, thermal_profile(c.dot_width), no_height());
    ASSERT_FALSE(measured.has_value());
    EXPECT_EQ(measured.error(), backend::ProcessError::page_too_high(1, c.height, 0)) << c.name;
  }
}

TEST(ProcessDocumentTest, ThermalPdfPlacesContentFromTheTopLeft) {
  // A 20-point square in the top-left corner of a 576-point page, printed 1:1.
  testing::PdfPage page{0, 0, 576, 100, 0, "0 0 0 rg 0 80 20 20 re f"};
  // PDF coordinates grow upwards from the bottom-left corner, so y from 80 to 100 is the top of
  // this page. Drawn upside down, the square would land on rows 80 to 99.
  auto result = process_document(testing::make_pdf({page}), backend::DocumentKind::Pdf, thermal_profile(), Limits{});
  ASSERT_TRUE(result.has_value());
  auto pages = testing::read_escpos(result->bytes);
  ASSERT_TRUE(pages && pages->size() == 1);
  const testing::DotPage& dots = (*pages)[0];
  EXPECT_TRUE(dots.at(0, 0));
  EXPECT_TRUE(dots.at(19, 19));
  // Dot 20, the first one past the edge, is left unasserted in both directions; 19 and 21 settle
  // where the square ends.
  EXPECT_FALSE(dots.at(21, 0));
  EXPECT_FALSE(dots.at(0, 21));
  EXPECT_EQ(dots.printed_height(), 20u);
}

// Page rasters are kept from job to job: a short, almost white page after a
// tall black one must print only its own square, as it does alone.
TEST(ProcessDocumentTest, ThermalPdfJobSeesNothingOfTheJobBefore) {
  const Bytes square = testing::make_pdf({testing::PdfPage{0, 0, 576, 100, 0, "0 0 0 rg 0 80 20 20 re f"}});
  auto alone = process_document(square, backend::DocumentKind::Pdf, thermal_profile(), Limits{});
  ASSERT_TRUE(alone.has_value());
  // An A4 page here needs 576 × 815 × 4 = 1,877,760 bytes, well under KeptRaster's 8 MB, so its
  // buffer is kept and the square's 230,400 bytes then reuse memory that was black. What keeps the
  // old page out is raster.assign, which refills the raster with white before each page; a mere
  // resize would leave black behind.
  const Bytes black = testing::make_pdf({testing::a4_black(), testing::a4_black()});
  // The second round also gives the tall job a buffer last used by the short one.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(process_document(black, backend::DocumentKind::Pdf, thermal_profile(), Limits{}).has_value());
    auto after = process_document(square, backend::DocumentKind::Pdf, thermal_profile(), Limits{});
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->bytes, alone->bytes) << "round " << round;
  }
}

TEST(ProcessDocumentTest, PdfLimitsAndFailures) {
  const Bytes eleven = testing::make_pdf(std::vector<testing::PdfPage>(11, testing::letter_black()));
  const Bytes two_a4 = testing::make_pdf({testing::a4_black(), testing::a4_black()});
  const Bytes letter_then_a4 = testing::make_pdf({testing::letter_black(), testing::a4_black()});
  const Bytes one_a4 = testing::make_pdf({testing::a4_black()});
  const Bytes no_pages = testing::make_pdf({});
  const Bytes tall = testing::make_pdf({testing::black_page(0, 0, 10, 14000)});
  // Every page would fail on its own, so only a count taken before any page
  // gives TooManyPages.
  const Bytes eleven_tall = testing::make_pdf(std::vector<testing::PdfPage>(11, testing::black_page(0, 0, 10, 14000)));
  // The document is held by reference, so the named PDFs above are not copied. A Bytes{} written
  // straight into the table lives as long as the array, because brace initialisation of an
  // aggregate extends the temporary's lifetime.
  struct Case {
    const char* name;
    const Bytes& document;
    PrinterProfile profile;
    Limits limits;
    backend::ProcessError error;
  };
  // Figures worth tracing: the tall page scales by 576 / 10 = 57.6, so 14000 points become 806400
  // rows. Under a height limit of 800 the Letter page (746 rows) passes and A4 (815) fails,
  // reported as page 2 because errors count pages from 1. The pixel total runs over the whole job,
  // so a limit one short of two A4 pages fails on the second. encoder(true) means the output limit
  // stopped the encoder, encoder(false) that it refused for another reason.
  const Case cases[] = {
      {"11 pages on thermal", eleven, thermal_profile(), Limits{}, backend::ProcessError::too_many_pages(11, 10)},
      {"11 pages native", eleven, queue_profile(true), Limits{}, backend::ProcessError::too_many_pages(11, 10)},
      {"11 pages too high, thermal", eleven_tall, thermal_profile(), Limits{},
       backend::ProcessError::too_many_pages(11, 10)},
      {"not a PDF, thermal", kJunk, thermal_profile(), Limits{}, backend::ProcessError::invalid_pdf()},
      {"not a PDF, native", kJunk, queue_profile(true), Limits{}, backend::ProcessError::invalid_pdf()},
      {"zero bytes, thermal", Bytes{}, thermal_profile(), Limits{}, backend::ProcessError::invalid_pdf()},
      {"no pages, thermal", no_pages, thermal_profile(), Limits{}, backend::ProcessError::no_pages()},
      {"no pages, native", no_pages, queue_profile(true), Limits{}, backend::ProcessError::no_pages()},
      {"page taller than the limit", tall, thermal_profile(), Limits{},
       backend::ProcessError::page_too_high(1, 806400, 12000)},
      {"second page too high", letter_then_a4, thermal_profile(),
       limits_with([](Limits& l) { l.max_page_height_dots = 800; }), backend::ProcessError::page_too_high(2, 815, 800)},
      {"pixels of two pages", two_a4, thermal_profile(),
       limits_with([](Limits& l) { l.max_rendered_pixels = 576 * 815 * 2 - 1; }), backend::ProcessError::pixel_limit()},
      {"output limit", one_a4, thermal_profile(), limits_with([](Limits& l) { l.max_output_bytes = 1000; }),
       backend::ProcessError::encoder(true)},
      {"output limit below the initialisation", one_a4, thermal_profile(),
       limits_with([](Limits& l) { l.max_output_bytes = 1; }), backend::ProcessError::encoder(true)},
      {"dot width not a multiple of 8", one_a4, thermal_profile(570), Limits{}, backend::ProcessError::encoder(false)},
  };
  for (const Case& c : cases) {
    auto result = process_document(c.document, backend::DocumentKind::Pdf, c.profile, c.limits);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name << ": " << result.error().message();
  }
  // The pixel limit is inclusive: one pixel more than in the table, exactly 938,880, and both
  // pages go through.
  auto two_pass = process_document(two_a4, backend::DocumentKind::Pdf, thermal_profile(),
                                   limits_with([](Limits& l) { l.max_rendered_pixels = 576 * 815 * 2; }));
  ASSERT_TRUE(two_pass.has_value());
  EXPECT_EQ(two_pass->pages, 2u);
  EXPECT_EQ(two_pass.has_value() ? testing::read_escpos(two_pass->bytes)->size() : 0u, 2u);
}

// Pins the wording of the message, where the table above compares error values.
TEST(ProcessDocumentTest, OutputLimitTextOnTheWholeJob) {
  auto result = process_document(testing::make_pdf({testing::a4_black()}), backend::DocumentKind::Pdf,
                                 thermal_profile(), limits_with([](Limits& l) { l.max_output_bytes = 4096; }));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "generated printer output exceeds configured limit");
}

// Where the image's dots land on an 80 mm strip.
struct Footprint {
  std::uint32_t left, right, height;  // columns [left, right), printed rows
};

// Uses EXPECT because ASSERT would need a void function. An unreadable stream returns all zeros,
// which differs from the {576, 0, 0} of a blank strip, so it cannot pass for one.
Footprint footprint(const Bytes& stream) {
  auto pages = testing::read_escpos(stream);
  EXPECT_TRUE(pages && pages->size() == 1);
  if (!pages || pages->empty()) return {};
  const testing::DotPage& page = (*pages)[0];
  // Starts inverted, left at the full width and right at 0, so the first dot found sets both. A
  // page with no dots keeps these values, which is what the blank cases expect.
  Footprint f{page.width, 0, page.printed_height()};
  for (std::uint32_t y = 0; y < page.rows; ++y) {
    for (std::uint32_t x = 0; x < page.width; ++x) {
      if (page.at(x, y)) {
        f.left = std::min(f.left, x);
        f.right = std::max(f.right, x + 1);
      }
    }
  }
  return f;
}

TEST(ProcessDocumentTest, ThermalImageIsScaledOrCentred) {
  // A white image with a dark band. One row is 200 × 4 = 800 bytes, so the band covers bytes 8000
  // to 15999.
  Raster rows_10_to_19 = testing::solid(200, 50, {255, 255, 255, 255});
  std::fill(rows_10_to_19.pixels.begin() + 10 * 800, rows_10_to_19.pixels.begin() + 20 * 800, std::uint8_t{0});
  // The fill cleared alpha along with the colours. Without setting it back the band would be
  // transparent and print as white.
  for (std::size_t i = 10 * 800 + 3; i < 20 * 800; i += 4) rows_10_to_19.pixels[i] = 255;
  struct Case {
    const char* name;
    Raster image;
    std::uint32_t height;  // after scaling and trimming
    Footprint dots;
  };
  // A narrower image starts at (576 - its width) / 2: for 300 columns that is 138, ending at 438.
  // A wider one is scaled with its height rounded up: 3 × 576 / 1000 = 1.7 gives 2 rows. An image
  // without ink keeps one row after trimming, so its height is 1 while its printed height is 0.
  // Black at alpha 128 over white leaves 255 - 128 = 127, which the default threshold still
  // prints.
  const Case cases[] = {
      {"300 wide is centred", testing::solid(300, 40, {0, 0, 0, 255}), 40, {138, 438, 40}},
      {"1000 × 3 scales to 2 rows", testing::solid(1000, 3, {0, 0, 0, 255}), 2, {0, 576, 2}},
      {"1152 × 100 halves", testing::solid(1152, 100, {0, 0, 0, 255}), 50, {0, 576, 50}},
      {"exactly the dot width", testing::solid(576, 5, {0, 0, 0, 255}), 5, {0, 576, 5}},
      {"white prints one blank row", testing::solid(200, 50, {255, 255, 255, 255}), 1, {576, 0, 0}},
      {"transparent prints one blank row", testing::solid(200, 50, {0, 0, 0, 0}), 1, {576, 0, 0}},
      {"one transparent pixel", testing::solid(1, 1, {0, 0, 0, 0}), 1, {576, 0, 0}},
      {"dark rows 10 to 19 of 50", rows_10_to_19, 10, {188, 388, 10}},
      {"half-transparent black composites to 127", testing::solid(8, 1, {0, 0, 0, 128}), 1, {284, 292, 1}},
  };
  for (const Case& c : cases) {
    const Bytes png = testing::make_png(c.image);
    auto result = process_document(png, backend::DocumentKind::Png, thermal_profile(), Limits{});
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
    EXPECT_EQ(result->pages, 1u);
    const Footprint f = footprint(result->bytes);
    EXPECT_EQ(f.left, c.dots.left) << c.name;
    EXPECT_EQ(f.right, c.dots.right) << c.name;
    EXPECT_EQ(f.height, c.dots.height) << c.name;
    // Here the limit sees the height after scaling and trimming: the dark band reports 10, not the
    // image's 50 rows.
    auto measured = process_document(png, backend::DocumentKind::Png, thermal_profile(), no_height());
    ASSERT_FALSE(measured.has_value());
    EXPECT_EQ(measured.error(), backend::ProcessError::page_too_high(1, c.height, 0)) << c.name;
  }
}

TEST(ProcessDocumentTest, ImageFailuresAndLimits) {
  const Bytes jpeg = testing::make_jpeg(testing::solid(16, 16, {0, 0, 0, 255}));
  // Narrower than the paper, so it is not scaled, and solid black, so nothing is trimmed: all
  // 13000 rows meet the height limit.
  const Bytes tall = testing::make_png(testing::solid(10, 13000, {0, 0, 0, 255}));
  Bytes truncated = testing::make_png(testing::solid(64, 64, {0, 0, 0, 255}));
  // The half that remains still begins with the PNG signature, so this case differs from plain
  // junk.
  truncated.resize(truncated.size() / 2);
  struct Case {
    const char* name;
    const Bytes& document;
    backend::DocumentKind kind;
    PrinterProfile profile;
    Limits limits;
    backend::ProcessError error;
  };
  // The declared kind picks the decoder, so a sound JPEG sent as PNG fails. Zero bytes give
  // different errors by road: invalid_image on thermal, no_pages on a queue, for a PDF as well as
  // an image. The pixel count uses the paper's width, not the image's: 10 columns still cost 576 ×
  // 13000. That case raises the height limit to 13000 because the height is checked first and
  // would otherwise hide the pixel error.
  const Case cases[] = {
      {"JPEG declared as PNG", jpeg, backend::DocumentKind::Png, thermal_profile(), Limits{},
       backend::ProcessError::invalid_image()},
      {"JPEG declared as PNG, queue", jpeg, backend::DocumentKind::Png, queue_profile(false), Limits{},
       backend::ProcessError::invalid_image()},
      {"zero bytes, thermal", Bytes{}, backend::DocumentKind::Png, thermal_profile(), Limits{},
       backend::ProcessError::invalid_image()},
      {"zero bytes, queue", Bytes{}, backend::DocumentKind::Png, queue_profile(false), Limits{},
       backend::ProcessError::no_pages()},
      {"zero bytes pdf, queue raster", Bytes{}, backend::DocumentKind::Pdf, queue_profile(false), Limits{},
       backend::ProcessError::no_pages()},
      {"junk as JPEG", kJunk, backend::DocumentKind::Jpeg, thermal_profile(), Limits{},
       backend::ProcessError::invalid_image()},
      {"truncated PNG", truncated, backend::DocumentKind::Png, thermal_profile(), Limits{},
       backend::ProcessError::invalid_image()},
      {"trimmed height above the limit", tall, backend::DocumentKind::Png, thermal_profile(), Limits{},
       backend::ProcessError::page_too_high(1, 13000, 12000)},
      {"pixel limit", tall, backend::DocumentKind::Png, thermal_profile(), limits_with([](Limits& l) {
         l.max_rendered_pixels = 576 * 13000 - 1;
         l.max_page_height_dots = 13000;
       }),
       backend::ProcessError::pixel_limit()},
      {"output limit", jpeg, backend::DocumentKind::Jpeg, thermal_profile(),
       limits_with([](Limits& l) { l.max_output_bytes = 100; }), backend::ProcessError::encoder(true)},
  };
  for (const Case& c : cases) {
    auto result = process_document(c.document, c.kind, c.profile, c.limits);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name << ": " << result.error().message();
  }
}

}  // namespace
}  // namespace vulo::processor
