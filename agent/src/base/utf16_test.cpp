#include "base/utf16.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace vulo::utf16 {
namespace {

TEST(Utf16, ConvertsToUtf8AndMarksUnpairedSurrogatesAsNotText) {
  struct Case {
    std::u16string wide;
    std::string utf8;
    bool text;             // valid UTF-8, i.e. no unpaired surrogate
    std::string readable;  // what a message shows of it
  } cases[] = {
      {u"", "", true, ""},
      {u"deviceagent.json", "deviceagent.json", true, "deviceagent.json"},
      {std::u16string(u"a\0b", 3), std::string("a\0b", 3), true, std::string("a\0b", 3)},
      {u"C:\\Users\\J\u00F6rg\\\u5E97", "C:\\Users\\J\xC3\xB6rg\\\xE5\xBA\x97", true,
       "C:\\Users\\J\xC3\xB6rg\\\xE5\xBA\x97"},
      {u"\u07FF\u0800\uFFFF", "\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF", true, "\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      {u"\U0001F600\U0010FFFF", "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", true, "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      // Unpaired: a lone high or low half, halves in the wrong order, a
      // high half at the end or before an ordinary unit.
      {u"\xD800", "\xED\xA0\x80", false, "\xEF\xBF\xBD"},
      {u"a\xDFFF", "a\xED\xBF\xBF", false, "a\xEF\xBF\xBD"},
      {u"\xDC00\xD800", "\xED\xB0\x80\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {u"x\xD83D", "x\xED\xA0\xBD", false, "x\xEF\xBF\xBD"},
      {u"\xD83D"
       u"A\U0001F600",
       "\xED\xA0\xBD"
       "A\xF0\x9F\x98\x80",
       false,
       "\xEF\xBF\xBD"
       "A\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    const std::string utf8 = to_utf8(c.wide);
    EXPECT_EQ(utf8, c.utf8);
    EXPECT_EQ(text::is_valid_utf8(utf8), c.text) << c.utf8;
    EXPECT_EQ(readable(utf8), c.readable) << c.utf8;
    // Nothing is lost on the way back to the system.
    EXPECT_EQ(from_utf8(utf8), c.wide) << c.utf8;
  }
}

TEST(Utf16, ReplacesEachByteThatBeginsNoSequence) {
  struct Case {
    std::string bytes;
    std::u16string wide;
  } cases[] = {
      {"\xFF\xFE", u"\uFFFD\uFFFD"},
      {"a\xC3", u"a\uFFFD"},                              // truncated
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong
      {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},            // overlong
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xE2\x82x", u"\uFFFD\uFFFDx"},                    // broken trail
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_utf8(c.bytes), c.wide) << c.bytes;
    EXPECT_EQ(readable(c.bytes), to_utf8(c.wide)) << c.bytes;
  }
}

TEST(Utf16, PathsKeepTheirTextBothWays) {
  const std::string name = "/tmp/J\xC3\xB6rg's agent/deviceagent.json";
  EXPECT_EQ(path_text(path_from_utf8(name)), name);
  EXPECT_EQ(path_text(std::filesystem::path("/tmp/\xFF/a")), "/tmp/\xEF\xBF\xBD/a");
}

TEST(Utf16, WindowsTextsConvertBothWaysAndReadBackAsText) {
  const std::u16string wide = from_utf8("Caf\xC3\xA9 \xF0\x9F\x96\xA8");
  EXPECT_EQ(wide, (std::u16string{u'C', u'a', u'f', 0xE9, u' ', 0xD83D, 0xDDA8}));
  EXPECT_EQ(wide.c_str()[wide.size()], u'\0');
  EXPECT_EQ(from_utf8("a\xFF"
                      "b"),
            (std::u16string{u'a', 0xFFFD, u'b'}));
  EXPECT_EQ(from_utf8(""), u"");
  EXPECT_EQ(readable(wide), "Caf\xC3\xA9 \xF0\x9F\x96\xA8");
  EXPECT_EQ(readable(std::u16string{0xD83D}), "\xEF\xBF\xBD");                      // high surrogate at the end
  EXPECT_EQ(readable(std::u16string{0xDDA8, 0xD83D}), "\xEF\xBF\xBD\xEF\xBF\xBD");  // reversed pair
  EXPECT_EQ(readable(static_cast<const char16_t*>(nullptr)), "");
}

}  // namespace
}  // namespace vulo::utf16
