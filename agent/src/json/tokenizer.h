// The JSON reader's tokenizer: the text walked in place, token by token, as
// RapidJSON's iterative parser would walk it. Internal to the json module,
// which only Reader uses it; one thread at a time, like the reader.
#pragma once

#include <rapidjson/encodings.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"

namespace vulo::json {
namespace detail {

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

}  // namespace detail
}  // namespace vulo::json

// Lets RapidJSON work on a local copy of the stream while it reads a number.
template <>
struct rapidjson::StreamTraits<vulo::json::detail::BoundedStream> {
  enum { copyOptimization = 1 };
};

namespace vulo::json {

// 1 + a byte offset: the position tokens and errors carry.
inline std::uint32_t position(std::size_t offset) { return static_cast<std::uint32_t>(offset + 1); }

// A number's raw text holds neither a fraction nor an exponent.
inline bool is_integer_text(std::string_view s) { return s.find_first_of(".eE") == std::string_view::npos; }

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
    Start,
    Finish,
    ObjectInitial,
    MemberKey,
    KeyValueDelimiter,
    MemberValue,
    MemberDelimiter,
    ArrayInitial,
    Element,
    ElementDelimiter,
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
  detail::BoundedStream in_;
  bool one_value_;
  bool done_ = false;
  State state_ = State::Start;
  std::vector<Frame> frames_;
  rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, detail::NewAllocator> scalars_;
};

}  // namespace vulo::json
