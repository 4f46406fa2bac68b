/*
 * Pins down the texts and forwarding that the back-end records and interfaces build themselves,
 * without a printer, scale or Typst compiler. Errors are made through their factory functions and
 * compared with the exact wording, first directly and then through the composite job error that
 * wraps them. A recording renderer then shows that the convenience call without assets reaches the
 * virtual one.
 */
#include "backend/backend.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vulo::backend {
namespace {

// The numbers within a case differ, so swapped fields would change the text: page 2, height 12500
// and maximum 12000 each have their own place in the sentence. The encoder kind appears twice
// because its flag selects between two texts.
TEST(ProcessErrorTest, DisplayTextsFillTheirFieldsInOrder) {
  struct Case {
    ProcessError error;
    std::string text;
  };
  const Case cases[] = {
      {ProcessError::invalid_pdf(), "PDF is malformed or uses unsupported features"},
      {ProcessError::invalid_image(), "image is malformed or not encoded as the declared media type"},
      {ProcessError::no_pages(), "PDF contains no pages"},
      {ProcessError::too_many_pages(12, 10), "PDF contains 12 pages; configured maximum is 10"},
      {ProcessError::page_too_high(2, 12500, 12000), "rendered page 2 is 12500 dots high; configured maximum is 12000"},
      {ProcessError::pixel_limit(), "rendered document exceeds configured pixel limit"},
      {ProcessError::encoder(true), "generated printer output exceeds configured limit"},
      {ProcessError::encoder(false), "rendered page pixels do not match the thermal profile"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

// One case per alternative of the variant, since message() visits whichever error is held and
// returns that error's own text unchanged.
TEST(PrintJobErrorTest, ShowsTheTextOfTheErrorItCarries) {
  EXPECT_EQ(PrintJobError::typst(TypstError::sets_page()).message(), "Typst body must not set page properties");
  EXPECT_EQ(PrintJobError::document(ProcessError::too_many_pages(11, 10)).message(),
            "PDF contains 11 pages; configured maximum is 10");
  EXPECT_EQ(PrintJobError::transport(backend::WindowsPrintJobError::win32(backend::PrintJobFailure::OpenQueue, 1801))
                .message(),
            "could not open Windows printer queue (Win32 error 1801)");
  // The typed accessors return null unless the variant holds their type, so a non-null pointer
  // proves which alternative was stored.
  EXPECT_NE(PrintJobError::document(ProcessError::no_pages()).as_document(), nullptr);
}

TEST(OutputKindTest, LogNames) {
  EXPECT_EQ(log_name(OutputKind::EscPosRaw), "EscPosRaw");
  EXPECT_EQ(log_name(OutputKind::Pdf), "Pdf");
  EXPECT_EQ(log_name(OutputKind::WindowsGdiRgbaPages), "WindowsGdiRgbaPages");
}

// Records every render_bundle call.
struct RecordingRenderer final : TypstRenderer {
  // Mutable because render_bundle is const in the interface and still has to record here.
  mutable std::vector<std::size_t> asset_counts;
  Result<std::vector<std::uint8_t>, TypstError> render_bundle(std::span<const std::uint8_t> body,
                                                              std::span<const JobAsset> assets,
                                                              const config::PrinterProfile&,
                                                              const config::Limits&) const override {
    asset_counts.push_back(assets.size());
    // Echoing the body lets the test compare the bytes that each entry point passed on.
    return std::vector<std::uint8_t>(body.begin(), body.end());
  }
};

TEST(TypstRendererTest, RenderIsRenderBundleWithoutAssets) {
  RecordingRenderer renderer;
  const std::vector<std::uint8_t> body{'h', 'i'};
  const config::PrinterProfile profile{config::ThermalProfile::default_80mm()};
  auto plain = renderer.render(body, profile, config::Limits{});
  auto bundle = renderer.render_bundle(body, {}, profile, config::Limits{});
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(bundle.has_value());
  EXPECT_EQ(*plain, *bundle);
  // Two entries show that render went through the override as well; both are 0 because render
  // passes an empty asset list.
  EXPECT_EQ(renderer.asset_counts, (std::vector<std::size_t>{0, 0}));
}

}  // namespace
}  // namespace vulo::backend
