// GdiPayload: the in-memory byte format in which rendered pages for an
// ordinary Windows print queue travel from the document processor to the
// spooler transport. The processor writes it page by page; the transport
// parses it back into page views before it opens any queue.
//
//   header:  "VULOGDI1", dpi (u16), page count (u32)
//   page:    width (u16), height (u16), width × height × 4 RGBA bytes
// All integers little-endian, nothing aligned or padded.
//
// A writer is used by one thread; parse() is a pure function.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "backend/print_job_error.h"
#include "base/result.h"

namespace vulo::backend {

struct GdiPayloadError {
  enum class Kind : std::uint8_t { Malformed, Truncated };
  Kind kind = Kind::Malformed;

  static GdiPayloadError malformed() { return {Kind::Malformed}; }
  static GdiPayloadError truncated() { return {Kind::Truncated}; }

  PrintJobFailure failure() const {
    return kind == Kind::Truncated ? PrintJobFailure::PayloadTruncated : PrintJobFailure::PayloadMalformed;
  }
  // "Windows GDI print payload is malformed" or "... is truncated".
  std::string message() const { return std::string(failure_text(failure())); }

  bool operator==(const GdiPayloadError&) const = default;
};

// One page as parsed: its pixels are a view into the payload, which must
// outlive the page.
struct GdiPage {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::span<const std::uint8_t> pixels;
};

struct ParsedGdiPayload {
  std::uint16_t dpi = 0;
  std::vector<GdiPage> pages;
};

class GdiPayload {
 public:
  static constexpr std::size_t kHeaderSize = 14;

  // A payload holding only the header, with a page count of 0.
  explicit GdiPayload(std::uint16_t dpi);

  // Appends one page and counts it in the header. `rgba` must hold exactly
  // width × height × 4 bytes; the caller guarantees it.
  void push_page(std::uint16_t width, std::uint16_t height, std::span<const std::uint8_t> rgba);

  // Appends a page of opaque white pixels and counts it; returns its pixel
  // block, valid until the next page is added, for drawing in place.
  std::span<std::uint8_t> push_white_page(std::uint16_t width, std::uint16_t height);

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t> take_bytes() && { return std::move(bytes_); }

  // The dpi and the pages in payload order. Pages of width or height 0 are
  // passed on as they are, with an empty pixel view.
  static Result<ParsedGdiPayload, GdiPayloadError> parse(std::span<const std::uint8_t> payload);

 private:
  void push_page_header(std::uint16_t width, std::uint16_t height);

  std::vector<std::uint8_t> bytes_;
};

}  // namespace vulo::backend
