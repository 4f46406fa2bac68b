#include "base/text.h"

#include <gtest/gtest.h>

namespace vulo::text {
namespace {

TEST(Utf8, AcceptsWellFormedAndRejectsMalformed) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9 \xE2\x80\x93 \xF0\x9F\x98\x80", true},
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xFF", false},
      {"\xEF\xBB\xBF{}", true},  // a byte-order mark is still UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Blank, TrimsEveryUnicodeSpaceButNothingElse) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank("  \t\r\n"));
  EXPECT_TRUE(is_blank("\xE3\x80\x80\xC2\xA0"));  // ideographic space, no-break space
  EXPECT_FALSE(is_blank("\xE2\x80\x8B"));         // zero-width space is not white space
  EXPECT_EQ(trim_unicode("\xE2\x80\x83 a b \xC2\x85"), "a b");
  EXPECT_EQ(count_chars("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
}

TEST(Quoted, EscapesQuotesBackslashesAndControlCharacters) {
  EXPECT_EQ(quoted("missing path after --config"), "\"missing path after --config\"");
  EXPECT_EQ(quoted("a\"b\\c\td\re\nf"), "\"a\\\"b\\\\c\\td\\re\\nf\"");
  // The length is given because the literal holds a NUL; without it the string would stop after
  // three bytes.
  EXPECT_EQ(vulo::text::quoted(std::string("\x01\x1b\x7f\0x", 5)), R"("\u{1}\u{1b}\u{7f}\0x")");
}

TEST(AsciiCase, OnlyAToZChange) {
  EXPECT_EQ(ascii_lowercase("HTTP://\xC3\x89[Z]@"), "http://\xC3\x89[z]@");  // not the bytes of É, nor [ or @
  EXPECT_TRUE(eq_ignore_ascii_case("Image/PNG", "image/png"));
  EXPECT_FALSE(eq_ignore_ascii_case("image/png", "image/pn"));
  EXPECT_TRUE(starts_with_ignore_ascii_case("HTTPS://a", "https://"));
  EXPECT_TRUE(starts_with_ignore_ascii_case("Kg", "kg"));
  EXPECT_FALSE(starts_with_ignore_ascii_case("k", "kg"));
  EXPECT_FALSE(starts_with_ignore_ascii_case("http:/", "http://"));
  EXPECT_EQ(trimmed_ascii_lowercase("\xC2\xA0 Labels-50X30\t"), "labels-50x30");
}

TEST(EqIgnoreAsciiCase, FoldsOnlyTheAsciiLetters) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Image/PNG", "image/png", true},
      {"a-Z_9", "A-z_9", true},
      {"abc", "abcd", false},
      {"@[", "`{", false},              // differ by 0x20 but are not letters
      {"\xC3\x89", "\xC3\xA9", false},  // É and é
  };
  for (const Case& c : cases) {
    EXPECT_EQ(eq_ignore_ascii_case(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(eq_ignore_ascii_case(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(Hex, DigitsOfEitherCaseAndNothingElse) {
  struct Case {
    char c;
    int value;
  } cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'\xFF', -1}};
  for (const auto& c : cases) EXPECT_EQ(hex_digit_value(c.c), c.value) << c.c;
}

TEST(PercentDecode, TakesEveryEscapeAndLeavesBrokenOnes) {
  struct Case {
    std::string text;
    std::string decoded;
  } cases[] = {
      {"Front%20Desk", "Front Desk"}, {"caf%C3%a9", "caf\xC3\xA9"}, {"%2541", "%41"},  // decoded once
      {"%00", std::string(1, '\0')},  {"%zz%4", "%zz%4"},           {"a%", "a%"},     {"a+b", "a+b"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.text), c.decoded) << c.text;
}

}  // namespace
}  // namespace vulo::text
