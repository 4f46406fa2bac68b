// HostedTypstRenderer: the agent's TypstRenderer. It checks the body against
// the configured source limits and what a body may not contain, derives the
// page medium and the numeric limits from the printer profile and the
// configured Limits, has inkloom compile the body in its compile hosts, and
// turns the library's errors into TypstError.
//
// Created once (AppState) and shared; render_bundle may run on several
// blocking workers at once. The free functions are pure.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "config/model.h"
#include "backend/backend.h"
#include "escpos/error.h"
#include "typst/compiler.h"
#include "typst/medium.h"
#include "typst/renderer.h"

namespace vulo::typst {

// Thermal profiles below 385 dots are 58 mm rolls, wider ones 80 mm rolls;
// a system queue's paper gives its own medium.
inkloom::typst::TypstMedium medium_for(const config::PrinterProfile& profile);

// The page and size limits of a compilation; the PDF is held against
// maxInputBytes because it goes on as an input document.
inkloom::typst::TypstLimits typst_limits(const config::Limits& limits);

// The body checks, in order: empty, too many bytes (maxTypstSourceBytes), not
// UTF-8, too many characters (maxTypstSourceChars), "#set page", package
// imports and URLs. Nothing when it passes.
Result<void, backend::TypstError> check_body(std::span<const std::uint8_t> body, const config::Limits& limits);

// TypstCompile and PdfExport keep their message as the one element of the
// list; the other kinds become Render with their display text.
backend::TypstError to_typst_error(const inkloom::escpos::RenderError& error);

class HostedTypstRenderer final : public backend::TypstRenderer {
 public:
  explicit HostedTypstRenderer(std::shared_ptr<inkloom::typst::TypstCompiler> compiler);

  // A renderer on the runtime files beside the executable; no host starts
  // before the first job.
  static std::shared_ptr<HostedTypstRenderer> create();

  Result<std::vector<std::uint8_t>, backend::TypstError> render_bundle(std::span<const std::uint8_t> body,
                                                                       std::span<const backend::JobAsset> assets,
                                                                       const config::PrinterProfile& profile,
                                                                       const config::Limits& limits) const override;

 private:
  std::shared_ptr<inkloom::typst::TypstCompiler> compiler_;
};

}  // namespace vulo::typst
