// What a large image costs the document processor: a valid image that
// decodes within the decoder's limit but makes a page beyond the configured
// limits gets the limit's error, and no road makes an RGBA copy of the whole
// image on the way. This binary counts every allocation made through
// operator new.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "processor/processor.h"
#include "processor/test_support.h"
#include "testing/counting_new.h"

namespace vulo::processor {
namespace {

using config::PageMedia;
using config::PrinterProfile;
using config::SystemQueueProfile;
using config::ThermalProfile;
namespace counting = test_helpers;

constexpr std::size_t kMB = 1'000'000;

TEST(LargeImages, GetTheLimitErrorsAndNeverAWholeRgbaCopy) {
  // 144,000,000 grey pixels: 144 MB as decoded, 576 MB as RGBA.
  const testing::Bytes square = testing::uniform_grey_png(12000, 12000, 0);
  // As high as the square but narrow: 60 MB decoded, and as wide as a 576-dot
  // receipt it would be 221 MB of RGBA, far above the page height limit.
  const testing::Bytes tall = testing::uniform_grey_png(600, 100000, 0);
  // 16-bit samples: 288 MB as decoded, twice the 8-bit square.
  const testing::Bytes deep = testing::uniform_grey_png(12000, 12000, 0, 16);
  ThermalProfile receipt = ThermalProfile::default_80mm();
  receipt.dot_width = 576;
  struct Case {
    const char* name;
    const testing::Bytes* document;
    PrinterProfile profile;
    std::optional<std::string> error;  // nothing: printed
    std::size_t peak;                  // the most in use at once
  };
  const Case cases[] = {
      {"square on the printer's own paper", &square,
       PrinterProfile{SystemQueueProfile{PageMedia::printer_default(), 300, false}},
       "rendered document exceeds configured pixel limit", 150 * kMB},
      // The A4 page at 300 dpi: 35 MB of payload beside the 144 MB decoded.
      {"square on A4", &square, PrinterProfile{SystemQueueProfile{PageMedia::a4(), 300, false}}, std::nullopt,
       200 * kMB},
      {"square on a receipt", &square, PrinterProfile{receipt}, std::nullopt, 150 * kMB},
      {"16-bit square on a receipt", &deep, PrinterProfile{receipt}, std::nullopt, 300 * kMB},
      {"tall image on a receipt", &tall, PrinterProfile{receipt},
       "rendered page 1 is 96000 dots high; configured maximum is 12000", 70 * kMB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    counting::reset_peak();
    const std::size_t before = counting::bytes_in_use();
    auto result = process_document(*c.document, backend::DocumentKind::Png, c.profile, config::Limits{});
    const std::size_t peak = counting::peak_bytes() - before;
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), *c.error);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(result->pages, 1u);
    }
    EXPECT_LT(peak, c.peak) << peak / kMB << " MB";
  }
}

}  // namespace
}  // namespace vulo::processor
