// Compiling a Typst body to a PDF: the page preset of the medium, the
// compilation in a compile host, and the page and size limits of the result.
// The body's own checks (its size, its encoding, what it may not contain) are
// the caller's.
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
#include "typst/medium.h"

namespace inkloom::typst {

struct TypstLimits {
  std::uint64_t max_pages = 0;      // maxPages
  std::uint64_t max_pdf_bytes = 0;  // maxInputBytes: the PDF goes on as an input document
};

// Sets the page for the medium, compiles the body with its assets and holds
// the page count against max_pages (before any PDF export).
inkloom::Result<CompiledDocument, escpos::RenderError> compile_typst(TypstCompiler& compiler, std::string_view body,
                                                                     std::span<const AssetView> assets,
                                                                     const TypstMedium& medium,
                                                                     const TypstLimits& limits);

// The whole road from a body's text to PDF bytes: compile_typst, then a
// document without pages, a failed or empty export and a PDF longer than
// max_pdf_bytes are errors.
inkloom::Result<Bytes, escpos::RenderError> render_typst(TypstCompiler& compiler, std::string_view body,
                                                         std::span<const AssetView> assets, const TypstMedium& medium,
                                                         const TypstLimits& limits);

}  // namespace inkloom::typst
