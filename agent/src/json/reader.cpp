#include "json/reader.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <limits>

#include "base/text.h"

namespace vulo::json {
namespace {

// Nesting deeper than this is refused rather than held.
constexpr std::size_t kMaxDepth = 128;

constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag |
                                 rapidjson::kParseValidateEncodingFlag;

class Collector {
 public:
  // `text` is what `in` reads, before any rewriting (see zero_exponents).
  Collector(const rapidjson::StringStream& in, std::string_view text, std::vector<Token>& out)
      : in_(in), text_(text), out_(out) {}

  // Literals are reported once consumed; step back to where they began.
  bool Null() { return push(TokenKind::Null, {}, 4); }
  bool Bool(bool b) { return b ? push(TokenKind::True, {}, 4) : push(TokenKind::False, {}, 5); }
  // The number's own text: the stream still stands at its first character.
  bool RawNumber(const char*, rapidjson::SizeType n, bool) { return push(TokenKind::Number, text_.substr(in_.Tell(), n)); }
  bool String(const char* s, rapidjson::SizeType n, bool) { return push_text(TokenKind::String, {s, n}); }
  bool Key(const char* s, rapidjson::SizeType n, bool) { return push_text(TokenKind::Key, {s, n}); }
  bool StartObject() { return open(TokenKind::StartObject); }
  bool EndObject(rapidjson::SizeType) { return close(TokenKind::EndObject); }
  bool StartArray() { return open(TokenKind::StartArray); }
  bool EndArray(rapidjson::SizeType) { return close(TokenKind::EndArray); }
  // Never produced with raw numbers, but the handler concept wants them.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }

  bool too_deep() const { return too_deep_; }
  bool lone_surrogate() const { return lone_surrogate_; }

 private:
  // RapidJSON checks the raw bytes of a string but turns an escaped low
  // surrogate without its high half into bytes that are not UTF-8; such a
  // string is no text, so it is refused like any other bad escape.
  bool push_text(TokenKind kind, std::string_view s) {
    if (!text::is_valid_utf8(s)) {
      lone_surrogate_ = true;
      return false;
    }
    return push(kind, s);
  }
  bool push(TokenKind kind, std::string_view text = {}, std::size_t back = 0) {
    out_.push_back(Token{kind, static_cast<std::uint32_t>(in_.Tell() - back + 1), std::string(text)});
    return true;
  }
  bool open(TokenKind kind) {
    if (++depth_ > kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    return push(kind);
  }
  bool close(TokenKind kind) {
    --depth_;
    return push(kind);
  }

  const rapidjson::StringStream& in_;
  std::string_view text_;
  std::vector<Token>& out_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  bool lone_surrogate_ = false;
};

std::string fault_message(rapidjson::ParseErrorCode code, bool at_end, const std::vector<Token>& tokens) {
  using namespace rapidjson;
  // Which container was open decides the wording of an early end.
  int depth = 0;
  bool in_object = false;
  for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
    if (it->kind == TokenKind::EndObject || it->kind == TokenKind::EndArray) ++depth;
    if (it->kind == TokenKind::StartObject || it->kind == TokenKind::StartArray) {
      if (depth == 0) {
        in_object = it->kind == TokenKind::StartObject;
        break;
      }
      --depth;
    }
  }
  switch (code) {
    case kParseErrorDocumentEmpty: return "EOF while parsing a value";
    case kParseErrorDocumentRootNotSingular: return "trailing characters";
    case kParseErrorValueInvalid: return at_end ? "EOF while parsing a value" : "expected value";
    case kParseErrorObjectMissName: return at_end ? "EOF while parsing an object" : "key must be a string";
    case kParseErrorObjectMissColon: return at_end ? "EOF while parsing an object" : "expected `:`";
    case kParseErrorObjectMissCommaOrCurlyBracket:
      return at_end ? "EOF while parsing an object" : "expected `,` or `}`";
    case kParseErrorArrayMissCommaOrSquareBracket: return at_end ? "EOF while parsing a list" : "expected `,` or `]`";
    case kParseErrorStringUnicodeEscapeInvalidHex: return "invalid escape";
    case kParseErrorStringUnicodeSurrogateInvalid: return "lone leading surrogate in hex escape";
    case kParseErrorStringEscapeInvalid: return "invalid escape";
    case kParseErrorStringMissQuotationMark: return "EOF while parsing a string";
    case kParseErrorStringInvalidEncoding: return "control character or invalid UTF-8 found while parsing a string";
    case kParseErrorNumberTooBig: return "number out of range";
    case kParseErrorNumberMissFraction:
    case kParseErrorNumberMissExponent: return "invalid number";
    default: return in_object ? "expected `,` or `}`" : GetParseError_En(code);
  }
}

// RapidJSON refuses a positive exponent above 308 whatever the digits before
// it, yet zero times any power of ten is zero: outside strings, the exponent
// digits of every number with a zero significand become zeros. The tokens
// take numbers from the text as it was, and nothing else changes, so every
// other fault stays where it was.
void zero_exponents(std::string& json) {
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (in_string) {
      if (json[i] == '\\') {
        ++i;
      } else if (json[i] == '"') {
        in_string = false;
      }
      continue;
    }
    if (json[i] == '"') {
      in_string = true;
      continue;
    }
    if (!is_digit(json[i])) continue;
    bool zero = true;
    std::size_t j = i;
    for (; j < json.size() && (is_digit(json[j]) || json[j] == '.'); ++j) {
      if (json[j] >= '1' && json[j] <= '9') zero = false;
    }
    if (j < json.size() && (json[j] == 'e' || json[j] == 'E')) {
      ++j;
      if (j < json.size() && (json[j] == '+' || json[j] == '-')) ++j;
      for (; j < json.size() && is_digit(json[j]); ++j) {
        if (zero) json[j] = '0';
      }
    }
    i = j - 1;
  }
}

std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  // RapidJSON reads up to a NUL, so it gets its own terminated copy; an
  // embedded NUL then shows up as text left after the value.
  std::string owned(text);
  zero_exponents(owned);
  rapidjson::StringStream in(owned.c_str());
  Collector collector(in, text, tokens);
  rapidjson::Reader reader;
  auto result = reader.Parse<kParseFlags>(in, collector);
  if (result.IsError()) {
    std::size_t offset = result.Offset();
    std::string message;
    if (collector.too_deep()) {
      message = "recursion limit exceeded";
      offset = in.Tell();
    } else if (collector.lone_surrogate()) {
      message = "lone leading surrogate in hex escape";
      offset = in.Tell() - 1;  // the closing quote of the string
    } else {
      message = fault_message(result.Code(), offset >= text.size(), tokens);
    }
    const auto end = static_cast<std::uint32_t>(offset < text.size() ? offset + 1 : text.size());
    tokens.push_back(Token{TokenKind::Fault, end, std::move(message)});
  } else if (in.Tell() < text.size()) {
    tokens.push_back(Token{TokenKind::Fault, static_cast<std::uint32_t>(in.Tell() + 1), "trailing characters"});
  }
  return tokens;
}

bool is_integer_text(std::string_view s) { return s.find_first_of(".eE") == std::string_view::npos; }

// Shortest round-trip form of a double, written the way the messages show
// floating-point numbers (1000.0, 8080.5, 1e20, 1.5e-7).
std::string format_float(double v) {
  if (!std::isfinite(v)) return v > 0 ? "inf" : (v < 0 ? "-inf" : "NaN");
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, p);
  // sci: [-]d[.ddd]e[+-]XX
  bool neg = sci[0] == '-';
  std::string body = neg ? sci.substr(1) : sci;
  const auto epos = body.find('e');
  std::string digits = body.substr(0, epos);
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

Reader::Reader(std::string_view text) : text_(text), tokens_(tokenize(text)) {}

Reader::Reader(std::vector<Token> tokens, std::string_view text, std::uint32_t at)
    : text_(text), tokens_(std::move(tokens)), fixed_(true), fixed_at_(at) {}

const Token& Reader::peek() const {
  static const Token end_of_input{TokenKind::Fault, 0, "EOF while parsing a value"};
  if (pos_ < tokens_.size()) return tokens_[pos_];
  return end_of_input;
}

R<const Token*> Reader::next() {
  if (pos_ >= tokens_.size()) return error_at_offset(static_cast<std::uint32_t>(text_.size()), "EOF while parsing a value");
  const Token& t = tokens_[pos_];
  if (t.kind == TokenKind::Fault) return error_at(t, t.text);
  ++pos_;
  return &t;
}

std::uint32_t Reader::end_offset() const { return pos_ == 0 ? 0 : tokens_[pos_ - 1].at; }

R<void> Reader::skip_value() { return walk_value(nullptr); }

R<void> Reader::take_value(std::vector<Token>& out) { return walk_value(&out); }

R<void> Reader::walk_value(std::vector<Token>* out) {
  std::size_t depth = 0;
  do {
    auto t = next();
    if (!t) return t.error();
    if (out) out->push_back(**t);
    switch ((*t)->kind) {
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
  if (pos_ < tokens_.size()) {
    const Token& t = tokens_[pos_];
    return error_at(t, t.kind == TokenKind::Fault ? t.text : std::string("trailing characters"));
  }
  return {};
}

std::optional<Error> Reader::syntax_error() const {
  auto fault = std::find_if(tokens_.begin(), tokens_.end(), [](const Token& t) { return t.kind == TokenKind::Fault; });
  if (fault == tokens_.end()) return std::nullopt;
  return error_at(*fault, fault->text);
}

Error Reader::error_at_offset(std::uint32_t offset, std::string message) const {
  if (fixed_) offset = fixed_at_;
  Error e{std::move(message), 1, 0};
  const std::size_t stop = std::min<std::size_t>(offset, text_.size());
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < stop; ++i) {
    if (text_[i] == '\n') {
      ++e.line;
      line_start = i + 1;
    }
  }
  e.column = stop - line_start;
  return e;
}

Error Reader::error_at(const Token& at, std::string message) const { return error_at_offset(at.at, std::move(message)); }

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
      const std::string& s = t.text;
      if (is_integer_text(s)) {
        if (s[0] == '-') {
          std::int64_t v;
          auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
          if (ec == std::errc()) return "integer `" + s + "`";
        } else {
          std::uint64_t v;
          auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
          if (ec == std::errc()) return "integer `" + s + "`";
        }
      }
      return "floating point `" + format_float(std::strtod(s.c_str(), nullptr)) + "`";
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
  const std::string& s = t.text;
  if (is_integer_text(s)) {
    if (s[0] == '-') {
      std::int64_t v;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc()) return invalid_value(t, expected);
    } else {
      std::uint64_t v;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc()) {
        if (v > max) return invalid_value(t, expected);
        ++pos_;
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
  const std::string& s = t.text;
  if (s[0] == '-') return error_at(t, "number out of range");
  if (!is_integer_text(s)) return invalid_type(t, "u128");
  uint128 v = 0;
  constexpr uint128 kMax = ~uint128{0};
  for (char c : s) {
    const unsigned d = static_cast<unsigned>(c - '0');
    if (v > (kMax - d) / 10) return error_at(t, "number out of range");
    v = v * 10 + d;
  }
  ++pos_;
  return v;
}

R<bool> Reader::read_bool() {
  const Token& t = peek();
  if (t.kind == TokenKind::True || t.kind == TokenKind::False) {
    ++pos_;
    return t.kind == TokenKind::True;
  }
  if (t.kind == TokenKind::Fault) return next().error();
  return invalid_type(t, "a boolean");
}

R<std::string> Reader::read_string() {
  const Token& t = peek();
  if (t.kind == TokenKind::String) {
    ++pos_;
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
