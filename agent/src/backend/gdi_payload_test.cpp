/*
 * Pins the byte layout and the error texts of GdiPayload by writing payloads and reading them back
 * with parse(). Two helpers build the input, with pixel bytes that differ from page to page. The
 * tests of good payloads compare sizes, values and, where it matters, addresses, since parsed
 * pages are views into the payload. The damage test alters finished payloads by a few bytes and
 * checks which of the two texts comes back.
 */
#include "backend/gdi_payload.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vulo::backend {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bytes count up from the seed and wrap after 255, so a shifted or swapped pixel block compares
// unequal.
Bytes pixels_of(std::size_t count, std::uint8_t seed) {
  Bytes out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(seed + i);
  return out;
}

// Page i, counted from 0, starts with the byte i + 1, because the seed rises with each page, even
// an empty one. The order test relies on this.
Bytes payload_with(std::uint16_t dpi, const std::vector<std::pair<std::uint16_t, std::uint16_t>>& sizes) {
  GdiPayload payload(dpi);
  std::uint8_t seed = 1;
  for (auto [w, h] : sizes) payload.push_page(w, h, pixels_of(std::size_t{w} * h * 4, seed++));
  return std::move(payload).take_bytes();
}

TEST(GdiPayloadTest, WriterLaysOutHeaderAndPage) {
  GdiPayload empty(300);
  // 300 is 0x012C, so the low byte 0x2C comes first; the last four bytes are the page count.
  EXPECT_EQ(empty.bytes(), (Bytes{'V', 'U', 'L', 'O', 'G', 'D', 'I', '1', 0x2C, 0x01, 0, 0, 0, 0}));

  const Bytes pixels = pixels_of(24, 7);
  GdiPayload payload(300);
  payload.push_page(2, 3, pixels);
  const Bytes& bytes = payload.bytes();
  // 14 header bytes, 4 bytes of width and height, and 2 × 3 × 4 = 24 pixel bytes.
  ASSERT_EQ(bytes.size(), 42u);
  EXPECT_EQ(Bytes(bytes.begin() + 10, bytes.begin() + 14), (Bytes{1, 0, 0, 0}));
  EXPECT_EQ(Bytes(bytes.begin() + 14, bytes.begin() + 18), (Bytes{2, 0, 3, 0}));

  auto parsed = GdiPayload::parse(bytes);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->dpi, 300);
  ASSERT_EQ(parsed->pages.size(), 1u);
  EXPECT_EQ(parsed->pages[0].width, 2);
  EXPECT_EQ(parsed->pages[0].height, 3);
  // Compares addresses, not contents: the view must start at 14 + 4 = 18 in the caller's own
  // buffer.
  EXPECT_EQ(parsed->pages[0].pixels.data(), bytes.data() + 18);
  EXPECT_EQ(Bytes(parsed->pages[0].pixels.begin(), parsed->pages[0].pixels.end()), pixels);
}

TEST(GdiPayloadTest, WhitePageIsCountedAndDrawnInPlace) {
  GdiPayload payload(203);
  payload.push_page(1, 1, pixels_of(4, 9));
  std::span<std::uint8_t> page = payload.push_white_page(2, 1);
  ASSERT_EQ(page.size(), 8u);
  EXPECT_EQ(std::vector<std::uint8_t>(page.begin(), page.end()), Bytes(8, 0xFF));
  // Drawn before any further page is added, since growing the buffer may move it and leave the
  // span dangling.
  page[0] = 7;
  auto parsed = GdiPayload::parse(payload.bytes());
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->pages.size(), 2u);
  EXPECT_EQ(parsed->pages[1].width, 2);
  EXPECT_EQ(parsed->pages[1].pixels[0], 7);
  EXPECT_EQ(parsed->pages[1].pixels[1], 0xFF);
}

TEST(GdiPayloadTest, PagesOfDifferentSizesParseInOrder) {
  const Bytes bytes = payload_with(600, {{3, 1}, {1, 2}, {4, 4}});
  auto parsed = GdiPayload::parse(bytes);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->dpi, 600);
  ASSERT_EQ(parsed->pages.size(), 3u);
  const std::pair<int, int> sizes[] = {{3, 1}, {1, 2}, {4, 4}};
  // Offset of the current page's header: 14, then 14 + 4 + 12 = 30, then 30 + 4 + 8 = 42.
  std::size_t offset = 14;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(parsed->pages[i].width, sizes[i].first);
    EXPECT_EQ(parsed->pages[i].height, sizes[i].second);
    EXPECT_EQ(parsed->pages[i].pixels.data(), bytes.data() + offset + 4);
    EXPECT_EQ(parsed->pages[i].pixels.size(), std::size_t(sizes[i].first * sizes[i].second * 4));
    EXPECT_EQ(parsed->pages[i].pixels[0], i + 1);
    offset += 4 + parsed->pages[i].pixels.size();
  }
}

TEST(GdiPayloadTest, DamagedPayloadsFailWithTheirText) {
  const Bytes good = payload_with(300, {{2, 3}});
  // The helpers take their payload by value, so `good` stays intact for the other cases.
  auto with_dpi = [](Bytes b, std::uint16_t dpi) {
    b[8] = static_cast<std::uint8_t>(dpi);
    b[9] = static_cast<std::uint8_t>(dpi >> 8);
    return b;
  };
  auto with_count = [](Bytes b, std::uint32_t n) {
    for (int i = 0; i < 4; ++i) b[10 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return b;
  };
  auto cut = [](Bytes b, std::size_t n) {
    b.resize(b.size() - n);
    return b;
  };
  Bytes lower_case = good;
  lower_case[4] = 'g';
  Bytes extra = good;
  extra.push_back(0);

  const std::string malformed = "Windows GDI print payload is malformed";
  const std::string truncated = "Windows GDI print payload is truncated";
  struct Case {
    const char* name;
    Bytes payload;
    const std::string& text;
  };
  // The table also fixes which text wins. Missing page bytes give the truncated text even when the
  // dpi is 0, while a header under 14 bytes counts as malformed. Cutting 24 + 1 bytes leaves 17,
  // one short of a full page header.
  const Case cases[] = {
      {"empty", Bytes{}, malformed},
      {"13 bytes", Bytes(good.begin(), good.begin() + 13), malformed},
      {"13 bytes of anything", Bytes(13, 0xFF), malformed},
      {"header only, no page", payload_with(300, {}), malformed},
      {"magic differs in case", lower_case, malformed},
      {"one byte after the last page", extra, malformed},
      {"dpi 0 with complete pages", with_dpi(good, 0), malformed},
      {"count 0 with a page present", with_count(good, 0), malformed},
      {"count 2, one page", with_count(good, 2), truncated},
      {"pixel block one byte short", cut(good, 1), truncated},
      {"page header cut", cut(good, 24 + 1), truncated},
      {"dpi 0 and truncated", cut(with_dpi(good, 0), 1), truncated},
      {"huge count, no pages", with_count(payload_with(300, {}), 0xFFFFFFFF), truncated},
  };
  for (const Case& c : cases) {
    auto parsed = GdiPayload::parse(c.payload);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error().message(), c.text) << c.name;
  }
}

TEST(GdiPayloadTest, EmptyPageIsPassedOnAsAnEmptyView) {
  // The 0 × 5 page takes up just its 4 header bytes, so the next page's header follows directly at
  // offset 18.
  const Bytes bytes = payload_with(300, {{0, 5}, {1, 1}});
  auto parsed = GdiPayload::parse(bytes);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->pages.size(), 2u);
  EXPECT_TRUE(parsed->pages[0].pixels.empty());
  EXPECT_EQ(parsed->pages[1].pixels.size(), 4u);
}

}  // namespace
}  // namespace vulo::backend
