// RenderError: the error of the printing library, one variant per kind of
// failure, each carrying a message that its display text wraps. Also the
// dot-width check that both the ESC/POS encoder and the Typst renderer apply
// to a thermal profile before rendering for it.
//
// Plain values and a pure function: usable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "inkloom/result.h"

namespace inkloom::escpos {

enum class RenderErrorKind : std::uint8_t {
  InvalidRequest,
  TypstCompile,
  PdfExport,
  LimitExceeded,
  EscPos,
};

struct RenderError {
  RenderErrorKind kind = RenderErrorKind::InvalidRequest;
  std::string text;

  RenderError() = default;
  RenderError(RenderErrorKind k, std::string message) : kind(k), text(std::move(message)) {}

  static RenderError invalid_request(std::string message) {
    return {RenderErrorKind::InvalidRequest, std::move(message)};
  }
  static RenderError typst_compile(std::string message) { return {RenderErrorKind::TypstCompile, std::move(message)}; }
  static RenderError pdf_export(std::string message) { return {RenderErrorKind::PdfExport, std::move(message)}; }
  static RenderError limit_exceeded(std::string message) {
    return {RenderErrorKind::LimitExceeded, std::move(message)};
  }
  static RenderError escpos(std::string message) { return {RenderErrorKind::EscPos, std::move(message)}; }

  // The display text, e.g. "rendering limit exceeded: ESC/POS output is too large".
  std::string message() const {
    switch (kind) {
      case RenderErrorKind::InvalidRequest: return "invalid request: " + text;
      case RenderErrorKind::TypstCompile: return "Typst compilation failed: " + text;
      case RenderErrorKind::PdfExport: return "Typst PDF export failed: " + text;
      case RenderErrorKind::LimitExceeded: return "rendering limit exceeded: " + text;
      case RenderErrorKind::EscPos: return "ESC/POS encoding failed: " + text;
    }
    return text;
  }

  bool operator==(const RenderError&) const = default;
};

// Succeeds when the dot width is not 0 and a multiple of 8 (one byte of dots
// per 8 columns); otherwise InvalidRequest "dotWidth must be a non-zero
// multiple of 8".
inkloom::Result<void, RenderError> check_dot_width(std::uint16_t dot_width);

}  // namespace inkloom::escpos
