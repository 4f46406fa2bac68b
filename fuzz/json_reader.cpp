// The typed JSON reader on any text, against Boost.JSON as an independent
// judge: both must agree on whether the text is one well-formed JSON value,
// and for a well-formed text the reader's tokens must carry the same
// structure, keys, strings and integers. Two differences are allowed, both
// about numbers: the reader refuses numbers beyond the range of a double,
// which Boost.JSON reads as infinities, and Boost.JSON refuses exponents
// beyond the range of an int, which are well-formed JSON.
#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/text.h"
#include "fuzz_support.h"

namespace {

using namespace vulo;
using json::TokenKind;

// The reader refuses deeper nesting with its own message; Boost.JSON is held
// to the same depth.
constexpr std::size_t kMaxDepth = 128;

// Whether the number at the fault's position lies beyond the range of a
// double: the reader places that fault at the number's first character.
bool beyond_double_at(std::string_view text, const json::Error& fault) {
  std::size_t at = 0;
  for (std::size_t line = 1; line < fault.line && at < text.size(); ++at) {
    if (text[at] == '\n') ++line;
  }
  at += fault.column == 0 ? 0 : fault.column - 1;
  std::size_t end = at;
  while (end < text.size() && std::string_view("+-0123456789.eE").find(text[end]) != std::string_view::npos) ++end;
  if (end == at) return false;
  const std::string number(text.substr(at, end - at));
  return !std::isfinite(std::strtod(number.c_str(), nullptr));
}

const json::Token& next_token(json::Reader& r) {
  auto t = r.next();
  if (!t) fuzz::fail("a well-formed text reads to its end", t.error().display());
  return **t;
}

// The value as the reader's tokens describe it; of repeated keys the last
// one counts, as in Boost.JSON.
struct Node {
  TokenKind kind = TokenKind::Null;
  std::string text;
  std::vector<Node> items;
  std::map<std::string, Node> members;
};

Node read_node(json::Reader& r) {
  const json::Token& t = next_token(r);
  Node node{t.kind, std::string(t.text), {}, {}};
  if (t.kind == TokenKind::StartArray) {
    while (r.peek().kind != TokenKind::EndArray) node.items.push_back(read_node(r));
    (void)next_token(r);
  } else if (t.kind == TokenKind::StartObject) {
    for (;;) {
      const json::Token& k = next_token(r);
      if (k.kind == TokenKind::EndObject) break;
      fuzz::check(k.kind == TokenKind::Key, "a member starts with its key");
      std::string key(k.text);
      node.members.insert_or_assign(std::move(key), read_node(r));
    }
  } else {
    fuzz::check(t.kind != TokenKind::Key && t.kind != TokenKind::EndArray && t.kind != TokenKind::EndObject,
                "a value starts with a value token");
  }
  return node;
}

void check_integer(const std::string& s, const boost::json::value& v) {
  if (v.is_int64()) {
    std::int64_t n = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    fuzz::check(ec == std::errc() && p == s.data() + s.size() && n == v.get_int64(), "integer text", s);
  } else if (v.is_uint64()) {
    std::uint64_t n = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    fuzz::check(ec == std::errc() && p == s.data() + s.size() && n == v.get_uint64(), "integer text", s);
  }
}

void compare(const Node& n, const boost::json::value& v) {
  switch (n.kind) {
    case TokenKind::Null: fuzz::check(v.is_null(), "null"); return;
    case TokenKind::True: fuzz::check(v.is_bool() && v.get_bool(), "true"); return;
    case TokenKind::False: fuzz::check(v.is_bool() && !v.get_bool(), "false"); return;
    case TokenKind::Number:
      fuzz::check(v.is_number(), "a number", n.text);
      // Fractions and exponents are rounded by each reader its own way.
      if (n.text.find_first_of(".eE") == std::string::npos) check_integer(n.text, v);
      return;
    case TokenKind::String:
      fuzz::check(v.is_string() && std::string_view(v.get_string()) == n.text, "string contents", n.text);
      fuzz::check(text::is_valid_utf8(n.text), "a string is UTF-8");
      return;
    case TokenKind::StartArray:
      fuzz::check(v.is_array() && v.get_array().size() == n.items.size(), "array length");
      for (std::size_t i = 0; i < n.items.size(); ++i) compare(n.items[i], v.get_array()[i]);
      return;
    case TokenKind::StartObject:
      fuzz::check(v.is_object() && v.get_object().size() == n.members.size(), "object size");
      for (const auto& [key, member] : n.members) {
        fuzz::check(text::is_valid_utf8(key), "a key is UTF-8");
        const auto* judged = v.get_object().if_contains(key);
        fuzz::check(judged != nullptr, "object key", key);
        compare(member, *judged);
      }
      return;
    default: fuzz::fail("a value token");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  json::Reader reader(text);
  const auto fault = reader.syntax_error();

  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  boost::json::error_code ec;
  const boost::json::value judged = boost::json::parse(text, ec, {}, options);
  if (ec == boost::json::error::exponent_overflow) return 0;

  if (fault) {
    fuzz::check_position(text, *fault);
    const bool out_of_range = !ec && fault->message == "number out of range" && beyond_double_at(text, *fault);
    fuzz::check(ec || out_of_range, "the reader refuses only what Boost.JSON refuses", fault->display());
    // The same fault stops a walk over the whole value.
    json::Reader walker(text);
    auto walked = walker.skip_value();
    if (walked) walked = walker.finish();
    fuzz::check(!walked, "a walk stops at the fault");
    return 0;
  }
  fuzz::check(!ec, "the reader accepts only what Boost.JSON accepts", ec.message());
  fuzz::check(text::is_valid_utf8(text), "an accepted text is UTF-8");
  compare(read_node(reader), judged);
  auto finished = reader.finish();
  fuzz::check(finished.has_value(), "nothing follows the value");
  return 0;
}
