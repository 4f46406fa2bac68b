// Heap use of reading, counted through the replaced operator new of this test
// binary (testing/counting_new.cpp).
#include <gtest/gtest.h>

#include "json/record.h"
#include "testing/counting_new.h"

namespace vulo::json {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

struct Small {
  std::string name;
  std::uint16_t port = 0;
};

R<void> read_small(Reader& r, Small& s) {
  static const std::array fields{
      field<&Small::name>("name", true),
      field<&Small::port>("port", false),
  };
  return read_record(r, s, fields, {"struct Small"});
}

// The record as the payload of a tagged choice and of a plain choice, whose
// readers pass over the value once before they read it.
R<void> read_tagged_small(Reader& r, Small& s) {
  return read_tagged(r, "internally tagged enum S", {"small"},
                     [&](std::size_t, Reader& p) { return read_small(p, s); });
}

R<void> read_plain_small(Reader& r, Small& s) {
  return read_plain_choice(r, {"small"}, {true}, [&](std::size_t, Reader* data) { return read_small(*data, s); });
}

// `open`, then `element` repeated as a JSON array filling about `size` bytes,
// then `close`.
std::string padded(std::string_view open, std::string_view element, std::string_view close, std::size_t size) {
  std::string text(open);
  text += '[';
  while (text.size() + element.size() + close.size() + 2 < size) {
    text += element;
    text += ',';
  }
  text += element;
  text += ']';
  text += close;
  return text;
}

// The most heap bytes held at once while `read` runs, beyond those held before.
template <class Read>
std::size_t peak_while(Read&& read) {
  test_helpers::reset_peak();
  const std::size_t before = test_helpers::bytes_in_use();
  read();
  return test_helpers::peak_bytes() - before;
}

TEST(JsonMemory, ValuesPassedOverAreNotKept) {
  struct Case {
    const char* what;
    std::string text;
    R<void> (*read)(Reader&, Small&);
  } cases[] = {
      {"zeros under an unknown key", padded(R"({"name": "n", "padding": )", "0", "}", 5 * kMiB), read_small},
      {"escaped strings under an unknown key",
       padded(R"({"padding": )", R"("caf\u00e9 \"au lait\" \ud83d\ude00")", R"(, "name": "n"})", kMiB), read_small},
      {"nested values under an unknown key",
       padded(R"({"name": "n", "padding": )", R"({"a": [[{"b": null}], true, -1.5e3]})", "}", kMiB), read_small},
      {"members around a tagged choice's tag",
       padded(R"({"padding": )", "0", R"(, "type": "small", "name": "n", "more": [[], {}]})", kMiB), read_tagged_small},
      {"members of a plain choice's value", padded(R"({"small": {"name": "n", "padding": )", "0", "}}", kMiB),
       read_plain_small},
  };
  for (const auto& c : cases) {
    std::optional<R<Small>> read;
    const std::size_t peak = peak_while([&] { read.emplace(parse<Small>(c.text, c.read)); });
    ASSERT_TRUE(*read) << c.what << ": " << read->error().display();
    EXPECT_EQ((*read)->name, "n") << c.what;
    // Nothing of what was passed over is held: the reader's own state only.
    EXPECT_LE(peak, c.text.size() / 64) << c.what << ": " << peak << " bytes for a text of " << c.text.size();
  }

  const std::string zeros = padded(R"({"name": "n", "padding": )", "0", "}", 5 * kMiB);
  std::optional<std::optional<Error>> fault;
  const std::size_t peak = peak_while([&] { fault.emplace(Reader(zeros).syntax_error()); });
  EXPECT_FALSE(fault->has_value());
  EXPECT_LE(peak, zeros.size() / 64);
}

TEST(JsonMemory, ARecordsOwnValuesCostInProportionToTheirSize) {
  std::string escapes;
  while (escapes.size() < 5 * kMiB) escapes += R"(\u00e9\n)";
  // Plain text is read in place; escapes are decoded once, then taken.
  for (const std::string& text :
       {R"({"name": ")" + std::string(5 * kMiB, 'x') + R"("})", R"({"name": ")" + escapes + R"("})"}) {
    std::optional<R<Small>> read;
    const std::size_t peak = peak_while([&] { read.emplace(parse<Small>(text, read_small)); });
    ASSERT_TRUE(*read) << read->error().display();
    EXPECT_LE(peak, 3 * text.size()) << peak << " bytes for a text of " << text.size();
  }
}

}  // namespace
}  // namespace vulo::json
