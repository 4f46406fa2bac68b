// Shared by the fuzz targets: the input as text or bytes, and the check that
// ends a run when a property beyond "no crash" fails. A failed check prints
// what broke and aborts, which libFuzzer reports as a crash and keeps the
// input as an artifact.
//
// Each target runs on the fuzzer's single thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "json/reader.h"

namespace vulo::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline std::span<const std::uint8_t> as_bytes(const std::uint8_t* data, std::size_t size) { return {data, size}; }

[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// A reading error points into the text it was read from: a line that exists
// and a column within it.
inline void check_position(std::string_view text, const json::Error& error) {
  check(!error.message.empty(), "a reading error has a message");
  check(error.line >= 1, "a reading error has a line", error.display());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < text.size() && line < error.line; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  check(line == error.line, "a reading error's line is in the text", error.display());
  const std::size_t line_end = std::min(text.find('\n', line_start), text.size());
  check(error.column <= line_end - line_start + 1, "a reading error's column is in its line", error.display());
}

}  // namespace vulo::fuzz
