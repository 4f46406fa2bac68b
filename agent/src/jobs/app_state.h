// AppState: the one value every handler and layer of the local HTTP API
// receives, and that the relay works with: the configuration, the
// back-ends (with the image codec of the Typst bundle), the render gate and
// the stores. Start-up builds it once; every
// request and task gets a copy.
//
// Copies are cheap (reference-count increments) and may be made on any
// thread. The value itself never changes after start-up; what changes at run
// time lives inside the shared objects, which synchronise themselves.
#pragma once

#include <memory>
#include <optional>

#include "backend/backend.h"
#include "backend/image_codec.h"
#include "config/model.h"
#include "jobs/render_gate.h"
#include "remote/remote_store.h"
#include "state/state.h"

namespace vulo::jobs {

struct AppState {
  std::optional<remote::RemoteStore> remote;
  std::shared_ptr<const config::AgentConfig> config;
  std::shared_ptr<const backend::DocumentProcessor> processor;
  std::shared_ptr<const backend::PrinterBackend> printers;
  std::shared_ptr<const backend::ScaleReader> scales;
  std::shared_ptr<const backend::TypstRenderer> typst;
  std::shared_ptr<const backend::ImageCodec> images;
  std::shared_ptr<RenderGate> render_permits;
  std::shared_ptr<state::StateStore> state;

  // The configuration is taken over and shared read-only from here on. The
  // scale reader and the Typst renderer (which scans the fonts) are made by
  // the caller, so this module knows the back-ends only as interfaces. The
  // result has no remote store and an in-memory state store.
  static AppState create(config::AgentConfig config, std::shared_ptr<const backend::DocumentProcessor> processor,
                         std::shared_ptr<const backend::PrinterBackend> printers,
                         std::shared_ptr<const backend::ScaleReader> scales,
                         std::shared_ptr<const backend::TypstRenderer> typst,
                         std::shared_ptr<const backend::ImageCodec> images);

  AppState with_state_store(std::shared_ptr<state::StateStore> store) &&;
  AppState with_remote(remote::RemoteStore store) &&;
};

}  // namespace vulo::jobs
