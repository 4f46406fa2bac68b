#include "json/reader.h"

#include <rapidjson/encodings.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "base/text.h"

namespace vulo::json {
namespace {

// The text as RapidJSON's input stream. Past the end it reads NUL, as from a
// terminated copy, but it never moves beyond the end: RapidJSON's UTF-8 check
// takes every continuation byte that a lead byte announces without looking
// for the terminator. An embedded NUL reads like the end.
class BoundedStream {
 public:
  typedef char Ch;

  BoundedStream(std::string_view text, std::size_t pos) : data_(text.data()), size_(text.size()), pos_(pos) {}

  Ch Peek() const { return pos_ < size_ ? data_[pos_] : '\0'; }
  Ch Take() { return pos_ < size_ ? data_[pos_++] : '\0'; }
  std::size_t Tell() const { return pos_; }
  void skip(std::size_t n) { pos_ += n; }
  void seek(std::size_t pos) { pos_ = pos; }

  // Passes over printable ASCII that is neither a quote nor a backslash.
  void skip_plain_string_bytes() {
    while (pos_ < size_) {
      const auto c = static_cast<unsigned char>(data_[pos_]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return;
      ++pos_;
    }
  }

  void skip_white_space() {
    while (pos_ < size_ && (data_[pos_] == ' ' || data_[pos_] == '\n' || data_[pos_] == '\r' || data_[pos_] == '\t')) {
      ++pos_;
    }
  }

  // The writing half of RapidJSON's stream concept, which a reader never uses.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  std::size_t PutEnd(Ch*) { return 0; }

 private:
  const char* data_;
  std::size_t size_;
  std::size_t pos_;
};

}  // namespace
}  // namespace vulo::json

// Lets RapidJSON work on a local copy of the stream while it reads a number.
template <>
struct rapidjson::StreamTraits<vulo::json::BoundedStream> {
  enum { copyOptimization = 1 };
};

namespace vulo::json {

class Tokenizer;

namespace {

// Nesting deeper than this is refused rather than held.
constexpr std::size_t kMaxDepth = 128;

// RapidJSON reads the numbers and the literals, one value at a time, where
// they are more than a literal or an integer of at most this many digits
// (which it reads without a fault): their faults and offsets are its own.
constexpr std::size_t kPlainDigits = 18;
constexpr unsigned kScalarFlags = rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag;

// RapidJSON's scratch space comes from operator new like every other
// allocation of the reader.
class NewAllocator {
 public:
  // Part of the allocator concept, though this reader never asks.
  [[maybe_unused]] static const bool kNeedFree = true;
  void* Malloc(std::size_t size) { return size ? ::operator new(size) : nullptr; }
  void* Realloc(void* old, std::size_t old_size, std::size_t new_size) {
    if (new_size == 0) {
      Free(old);
      return nullptr;
    }
    void* block = ::operator new(new_size);
    if (old) {
      std::memcpy(block, old, std::min(old_size, new_size));
      ::operator delete(old);
    }
    return block;
  }
  static void Free(void* block) { ::operator delete(block); }
};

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

std::uint32_t position(std::size_t offset) { return static_cast<std::uint32_t>(offset + 1); }

bool is_integer_text(std::string_view s) { return s.find_first_of(".eE") == std::string_view::npos; }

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

// Walks the text token by token with the states and the faults of RapidJSON's
// iterative parser, holding only the chain of open containers. Strings are
// scanned in place and come out as pieces of the text unless they hold an
// escape; numbers and literals go through RapidJSON one at a time.
class Tokenizer {
 public:
  // From byte `start`; with `one_value`, the input ends after the first whole
  // value (the rest of the text belongs to the values around it).
  Tokenizer(std::string_view text, std::size_t start, bool one_value)
      : text_(text), in_(text, start), one_value_(one_value) {}

  // The next token into `out`; a text that is not a piece of the input (a
  // string with its escapes decoded, a fault message) is kept in `buffer`.
  // False at the end; after a fault, nothing follows.
  bool next(Token& out, std::string& buffer);

 private:
  enum class State : std::uint8_t {
    Start, Finish, ObjectInitial, MemberKey, KeyValueDelimiter, MemberValue, MemberDelimiter,
    ArrayInitial, Element, ElementDelimiter,
  };
  struct Frame {
    State resume;  // the state once the container has closed
    bool object;
  };

  bool open(Token& out, std::string& buffer, bool object, State resume);
  bool close(Token& out);
  bool string(Token& out, std::string& buffer, TokenKind kind);
  bool scalar(Token& out, std::string& buffer);
  // A literal or a short integer read without RapidJSON: its length, or 0
  // for anything else.
  std::size_t plain_scalar(Token& out, std::size_t start) const;
  bool hex4(unsigned& code_point);
  bool consume(char c);
  // The fault of an unexpected character (or end) in the current state.
  bool unexpected_here(Token& out, std::string& buffer);
  bool fault(Token& out, std::string& buffer, rapidjson::ParseErrorCode code, std::size_t offset);
  bool fault(Token& out, std::string& buffer, std::string message, std::size_t offset);

  std::string_view text_;
  BoundedStream in_;
  bool one_value_;
  bool done_ = false;
  State state_ = State::Start;
  std::vector<Frame> frames_;
  rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, NewAllocator> scalars_;
};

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
    const char c = in_.Peek();
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return false;
    }
    code_point = code_point << 4 | digit;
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

namespace {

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
    if (!omitted_ && depth_ == 1) {
      const bool member = omit_.part == Omit::Member && out.kind == TokenKind::Key && out.text == omit_.key;
      const bool element = omit_.part == Omit::FirstElement && out.kind != TokenKind::EndArray;
      if (member || element) {
        omitted_ = true;
        if (member && !tokens_->next(out, buffer)) return false;
        if (!pass_over()) return true;
        continue;
      }
    }
    if (out.kind == TokenKind::StartObject || out.kind == TokenKind::StartArray) ++depth_;
    if (out.kind == TokenKind::EndObject || out.kind == TokenKind::EndArray) --depth_;
    return true;
  }
}

const Token& Reader::peek() {
  static const Token end_of_input{TokenKind::Fault, 0, "EOF while parsing a value"};
  if (!have_ahead_ && !exhausted_) {
    have_ahead_ = pull(slots_[ahead_]);
    exhausted_ = !have_ahead_;
  }
  return have_ahead_ ? slots_[ahead_] : end_of_input;
}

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

Error Reader::error_at(const Token& at, std::string message) const { return error_at_offset(at.at, std::move(message)); }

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
  if (s[0] == '-') return error_at(t, "number out of range");
  if (!is_integer_text(s)) return invalid_type(t, "u128");
  uint128 v = 0;
  constexpr uint128 kMax = ~uint128{0};
  for (char c : s) {
    const unsigned d = static_cast<unsigned>(c - '0');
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
