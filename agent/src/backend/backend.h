// The four back-ends through which the HTTP API and the remote relay reach the
// print pipeline and the scales, and the records that pass through them: the
// document and output kinds, the processed document, the asset of a Typst
// job, the processing error and the composite error of one print job.
//
// Each back-end is created once, held through a shared pointer and may be
// called from several threads at once; every operation blocks, so callers run
// it on a worker for blocking work. The records are plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "config/model.h"
#include "backend/scale_reading.h"
#include "backend/print_job_error.h"
#include "backend/typst_error.h"

namespace vulo::backend {

// One file a Typst job brings along (a logo, a banner, a QR code), visible to
// the compiler under its name relative to the project root.
struct JobAsset {
  // Path relative to the project root with "/" separators, e.g.
  // "assets/tenant-logo.png".
  std::string name;
  std::vector<std::uint8_t> bytes;

  bool operator==(const JobAsset&) const = default;
};

enum class DocumentKind : std::uint8_t {
  Pdf,        // printed natively where the profile prefers it, rasterised otherwise
  PdfRaster,  // a PDF that must be rasterised even where native PDF is preferred
  Png,
  Jpeg,
};

enum class OutputKind : std::uint8_t {
  EscPosRaw,            // ESC/POS stream, spooled as "RAW"
  Pdf,                  // the input PDF unchanged, spooled as "PDF"
  WindowsGdiRgbaPages,  // a GDI raster payload, drawn page by page
};

// The name under which an output kind appears in log fields.
constexpr std::string_view log_name(OutputKind kind) {
  switch (kind) {
    case OutputKind::EscPosRaw: return "EscPosRaw";
    case OutputKind::Pdf: return "Pdf";
    case OutputKind::WindowsGdiRgbaPages: return "WindowsGdiRgbaPages";
  }
  return "EscPosRaw";
}

struct ProcessedDocument {
  std::vector<std::uint8_t> bytes;  // what the transport sends
  std::uint64_t pages = 0;
  OutputKind kind = OutputKind::EscPosRaw;

  bool operator==(const ProcessedDocument&) const = default;
};

enum class ProcessErrorKind : std::uint8_t {
  InvalidPdf,
  InvalidImage,
  NoPages,
  TooManyPages,
  PageTooHigh,
  PixelLimit,
  Encoder,
};

struct ProcessError {
  ProcessErrorKind kind = ProcessErrorKind::InvalidPdf;
  // TooManyPages: the document's page count.
  std::uint64_t pages = 0;
  // PageTooHigh: the 1-based page number.
  std::uint64_t page = 0;
  // PageTooHigh: the rendered height in dots or pixels.
  std::uint64_t height = 0;
  // TooManyPages: maxPages; PageTooHigh: maxPageHeightDots.
  std::uint64_t max = 0;
  // Encoder: whether the encoder stopped at the output limit.
  bool output_too_large = false;

  static ProcessError invalid_pdf() { return of(ProcessErrorKind::InvalidPdf); }
  static ProcessError invalid_image() { return of(ProcessErrorKind::InvalidImage); }
  static ProcessError no_pages() { return of(ProcessErrorKind::NoPages); }
  static ProcessError too_many_pages(std::uint64_t page_count, std::uint64_t max_pages) {
    ProcessError e = of(ProcessErrorKind::TooManyPages);
    e.pages = page_count;
    e.max = max_pages;
    return e;
  }
  static ProcessError page_too_high(std::uint64_t page_number, std::uint64_t page_height, std::uint16_t max_height) {
    ProcessError e = of(ProcessErrorKind::PageTooHigh);
    e.page = page_number;
    e.height = page_height;
    e.max = max_height;
    return e;
  }
  static ProcessError pixel_limit() { return of(ProcessErrorKind::PixelLimit); }
  static ProcessError encoder(bool too_large) {
    ProcessError e = of(ProcessErrorKind::Encoder);
    e.output_too_large = too_large;
    return e;
  }

  // The display text, e.g. "PDF contains 12 pages; configured maximum is 10".
  std::string message() const {
    switch (kind) {
      case ProcessErrorKind::InvalidPdf: return "PDF is malformed or uses unsupported features";
      case ProcessErrorKind::InvalidImage: return "image is malformed or not encoded as the declared media type";
      case ProcessErrorKind::NoPages: return "PDF contains no pages";
      case ProcessErrorKind::TooManyPages:
        return "PDF contains " + std::to_string(pages) + " pages; configured maximum is " + std::to_string(max);
      case ProcessErrorKind::PageTooHigh:
        return "rendered page " + std::to_string(page) + " is " + std::to_string(height) +
               " dots high; configured maximum is " + std::to_string(max);
      case ProcessErrorKind::PixelLimit: return "rendered document exceeds configured pixel limit";
      case ProcessErrorKind::Encoder:
        return output_too_large ? "generated printer output exceeds configured limit"
                                : "rendered page pixels do not match the thermal profile";
    }
    return "PDF is malformed or uses unsupported features";
  }

  bool operator==(const ProcessError&) const = default;

 private:
  static ProcessError of(ProcessErrorKind k) {
    ProcessError e;
    e.kind = k;
    return e;
  }
};

// The failure of one print job: the step that failed and its error.
struct PrintJobError {
  std::variant<TypstError, ProcessError, WindowsPrintJobError> cause;

  static PrintJobError typst(TypstError e) { return PrintJobError{{std::move(e)}}; }
  static PrintJobError document(ProcessError e) { return PrintJobError{{std::move(e)}}; }
  static PrintJobError transport(WindowsPrintJobError e) { return PrintJobError{{std::move(e)}}; }

  const TypstError* as_typst() const { return std::get_if<TypstError>(&cause); }
  const ProcessError* as_document() const { return std::get_if<ProcessError>(&cause); }
  const WindowsPrintJobError* as_transport() const { return std::get_if<WindowsPrintJobError>(&cause); }

  // The display text of the carried error.
  std::string message() const {
    return std::visit([](const auto& e) { return e.message(); }, cause);
  }

  bool operator==(const PrintJobError&) const = default;
};

// Turns a document into printer output. Reads nothing but its arguments and
// keeps nothing between calls.
struct DocumentProcessor {
  virtual ~DocumentProcessor() = default;

  virtual Result<ProcessedDocument, ProcessError> process(std::span<const std::uint8_t> document, DocumentKind kind,
                                                          const config::PrinterProfile& profile,
                                                          const config::Limits& limits) const = 0;
};

// Lists the computer's print queues and submits processed output to one.
struct PrinterBackend {
  virtual ~PrinterBackend() = default;

  // Queue names, sorted and without duplicates.
  virtual Result<std::vector<std::string>, WindowsPrintJobError> list_queues() const = 0;

  // The spooler's job id as decimal text. `media` is present for system-queue
  // profiles and absent for thermal ones.
  virtual Result<std::string, WindowsPrintJobError> submit(std::string_view queue_name, std::string_view job_name,
                                                           OutputKind kind, std::span<const std::uint8_t> bytes,
                                                           const std::optional<config::PageMedia>& media) const = 0;
};

// Reads one configured scale.
struct ScaleReader {
  virtual ~ScaleReader() = default;

  virtual Result<ScaleReading, ScaleError> read(const config::ScaleConfig& scale) const = 0;
};

// Compiles a Typst body into a PDF for a printer profile.
struct TypstRenderer {
  virtual ~TypstRenderer() = default;

  // `body` is the body as received; the renderer tests its UTF-8 form.
  virtual Result<std::vector<std::uint8_t>, TypstError> render_bundle(std::span<const std::uint8_t> body,
                                                                      std::span<const JobAsset> assets,
                                                                      const config::PrinterProfile& profile,
                                                                      const config::Limits& limits) const = 0;

  // A body without assets.
  Result<std::vector<std::uint8_t>, TypstError> render(std::span<const std::uint8_t> body,
                                                       const config::PrinterProfile& profile,
                                                       const config::Limits& limits) const {
    return render_bundle(body, {}, profile, limits);
  }
};

}  // namespace vulo::backend
