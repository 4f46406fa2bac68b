// Typed JSON reading shared by every record of the agent (configuration,
// state file, registration, journal, request bodies).
//
// The text is tokenised once by RapidJSON's SAX reader (raw number text,
// UTF-8 checked, iterative so deep nesting cannot exhaust the stack); the
// typed readers then pull tokens in order. Keeping every token, rather than
// building a DOM, lets a record see a repeated key instead of silently keeping
// the last one. A syntax fault becomes a token at the place it was found, so
// faults are reported in document order, as a streaming reader would.
//
// Error texts follow one fixed vocabulary ("missing field `x`", "invalid
// type: null, expected u16", ...) with " at line L column C" appended.
//
// A Reader is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vulo::json {

struct Error {
  // Not an aggregate, so a plain string never converts to an Error by accident.
  Error() = default;
  Error(std::string msg, std::size_t l, std::size_t c) : message(std::move(msg)), line(l), column(c) {}

  std::string message;  // without the position
  std::size_t line = 0;
  std::size_t column = 0;

  // "<message> at line L column C" (just the message when line is 0).
  std::string display() const;
};

template <class T>
using R = Result<T, Error>;

enum class TokenKind : std::uint8_t {
  Null, True, False, Number, String, StartObject, Key, EndObject, StartArray, EndArray,
  Fault,  // a syntax error; `text` holds its message
};

struct Token {
  TokenKind kind;
  std::uint32_t at;  // 1 + byte offset of the token's first character (the end for a fault at the end)
  std::string text;   // string or key contents (unescaped), raw number text, fault message
};

__extension__ typedef unsigned __int128 uint128;

class Reader {
 public:
  // Tokenises `text`; the view must outlive the reader.
  explicit Reader(std::string_view text);

  // A reader over gathered tokens (a tagged choice's other members). Every
  // error it reports carries the position `at` of the enclosing value.
  Reader(std::vector<Token> tokens, std::string_view text, std::uint32_t at);

  const Token& peek() const;
  // Consumes the next token; a syntax fault is returned as the error.
  R<const Token*> next();

  // Skips one whole value (which must still be well formed).
  R<void> skip_value();
  // Moves the tokens of the next whole value into `out` (used to gather).
  R<void> take_value(std::vector<Token>& out);

  // After the top-level value: only white space may follow.
  R<void> finish();

  // The syntax fault of the text, if it is not one well-formed value with
  // only white space around it, wherever the fault lies. Tells a text that is
  // not JSON apart from one whose value does not fit the record being read.
  std::optional<Error> syntax_error() const;

  // Primitive values. `expected` names the type in errors ("u16", "a string").
  R<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected);
  R<uint128> read_u128();
  R<bool> read_bool();
  R<std::string> read_string();

  // Errors positioned at the end of `at` (or the reader's fixed position).
  Error error_at(const Token& at, std::string message) const;
  Error invalid_type(const Token& at, std::string_view expected) const;
  Error invalid_value(const Token& at, std::string_view expected) const;

  // "integer `5`", "string \"x\"", "map", "null", ... for the value starting at `t`.
  static std::string unexpected(const Token& t);

  std::string_view source() const { return text_; }
  std::uint32_t end_offset() const;  // position of the last consumed token

 private:
  // Consumes one whole value, copying its tokens into `out` when given.
  R<void> walk_value(std::vector<Token>* out);
  Error error_at_offset(std::uint32_t offset, std::string message) const;

  std::string_view text_;
  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  bool fixed_ = false;
  std::uint32_t fixed_at_ = 0;
};

// Parses a whole document: exactly one value with only white space around it.
template <class T, class ReadFn>
R<T> parse(std::string_view text, ReadFn&& read) {
  Reader r(text);
  T value{};
  if (auto ok = read(r, value); !ok) return ok.error();
  if (auto ok = r.finish(); !ok) return ok.error();
  return value;
}

// The listing of expected names in "unknown variant" errors: `a`, `a` or `b`,
// one of `a`, `b`, `c`.
std::string expected_names(const std::vector<std::string_view>& names);

}  // namespace vulo::json
