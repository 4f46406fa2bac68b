/*
 * Checks the texts a medium turns into before a compilation: the page line of every kind of
 * medium, the refusals, and the main file built from such a line. The media run as tables through
 * page_preset, and the expected text of a case also labels its failure. Texts are compared whole,
 * so a change in spacing or number format fails here.
 */
#include "typst/medium.h"

#include <gtest/gtest.h>

namespace inkloom::typst {
namespace {

struct PresetCase {
  TypstMedium medium;
  const char* line;
};

TEST(PagePreset, WritesTheLineOfEachMedium) {
  // The thermal widths agree with 203 dots to the inch, rounded to two decimals: 576 x 25.4 / 203
  // is 72.07 and 384 x 25.4 / 203 is 48.05. The labels of 10 x 10 and 500 x 100 lie on the bounds,
  // which are inclusive.
  const PresetCase cases[] = {
      {TypstMedium::a4(), "#set page(width: 210mm, height: 297mm, margin: 10mm)"},
      {TypstMedium::a5(), "#set page(width: 148mm, height: 210mm, margin: 8mm)"},
      {TypstMedium::printer_default(), "#set page(margin: 10mm)"},
      {TypstMedium::labels(80, 50), "#set page(width: 80mm, height: 50mm, margin: 0mm)"},
      {TypstMedium::labels(10, 10), "#set page(width: 10mm, height: 10mm, margin: 0mm)"},
      {TypstMedium::labels(500, 100), "#set page(width: 500mm, height: 100mm, margin: 0mm)"},
      {TypstMedium::thermal80(576), "#set page(width: 72.07mm, height: auto, margin: 0mm)"},
      {TypstMedium::thermal58(384), "#set page(width: 48.05mm, height: auto, margin: 0mm)"},
      {TypstMedium::thermal80(832), "#set page(width: 104.10mm, height: auto, margin: 0mm)"},
      {TypstMedium::thermal58(8), "#set page(width: 1.00mm, height: auto, margin: 0mm)"},
  };
  for (const auto& c : cases) {
    auto line = page_preset(c.medium);
    ASSERT_TRUE(line) << c.line;
    EXPECT_EQ(*line, c.line);
  }
}

TEST(PagePreset, RefusesLabelsOutsideTheirBoundsAndBadDotWidths) {
  struct Case {
    TypstMedium medium;
    const char* display;
  };
  // Each label breaks one bound and keeps the other: 9 and 501 miss the width by a millimetre, 9
  // and 101 the height. 383 is one dot short of 48 x 8.
  const Case cases[] = {
      {TypstMedium::labels(9, 50), "invalid request: Invalid label page dimensions"},
      {TypstMedium::labels(501, 50), "invalid request: Invalid label page dimensions"},
      {TypstMedium::labels(100, 150), "invalid request: Invalid label page dimensions"},
      {TypstMedium::labels(50, 9), "invalid request: Invalid label page dimensions"},
      {TypstMedium::labels(50, 101), "invalid request: Invalid label page dimensions"},
      {TypstMedium::thermal80(0), "invalid request: dotWidth must be a non-zero multiple of 8"},
      {TypstMedium::thermal58(383), "invalid request: dotWidth must be a non-zero multiple of 8"},
  };
  for (const auto& c : cases) {
    auto line = page_preset(c.medium);
    ASSERT_FALSE(line) << c.display;
    EXPECT_EQ(line.error().kind, escpos::RenderErrorKind::InvalidRequest);
    EXPECT_EQ(line.error().message(), c.display);
  }
}

TEST(MainSource, IsThePresetAndTheIncludeOfTheBody) {
  EXPECT_EQ(main_source("#set page(margin: 10mm)"), "#set page(margin: 10mm)\n#include \"body.typ\"\n");
}

}  // namespace
}  // namespace inkloom::typst
