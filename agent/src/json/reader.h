// Typed JSON reading shared by every record of the agent (configuration,
// state file, registration, journal, request bodies).
//
// The typed readers pull tokens one at a time from a tokenizer that walks the
// text in place: nothing of the text is kept beyond the token being looked
// at, so a value under a key that is skipped costs time but no memory, and
// only what a record takes for itself is held. Reading token by token, rather
// than building a DOM, lets a record see a repeated key instead of silently
// keeping the last one. Numbers keep their raw text, strings are checked to
// be UTF-8, and nesting is bounded rather than recursed. A syntax fault
// becomes a token at the place it was found, so faults are reported in
// document order, as a streaming reader would.
//
// Error texts follow one fixed vocabulary ("missing field `x`", "invalid
// type: null, expected u16", ...) with " at line L column C" appended.
//
// A Reader is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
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
  Null,
  True,
  False,
  Number,
  String,
  StartObject,
  Key,
  EndObject,
  StartArray,
  EndArray,
  Fault,  // a syntax error; `text` holds its message
};

struct Token {
  TokenKind kind;
  std::uint32_t at;  // 1 + byte offset of the token's first character (the end for a fault at the end)
  // String or key contents (unescaped), raw number text, fault message. It
  // points into the text or into the reader, and stays valid until the reader
  // has moved two tokens further.
  std::string_view text;
};

__extension__ typedef unsigned __int128 uint128;

class Tokenizer;

// What a reader over one value of a text leaves out of that value: nothing,
// the member named `key` of an object, or the first element of an array (so
// that a tagged choice's payload is read without its tag).
struct Omit {
  enum Part : std::uint8_t { Nothing, Member, FirstElement };
  Part part = Nothing;
  std::string_view key;
};

class Reader {
 public:
  // Reads `text`, which must outlive the reader.
  explicit Reader(std::string_view text);

  // A reader over the one value of `text` that begins at token position
  // `value_at`, a value another reader has passed over already (so it is well
  // formed): the way a choice reads what it has found. Every error it reports
  // carries the position `at` of the enclosing value.
  Reader(std::string_view text, std::uint32_t value_at, std::uint32_t at, Omit omit = {});

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  // The next token, not consumed; a fault kind at the end of the input.
  const Token& peek();
  // Consumes the next token; a syntax fault is returned as the error.
  R<const Token*> next();

  // Skips one whole value (which must still be well formed) without keeping it.
  R<void> skip_value();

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
  // An error at end_offset(), also in a reader whose errors have a fixed
  // position: where a reader over the value just passed over would place it.
  Error error_at_end(std::string message) const;

  // "integer `5`", "string \"x\"", "map", "null", ... for the value starting at `t`.
  static std::string unexpected(const Token& t);

  std::string_view source() const { return text_; }
  std::uint32_t end_offset() const { return last_at_; }  // position of the last consumed token

 private:
  // Fills `out` with the next token that is not left out; false at the end.
  bool pull(Token& out);
  void consume();
  Error error_at_offset(std::uint32_t offset, std::string message) const;

  std::string_view text_;
  std::uint32_t start_ = 0;  // where the tokenizer began
  bool one_value_ = false;   // a reader over one value of the text
  std::unique_ptr<Tokenizer> tokens_;
  // The token looked at and the one consumed before it, alternately.
  std::array<Token, 2> slots_{};
  std::array<std::string, 2> buffers_;  // the text of each slot's token where it is not a piece of the text
  std::uint8_t ahead_ = 0;
  bool have_ahead_ = false;
  bool exhausted_ = false;
  std::uint32_t last_at_ = 0;
  bool fixed_ = false;
  std::uint32_t fixed_at_ = 0;
  Omit omit_;
  bool omitted_ = false;
  std::size_t depth_ = 0;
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
