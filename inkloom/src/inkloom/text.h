// Text helpers of the printing library, which the agent's own text helpers
// build on too, so that one decoder judges every text. Pure functions; any
// thread may call them.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace inkloom::text {

// Decodes the scalar value that starts at byte `at` of `bytes` into `out`;
// returns its length in bytes, or 0 when the sequence there is ill-formed
// (overlong, a surrogate, beyond U+10FFFF, or cut short). `at` must lie
// inside `bytes`.
std::size_t decode_utf8(std::string_view bytes, std::size_t at, char32_t& out);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t count_chars(std::string_view utf8);

// The parts in order with `separator` between each two; "" for none.
std::string join(std::span<const std::string> parts, std::string_view separator);

}  // namespace inkloom::text
