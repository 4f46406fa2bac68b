// The document processor: turns a PDF, PNG or JPEG into what the spooler
// transport sends for a printer profile (ESC/POS, the PDF itself, or GDI raster
// pages), within the configured limits.
//
// Stateless: every call builds its own reader, context and encoder, so calls
// from several blocking workers at once are independent.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/result.h"
#include "config/model.h"
#include "backend/backend.h"
#include "processor/image_decode.h"
#include "processor/pdf_reader.h"

namespace vulo::processor {

Result<backend::ProcessedDocument, backend::ProcessError> process_document(std::span<const std::uint8_t> document,
                                                                           backend::DocumentKind kind,
                                                                           const config::PrinterProfile& profile,
                                                                           const config::Limits& limits);

// A PNG or JPEG on a thermal printer: scaled down to the dot width or centred
// on it, blank rows trimmed, encoded as one ESC/POS page.
Result<backend::ProcessedDocument, backend::ProcessError> render_image_for_escpos(
    std::span<const std::uint8_t> document, ImageFormat format, const config::ThermalProfile& profile,
    const config::Limits& limits);

// The DocumentProcessor that start-up hands to the shared handler state.
class StandardDocumentProcessor final : public backend::DocumentProcessor {
 public:
  Result<backend::ProcessedDocument, backend::ProcessError> process(std::span<const std::uint8_t> document,
                                                                    backend::DocumentKind kind,
                                                                    const config::PrinterProfile& profile,
                                                                    const config::Limits& limits) const override;
};

// Shared by the PDF roads.

// Opens a PDF and holds its page count against `max_pages`, before anything
// is rendered.
Result<PdfReader, backend::ProcessError> open_pdf(std::span<const std::uint8_t> document, std::uint64_t max_pages);

// The size of a page, or InvalidPdf when it is not finite and positive (or
// the page does not load).
Result<PageSize, backend::ProcessError> usable_page_size(PdfReader& reader, std::uint64_t index);

// ceil(value) as an unsigned 64-bit integer, saturating at both ends.
std::uint64_t ceil_saturating(float value);

}  // namespace vulo::processor
