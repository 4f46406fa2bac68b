// TypstError: why a Typst body was refused or did not compile, each variant
// with its fixed display text. The Typst renderer returns it; the API maps
// the variants onto its error codes.
//
// A plain value: built on the rendering thread, copied freely to any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"

namespace vulo::backend {

enum class TypstErrorKind : std::uint8_t {
  Empty,
  InvalidUtf8,
  TooManyBytes,
  TooManyChars,
  SetsPage,
  ExternalImport,
  Compile,
  PdfExport,
  Render,
};

struct TypstError {
  TypstErrorKind kind = TypstErrorKind::Empty;
  // TooManyBytes: the body's length in bytes; TooManyChars: its characters.
  std::uint64_t count = 0;
  // TooManyBytes, TooManyChars: the configured maximum.
  std::uint64_t max = 0;
  // Compile, PdfExport: the compiler's messages, possibly none.
  std::vector<std::string> messages;
  // Render: the whole display text.
  std::string text;

  static TypstError empty() { return of(TypstErrorKind::Empty); }
  static TypstError invalid_utf8() { return of(TypstErrorKind::InvalidUtf8); }
  static TypstError too_many_bytes(std::uint64_t bytes, std::uint64_t max_bytes) {
    return of(TypstErrorKind::TooManyBytes, bytes, max_bytes);
  }
  static TypstError too_many_chars(std::uint64_t chars, std::uint64_t max_chars) {
    return of(TypstErrorKind::TooManyChars, chars, max_chars);
  }
  static TypstError sets_page() { return of(TypstErrorKind::SetsPage); }
  static TypstError external_import() { return of(TypstErrorKind::ExternalImport); }
  static TypstError compile(std::vector<std::string> msgs) {
    TypstError e = of(TypstErrorKind::Compile);
    e.messages = std::move(msgs);
    return e;
  }
  static TypstError pdf_export(std::vector<std::string> msgs) {
    TypstError e = of(TypstErrorKind::PdfExport);
    e.messages = std::move(msgs);
    return e;
  }
  static TypstError render(std::string display_text) {
    TypstError e = of(TypstErrorKind::Render);
    e.text = std::move(display_text);
    return e;
  }

  // The display text, e.g. "Typst source is 262145 bytes; maximum is 262144 bytes".
  std::string message() const {
    switch (kind) {
      case TypstErrorKind::Empty: return "Typst source must not be empty";
      case TypstErrorKind::InvalidUtf8: return "Typst source must be valid UTF-8";
      case TypstErrorKind::TooManyBytes:
        return "Typst source is " + std::to_string(count) + " bytes; maximum is " + std::to_string(max) + " bytes";
      case TypstErrorKind::TooManyChars:
        return "Typst source is " + std::to_string(count) + " characters; maximum is " + std::to_string(max) +
               " characters";
      case TypstErrorKind::SetsPage: return "Typst body must not set page properties";
      case TypstErrorKind::ExternalImport: return "Typst body must not import external packages or URLs";
      case TypstErrorKind::Compile: return with_messages("Typst compilation failed");
      case TypstErrorKind::PdfExport: return with_messages("Typst PDF export failed");
      case TypstErrorKind::Render: return text;
    }
    return text;
  }

  bool operator==(const TypstError&) const = default;

 private:
  static TypstError of(TypstErrorKind k, std::uint64_t n = 0, std::uint64_t m = 0) {
    TypstError e;
    e.kind = k;
    e.count = n;
    e.max = m;
    return e;
  }

  std::string with_messages(std::string_view head) const {
    std::string out(head);
    if (!messages.empty()) {
      out += ": ";
      out += text::join(messages, "; ");
    }
    return out;
  }
};

}  // namespace vulo::backend
