// Raster pages for ordinary Windows print queues: every page of a PDF, or the
// one page of an image, drawn on white paper of the profile's medium at its
// raster resolution and packed into one GDI raster payload.
//
// Stateless; callable from several threads at once.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "config/model.h"
#include "backend/backend.h"
#include "processor/image_decode.h"

namespace vulo::processor {

// Each page at the top-left of its paper, scaled to fit while keeping its
// proportions; on the printer's default paper the paper is the page's size.
Result<backend::ProcessedDocument, backend::ProcessError> render_pdf_for_gdi(std::span<const std::uint8_t> document,
                                                                             const config::SystemQueueProfile& profile,
                                                                             const config::Limits& limits);

// The image centred on its paper, scaled down to fit but never enlarged; on the
// printer's default paper the paper is the image's size.
Result<backend::ProcessedDocument, backend::ProcessError> render_image_for_gdi(
    std::span<const std::uint8_t> document, ImageFormat format, const config::SystemQueueProfile& profile,
    std::uint64_t max_rendered_pixels, std::uint16_t max_page_height_dots);

}  // namespace vulo::processor
