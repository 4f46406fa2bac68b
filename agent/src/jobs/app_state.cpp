/*
 * Assembles the shared application state from its parts and lets start-up swap in a state store or
 * add a remote store. create comes first, and the two with_ functions then each consume a
 * temporary and hand it on, so they can be chained.
 */
#include "jobs/app_state.h"

namespace vulo::jobs {

AppState AppState::create(config::AgentConfig config, std::shared_ptr<const backend::DocumentProcessor> processor,
                          std::shared_ptr<const backend::PrinterBackend> printers,
                          std::shared_ptr<const backend::ScaleReader> scales,
                          std::shared_ptr<const backend::TypstRenderer> typst,
                          std::shared_ptr<const backend::ImageCodec> images) {
  AppState state;
  // Read before the next line moves config away; afterwards its contents can't be relied on.
  const std::uint64_t permits = config.limits.max_concurrent_renders;
  state.config = std::make_shared<const config::AgentConfig>(std::move(config));
  state.processor = std::move(processor);
  state.printers = std::move(printers);
  state.scales = std::move(scales);
  state.typst = std::move(typst);
  state.images = std::move(images);
  state.render_permits = RenderGate::create(permits);
  // Stays in place unless with_state_store replaces it.
  state.state = state::StateStore::in_memory();
  return state;
}

AppState AppState::with_state_store(std::shared_ptr<state::StateStore> store) && {
  state = std::move(store);
  return std::move(*this);
}

AppState AppState::with_remote(remote::RemoteStore store) && {
  remote = std::move(store);
  return std::move(*this);
}

}  // namespace vulo::jobs
