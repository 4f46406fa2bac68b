// Helpers for the in-process tests of the job execution and of the modules
// above it (the API routes, the relay): an AppState over the scripted
// back-end fakes and one runtime per test binary. Test code only.
#pragma once

#include <memory>

#include "backend/fakes.h"
#include "jobs/app_state.h"
#include "runtime/runtime.h"

namespace vulo::jobs::testing {

struct Fakes {
  std::shared_ptr<backend::fakes::ScriptedDocumentProcessor> processor =
      std::make_shared<backend::fakes::ScriptedDocumentProcessor>();
  std::shared_ptr<backend::fakes::ScriptedPrinterBackend> printers =
      std::make_shared<backend::fakes::ScriptedPrinterBackend>();
  std::shared_ptr<backend::fakes::ScriptedScaleReader> scales = std::make_shared<backend::fakes::ScriptedScaleReader>();
  std::shared_ptr<backend::fakes::ScriptedTypstRenderer> typst =
      std::make_shared<backend::fakes::ScriptedTypstRenderer>();
  std::shared_ptr<backend::fakes::ScriptedImageCodec> images = std::make_shared<backend::fakes::ScriptedImageCodec>();

  AppState state(config::AgentConfig config = config::AgentConfig::defaults()) const {
    return AppState::create(std::move(config), processor, printers, scales, typst, images);
  }
};

// One runtime for a test binary: handlers await blocking work on its pool.
inline runtime::Runtime& test_runtime() {
  static std::unique_ptr<runtime::Runtime> rt = [] {
    auto created = runtime::Runtime::create();
    return created ? std::move(*created) : nullptr;
  }();
  return *rt;
}

}  // namespace vulo::jobs::testing
