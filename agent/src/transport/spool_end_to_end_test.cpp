// The print road from the document processor to the spool folder: what the
// pipeline makes of a document arrives in the queue's folder as a person
// would find it there.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/test_dir.h"
#include "processor/processor.h"
#include "processor/test_support.h"
#include "transport/spool_folder.h"
#include "transport/spool_test_support.h"
#include "transport/windows_spooler.h"

namespace vulo::transport {
namespace {

namespace fs = std::filesystem;
namespace fixtures = processor::testing;
using backend::DocumentKind;
using backend::OutputKind;
using Bytes = std::vector<std::uint8_t>;

using spool_testing::decode_png;
using spool_testing::read_file;

class SpoolEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "Receipt Printer");
    fs::create_directories(root_ / "Office Laser");
    spooler_ = make_spool_folder(root_);
  }

  // Processes `document` for `profile` and spools it as the print-job road
  // does; returns the job id.
  std::string print(const Bytes& document, backend::DocumentKind kind, const config::PrinterProfile& profile,
                    std::string_view queue, backend::OutputKind expected, backend::ProcessedDocument* out = nullptr) {
    auto processed = processor::process_document(document, kind, profile, config::Limits{});
    EXPECT_TRUE(processed) << (processed ? "" : processed.error().message());
    if (!processed) return {};
    EXPECT_EQ(processed->kind, expected);
    const auto* system = profile.system_queue();
    const std::optional<config::PageMedia> media = system ? std::optional(system->media) : std::nullopt;
    const WindowsSpooler backend(*spooler_);
    const auto job = backend.submit(queue, "job", processed->kind, processed->bytes, media);
    EXPECT_TRUE(job) << (job ? "" : job.error().message());
    if (out != nullptr) *out = *processed;
    return job ? *job : std::string();
  }

  test_files::TestDir dir_;
  const fs::path& root_ = dir_.path();
  std::unique_ptr<SpoolerApi> spooler_;
};

TEST_F(SpoolEndToEnd, AThermalReceiptArrivesAsItsEscPosStream) {
  // A black bar on white, narrower than the 80 mm roll.
  processor::Raster image = fixtures::solid(400, 120, {255, 255, 255, 255});
  for (std::uint32_t y = 40; y < 80; ++y) {
    for (std::uint32_t x = 0; x < 400; ++x) std::fill_n(image.pixels.begin() + (y * 400 + x) * 4, 3, 0);
  }
  const config::PrinterProfile thermal{config::ThermalProfile::default_80mm()};
  backend::ProcessedDocument processed;
  const std::string id = print(fixtures::make_png(image), backend::DocumentKind::Png, thermal, "Receipt Printer",
                               backend::OutputKind::EscPosRaw, &processed);
  ASSERT_EQ(id, "1");
  const Bytes spooled = read_file(root_ / "Receipt Printer" / "000001.raw");
  EXPECT_EQ(spooled, processed.bytes);
  const auto pages = fixtures::read_escpos(spooled);
  ASSERT_TRUE(pages);
  ASSERT_EQ(pages->size(), 1u);
  EXPECT_EQ(pages->front().width, 576);
  EXPECT_GT(pages->front().printed_height(), 0u);
}

TEST_F(SpoolEndToEnd, ANativePdfArrivesUnchanged) {
  const Bytes pdf = fixtures::make_pdf({fixtures::a4_black()});
  config::SystemQueueProfile office;
  office.media = config::PageMedia::a4();
  office.prefer_native_pdf = true;
  const std::string id =
      print(pdf, backend::DocumentKind::Pdf, config::PrinterProfile{office}, "Office Laser", backend::OutputKind::Pdf);
  ASSERT_EQ(id, "1");
  EXPECT_EQ(read_file(root_ / "Office Laser" / "000001.pdf"), pdf);
}

TEST_F(SpoolEndToEnd, RasterPagesArriveAsImagesOnTheirPaper) {
  // A black page and a blank one, on labels of 50 x 30 mm.
  fixtures::PdfPage blank{0, 0, 141.73f, 85.04f, 0, ""};
  const Bytes pdf = fixtures::make_pdf({fixtures::black_page(0, 0, 141.73f, 85.04f), blank});
  config::SystemQueueProfile labels;
  labels.media = config::PageMedia::label(50, 30);
  const std::string id = print(pdf, backend::DocumentKind::Pdf, config::PrinterProfile{labels}, "Office Laser",
                               backend::OutputKind::WindowsGdiRgbaPages);
  ASSERT_EQ(id, "1");
  const auto black = decode_png(root_ / "Office Laser" / "000001-page-1.png");
  const auto white = decode_png(root_ / "Office Laser" / "000001-page-2.png");
  ASSERT_TRUE(black && white);
  EXPECT_EQ(black->width, 295u);  // 50 mm at the spool folder's 150 dpi
  EXPECT_EQ(black->height, 177u);
  EXPECT_GT(black->dark(), 0.9);
  EXPECT_LT(white->dark(), 0.01);
  EXPECT_FALSE(fs::exists(root_ / "Office Laser" / "000001-page-3.png"));

  // A PDF the printer would take natively goes as raster pages on the raster
  // road, the road a refused native PDF is retried by.
  config::SystemQueueProfile a4;
  a4.media = config::PageMedia::a4();
  a4.prefer_native_pdf = true;
  const std::string again = print(fixtures::make_pdf({fixtures::a4_black()}), backend::DocumentKind::PdfRaster,
                                  config::PrinterProfile{a4}, "Office Laser", backend::OutputKind::WindowsGdiRgbaPages);
  ASSERT_EQ(again, "2");
  const auto page = decode_png(root_ / "Office Laser" / "000002-page-1.png");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->width, 1240u);
  EXPECT_EQ(page->height, 1754u);
}

}  // namespace
}  // namespace vulo::transport

#endif  // _WIN32
