/*
 * Tests the renderer in two layers. The free functions and the body checks run without a compile
 * host, using tables of cases and a scripted launcher that records what it is asked to start. The
 * HostedRenderer fixture then compiles real bodies through one renderer shared by its tests, which
 * covers assets, configured limits and the errors that come from the library itself. Expected
 * messages are compared as whole strings, so a change of wording in the errors shows up here.
 */
#include "typst/typst_renderer.h"

#include <gtest/gtest.h>

#include "typst/runtime.h"
#include "typst/scripted_host.h"

namespace vulo::typst {
namespace {

using backend::TypstError;
using inkloom::escpos::RenderError;
using inkloom::typst::TypstMedium;

// Changes nothing but the dot width of the 80 mm default, so even thermal(384) starts from an 80
// mm profile; medium_for goes by the width alone.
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
  // 384 and 392 are the neighbouring multiples of 8 on either side of the 385 threshold.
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

TEST(TypstLimits, TakesThePageLimitAndHoldsThePdfAgainstTheInputLimit) {
  config::Limits limits;
  // The two values differ, so limits filled in the wrong order would fail the test.
  limits.max_pages = 3;
  limits.max_input_bytes = 50000;
  const auto t = typst_limits(limits);
  EXPECT_EQ(t.max_pages, 3u);
  EXPECT_EQ(t.max_pdf_bytes, 50000u);
}

TEST(CheckBody, RefusesBodiesInTheOrderOfTheChecks) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    const char* what;
    Bytes body;
    const char* text;
  };
  // Bodies with two faults pin the order: 262145 bytes of 0xff are reported as too long, not as
  // bad UTF-8, while 262144 of them pass the size check and fail on the encoding. The bytes ed a0
  // 80 would decode to U+D800, a surrogate, which UTF-8 does not allow. 120001 letters stay well
  // below the byte limit, so the character limit is what refuses them.
  const Case cases[] = {
      {"empty", {}, "Typst source must not be empty"},
      {"one byte too long", Bytes(262145, 'a'), "Typst source is 262145 bytes; maximum is 262144 bytes"},
      {"too long and not UTF-8", Bytes(262145, 0xff), "Typst source is 262145 bytes; maximum is 262144 bytes"},
      {"not UTF-8 at the byte limit", Bytes(262144, 0xff), "Typst source must be valid UTF-8"},
      {"surrogate", bytes_of("\xed\xa0\x80"), "Typst source must be valid UTF-8"},
      {"too many characters", Bytes(120001, 'a'), "Typst source is 120001 characters; maximum is 120000 characters"},
      {"set page in a comment", bytes_of("// #set page(width: 1mm)\nHello"), "Typst body must not set page properties"},
      {"URL in a string", bytes_of("#let site = \"https://example.com\""),
       "Typst body must not import external packages or URLs"},
      {"plain URL", bytes_of("see http://example.com"), "Typst body must not import external packages or URLs"},
      {"package", bytes_of("#import \"@preview/cetz:0.2.0\""), "Typst body must not import external packages or URLs"},
      {"import from a package", bytes_of("#import @local"), "Typst body must not import external packages or URLs"},
      {"include from a package", bytes_of("#include @local"), "Typst body must not import external packages or URLs"},
      {"page before URL", bytes_of("#set page(margin: 0mm) https://x"), "Typst body must not set page properties"},
  };
  const config::Limits defaults;
  for (const auto& c : cases) {
    auto result = check_body(c.body, defaults);
    // ASSERT ends the test here, so error() is not asked of a result that succeeded.
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().message(), c.text) << c.what;
  }
  // 120,000 characters of two bytes each pass the byte and the character limit.
  std::string two_byte_chars;
  // Each character is U+00E9, two bytes in UTF-8, which makes 240000 bytes against a limit of
  // 262144 and exactly the 120000 characters allowed.
  for (int i = 0; i < 120000; ++i) two_byte_chars += "\xc3\xa9";
  EXPECT_TRUE(check_body(bytes_of(two_byte_chars), defaults));
  // "#set par" shares its first seven characters with "#set page" and must still pass.
  EXPECT_TRUE(check_body(bytes_of("#set text(size: 9pt)\n#set par(justify: true)\nHi"), defaults));
}

TEST(ToTypstError, KeepsCompileAndExportMessagesAndShowsTheRestWhole) {
  EXPECT_EQ(to_typst_error(RenderError::typst_compile("expected expression")),
            TypstError::compile({"expected expression"}));
  EXPECT_EQ(to_typst_error(RenderError::pdf_export("broken")), TypstError::pdf_export({"broken"}));
  // These kinds go through message(), which puts the kind's own prefix before the text; compile
  // and export errors above keep the bare text.
  EXPECT_EQ(to_typst_error(RenderError::invalid_request("Invalid label page dimensions")),
            TypstError::render("invalid request: Invalid label page dimensions"));
  EXPECT_EQ(to_typst_error(RenderError::limit_exceeded("document has 11 pages; maximum is 10")).message(),
            "rendering limit exceeded: document has 11 pages; maximum is 10");
  // An empty list leaves out the colon, and several messages are joined with "; ".
  EXPECT_EQ(TypstError::compile({}).message(), "Typst compilation failed");
  EXPECT_EQ(TypstError::pdf_export({}).message(), "Typst PDF export failed");
  EXPECT_EQ(TypstError::compile({"a", "b"}).message(), "Typst compilation failed: a; b");
}

TEST(HostedRendererChecks, RefusedBodiesNeverReachACompileHost) {
  auto launcher = std::make_shared<inkloom::typst::testing::ScriptedLauncher>();
  inkloom::typst::TypstCompilerOptions options;
  options.faketime_library = inkloom::typst::faketime_library_path();
  const HostedTypstRenderer renderer(std::make_shared<inkloom::typst::TypstCompiler>(options, launcher));
  const config::Limits defaults;
  // Both bodies go through render, which takes no assets and must apply the same checks as
  // render_bundle.
  auto page = renderer.render(bytes_of("#set page(width: 1mm)"), system_queue(config::PageMedia::a4()), defaults);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), TypstError::sets_page());
  auto url = renderer.render(bytes_of("#let site = \"https://example.com\""), thermal(576), defaults);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error(), TypstError::external_import());
  // The launcher has recorded no command after two refused jobs, so the checks ran before any host
  // was started.
  EXPECT_TRUE(launcher->commands().empty());
}

// Holds one renderer for the whole suite, so its tests share a compiler and must not depend on
// which of them runs first.
class HostedRenderer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { renderer_ = HostedTypstRenderer::create(); }
  // Releases the renderer when the suite ends instead of leaving it to static destruction at
  // program exit.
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
  // Compares the PDFs byte for byte, so two compilations of the same body must not differ even in
  // metadata.
  EXPECT_EQ(*single, *bundle);
}

TEST_F(HostedRenderer, BringsTheAssetsAndAppliesTheConfiguredLimits) {
  const std::vector<backend::JobAsset> assets{{"assets/tenant-logo.png", bytes_of("logo")}};
  const config::Limits defaults;
  // The check sits in the Typst source: compilation fails unless read finds the asset under its
  // job name with the content "logo".
  auto pdf = renderer_->render_bundle(bytes_of("#assert.eq(read(\"assets/tenant-logo.png\"), \"logo\")\nBranded"),
                                      assets, system_queue(config::PageMedia::label(80, 50)), defaults);
  EXPECT_TRUE(pdf) << pdf.error().message();

  config::Limits one_page;
  one_page.max_pages = 1;
  // The page break gives two pages against a limit of one. The body checks cannot see this; the
  // error comes from the library as LimitExceeded and is turned into a render error.
  auto pages = renderer_->render(bytes_of("One #pagebreak() Two"), system_queue(config::PageMedia::a4()), one_page);
  ASSERT_FALSE(pages);
  EXPECT_EQ(pages.error(), TypstError::render("rendering limit exceeded: document has 2 pages; maximum is 1"));

  config::Limits short_source;
  // "Hello" is five bytes, one more than allowed, so this limit is seen to come from the Limits
  // passed in and not from the defaults.
  short_source.max_typst_source_bytes = 4;
  auto bytes = renderer_->render(bytes_of("Hello"), thermal(576), short_source);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), "Typst source is 5 bytes; maximum is 4 bytes");

  // medium_for passes label dimensions on unchecked; the library refuses 100 x 150, where 80 x 50
  // compiled above.
  auto label = renderer_->render(bytes_of("Label"), system_queue(config::PageMedia::label(100, 150)), defaults);
  ASSERT_FALSE(label);
  EXPECT_EQ(label.error().message(), "invalid request: Invalid label page dimensions");
  // 570 is 71 * 8 + 2. medium_for still makes an 80 mm medium of it, and the library refuses the
  // width.
  auto dots = renderer_->render(bytes_of("Receipt"), thermal(570), defaults);
  ASSERT_FALSE(dots);
  EXPECT_EQ(dots.error().message(), "invalid request: dotWidth must be a non-zero multiple of 8");
}

}  // namespace
}  // namespace vulo::typst
