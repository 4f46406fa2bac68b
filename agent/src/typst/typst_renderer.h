// HostedTypstRenderer: the agent's TypstRenderer. It derives the page medium
// and the numeric limits from the printer profile and the configured Limits
// and has inkloom compile the body in its compile hosts.
//
// Created once (AppState) and shared; render_bundle may run on several
// blocking workers at once.
#pragma once

#include <memory>

#include "config/model.h"
#include "backend/backend.h"
#include "typst/compiler.h"
#include "typst/medium.h"
#include "typst/renderer.h"

namespace vulo::typst {

// Thermal profiles below 385 dots are 58 mm rolls, wider ones 80 mm rolls;
// a system queue's paper gives its own medium.
inkloom::typst::TypstMedium medium_for(const config::PrinterProfile& profile);

// The limits of a Typst job; the PDF is held against maxInputBytes because
// it goes on as an input document.
inkloom::typst::TypstLimits typst_limits(const config::Limits& limits);

class HostedTypstRenderer final : public backend::TypstRenderer {
 public:
  explicit HostedTypstRenderer(std::shared_ptr<inkloom::typst::TypstCompiler> compiler);

  // A renderer on the runtime files beside the executable; no host starts
  // before the first job.
  static std::shared_ptr<HostedTypstRenderer> create();

  Result<std::vector<std::uint8_t>, inkloom::typst::TypstError> render_bundle(
      std::span<const std::uint8_t> body, std::span<const backend::JobAsset> assets,
      const config::PrinterProfile& profile, const config::Limits& limits) const override;

 private:
  std::shared_ptr<inkloom::typst::TypstCompiler> compiler_;
};

}  // namespace vulo::typst
