/*
 * Turns a stream of tokens into typed values and positioned errors. The read methods look at the
 * next token through peek, which fills one of two slots by way of pull, and consume it only when
 * it fits, so a refused value is still ahead afterwards. pull also drops the one member or element
 * that an Omit names, before a caller can see it. Errors get line and column by a scan of the text
 * from its start; a reader over an inner value puts one fixed position in place of the token's
 * own, except in error_at_end.
 */
#include "json/reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "base/text.h"
#include "json/tokenizer.h"

namespace vulo::json {
namespace {

// Shortest round-trip form of a double, written the way the messages show
// floating-point numbers (1000.0, 8080.5, 1e20, 1.5e-7).
std::string format_float(double v) {
  // Infinities and NaN have no exponent part in their text, so they must leave before the search
  // for 'e' below.
  if (!std::isfinite(v)) return v > 0 ? "inf" : (v < 0 ? "-inf" : "NaN");
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, p);
  // sci: [-]d[.ddd]e[+-]XX
  bool neg = sci[0] == '-';
  std::string body = neg ? sci.substr(1) : sci;
  const auto epos = body.find('e');
  std::string digits = body.substr(0, epos);
  // 8080.5 arrives as 8.0805e+03: digits become 80805, exp is 3 and kk is 4, which puts the point
  // after the fourth digit.
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  int exp = std::stoi(body.substr(epos + 1));
  const int len = static_cast<int>(digits.size());
  const int kk = exp + 1;  // position of the decimal point relative to the digits
  std::string out = neg ? "-" : "";
  if (kk > 0 && kk <= 16) {
    if (len <= kk) {
      out += digits + std::string(static_cast<std::size_t>(kk - len), '0') + ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(kk)) + "." + digits.substr(static_cast<std::size_t>(kk));
    }
  } else if (kk <= 0 && kk > -5) {
    out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  } else {
    // 1e20 has kk 21 and 1.5e-7 has kk -6, both outside the plain ranges, so they keep an
    // exponent.
    out += digits.substr(0, 1);
    if (len > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

std::string Error::display() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Reader::Reader(std::string_view text) : text_(text), tokens_(std::make_unique<Tokenizer>(text, 0, false)) {}

Reader::Reader(std::string_view text, std::uint32_t value_at, std::uint32_t at, Omit omit)
    : text_(text),
      start_(value_at - 1),
      one_value_(true),
      tokens_(std::make_unique<Tokenizer>(text, value_at - 1, true)),
      fixed_(true),
      fixed_at_(at),
      omit_(omit) {}

Reader::~Reader() = default;

bool Reader::pull(Token& out) {
  std::string& buffer = buffers_[ahead_];
  // Passes over the rest of the value that begins with `out`.
  auto pass_over = [&]() {
    // `out` is already the value's first token, so a scalar ends the loop at once and a container
    // ends it at its closing token.
    std::size_t depth = 0;
    for (;;) {
      if (out.kind == TokenKind::Fault) return false;
      if (out.kind == TokenKind::StartObject || out.kind == TokenKind::StartArray) ++depth;
      if (out.kind == TokenKind::EndObject || out.kind == TokenKind::EndArray) --depth;
      if (depth == 0) return true;
      if (!tokens_->next(out, buffer)) return true;
    }
  };
  for (;;) {
    if (!tokens_->next(out, buffer)) return false;
    if (out.kind == TokenKind::Fault) return true;
    // depth_ is 1 directly inside the outermost container, so an equal key deeper down is kept.
    // omitted_ limits the dropping to the first match.
    if (!omitted_ && depth_ == 1) {
      const bool member = omit_.part == Omit::Member && out.kind == TokenKind::Key && out.text == omit_.key;
      const bool element = omit_.part == Omit::FirstElement && out.kind != TokenKind::EndArray;
      if (member || element) {
        omitted_ = true;
        if (member && !tokens_->next(out, buffer)) return false;
        // A fault inside the dropped value is still in `out` and goes to the caller as a token.
        if (!pass_over()) return true;
        continue;
      }
    }
    if (out.kind == TokenKind::StartObject || out.kind == TokenKind::StartArray) ++depth_;
    if (out.kind == TokenKind::EndObject || out.kind == TokenKind::EndArray) --depth_;
    return true;
  }
}

// At the end of input this hands out a Fault token with position 0, so a caller that tests just
// the kind still takes its error path; next() then supplies the real position.
const Token& Reader::peek() {
  static const Token end_of_input{TokenKind::Fault, 0, "EOF while parsing a value"};
  if (!have_ahead_ && !exhausted_) {
    have_ahead_ = pull(slots_[ahead_]);
    exhausted_ = !have_ahead_;
  }
  return have_ahead_ ? slots_[ahead_] : end_of_input;
}

// Flips to the other slot instead of clearing this one, so a token reference taken before the call
// stays readable until the second pull after it.
void Reader::consume() {
  last_at_ = slots_[ahead_].at;
  ahead_ ^= 1;
  have_ahead_ = false;
}

R<const Token*> Reader::next() {
  const Token& t = peek();
  if (!have_ahead_) return error_at_offset(static_cast<std::uint32_t>(text_.size()), "EOF while parsing a value");
  if (t.kind == TokenKind::Fault) return error_at(t, std::string(t.text));
  consume();
  return &t;
}

// Must be called with a value's first token ahead; on a key it would take the key alone. [1, {"k":
// null}] runs the depth through 1, 1, 2, 2, 2, 1, 0.
R<void> Reader::skip_value() {
  std::size_t depth = 0;
  do {
    const Token& t = peek();
    if (!have_ahead_ || t.kind == TokenKind::Fault) return next().error();
    consume();
    switch (t.kind) {
      case TokenKind::StartObject:
      case TokenKind::StartArray: ++depth; break;
      case TokenKind::EndObject:
      case TokenKind::EndArray: --depth; break;
      default: break;
    }
  } while (depth > 0);
  return {};
}

R<void> Reader::finish() {
  const Token& t = peek();
  if (!have_ahead_) return {};
  return error_at(t, t.kind == TokenKind::Fault ? std::string(t.text) : std::string("trailing characters"));
}

// Scans with a tokenizer of its own from where this reader began, so the reading position is
// untouched and the answer does not depend on how far reading has got.
std::optional<Error> Reader::syntax_error() const {
  Tokenizer scan(text_, start_, one_value_);
  Token t{};
  std::string buffer;
  while (scan.next(t, buffer)) {
    if (t.kind == TokenKind::Fault) return error_at(t, std::string(t.text));
  }
  return std::nullopt;
}

namespace {

Error located(std::string_view text, std::uint32_t offset, std::string message) {
  Error e{std::move(message), 1, 0};
  const std::size_t stop = std::min<std::size_t>(offset, text.size());
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < stop; ++i) {
    if (text[i] == '\n') {
      ++e.line;
      line_start = i + 1;
    }
  }
  e.column = stop - line_start;
  return e;
}

}  // namespace

Error Reader::error_at_offset(std::uint32_t offset, std::string message) const {
  return located(text_, fixed_ ? fixed_at_ : offset, std::move(message));
}

Error Reader::error_at(const Token& at, std::string message) const {
  return error_at_offset(at.at, std::move(message));
}

Error Reader::error_at_end(std::string message) const { return located(text_, last_at_, std::move(message)); }

std::string Reader::unexpected(const Token& t) {
  switch (t.kind) {
    case TokenKind::Null: return "null";
    case TokenKind::True: return "boolean `true`";
    case TokenKind::False: return "boolean `false`";
    case TokenKind::String:
    case TokenKind::Key: return "string " + text::quoted(t.text);
    case TokenKind::StartObject: return "map";
    case TokenKind::StartArray: return "sequence";
    case TokenKind::Number: {
      const std::string_view s = t.text;
      // A number is named an integer only while it fits 64 bits; 18446744073709551616 falls
      // through and is shown as floating point `1.8446744073709552e19`.
      if (is_integer_text(s)) {
        if (s[0] == '-') {
          std::int64_t v;
          auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
          if (ec == std::errc()) return "integer `" + std::string(s) + "`";
        } else {
          std::uint64_t v;
          auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
          if (ec == std::errc()) return "integer `" + std::string(s) + "`";
        }
      }
      return "floating point `" + format_float(std::strtod(std::string(s).c_str(), nullptr)) + "`";
    }
    default: return "value";
  }
}

Error Reader::invalid_type(const Token& at, std::string_view expected) const {
  return error_at(at, "invalid type: " + unexpected(at) + ", expected " + std::string(expected));
}

Error Reader::invalid_value(const Token& at, std::string_view expected) const {
  return error_at(at, "invalid value: " + unexpected(at) + ", expected " + std::string(expected));
}

R<std::uint64_t> Reader::read_unsigned(std::uint64_t max, std::string_view expected) {
  const Token& t = peek();
  if (t.kind != TokenKind::Number) {
    if (t.kind == TokenKind::Fault) return next().error();
    return invalid_type(t, expected);
  }
  const std::string_view s = t.text;
  if (is_integer_text(s)) {
    // A negative integer that fits 64 bits is a wrong value; a larger one, like a fraction or 1e3,
    // falls through to a wrong type, matching how unexpected() words it.
    if (s[0] == '-') {
      std::int64_t v;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc()) return invalid_value(t, expected);
    } else {
      std::uint64_t v;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc()) {
        if (v > max) return invalid_value(t, expected);
        consume();
        return v;
      }
    }
  }
  return invalid_type(t, expected);
}

R<uint128> Reader::read_u128() {
  const Token& t = peek();
  if (t.kind != TokenKind::Number) {
    if (t.kind == TokenKind::Fault) return next().error();
    return invalid_type(t, "u128");
  }
  const std::string_view s = t.text;
  // Tested before the integer check, so -1.5 is out of range too, not a wrong type.
  if (s[0] == '-') return error_at(t, "number out of range");
  if (!is_integer_text(s)) return invalid_type(t, "u128");
  uint128 v = 0;
  constexpr uint128 kMax = ~uint128{0};
  for (char c : s) {
    const unsigned d = static_cast<unsigned>(c - '0');
    // Tests whether v * 10 + d would pass kMax without computing it, since that would wrap. kMax
    // ends in 5: with v equal to kMax / 10, digit 5 passes and 6 is refused.
    if (v > (kMax - d) / 10) return error_at(t, "number out of range");
    v = v * 10 + d;
  }
  consume();
  return v;
}

R<bool> Reader::read_bool() {
  const Token& t = peek();
  if (t.kind == TokenKind::True || t.kind == TokenKind::False) {
    consume();
    // t still refers to the slot just consumed, which nothing has refilled yet.
    return t.kind == TokenKind::True;
  }
  if (t.kind == TokenKind::Fault) return next().error();
  return invalid_type(t, "a boolean");
}

R<std::string> Reader::read_string() {
  const Token& t = peek();
  if (t.kind == TokenKind::String) {
    consume();
    return std::string(t.text);
  }
  if (t.kind == TokenKind::Fault) return next().error();
  return invalid_type(t, "a string");
}

std::string expected_names(const std::vector<std::string_view>& names) {
  auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return tick(names[0]);
  if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += tick(names[i]);
  }
  return out;
}

}  // namespace vulo::json
