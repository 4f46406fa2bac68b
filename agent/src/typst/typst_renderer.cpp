/*
 * Takes a Typst body from a job to a PDF or a TypstError. render_bundle runs check_body first, so
 * a refused body never gets as far as the compiler, then derives medium and limits from the
 * profile and Limits of that call and hands everything to render_typst. A failure there comes back
 * through to_typst_error. The one piece of state is the shared compiler set in the constructor;
 * the rest is worked out anew on each call.
 */
#include "typst/typst_renderer.h"

#include <array>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "log/log.h"
#include "log/targets.h"

namespace vulo::typst {
namespace {

using backend::TypstError;
using inkloom::escpos::RenderError;
using inkloom::escpos::RenderErrorKind;
using inkloom::typst::TypstMedium;

// Plain substring tests over the whole text, comments and strings included:
// the page belongs to the agent, and a body brings nothing from outside.
constexpr std::string_view kSetsPage = "#set page";
constexpr std::array<std::string_view, 5> kExternal = {"@preview/", "#import @", "#include @", "http://", "https://"};

// The view borrows the body's bytes, so the body must outlive it.
std::string_view text_of(std::span<const std::uint8_t> body) {
  return {reinterpret_cast<const char*>(body.data()), body.size()};
}

}  // namespace

TypstMedium medium_for(const config::PrinterProfile& profile) {
  if (const auto* thermal = profile.thermal()) {
    // Valid dot widths are multiples of 8, so the threshold falls between 384 (58 mm) and the next
    // width, 392 (80 mm).
    return thermal->dot_width < 385 ? TypstMedium::thermal58(thermal->dot_width)
                                    : TypstMedium::thermal80(thermal->dot_width);
  }
  // A profile is either thermal or a system queue, so system_queue() is taken to be non-null here.
  const config::PageMedia& media = profile.system_queue()->media;
  switch (media.kind) {
    case config::PageMedia::Kind::PrinterDefault: return TypstMedium::printer_default();
    case config::PageMedia::Kind::A4: return TypstMedium::a4();
    case config::PageMedia::Kind::A5: return TypstMedium::a5();
    case config::PageMedia::Kind::Labels: return TypstMedium::labels(media.labels.width_mm, media.labels.height_mm);
  }
  // Reached when kind holds none of the values listed above.
  return TypstMedium::printer_default();
}

inkloom::typst::TypstLimits typst_limits(const config::Limits& limits) {
  // Filled by position: the page limit first, then the byte limit of the PDF.
  return {limits.max_pages, limits.max_input_bytes};
}

Result<void, TypstError> check_body(std::span<const std::uint8_t> body, const config::Limits& limits) {
  if (body.empty()) return TypstError::empty();
  // The comparison is strict, so a body of exactly the limit passes. Running before the scans
  // below, it also bounds how much text they read.
  if (body.size() > limits.max_typst_source_bytes) {
    return TypstError::too_many_bytes(body.size(), limits.max_typst_source_bytes);
  }
  const std::string_view text = text_of(body);
  if (!text::is_valid_utf8(text)) return TypstError::invalid_utf8();
  // Characters are counted on text already known to be valid UTF-8.
  const std::uint64_t chars = text::count_chars(text);
  if (chars > limits.max_typst_source_chars) return TypstError::too_many_chars(chars, limits.max_typst_source_chars);
  if (text.find(kSetsPage) != std::string_view::npos) return TypstError::sets_page();
  for (const auto needle : kExternal) {
    if (text.find(needle) != std::string_view::npos) return TypstError::external_import();
  }
  return {};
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

HostedTypstRenderer::HostedTypstRenderer(std::shared_ptr<inkloom::typst::TypstCompiler> compiler)
    : compiler_(std::move(compiler)) {}

std::shared_ptr<HostedTypstRenderer> HostedTypstRenderer::create() {
  inkloom::typst::TypstCompilerOptions options = inkloom::typst::default_compiler_options();
  // What the compiler tells of its hosts.
  options.log = [](inkloom::LogLevel level, std::string_view message, std::span<const inkloom::LogField> fields) {
    std::vector<log::Field> own;
    own.reserve(fields.size());
    for (const inkloom::LogField& field : fields) own.emplace_back(field.name, field.value);
    // Levels other than Warn are logged as Info.
    log::emit_fields(level == inkloom::LogLevel::Warn ? log::Level::Warn : log::Level::Info, log::targets::kTypst,
                     message, own);
  };
  // options is moved away here, so the log callback has to be set before this point.
  return std::make_shared<HostedTypstRenderer>(
      std::make_shared<inkloom::typst::TypstCompiler>(std::move(options), inkloom::typst::system_host_launcher()));
}

Result<std::vector<std::uint8_t>, TypstError> HostedTypstRenderer::render_bundle(
    std::span<const std::uint8_t> body, std::span<const backend::JobAsset> assets,
    const config::PrinterProfile& profile, const config::Limits& limits) const {
  if (auto checked = check_body(body, limits); !checked) return checked.error();
  // The compiler reads the job's own names and bytes; nothing is copied.
  std::vector<inkloom::typst::AssetView> views;
  views.reserve(assets.size());
  // The views point into assets, which must stay in place until render_typst returns.
  for (const backend::JobAsset& asset : assets) views.push_back({asset.name, asset.bytes});
  auto pdf = inkloom::typst::render_typst(*compiler_, text_of(body), views, medium_for(profile), typst_limits(limits));
  if (!pdf) return to_typst_error(pdf.error());
  return std::move(*pdf);
}

}  // namespace vulo::typst
