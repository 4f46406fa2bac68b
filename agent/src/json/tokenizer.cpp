#include "json/tokenizer.h"

#include <rapidjson/error/en.h>

#include <cmath>
#include <cstdlib>

#include "base/text.h"

namespace vulo::json {
namespace {

// Nesting deeper than this is refused rather than held.
constexpr std::size_t kMaxDepth = 128;

// RapidJSON reads the numbers and the literals, one value at a time, where
// they are more than a literal or an integer of at most this many digits
// (which it reads without a fault): their faults and offsets are its own.
constexpr std::size_t kPlainDigits = 18;
constexpr unsigned kScalarFlags = rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag;

// Takes a number or a literal from RapidJSON. Strings and containers are read
// by the tokenizer itself, so the other events never come.
struct ScalarHandler {
  TokenKind kind = TokenKind::Null;

  bool Null() {
    kind = TokenKind::Null;
    return true;
  }
  bool Bool(bool b) {
    kind = b ? TokenKind::True : TokenKind::False;
    return true;
  }
  bool RawNumber(const char*, rapidjson::SizeType, bool) {
    kind = TokenKind::Number;
    return true;
  }
  bool String(const char*, rapidjson::SizeType, bool) { return false; }
  bool Key(const char*, rapidjson::SizeType, bool) { return false; }
  bool StartObject() { return false; }
  bool EndObject(rapidjson::SizeType) { return false; }
  bool StartArray() { return false; }
  bool EndArray(rapidjson::SizeType) { return false; }
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }
};

// Appends the bytes RapidJSON encodes for a code point.
struct AppendStream {
  typedef char Ch;
  std::string& out;
  void Put(char c) { out += c; }
};

struct DiscardStream {
  typedef char Ch;
  void Put(char) {}
};

// The character an escape letter stands for; 0 for no such escape.
char unescaped(char e) {
  switch (e) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

std::string fault_message(rapidjson::ParseErrorCode code, bool at_end, bool in_object) {
  using namespace rapidjson;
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

// The length of the JSON number at the start of `s`, or 0 if none starts
// there.
std::size_t number_length(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t first = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > first;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return 0;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return 0;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return 0;
  }
  return i;
}

// Whether a number's value is finite as a double; values too small for one
// read as zero, as everywhere else.
bool within_double(std::string_view number) {
  if (is_integer_text(number) && number.size() <= 308) return true;
  return std::isfinite(std::strtod(std::string(number).c_str(), nullptr));
}

}  // namespace

bool Tokenizer::next(Token& out, std::string& buffer) {
  if (done_) return false;
  if (one_value_ && state_ == State::Finish) {
    done_ = true;
    return false;
  }
  for (;;) {
    in_.skip_white_space();
    const char c = in_.Peek();
    if (c == '\0') {
      if (state_ != State::Finish) return unexpected_here(out, buffer);
      done_ = true;
      if (in_.Tell() < text_.size()) return fault(out, buffer, "trailing characters", in_.Tell());
      return false;
    }
    switch (state_) {
      case State::Start:
      case State::KeyValueDelimiter:
      case State::ArrayInitial:
      case State::ElementDelimiter: {
        const State after = state_ == State::Start               ? State::Finish
                            : state_ == State::KeyValueDelimiter ? State::MemberValue
                                                                 : State::Element;
        if (c == '{' || c == '[') return open(out, buffer, c == '{', after);
        if (c == ']' && state_ == State::ArrayInitial) return close(out);
        if (c == '}' || c == ']' || c == ',' || c == ':') return unexpected_here(out, buffer);
        state_ = after;
        return c == '"' ? string(out, buffer, TokenKind::String) : scalar(out, buffer);
      }
      case State::ObjectInitial:
      case State::MemberDelimiter:
        if (c == '"') {
          state_ = State::MemberKey;
          return string(out, buffer, TokenKind::Key);
        }
        // A comma before the closing brace leaves the key missing.
        if (c == '}' && state_ == State::ObjectInitial) return close(out);
        return unexpected_here(out, buffer);
      case State::MemberKey:
        if (c != ':') return unexpected_here(out, buffer);
        in_.Take();
        state_ = State::KeyValueDelimiter;
        continue;
      case State::MemberValue:
      case State::Element: {
        const bool object = state_ == State::MemberValue;
        if (c == ',') {
          in_.Take();
          state_ = object ? State::MemberDelimiter : State::ElementDelimiter;
          continue;
        }
        if (c == (object ? '}' : ']')) return close(out);
        return unexpected_here(out, buffer);
      }
      case State::Finish: return unexpected_here(out, buffer);
    }
  }
}

bool Tokenizer::open(Token& out, std::string& buffer, bool object, State resume) {
  if (frames_.size() >= kMaxDepth) return fault(out, buffer, "recursion limit exceeded", in_.Tell());
  frames_.push_back(Frame{resume, object});
  out = Token{object ? TokenKind::StartObject : TokenKind::StartArray, position(in_.Tell()), {}};
  in_.Take();
  state_ = object ? State::ObjectInitial : State::ArrayInitial;
  return true;
}

bool Tokenizer::close(Token& out) {
  const Frame frame = frames_.back();
  frames_.pop_back();
  out = Token{frame.object ? TokenKind::EndObject : TokenKind::EndArray, position(in_.Tell()), {}};
  in_.Take();
  state_ = frame.resume;
  return true;
}

bool Tokenizer::consume(char c) {
  if (in_.Peek() != c) return false;
  in_.Take();
  return true;
}

bool Tokenizer::hex4(unsigned& code_point) {
  code_point = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = text::hex_digit_value(in_.Peek());
    if (digit < 0) return false;
    code_point = code_point << 4 | static_cast<unsigned>(digit);
    in_.Take();
  }
  return true;
}

// The string's faults and their offsets are RapidJSON's (an escape's fault
// at its backslash, an encoding fault at the character's first byte).
bool Tokenizer::string(Token& out, std::string& buffer, TokenKind kind) {
  using namespace rapidjson;
  const std::size_t start = in_.Tell();
  in_.Take();
  bool escaped = false;
  std::size_t run = in_.Tell();  // the first byte not yet copied into `buffer`
  for (;;) {
    in_.skip_plain_string_bytes();
    const char c = in_.Peek();
    if (c == '"') {
      const std::size_t end = in_.Tell();
      in_.Take();
      std::string_view contents = text_.substr(run, end - run);
      if (escaped) {
        buffer.append(contents);
        contents = buffer;
        // An escaped low surrogate without its high half becomes bytes that
        // are not UTF-8; such a string is no text, so it is refused like
        // any other bad escape.
        if (!text::is_valid_utf8(buffer)) return fault(out, buffer, "lone leading surrogate in hex escape", end);
      }
      out = Token{kind, position(start), contents};
      return true;
    }
    if (c == '\\') {
      const std::size_t escape = in_.Tell();
      if (!escaped) buffer.clear();
      escaped = true;
      buffer.append(text_.substr(run, escape - run));
      in_.Take();
      const char e = in_.Peek();
      if (const char plain = unescaped(e)) {
        in_.Take();
        buffer += plain;
      } else if (e == 'u') {
        in_.Take();
        unsigned code_point;
        if (!hex4(code_point)) return fault(out, buffer, kParseErrorStringUnicodeEscapeInvalidHex, escape);
        if (code_point >= 0xD800 && code_point <= 0xDBFF) {
          if (!consume('\\') || !consume('u')) {
            return fault(out, buffer, kParseErrorStringUnicodeSurrogateInvalid, escape);
          }
          unsigned low;
          if (!hex4(low)) return fault(out, buffer, kParseErrorStringUnicodeEscapeInvalidHex, escape);
          if (low < 0xDC00 || low > 0xDFFF) return fault(out, buffer, kParseErrorStringUnicodeSurrogateInvalid, escape);
          code_point = (((code_point - 0xD800) << 10) | (low - 0xDC00)) + 0x10000;
        }
        AppendStream append{buffer};
        UTF8<>::Encode(append, code_point);
      } else {
        return fault(out, buffer, kParseErrorStringEscapeInvalid, escape);
      }
      run = in_.Tell();
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      // NUL: the end of the text (or a NUL byte in it) before the closing quote.
      return fault(out, buffer, c == '\0' ? kParseErrorStringMissQuotationMark : kParseErrorStringEscapeInvalid,
                   in_.Tell());
    }
    const std::size_t first_byte = in_.Tell();
    DiscardStream discard;
    if (!UTF8<>::Validate(in_, discard)) return fault(out, buffer, kParseErrorStringInvalidEncoding, first_byte);
  }
}

bool Tokenizer::scalar(Token& out, std::string& buffer) {
  const std::size_t start = in_.Tell();
  if (const std::size_t length = plain_scalar(out, start)) {
    in_.skip(length);
    return true;
  }
  ScalarHandler handler;
  const rapidjson::ParseResult result = scalars_.Parse<kScalarFlags>(in_, handler);
  if (result.IsError()) {
    // RapidJSON refuses every exponent past 308 and every integer part past
    // a double's range whatever the rest says, so 0e400 or 1[400 zeros]e-400
    // would be refused though they are plain numbers. Such a number is judged
    // again by its value: only one that rounds to an infinity is out of range.
    if (result.Code() != rapidjson::kParseErrorNumberTooBig) return fault(out, buffer, result.Code(), result.Offset());
    const std::size_t length = number_length(text_.substr(start));
    if (length == 0 || !within_double(text_.substr(start, length))) {
      return fault(out, buffer, result.Code(), result.Offset());
    }
    in_.seek(start + length);
    out = Token{TokenKind::Number, position(start), text_.substr(start, length)};
    return true;
  }
  const std::string_view raw =
      handler.kind == TokenKind::Number ? text_.substr(start, in_.Tell() - start) : std::string_view{};
  // What RapidJSON lets through can still be past a double's range once the
  // significand is taken into account (100e307, 0.01e400 with its fraction).
  if (handler.kind == TokenKind::Number && !within_double(raw)) {
    return fault(out, buffer, rapidjson::kParseErrorNumberTooBig, start);
  }
  out = Token{handler.kind, position(start), raw};
  return true;
}

std::size_t Tokenizer::plain_scalar(Token& out, std::size_t start) const {
  const std::string_view rest = text_.substr(start);
  auto literal = [&](std::string_view word, TokenKind kind) -> std::size_t {
    if (!rest.starts_with(word)) return 0;
    out = Token{kind, position(start), {}};
    return word.size();
  };
  switch (rest[0]) {
    case 'n': return literal("null", TokenKind::Null);
    case 't': return literal("true", TokenKind::True);
    case 'f': return literal("false", TokenKind::False);
    default: break;
  }
  auto is_digit = [&](std::size_t i) { return i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; };
  std::size_t i = rest[0] == '-' ? 1 : 0;
  if (!is_digit(i)) return 0;
  if (rest[i] == '0') {
    ++i;
  } else {
    const std::size_t first = i;
    while (is_digit(i)) ++i;
    if (i - first > kPlainDigits) return 0;
  }
  if (i < rest.size() && (rest[i] == '.' || rest[i] == 'e' || rest[i] == 'E')) return 0;
  out = Token{TokenKind::Number, position(start), rest.substr(0, i)};
  return i;
}

bool Tokenizer::unexpected_here(Token& out, std::string& buffer) {
  using namespace rapidjson;
  ParseErrorCode code = kParseErrorArrayMissCommaOrSquareBracket;
  switch (state_) {
    case State::Start: code = kParseErrorDocumentEmpty; break;
    case State::Finish: code = kParseErrorDocumentRootNotSingular; break;
    case State::ObjectInitial:
    case State::MemberDelimiter: code = kParseErrorObjectMissName; break;
    case State::MemberKey: code = kParseErrorObjectMissColon; break;
    case State::MemberValue: code = kParseErrorObjectMissCommaOrCurlyBracket; break;
    case State::KeyValueDelimiter:
    case State::ArrayInitial:
    case State::ElementDelimiter: code = kParseErrorValueInvalid; break;
    case State::Element: break;
  }
  return fault(out, buffer, code, in_.Tell());
}

bool Tokenizer::fault(Token& out, std::string& buffer, rapidjson::ParseErrorCode code, std::size_t offset) {
  const bool in_object = !frames_.empty() && frames_.back().object;
  return fault(out, buffer, fault_message(code, offset >= text_.size(), in_object), offset);
}

bool Tokenizer::fault(Token& out, std::string& buffer, std::string message, std::size_t offset) {
  done_ = true;
  buffer = std::move(message);
  const std::size_t end = offset < text_.size() ? offset + 1 : text_.size();
  out = Token{TokenKind::Fault, static_cast<std::uint32_t>(end), buffer};
  return true;
}

}  // namespace vulo::json
