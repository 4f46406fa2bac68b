#include "typst/typst_renderer.h"

#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log.h"
#include "log/targets.h"

namespace vulo::typst {

using inkloom::typst::TypstMedium;

TypstMedium medium_for(const config::PrinterProfile& profile) {
  if (const auto* thermal = profile.thermal()) {
    return thermal->dot_width < 385 ? TypstMedium::thermal58(thermal->dot_width)
                                    : TypstMedium::thermal80(thermal->dot_width);
  }
  const config::PageMedia& media = profile.system_queue()->media;
  switch (media.kind) {
    case config::PageMedia::Kind::PrinterDefault: return TypstMedium::printer_default();
    case config::PageMedia::Kind::A4: return TypstMedium::a4();
    case config::PageMedia::Kind::A5: return TypstMedium::a5();
    case config::PageMedia::Kind::Labels: return TypstMedium::labels(media.labels.width_mm, media.labels.height_mm);
  }
  return TypstMedium::printer_default();
}

inkloom::typst::TypstLimits typst_limits(const config::Limits& limits) {
  return {limits.max_typst_source_bytes, limits.max_typst_source_chars, limits.max_pages, limits.max_input_bytes};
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
    log::emit_fields(level == inkloom::LogLevel::Warn ? log::Level::Warn : log::Level::Info, log::targets::kTypst,
                     message, own);
  };
  return std::make_shared<HostedTypstRenderer>(
      std::make_shared<inkloom::typst::TypstCompiler>(std::move(options), inkloom::typst::system_host_launcher()));
}

Result<std::vector<std::uint8_t>, inkloom::typst::TypstError> HostedTypstRenderer::render_bundle(
    std::span<const std::uint8_t> body, std::span<const backend::JobAsset> assets,
    const config::PrinterProfile& profile, const config::Limits& limits) const {
  return inkloom::typst::render_typst(*compiler_, body, assets, medium_for(profile), typst_limits(limits));
}

}  // namespace vulo::typst
