/*
 * Checks the two GDI renderers from end to end: a PDF or PNG made in memory goes in, and the
 * returned bytes are parsed back with GdiPayload::parse, so page sizes and pixels are read from
 * the payload itself. Where drawing is checked, its position is reduced to the bounding box of the
 * dark pixels and compared with worked coordinates. Log output is captured from stdout around the
 * call: a success must give exactly one event, a failure none. Most tests walk a table of cases
 * whose name is printed when a check fails.
 */
#include "processor/gdi_pages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backend/gdi_payload.h"
#include "processor/test_support.h"

namespace vulo::processor {
namespace {

using backend::GdiPage;
using backend::GdiPayload;
using config::Limits;
using config::PageMedia;
using config::SystemQueueProfile;
using testing::Bytes;

SystemQueueProfile queue(PageMedia media, std::uint16_t dpi) { return SystemQueueProfile{media, dpi, false}; }

// Looks at colour and ignores alpha. Black at alpha 128 over white comes out as 127, just under
// the threshold, and the half-transparent image case relies on that.
bool dark(const GdiPage& page, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = page.pixels.data() + (std::size_t{y} * page.width + x) * 4;
  return p[0] < 128 && p[1] < 128 && p[2] < 128;
}

// The box [left, right) × [top, bottom) of the page's dark pixels.
struct Box {
  std::uint32_t left, top, right, bottom;
  bool operator==(const Box&) const = default;
};

// Starts inverted, so the first dark pixel sets all four sides; a page without one returns {width,
// height, 0, 0}, which equals no real box. The + 1 makes right and bottom exclusive. This is a
// bounding box only: a white hole inside the drawing does not show.
Box dark_box(const GdiPage& page) {
  Box box{page.width, page.height, 0, 0};
  for (std::uint32_t y = 0; y < page.height; ++y) {
    for (std::uint32_t x = 0; x < page.width; ++x) {
      if (!dark(page, x, y)) continue;
      box = {std::min(box.left, x), std::min(box.top, y), std::max(box.right, x + 1), std::max(box.bottom, y + 1)};
    }
  }
  return box;
}

// Alpha is the fourth byte of each RGBA pixel, hence the start at 3. A page without pixels passes.
bool every_alpha_opaque(const GdiPage& page) {
  for (std::size_t i = 3; i < page.pixels.size(); i += 4) {
    if (page.pixels[i] != 255) return false;
  }
  return true;
}

// GoogleTest allows one stdout capture at a time, so `run` must not start another, and calls to
// this function cannot be nested.
std::string captured_log(const std::function<void()>& run) {
  ::testing::internal::CaptureStdout();
  run();
  return ::testing::internal::GetCapturedStdout();
}

// The captured lines without their colour codes.
std::string without_colour(const std::string& log) {
  std::string plain;
  for (std::size_t i = 0; i < log.size(); ++i) {
    // An escape sequence is dropped from ESC up to its closing "m": find moves i onto the "m" and
    // the loop's ++i steps past it, so "\x1b[32mINFO\x1b[0m" becomes "INFO". A sequence without an
    // "m" ends the text there.
    if (log[i] != '\x1b') {
      plain += log[i];
    } else if (i = log.find('m', i); i == std::string::npos) {
      break;
    }
  }
  return plain;
}

// One event, INFO for the processor's target, with exactly these fields.
void expect_one_event(const std::string& log, const std::string& message_and_fields) {
  // What stands before the level is not compared, but the closing newline is part of the expected
  // ending, so an extra field at the end fails. The newline count rules out a second event.
  const std::string plain = without_colour(log);
  EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), 1) << plain;
  EXPECT_THAT(plain, ::testing::EndsWith(" INFO vulo_deviceagent::processor: " + message_and_fields + "\n"));
}

TEST(RenderPdfForGdiTest, PageSizeComesFromMediumOrDocument) {
  struct Case {
    const char* name;
    testing::PdfPage page;
    PageMedia media;
    std::uint16_t dpi;
    PixelSize size;
  };
  // On the default paper the size comes from the page: Letter is 612 points wide, 612 / 72 × 300 =
  // 2550. On a medium the page's own size plays no part: 210 mm at 300 dpi is 2480.3, expected as
  // 2481, and an 80 mm label is 944.9, expected as 945. A zero width is raised to one pixel
  // instead of being refused.
  const Case cases[] = {
      {"Letter, printer default", testing::letter_black(), PageMedia::printer_default(), 300, {2550, 3300}},
      {"A4, printer default", testing::a4_black(), PageMedia::printer_default(), 300, {2481, 3508}},
      {"A4 on a4", testing::a4_black(), PageMedia::a4(), 300, {2481, 3508}},
      {"Letter on a5 at 100", testing::letter_black(), PageMedia::a5(), 100, {583, 827}},
      {"labels", testing::black_page(0, 0, 100, 100), PageMedia::label(80, 50), 300, {945, 591}},
      {"labels of zero width", testing::black_page(0, 0, 100, 100), PageMedia::label(0, 50), 300, {1, 591}},
  };
  for (const Case& c : cases) {
    const Bytes pdf = testing::make_pdf({c.page});
    auto result = render_pdf_for_gdi(pdf, queue(c.media, c.dpi), Limits{});
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
    EXPECT_EQ(result->kind, backend::OutputKind::WindowsGdiRgbaPages);
    EXPECT_EQ(result->pages, 1u);
    auto payload = GdiPayload::parse(result->bytes);
    ASSERT_TRUE(payload.has_value()) << c.name;
    EXPECT_EQ(payload->dpi, c.dpi);
    // Asserted, not expected, because the next line indexes the first page.
    ASSERT_EQ(payload->pages.size(), 1u);
    EXPECT_EQ((PixelSize{payload->pages[0].width, payload->pages[0].height}), c.size) << c.name;
  }
}

TEST(RenderPdfForGdiTest, PageSitsTopLeftAtOneScale) {
  // Letter on A4 at 300 dpi: s = min(2481 / 612, 3508 / 792) ≈ 4.0539, so the
  // page is 2481 wide and about 3211 high, white below.
  auto letter = render_pdf_for_gdi(testing::make_pdf({testing::letter_black()}), queue(PageMedia::a4(), 300), Limits{});
  ASSERT_TRUE(letter.has_value());
  auto payload = GdiPayload::parse(letter->bytes);
  ASSERT_TRUE(payload.has_value());
  const GdiPage& page = payload->pages[0];
  const Box box = dark_box(page);
  EXPECT_EQ(box.left, 0u);
  EXPECT_EQ(box.top, 0u);
  // The width decides the scale, since 2481 / 612 is smaller than 3508 / 792 ≈ 4.43. The height is
  // then 792 × 4.0539 ≈ 3210.7, so the last dark row is 3210 and the exclusive bottom 3211.
  EXPECT_EQ(box.right, 2481u);
  EXPECT_EQ(box.bottom, 3211u);
  EXPECT_TRUE(every_alpha_opaque(page));

  // A 20-point square at the top-left of its box, at 72 dpi on the default
  // paper: whatever the box's origin, and turned with the page.
  struct Case {
    const char* name;
    testing::PdfPage page;
    PixelSize size;
    Box square;
  };
  // At 72 dpi one point is one pixel. PDF y runs upwards, so a square from y 280 to 300 touches
  // the top of a 300-point page. Turning by 90 degrees clockwise takes that corner to the top
  // right, x 280 to 300 on a page now 300 wide; 270 takes it to the bottom left, y 180 to 200.
  const Case cases[] = {
      {"box at the origin", {0, 0, 200, 300, 0, "0 0 0 rg 0 280 20 20 re f"}, {200, 300}, {0, 0, 20, 20}},
      {"box away from the origin", {100, 200, 300, 500, 0, "0 0 0 rg 100 480 20 20 re f"}, {200, 300}, {0, 0, 20, 20}},
      {"rotated by 90", {0, 0, 200, 300, 90, "0 0 0 rg 0 280 20 20 re f"}, {300, 200}, {280, 0, 300, 20}},
      {"rotated by 270", {0, 0, 200, 300, 270, "0 0 0 rg 0 280 20 20 re f"}, {300, 200}, {0, 180, 20, 200}},
  };
  for (const Case& c : cases) {
    auto result = render_pdf_for_gdi(testing::make_pdf({c.page}), queue(PageMedia::printer_default(), 72), Limits{});
    ASSERT_TRUE(result.has_value()) << c.name;
    auto parsed = GdiPayload::parse(result->bytes);
    ASSERT_TRUE(parsed.has_value()) << c.name;
    EXPECT_EQ((PixelSize{parsed->pages[0].width, parsed->pages[0].height}), c.size) << c.name;
    EXPECT_EQ(dark_box(parsed->pages[0]), c.square) << c.name;
  }
}

TEST(RenderPdfForGdiTest, LimitsAndFailures) {
  const Bytes two_a4 = testing::make_pdf({testing::a4_black(), testing::a4_black()});
  const Bytes eleven = testing::make_pdf(std::vector<testing::PdfPage>(11, testing::black_page(0, 0, 10, 10)));
  const Bytes huge = testing::make_pdf({testing::black_page(0, 0, 14400, 14400)});
  struct Case {
    const char* name;
    Bytes document;
    SystemQueueProfile profile;
    Limits limits;
    backend::ProcessError error;
  };
  Limits short_pages;
  short_pages.max_page_height_dots = 3000;
  // The pixel limit counts the whole document: one A4 page is 2481 × 3508 = 8,703,348 pixels, and
  // the second page breaks it. Height is tested before pixels, so the lowered height limit reports
  // page 1. The huge page would be 14400 / 72 × 600 = 120000 high but is clamped to 65535 before
  // the test, which is the height reported. Empty input and a valid PDF without pages give the
  // same error, unlike bytes that are no PDF.
  const Case cases[] = {
      {"two A4 pages at 300 dpi", two_a4, queue(PageMedia::a4(), 300), Limits{}, backend::ProcessError::pixel_limit()},
      {"page above the height limit", two_a4, queue(PageMedia::a4(), 300), short_pages,
       backend::ProcessError::page_too_high(1, 3508, 3000)},
      {"huge page on the default paper", huge, queue(PageMedia::printer_default(), 600), Limits{},
       backend::ProcessError::page_too_high(1, 65535, 12000)},
      {"11 pages", eleven, queue(PageMedia::a4(), 72), Limits{}, backend::ProcessError::too_many_pages(11, 10)},
      {"zero bytes", {}, queue(PageMedia::a4(), 300), Limits{}, backend::ProcessError::no_pages()},
      {"not a PDF",
       {'%', 'P', 'D', 'F', '-', 'x'},
       queue(PageMedia::a4(), 300),
       Limits{},
       backend::ProcessError::invalid_pdf()},
      {"no pages", testing::make_pdf({}), queue(PageMedia::a4(), 300), Limits{}, backend::ProcessError::no_pages()},
  };
  for (const Case& c : cases) {
    std::string log;
    Result<backend::ProcessedDocument, backend::ProcessError> result = backend::ProcessError::invalid_pdf();
    log = captured_log([&] { result = render_pdf_for_gdi(c.document, c.profile, c.limits); });
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name << ": " << result.error().message();
    // The event is logged after the last page is drawn, so a refused document leaves no line.
    EXPECT_EQ(log, "") << c.name;
  }
  // The counterpart of the first case: a single A4 page passes under the same default limits, so
  // it was the sum that failed.
  auto one = render_pdf_for_gdi(testing::make_pdf({testing::a4_black()}), queue(PageMedia::a4(), 300), Limits{});
  EXPECT_TRUE(one.has_value());
}

TEST(RenderPdfForGdiTest, LogsOneEventWithItsFieldsInOrder) {
  const Bytes pdf = testing::make_pdf(
      {testing::black_page(0, 0, 100, 200), testing::black_page(0, 0, 50, 50), testing::black_page(0, 0, 30, 40)});
  // Begins as an error, so the ASSERT_TRUE below also proves that the lambda assigned it.
  Result<backend::ProcessedDocument, backend::ProcessError> result = backend::ProcessError::invalid_pdf();
  const std::string log =
      captured_log([&] { result = render_pdf_for_gdi(pdf, queue(PageMedia::printer_default(), 72), Limits{}); });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->pages, 3u);
  // 100 × 200 + 50 × 50 + 30 × 40 = 23700 pixels, summed over the three pages.
  expect_one_event(log,
                   "processed PDF for Windows GDI queue page_count=3 media=PrinterDefault raster_dpi=72 "
                   "rendered_pixels=23700 bytes=" +
                       std::to_string(result->bytes.size()));
  // 14 bytes once, 4 for each page and 4 for each pixel: 14 + 12 + 94800 = 94826.
  EXPECT_EQ(result->bytes.size(), 14 + 3 * 4 + 23700 * 4u);
}

TEST(RenderImageForGdiTest, ImageIsFittedAndCentred) {
  struct Case {
    const char* name;
    Raster image;
    PageMedia media;
    PixelSize page;
    Box drawn;
  };
  // Offsets are halved as integers, so an odd spare pixel falls to the right or bottom: (2481 -
  // 100) / 2 = 1190 on the left leaves 1191 on the right. The wide image is scaled by 945 / 4000 =
  // 0.23625, giving a height of 236 after rounding and a top of (591 - 236) / 2 = 177, so its
  // bottom is 413.
  const Case cases[] = {
      {"100 × 100 on A4 is not enlarged",
       testing::solid(100, 100, {0, 0, 0, 255}),
       PageMedia::a4(),
       {2481, 3508},
       {1190, 1704, 1290, 1804}},
      {"100 × 100 on the default paper",
       testing::solid(100, 100, {0, 0, 0, 255}),
       PageMedia::printer_default(),
       {100, 100},
       {0, 0, 100, 100}},
      {"4000 × 1000 on 80 × 50 mm labels",
       testing::solid(4000, 1000, {0, 0, 0, 255}),
       PageMedia::label(80, 50),
       {945, 591},
       {0, 177, 945, 413}},
      {"half-transparent black on white",
       testing::solid(10, 10, {0, 0, 0, 128}),
       PageMedia::printer_default(),
       {10, 10},
       {0, 0, 10, 10}},
  };
  for (const Case& c : cases) {
    Result<backend::ProcessedDocument, backend::ProcessError> result = backend::ProcessError::invalid_image();
    const std::string log = captured_log([&] {
      result = render_image_for_gdi(testing::make_png(c.image), ImageFormat::Png, queue(c.media, 300), 12000000, 12000);
    });
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
    EXPECT_EQ(result->pages, 1u);
    auto parsed = GdiPayload::parse(result->bytes);
    ASSERT_TRUE(parsed.has_value());
    const GdiPage& page = parsed->pages[0];
    EXPECT_EQ((PixelSize{page.width, page.height}), c.page) << c.name;
    EXPECT_EQ(dark_box(page), c.drawn) << c.name;
    EXPECT_TRUE(every_alpha_opaque(page)) << c.name;
    // The event carries the size of the paper, not that of the image drawn on it.
    expect_one_event(log, "processed image for Windows GDI queue media=" + config::diagnostic(c.media) +
                              " raster_dpi=300 page_width=" + std::to_string(c.page.width) + " page_height=" +
                              std::to_string(c.page.height) + " bytes=" + std::to_string(result->bytes.size()));
  }
  // Over-blending on white keeps the compositing of the thermal road: 127.
  auto grey = render_image_for_gdi(testing::make_png(testing::solid(1, 1, {0, 0, 0, 128})), ImageFormat::Png,
                                   queue(PageMedia::printer_default(), 300), 1, 1);
  // The limits passed are one pixel and one row, exactly what this page needs: a page equal to its
  // limits is accepted.
  ASSERT_TRUE(grey.has_value());
  EXPECT_EQ(GdiPayload::parse(grey->bytes)->pages[0].pixels[0], 127);
}

TEST(RenderImageForGdiTest, FailuresAndLimits) {
  const Bytes png = testing::make_png(testing::solid(10, 10, {0, 0, 0, 255}));
  struct Case {
    const char* name;
    Bytes document;
    ImageFormat format;
    PageMedia media;
    std::uint64_t max_pixels;
    std::uint16_t max_height;
    backend::ProcessError error;
  };
  // The cases follow the order of the checks: empty input, decoding, height, then pixels. The
  // declared format picks the decoder, so a PNG passed as JPEG fails to decode. The huge labels
  // get a height limit of 65535 so that they pass that check and reach the pixel limit. A zero
  // height, unlike a zero width, is refused, and under the same error as a page that is too high.
  const Case cases[] = {
      {"zero bytes", {}, ImageFormat::Png, PageMedia::a4(), 12000000, 12000, backend::ProcessError::no_pages()},
      {"PNG declared as JPEG", png, ImageFormat::Jpeg, PageMedia::a4(), 12000000, 12000,
       backend::ProcessError::invalid_image()},
      {"A4 above the height limit", png, ImageFormat::Png, PageMedia::a4(), 12000000, 3000,
       backend::ProcessError::page_too_high(1, 3508, 3000)},
      // 2 m square labels at 300 dpi would be 23622 × 23622 pixels: refused
      // before any paper is allocated.
      {"huge labels", png, ImageFormat::Png, PageMedia::label(2000, 2000), 12000000, 65535,
       backend::ProcessError::pixel_limit()},
      {"labels of zero height", png, ImageFormat::Png, PageMedia::label(50, 0), 12000000, 12000,
       backend::ProcessError::page_too_high(1, 0, 12000)},
      {"PNG bomb", testing::png_claiming(30000, 30000), ImageFormat::Png, PageMedia::a4(), 12000000, 12000,
       backend::ProcessError::invalid_image()},
  };
  for (const Case& c : cases) {
    // No case in this table expects invalid_pdf, so a result the lambda failed to assign would not
    // match.
    Result<backend::ProcessedDocument, backend::ProcessError> result = backend::ProcessError::invalid_pdf();
    const std::string log = captured_log(
        [&] { result = render_image_for_gdi(c.document, c.format, queue(c.media, 300), c.max_pixels, c.max_height); });
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name << ": " << result.error().message();
    EXPECT_EQ(log, "") << c.name;
  }
}

}  // namespace
}  // namespace vulo::processor
