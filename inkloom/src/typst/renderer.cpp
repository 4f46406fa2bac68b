/*
 * Carries a body from text to PDF bytes. compile_typst builds the preset, fills the request and
 * checks the page count; render_typst hands its document to pdf_of, which turns what is left of
 * the bad outcomes into errors. The first failure ends the run, so a refused medium never reaches
 * the compiler.
 */
#include "typst/renderer.h"

#include <utility>

#include "inkloom/text.h"

namespace inkloom::typst {
namespace {

using escpos::RenderError;

inkloom::Result<Bytes, RenderError> pdf_of(CompiledDocument doc, const TypstLimits& limits) {
  // The order decides which error is reported: a document without pages is named as such before
  // its missing PDF could be.
  if (doc.pages == 0) return RenderError::typst_compile("document has no pages");
  if (doc.exported == CompiledDocument::Export::Failed)
    return RenderError::pdf_export(inkloom::text::join(doc.export_errors, "; "));
  if (doc.exported != CompiledDocument::Export::Done || doc.pdf_bytes == 0) {
    return RenderError::pdf_export("compiler produced an empty PDF");
  }
  // The announced length is compared, not pdf.size(), because a PDF over the maximum arrives
  // without its bytes.
  if (doc.pdf_bytes > limits.max_pdf_bytes) {
    return RenderError::limit_exceeded("PDF is " + std::to_string(doc.pdf_bytes) + " bytes; maximum is " +
                                       std::to_string(limits.max_pdf_bytes));
  }
  return std::move(doc.pdf);
}

}  // namespace

inkloom::Result<CompiledDocument, RenderError> compile_typst(TypstCompiler& compiler, std::string_view body,
                                                             std::span<const AssetView> assets,
                                                             const TypstMedium& medium, const TypstLimits& limits) {
  auto preset = page_preset(medium);
  if (!preset) return preset.error();
  CompileRequest request;
  request.main = main_source(*preset);
  // The body and the assets are views, so the caller's buffers must last until compile returns;
  // the main text is owned by the request.
  request.body = body;
  request.assets = assets;
  request.max_pages = limits.max_pages;
  request.max_pdf_bytes = limits.max_pdf_bytes;
  auto doc = compiler.compile(request);
  if (!doc) return doc.error();
  // Exactly max_pages is allowed: with a limit of 10, 10 pages pass and 11 do not.
  if (doc->pages > limits.max_pages) {
    return RenderError::limit_exceeded("document has " + std::to_string(doc->pages) + " pages; maximum is " +
                                       std::to_string(limits.max_pages));
  }
  return doc;
}

inkloom::Result<Bytes, RenderError> render_typst(TypstCompiler& compiler, std::string_view body,
                                                 std::span<const AssetView> assets, const TypstMedium& medium,
                                                 const TypstLimits& limits) {
  auto doc = compile_typst(compiler, body, assets, medium, limits);
  if (!doc) return doc.error();
  return pdf_of(std::move(*doc), limits);
}

}  // namespace inkloom::typst
