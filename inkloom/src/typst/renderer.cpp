#include "typst/renderer.h"

#include <array>

#include "inkloom/text.h"

namespace inkloom::typst {
namespace {

using escpos::RenderError;
using escpos::RenderErrorKind;

// Plain substring tests over the whole text, comments and strings included:
// the page belongs to the agent, and a body brings nothing from outside.
constexpr std::string_view kSetsPage = "#set page";
constexpr std::array<std::string_view, 5> kExternal = {"@preview/", "#import @", "#include @", "http://", "https://"};

inkloom::Result<Bytes, RenderError> pdf_of(CompiledDocument doc, const TypstLimits& limits) {
  if (doc.pages == 0) return RenderError::typst_compile("document has no pages");
  if (doc.exported == CompiledDocument::Export::Failed)
    return RenderError::pdf_export(join_messages(doc.export_errors));
  if (doc.exported != CompiledDocument::Export::Done || doc.pdf_bytes == 0) {
    return RenderError::pdf_export("compiler produced an empty PDF");
  }
  if (doc.pdf_bytes > limits.max_pdf_bytes) {
    return RenderError::limit_exceeded("PDF is " + std::to_string(doc.pdf_bytes) + " bytes; maximum is " +
                                       std::to_string(limits.max_pdf_bytes));
  }
  return std::move(doc.pdf);
}

}  // namespace

inkloom::Result<void, TypstError> check_body(std::span<const std::uint8_t> body, const TypstLimits& limits) {
  if (body.empty()) return TypstError::empty();
  if (body.size() > limits.max_source_bytes) return TypstError::too_many_bytes(body.size(), limits.max_source_bytes);
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  if (!inkloom::text::is_valid_utf8(text)) return TypstError::invalid_utf8();
  const std::uint64_t chars = inkloom::text::count_chars(text);
  if (chars > limits.max_source_chars) return TypstError::too_many_chars(chars, limits.max_source_chars);
  if (text.find(kSetsPage) != std::string_view::npos) return TypstError::sets_page();
  for (const auto needle : kExternal) {
    if (text.find(needle) != std::string_view::npos) return TypstError::external_import();
  }
  return {};
}

inkloom::Result<CompiledDocument, RenderError> compile_typst(TypstCompiler& compiler, std::string_view body,
                                                             std::span<const JobAsset> assets,
                                                             const TypstMedium& medium, const TypstLimits& limits) {
  auto preset = page_preset(medium);
  if (!preset) return preset.error();
  CompileRequest request;
  request.main = main_source(*preset);
  request.body = body;
  request.assets = assets;
  request.max_pages = limits.max_pages;
  request.max_pdf_bytes = limits.max_pdf_bytes;
  auto doc = compiler.compile(request);
  if (!doc) return doc.error();
  if (doc->pages > limits.max_pages) {
    return RenderError::limit_exceeded("document has " + std::to_string(doc->pages) + " pages; maximum is " +
                                       std::to_string(limits.max_pages));
  }
  return doc;
}

inkloom::Result<Bytes, TypstError> render_typst(TypstCompiler& compiler, std::span<const std::uint8_t> body,
                                                std::span<const JobAsset> assets, const TypstMedium& medium,
                                                const TypstLimits& limits) {
  if (auto ok = check_body(body, limits); !ok) return ok.error();
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  auto doc = compile_typst(compiler, text, assets, medium, limits);
  if (!doc) return to_typst_error(doc.error());
  auto pdf = pdf_of(std::move(*doc), limits);
  if (!pdf) return to_typst_error(pdf.error());
  return std::move(*pdf);
}

TypstError to_typst_error(const RenderError& error) {
  switch (error.kind) {
    case RenderErrorKind::TypstCompile: return TypstError::compile({error.text});
    case RenderErrorKind::PdfExport: return TypstError::pdf_export({error.text});
    case RenderErrorKind::InvalidRequest:
    case RenderErrorKind::LimitExceeded:
    case RenderErrorKind::EscPos: return TypstError::render(error.message());
  }
  return TypstError::render(error.message());
}

}  // namespace inkloom::typst
