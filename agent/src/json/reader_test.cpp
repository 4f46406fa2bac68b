/*
 * Checks JSON reading and writing from the outside: short texts go in, and the results are
 * compared with fixed values or strings. The reading tests run a text through parse, or through a
 * Reader with a choice reader on top, into small records; where an error's display text is
 * compared, wording, line and column are pinned together. Other tests cover the scan for syntax
 * faults and texts that end in the middle of a character. The last one compares the writer's
 * compact and indented output.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>

#include "json/record.h"
#include "json/writer.h"

namespace vulo::json {
namespace {

// A small record with a required text, an optional 16-bit integer and an
// optional 128-bit time, standing in for the agent's records.
struct Sample {
  std::string name;
  // A default other than 0 shows whether a missing port left the field alone.
  std::uint16_t port = 7;
  uint128 at = 0;
};

R<void> read_sample(Reader& r, Sample& s) {
  // The order of this table is the order of the elements in the array form; the flag marks a field
  // that may not be missing.
  static const std::array fields{
      field<&Sample::name>("name", true),
      field<&Sample::port>("port", false),
      field<&Sample::at>("at", false),
  };
  return read_record(r, s, fields, {"struct Sample"});
}

std::string error_of(std::string_view text) {
  auto r = parse<Sample>(text, read_sample);
  return r ? std::string("ok") : r.error().display();
}

TEST(JsonRecord, ReadsObjectAndArrayForms) {
  // port stands before name, and other is not in the field table: members need not follow the
  // table's order, and an unknown one is skipped with everything nested in it.
  auto a = parse<Sample>(R"({"port": 80, "name": "x", "other": {"deep": [1, {"k": null}]}})", read_sample);
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->name, "x");
  EXPECT_EQ(a->port, 80);
  auto b = parse<Sample>(R"(["y"])", read_sample);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->name, "y");
  EXPECT_EQ(b->port, 7);
  // A surrogate pair is one character outside the Basic Multilingual Plane.
  auto pair = parse<Sample>(R"({"name": "\ud83d\ude00"})", read_sample);
  ASSERT_TRUE(pair) << pair.error().display();
  // 0xD83D contributes 0x3D and 0xDE00 contributes 0x200, so the character is 0x10000 + 0x3D *
  // 0x400 + 0x200 = 0x1F600, which takes four bytes in UTF-8.
  EXPECT_EQ(pair->name, "\xF0\x9F\x98\x80");
  auto c = parse<Sample>(R"(["y", 1, 340282366920938463463374607431768211455])", read_sample);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->at, ~uint128{0});
}

// A token's column is the one-based byte where it starts: the second "name" key has byte index 14,
// so column 15. That a field is missing is known only at the closing brace, so {"port": 1} reports
// column 11. A lone surrogate is reported just past its six-character escape.
TEST(JsonRecord, ErrorsNameTheFaultAndItsPosition) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"null", "invalid type: null, expected struct Sample at line 1 column 1"},
      {R"({"port": 1})", "missing field `name` at line 1 column 11"},
      {R"({"name": "a", "name": "b"})", "duplicate field `name` at line 1 column 15"},
      {R"({"name": "a", "port": 65536})", "invalid value: integer `65536`, expected u16 at line 1 column 23"},
      {R"({"name": "a", "port": -1})", "invalid value: integer `-1`, expected u16 at line 1 column 23"},
      {R"({"name": "a", "port": 8080.5})", "invalid type: floating point `8080.5`, expected u16 at line 1 column 23"},
      {R"({"name": "a", "port": 1e3})", "invalid type: floating point `1000.0`, expected u16 at line 1 column 23"},
      {R"({"name": "a", "port": "80"})", "invalid type: string \"80\", expected u16 at line 1 column 23"},
      {R"({"name": "a", "port": null})", "invalid type: null, expected u16 at line 1 column 23"},
      {R"({"name": 5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"name": "a"} x)", "trailing characters at line 1 column 15"},
      {R"({"name": "a"} {})", "trailing characters at line 1 column 15"},
      {R"({"name": "a",})", "key must be a string at line 1 column 14"},
      {R"({"name": "a", "skip": [1,})", "expected value at line 1 column 26"},
      {"[]", "invalid length 0, expected struct Sample with 3 elements at line 1 column 2"},
      {R"(["a", 1, 2, 3])", "trailing characters at line 1 column 13"},
      {R"({"name": "a", "at": -1})", "number out of range at line 1 column 21"},
      {R"({"name": "a", "at": 340282366920938463463374607431768211456})", "number out of range at line 1 column 21"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\"name\": \"\xC3\"}", "control character or invalid UTF-8 found while parsing a string at line 1 column 11"},
      // An escaped low surrogate without its high half is no text, as a value or as a key.
      {R"({"name": "a\udc00"})", "lone leading surrogate in hex escape at line 1 column 18"},
      {R"({"\udfff": 1, "name": "a"})", "lone leading surrogate in hex escape at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

// A number is out of range only where its value passes a double's range,
// whatever its exponent or its count of digits says on its own.
TEST(JsonRecord, NumbersAreOutOfRangeOnlyWhereTheirValueIs) {
  // A 1 with these zeros is 1e400, beyond a double; followed by e-400 it is 1 again and must pass.
  const std::string zeros400(400, '0');
  struct Case {
    std::string text;
    // Skipped members are checked as well: 100e307 is 1e309 and is refused, although its exponent
    // alone is within range. In 0e400x the number itself passes, and the stray x at column 28 is
    // the fault.
    const char* error;
  } cases[] = {
      {R"({"name": "a", "skip": 0e400})", "ok"},
      {R"({"name": "a", "skip": [1e-400, 0.0e+99999999999999999999]})", "ok"},
      {R"({"name": "a", "skip": 1)" + zeros400 + "e-400}", "ok"},
      {R"({"name": "a", "port": 0e400})", "invalid type: floating point `0.0`, expected u16 at line 1 column 23"},
      {R"({"name": "a", "port": -0.000E+99999})",
       "invalid type: floating point `-0.0`, expected u16 at line 1 column 23"},
      {R"({"name": "a", "skip": 1e400})", "number out of range at line 1 column 23"},
      {R"({"name": "a", "skip": 100e307})", "number out of range at line 1 column 23"},
      {R"({"name": "a", "skip": -0.01e400})", "number out of range at line 1 column 23"},
      {R"({"name": "a", "skip": 1)" + zeros400 + "}", "number out of range at line 1 column 23"},
      {R"({"name": "a", "skip": 0e400x})", "expected `,` or `}` at line 1 column 28"},
      {R"({"name": "a", "skip": 0e})", "invalid number at line 1 column 25"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(JsonRecord, DeepNestingIsRefusedNotRecursed) {
  std::string deep = R"({"name": "a", "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // rfind with position 0 can match only at the start, so this is a prefix test; the position that
  // follows the message is left open.
  EXPECT_EQ(error_of(deep).rfind("recursion limit exceeded", 0), 0u);
}

// Reading {"name": 5, as a Sample stops at the 5 with a wrong type. The scan goes on to the end of
// the twelve bytes and finds the object still open. A repeated key or a missing field is still
// well-formed JSON and gives no fault.
TEST(JsonReader, SyntaxErrorLooksPastEarlierRecordFaults) {
  struct Case {
    const char* text;
    const char* syntax;  // empty: well formed
  } cases[] = {
      {R"({"port": 1})", ""},
      {R"({"name": "a", "name": 5})", ""},
      {"[1, {\"k\": null}]", ""},
      // The record reader stops at the wrong type; the text is no JSON either.
      {R"({"name": 5, )", "EOF while parsing an object at line 1 column 12"},
      {R"({"name": "a"} x)", "trailing characters at line 1 column 15"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    auto fault = r.syntax_error();
    EXPECT_EQ(fault ? fault->display() : std::string(), c.syntax) << c.text;
  }
}

// The text at the very end of a heap block of exactly its size, with no
// terminator after it: a read past its end lands in AddressSanitizer's
// redzone (or in whatever follows the block, without it).
class HeapText {
 public:
  // Allocates exactly the text's bytes. A std::string would add a terminator, and a read one past
  // the end would hit that byte unnoticed.
  explicit HeapText(std::string_view text) : bytes_(std::make_unique<char[]>(text.size())), size_(text.size()) {
    std::memcpy(bytes_.get(), text.data(), text.size());
  }
  std::string_view view() const { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_;
};

TEST(JsonReader, TextEndingInsideACharacterIsNotReadPastItsEnd) {
  // Lead bytes of three- and four-byte sequences announce continuation bytes
  // that the text does not have. The prefixes are longer than a string's
  // inline buffer, so that the text needs a heap block of its own.
  const char* prefixes[] = {"\"aaaaaaaaaaaaaaaaaaaa", "{\"aaaaaaaaaaaaaaaaaaaa", "{\"name\": \"aaaaaaaaaaaaaaaaaaaa",
                            "{\"name\": \"a\", \"aaaaaaaaaaaaaaaaaaaa"};
  std::vector<std::string> endings;
  for (int lead = 0xE0; lead <= 0xF4; ++lead) endings.emplace_back(1, static_cast<char>(lead));
  for (int lead = 0xF0; lead <= 0xF4; ++lead) {
    // One byte after a four-byte lead: 'a' is no continuation byte, while 0x80 and 0x90 are, yet
    // each is ruled out after some lead. 0xF0 0x80 would begin an overlong form, and 0xF4 0x90
    // would lie above U+10FFFF.
    for (char last : {'a', '\x80', '\x90'}) endings.push_back({static_cast<char>(lead), last});
  }
  for (const char* prefix : prefixes) {
    for (const std::string& ending : endings) {
      const HeapText text(prefix + ending);
      // The fault is placed at the lead byte, whatever follows it, so the column depends on the
      // prefix alone.
      const std::string expected = "control character or invalid UTF-8 found while parsing a string at line 1 column " +
                                   std::to_string(std::strlen(prefix) + 1);
      // The first prefix is a bare string, no Sample at all, yet the fault in it is reported
      // instead of a wrong type. The mask prints the byte as 0 to 255 even where char is signed.
      EXPECT_EQ(error_of(text.view()), expected) << prefix << " + " << static_cast<int>(ending[0] & 0xFF);
      Reader r(text.view());
      const auto fault = r.syntax_error();
      EXPECT_EQ(fault ? fault->display() : std::string(), expected) << prefix;
    }
  }
}

// An optional value without a default: absent or null in the object form,
// but an array must still hold it.
struct Revocable {
  std::string id;
  std::optional<uint128> revoked;
};

R<void> read_revocable(Reader& r, Revocable& v) {
  // The third argument of revoked makes it an element the array form must hold; the second still
  // lets an object leave it out.
  static const std::array fields{
      field<&Revocable::id>("id", true),
      field<&Revocable::revoked>("revoked", false, true),
  };
  return read_record(r, v, fields, {"struct Revocable"});
}

TEST(JsonRecord, OptionalValueRequiredOnlyInTheArrayForm) {
  for (const char* text : {R"({"id": "a"})", R"({"id": "a", "revoked": null})", R"(["a", null])"}) {
    auto v = parse<Revocable>(text, read_revocable);
    ASSERT_TRUE(v) << text << ": " << v.error().display();
    EXPECT_FALSE(v->revoked.has_value()) << text;
  }
  auto given = parse<Revocable>(R"(["a", 5])", read_revocable);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->revoked, uint128{5});
  // Unlike ["y"] for a Sample, where the later fields keep their defaults, one element is too few
  // here. The position is the closing bracket, column 5.
  auto short_array = parse<Revocable>(R"(["a"])", read_revocable);
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().display(),
            "invalid length 1, expected struct Revocable with 2 elements at line 1 column 5");
}

TEST(JsonChoice, TaggedAndPlainChoicesFollowTheirRules) {
  // kind "a" carries a Sample; kind "b" carries nothing.
  auto read = [](std::string_view text) -> std::string {
    Reader r(text);
    Sample s;
    auto ok = read_tagged(r, "internally tagged enum K", {"a", "b"}, [&](std::size_t i, Reader& p) -> R<void> {
      if (i == 0) return read_sample(p, s);
      return {};
    });
    if (ok) ok = r.finish();
    return ok ? "ok:" + s.name : ok.error().message;
  };
  // The tag may stand after the payload's members.
  EXPECT_EQ(read(R"({"name": "n", "type": "a"})"), "ok:n");
  // In the array form the first element is the tag, and the rest is read as the Sample's own array
  // form.
  EXPECT_EQ(read(R"(["a", "n"])"), "ok:n");
  EXPECT_EQ(read(R"({"name": "n"})"), "missing field `type`");
  EXPECT_EQ(read(R"([])"), "missing field `type`");
  EXPECT_EQ(read(R"({"type": "a", "type": "a"})"), "duplicate field `type`");
  EXPECT_EQ(read(R"({"type": "c"})"), "unknown variant `c`, expected `a` or `b`");
  EXPECT_EQ(read(R"({"type": "a"})"), "missing field `name`");
  EXPECT_EQ(read(R"(5)"), "invalid type: integer `5`, expected internally tagged enum K");

  auto plain = [](std::string_view text) -> std::string {
    Reader r(text);
    std::string chosen;
    // The flags run parallel to the names: z takes data, x and y do not. The callback gets a
    // reader for z's data and a null pointer for the others.
    auto ok = read_plain_choice(r, {"x", "y", "z"}, {false, false, true}, [&](std::size_t i, Reader* data) -> R<void> {
      chosen = std::to_string(i);
      if (data) {
        Sample s;
        if (auto e = read_sample(*data, s); !e) return e.error();
        chosen += s.name;
      }
      return {};
    });
    return ok ? "ok:" + chosen : ok.error().message;
  };
  EXPECT_EQ(plain(R"("y")"), "ok:1");
  EXPECT_EQ(plain(R"({"x": null})"), "ok:0");
  EXPECT_EQ(plain(R"({"z": ["q"]})"), "ok:2q");
  EXPECT_EQ(plain(R"("z")"), "invalid type: unit variant, expected struct variant");
  EXPECT_EQ(plain(R"("w")"), "unknown variant `w`, expected one of `x`, `y`, `z`");
  // An empty object and one with two keys are refused alike, because the object form holds exactly
  // one choice.
  EXPECT_EQ(plain(R"({})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(plain(R"({"x": null, "y": null})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(plain(R"({"z": 5})"), "invalid type: integer `5`, expected struct variant");
  EXPECT_EQ(plain(R"({"x": 1})"), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(plain(R"(true)"), "invalid type: boolean `true`, expected string or map");
}

// In the 70000 case the number stands at column 23, but the payload's error is placed at the
// closing brace, column 41, because the payload's errors carry the position of the whole choice. A
// wrong tag such as 5 is reported where it stands.
TEST(JsonChoice, PayloadsAreReadWhereTheyStandAndErrorsPointAtTheChoice) {
  auto tagged = [](std::string_view text) -> std::string {
    Reader r(text);
    Sample s;
    auto ok =
        read_tagged(r, "internally tagged enum K", {"a"}, [&](std::size_t, Reader& p) { return read_sample(p, s); });
    if (ok) ok = r.finish();
    return ok ? "ok:" + s.name + ":" + std::to_string(s.port) : ok.error().display();
  };
  auto plain = [](std::string_view text) -> std::string {
    Reader r(text);
    Sample s;
    auto ok = read_plain_choice(r, {"x", "z"}, {false, true}, [&](std::size_t, Reader* data) -> R<void> {
      if (data) return read_sample(*data, s);
      return {};
    });
    if (ok) ok = r.finish();
    return ok ? "ok:" + s.name + ":" + std::to_string(s.port) : ok.error().display();
  };
  struct Case {
    bool tagged;
    const char* text;
    const char* outcome;
  } cases[] = {
      // Only the choice's own tag is left out of the payload; a "type" deeper
      // down belongs to a member that the payload's record skips.
      {true, R"({"x": {"type": "b"}, "type": "a", "y": [{"type": 1}], "name": "n", "port": 8})", "ok:n:8"},
      {true, R"(["a", "n", 9])", "ok:n:9"},
      // Errors of the payload are positioned at the end of the choice.
      {true, R"({"type": "a", "port": 70000, "name": "n"})",
       "invalid value: integer `70000`, expected u16 at line 1 column 41"},
      {true, "{\"type\": \"a\",\n \"name\": 5}", "invalid type: integer `5`, expected a string at line 2 column 11"},
      {true, R"(["a", "n", 1, 2, 3])", "trailing characters at line 1 column 19"},
      {true, R"({"type": "a"})", "missing field `name` at line 1 column 13"},
      // The tag, and the syntax of the members passed over, where they stand.
      {true, R"({"name": "n", "type": 5})",
       "invalid type: integer `5`, expected variant identifier at line 1 column 23"},
      {true, R"({"name": "n", "junk": [1,], "type": "a"})", "expected value at line 1 column 26"},
      {true, R"({"name": "n", "type": "a"} [)", "trailing characters at line 1 column 28"},
      {false, R"({"z": {"junk": {"z": [{}]}, "name": "q"}})", "ok:q:7"},
      {false, R"({"z": {"port": 1}})", "missing field `name` at line 1 column 18"},
      {false, R"({"z": ["q", "p"]})", "invalid type: string \"p\", expected u16 at line 1 column 17"},
      {false, R"({"x": null, "z": {}})", "invalid value: map, expected map with a single key at line 1 column 20"},
      {false, R"({"w": {"name": "q"}})", "unknown variant `w`, expected `x` or `z` at line 1 column 20"},
      {false, R"({"x": 1})", "invalid type: integer `1`, expected unit at line 1 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.tagged ? tagged(c.text) : plain(c.text), c.outcome) << c.text;
}

TEST(JsonWriter, WritesCompactAndIndentedForms) {
  Writer c;
  c.begin_object()
      .key("a")
      .string("q\"\\\n\x01\x1f/é\\u00AB")
      .key("b")
      .begin_array()
      .number(std::uint64_t{1})
      .end_array();
  c.key("t").number(~uint128{0}).key("n").null().end_object();
  EXPECT_EQ(c.str(),
            R"({"a":"q\"\\\n\u0001\u001f/é\\u00AB","b":[1],"t":340282366920938463463374607431768211455,"n":null})");
  Writer p(Writer::Style::Indented);
  // An empty object stays {} on one line, while a filled one puts each member on a line of its
  // own, two spaces deeper.
  p.begin_object().key("m").begin_object().end_object().key("k").begin_object().key("x").string("y").end_object();
  p.end_object();
  EXPECT_EQ(p.str(), "{\n  \"m\": {},\n  \"k\": {\n    \"x\": \"y\"\n  }\n}");
}

}  // namespace
}  // namespace vulo::json
