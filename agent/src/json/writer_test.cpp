/*
 * Pins the writer's output to exact text: number_text over a table of doubles, each read back with
 * strtod, then doubles and byte strings sent through a Writer. The strings include malformed UTF-8
 * and are written as key and value in compact form and as an array element in indented form.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace vulo::json {
namespace {

TEST(NumberText, IsTheShortestFormThatReadsBack) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {
      {5.0, "5.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.23, "1.23"},
      {-3.1, "-3.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100000.0, "100000.0"},  // never "1e+05", which the shortest general form would give
      {12.5, "12.5"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {-2.5e20, "-2.5e20"},
      {1e256, "1e256"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const Case& c : cases) {
    const std::string text = number_text(c.value);
    EXPECT_EQ(text, c.text);
    const double back = std::strtod(text.c_str(), nullptr);
    EXPECT_EQ(back, c.value) << text;
    // -0.0 compares equal to 0.0, so the check above would accept a lost minus sign; the sign bit
    // tells the two apart.
    EXPECT_EQ(std::signbit(back), std::signbit(c.value)) << text;
  }
}

TEST(Writer, WritesDoublesAsNumbersAndNonFiniteOnesAsNull) {
  Writer w;
  w.begin_array()
      .number(5.0)
      .number(1.23)
      .number(std::numeric_limits<double>::quiet_NaN())
      .number(-std::numeric_limits<double>::infinity())
      .end_array();
  // A non-finite value still fills its place, so the array keeps four elements.
  EXPECT_EQ(w.str(), "[5.0,1.23,null,null]");
}

TEST(Writer, WritesOnlyUtf8WhateverItIsGiven) {
  struct Case {
    std::string_view bytes;
    std::string_view written;  // between the quotes
  };
  const Case cases[] = {
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x96\xA8", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x96\xA8"},
      {"media '\xFF'", "media '\xEF\xBF\xBD'"},
      // One U+FFFD for each maximal start of a sequence.
      {"a\xC3", "a\xEF\xBF\xBD"},
      {"\xF0\x9F\x96x", "\xEF\xBF\xBDx"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // a surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
      // Still escaped after the repair.
      {"\"\x80\n", "\\\"\xEF\xBF\xBD\\n"},
  };
  for (const Case& c : cases) {
    Writer w;
    // Key and string each repair their bytes before RapidJSON sees them, so the same input has to
    // pass through both.
    w.begin_object().key(c.bytes).string(c.bytes).end_object();
    const std::string quoted = "\"" + std::string(c.written) + "\"";
    EXPECT_EQ(w.str(), "{" + quoted + ":" + quoted + "}") << ::testing::PrintToString(std::string(c.bytes));
    Writer indented(Writer::Style::Indented);
    indented.begin_array().string(c.bytes).end_array();
    // Indentation puts the element on its own line after two blanks, with no newline after the
    // closing bracket.
    EXPECT_EQ(indented.str(), "[\n  " + quoted + "\n]");
  }
}

}  // namespace
}  // namespace vulo::json
