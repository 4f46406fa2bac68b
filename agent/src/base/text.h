// Small text helpers shared by every module: UTF-8 checks, Unicode white
// space, joining, ASCII digits and letter case, percent-decoding, and the
// quoted diagnostic form of a message. Pure functions; any thread may call
// them.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vulo::text {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, at
// most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD, one for
// each maximal start of a sequence, as the Unicode standard recommends.
std::string replace_invalid_utf8(std::string_view bytes);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t count_chars(std::string_view utf8);

// The parts in order with `separator` between each two; "" for none.
std::string join(std::span<const std::string> parts, std::string_view separator);

// True for every code point Unicode classes as White_Space.
bool is_unicode_space(char32_t c);

// `utf8` with Unicode white space removed from both ends. The input must be
// valid UTF-8.
std::string_view trim_unicode(std::string_view utf8);

// Empty once Unicode white space is removed from both ends.
bool is_blank(std::string_view utf8);

// `text` without the blanks (spaces and horizontal tabs) at both ends, the
// white space that HTTP allows around header values and parameters.
std::string_view trim_blanks(std::string_view text);

// True for 0 to 9.
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The value of a hexadecimal digit (0 to 9, a to f, A to F), or -1 for any
// other byte.
int hex_digit_value(char c);

// `text` with every %XX sequence replaced by its byte; a '%' not followed by
// two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text);

// `c` lower-cased when it is A to Z, else `c`.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` with A to Z lower-cased and every other byte as it stands.
std::string ascii_lowercase(std::string_view text);

// Byte-wise equality after ASCII lower-casing both (only A to Z change).
bool eq_ignore_ascii_case(std::string_view a, std::string_view b);

// True when `text` begins with `prefix`, compared as eq_ignore_ascii_case does.
bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix);

// `text` with Unicode white space removed from both ends and A to Z
// lower-cased: how names typed by people are compared. Valid UTF-8 only.
std::string trimmed_ascii_lowercase(std::string_view utf8);

// The message in double quotes; quote and backslash get a backslash, tab,
// carriage return and line feed become \t, \r and \n, NUL \0, and other
// control characters \u{hex}.
std::string quoted(std::string_view message);

}  // namespace vulo::text
