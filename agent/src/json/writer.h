// JSON writing for the agent's records: compact (registration file, journal,
// API bodies) or indented by two blanks (the state file). Keys are written in
// the order the caller gives them, which is each record's declaration order.
// A Writer is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "json/reader.h"

namespace vulo::json {

class Writer {
 public:
  enum class Style { Compact, Indented };
  explicit Writer(Style style = Style::Compact);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& number(std::uint64_t v);
  Writer& number(uint128 v);
  // The shortest text that reads back as `v` (number_text); null for a NaN
  // or an infinity, which JSON cannot carry.
  Writer& number(double v);
  Writer& boolean(bool b);
  Writer& null();

  // The text written so far.
  std::string str() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string to_decimal(uint128 v);

// A finite double as the shortest JSON number that reads back as the same
// value: plain decimals from 1e-5 up to below 1e16, with ".0" after a whole
// number (5.0, -0.0), so a reader still sees a fractional number; outside
// that range a mantissa and exponent without '+' or leading zeros (1e16,
// 1.5e-7). Nothing sensible for NaN or an infinity.
std::string number_text(double v);

}  // namespace vulo::json
