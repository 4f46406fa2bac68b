// Rendering a Typst body to a PDF: the cheap checks of the body, the page
// preset of the medium, the compilation in a compile host, the page and size
// limits, and the mapping of the library's errors onto TypstError.
//
// Any thread may call these; the TypstCompiler passed in is shared.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "escpos/error.h"
#include "inkloom/result.h"
#include "typst/asset.h"
#include "typst/compiler.h"
#include "typst/error.h"
#include "typst/medium.h"

namespace inkloom::typst {

struct TypstLimits {
  std::uint64_t max_source_bytes = 0;  // maxTypstSourceBytes
  std::uint64_t max_source_chars = 0;  // maxTypstSourceChars
  std::uint64_t max_pages = 0;         // maxPages
  std::uint64_t max_pdf_bytes = 0;     // maxInputBytes: the PDF goes on as an input document
};

// The body checks, in order: empty, too many bytes, not UTF-8, too many
// characters, "#set page", package imports and URLs. Nothing when it passes.
inkloom::Result<void, TypstError> check_body(std::span<const std::uint8_t> body, const TypstLimits& limits);

// Sets the page for the medium, compiles the body with its assets and holds
// the page count against max_pages (before any PDF export).
inkloom::Result<CompiledDocument, escpos::RenderError> compile_typst(TypstCompiler& compiler, std::string_view body,
                                                                     std::span<const JobAsset> assets,
                                                                     const TypstMedium& medium,
                                                                     const TypstLimits& limits);

// The whole road from body bytes to PDF bytes.
inkloom::Result<Bytes, TypstError> render_typst(TypstCompiler& compiler, std::span<const std::uint8_t> body,
                                                std::span<const JobAsset> assets, const TypstMedium& medium,
                                                const TypstLimits& limits);

// TypstCompile and PdfExport keep their message as the one element of the
// list; InvalidRequest and LimitExceeded become Render with their display text.
TypstError to_typst_error(const escpos::RenderError& error);

}  // namespace inkloom::typst
