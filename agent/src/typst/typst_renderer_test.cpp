/*
 * Checks the mapping from profiles and limits as plain functions, then drives real compiles
 * through one renderer shared by the suite. The mapping tests compare values and start no compile.
 * The compile tests confirm that assets reach the document and that configured limits and bad
 * sizes come back as errors with exact messages, so a change of wording in inkloom breaks them
 * too.
 */
#include "typst/typst_renderer.h"

#include <gtest/gtest.h>

namespace vulo::typst {
namespace {

using inkloom::typst::TypstError;
using inkloom::typst::TypstMedium;

// Starts from the 80 mm defaults for every width, so the chosen medium can depend on dot_width
// alone.
config::PrinterProfile thermal(std::uint16_t dots) {
  auto p = config::ThermalProfile::default_80mm();
  p.dot_width = dots;
  return {p};
}

config::PrinterProfile system_queue(config::PageMedia media) {
  config::SystemQueueProfile p;
  p.media = media;
  return {p};
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(MediumFor, FollowsTheProfile) {
  struct Case {
    config::PrinterProfile profile;
    TypstMedium medium;
  };
  // 384 and 392 are neighbouring multiples of 8 on either side of the 385-dot threshold.
  const Case cases[] = {
      {thermal(576), TypstMedium::thermal80(576)},
      {thermal(384), TypstMedium::thermal58(384)},
      {thermal(392), TypstMedium::thermal80(392)},
      {thermal(832), TypstMedium::thermal80(832)},
      {system_queue(config::PageMedia::printer_default()), TypstMedium::printer_default()},
      {system_queue(config::PageMedia::a4()), TypstMedium::a4()},
      {system_queue(config::PageMedia::a5()), TypstMedium::a5()},
      {system_queue(config::PageMedia::label(80, 50)), TypstMedium::labels(80, 50)},
  };
  for (const auto& c : cases) EXPECT_EQ(medium_for(c.profile), c.medium) << config::diagnostic(c.profile);
}

TEST(TypstLimits, TakesTheSourceAndPageLimitsAndHoldsThePdfAgainstTheInputLimit) {
  // Four different numbers, so two swapped fields would show.
  config::Limits limits;
  limits.max_typst_source_bytes = 1000;
  limits.max_typst_source_chars = 900;
  limits.max_pages = 3;
  limits.max_input_bytes = 50000;
  const auto t = typst_limits(limits);
  EXPECT_EQ(t.max_source_bytes, 1000u);
  EXPECT_EQ(t.max_source_chars, 900u);
  EXPECT_EQ(t.max_pages, 3u);
  EXPECT_EQ(t.max_pdf_bytes, 50000u);
}

class HostedRenderer : public ::testing::Test {
 protected:
  // One renderer serves all tests of the suite and is released after the last one.
  static void SetUpTestSuite() { renderer_ = HostedTypstRenderer::create(); }
  static void TearDownTestSuite() { renderer_.reset(); }
  static std::shared_ptr<HostedTypstRenderer> renderer_;
};
std::shared_ptr<HostedTypstRenderer> HostedRenderer::renderer_;

TEST_F(HostedRenderer, RenderIsRenderBundleWithoutAssets) {
  const auto body = bytes_of("= Order 1042\nFlat white #h(1fr) 3.50");
  const config::Limits limits;
  auto single = renderer_->render(body, thermal(576), limits);
  auto bundle = renderer_->render_bundle(body, {}, thermal(576), limits);
  ASSERT_TRUE(single) << single.error().message();
  ASSERT_TRUE(bundle) << bundle.error().message();
  // Byte equality also requires that two compiles of the same input give the same PDF.
  EXPECT_EQ(*single, *bundle);
}

TEST_F(HostedRenderer, BringsTheAssetsAndAppliesTheConfiguredLimits) {
  const std::vector<backend::JobAsset> assets{{"assets/tenant-logo.png", bytes_of("logo")}};
  const config::Limits defaults;
  // The assertion runs inside the document: a missing or altered asset fails the compile, and the
  // result then holds an error.
  auto pdf = renderer_->render_bundle(bytes_of("#assert.eq(read(\"assets/tenant-logo.png\"), \"logo\")\nBranded"),
                                      assets, system_queue(config::PageMedia::label(80, 50)), defaults);
  EXPECT_TRUE(pdf) << pdf.error().message();

  config::Limits one_page;
  one_page.max_pages = 1;
  auto pages = renderer_->render(bytes_of("One #pagebreak() Two"), system_queue(config::PageMedia::a4()), one_page);
  ASSERT_FALSE(pages);
  EXPECT_EQ(pages.error(), TypstError::render("rendering limit exceeded: document has 2 pages; maximum is 1"));

  config::Limits short_source;
  // "Hello" is 5 bytes, one over this limit.
  short_source.max_typst_source_bytes = 4;
  auto bytes = renderer_->render(bytes_of("Hello"), thermal(576), short_source);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), "Typst source is 5 bytes; maximum is 4 bytes");

  // medium_for accepts these dimensions and the width below as they are; the refusal comes from
  // the render call.
  auto label = renderer_->render(bytes_of("Label"), system_queue(config::PageMedia::label(100, 150)), defaults);
  ASSERT_FALSE(label);
  EXPECT_EQ(label.error().message(), "invalid request: Invalid label page dimensions");
  auto dots = renderer_->render(bytes_of("Receipt"), thermal(570), defaults);
  ASSERT_FALSE(dots);
  EXPECT_EQ(dots.error().message(), "invalid request: dotWidth must be a non-zero multiple of 8");
}

}  // namespace
}  // namespace vulo::typst
