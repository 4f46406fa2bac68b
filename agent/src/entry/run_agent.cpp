#include "entry/run_agent.h"

#include "api/routes.h"
#include "base/computer_names.h"
#include "base/utf16.h"
#include "config/load.h"
#include "entry/service_installer.h"
#include "http/server.h"
#include "jobs/app_state.h"
#include "log/log.h"
#include "log/targets.h"
#include "mdns/mdns.h"
#include "mdns/service_record.h"
#include "processor/image_codec.h"
#include "processor/processor.h"
#include "relay/relay_worker.h"
#include "remote/remote_store.h"
#include "scale/serial_scale_reader.h"
#include "state/state.h"
#include "transport/windows_spooler.h"
#include "typst/typst_renderer.h"

namespace vulo::entry {

boost::asio::awaitable<void> shutdown_signal() {
  co_await runtime::ctrl_c();
  log::info(log::targets::kAgent, "Device agent received Ctrl+C");
}

boost::asio::awaitable<Result<void, StartupError>> run_agent(runtime::Runtime& runtime, std::vector<std::string> args,
                                                             EnvLookup env, http::ServerOptions server_options) {
  if (should_install_service(args, env)) {
    co_return install_windows_service(current_executable_path(), env, system_process_launcher());
  }
  log::init();

  auto path = config_path_from_args(args, env);
  if (!path) co_return path.error();

  config::AgentConfig config;
  std::string source;
  if (*path) {
    auto loaded = config::load_config(**path);
    if (!loaded) co_return StartupError::configuration(loaded.error());
    config = std::move(*loaded);
    source = **path;
  } else {
    config = config::AgentConfig::defaults();
    source = std::string(kBuiltInDefaults);
  }

  // Bound before any other file is read, so a port in use ends start-up
  // before the state file is touched.
  auto listener = http::Listener::bind(runtime.executor(), config.listen_port);
  if (!listener) co_return StartupError::os(listener.error());
  log::info(log::targets::kAgent, "Vulo device agent listening on the local network",
            {{"address", "0.0.0.0:" + std::to_string(config.listen_port)}, {"config", source}});

  const DataFiles files = derive_data_files(source);
  auto remote = remote::load_remote_config(utf16::path_from_utf8(files.remote), config.remote);
  if (!remote) co_return StartupError::message(remote.error().display());
  auto store = state::load_persisted_state(utf16::path_from_utf8(files.state));
  // Copies for the mDNS announcement, which starts before serving.
  const std::string agent_id = store->agent_id();
  const std::string display_name = store->display_name();

  auto processor = std::make_shared<const processor::StandardDocumentProcessor>();
  auto spooler = std::make_shared<const transport::WindowsSpooler>();
  const std::uint16_t port = config.listen_port;
  jobs::AppState app =
      jobs::AppState::create(std::move(config), std::move(processor), std::move(spooler),
                             std::make_shared<const scale::SerialScaleReader>(), typst::HostedTypstRenderer::create(),
                             std::make_shared<const processor::StandardImageCodec>())
          .with_state_store(std::move(store))
          .with_remote(remote->store);

  std::optional<mdns::MdnsHandle> advertising = mdns::advertise_mdns(agent_id, display_name, port);

  const runtime::TaskHandle supervisor = runtime.spawn(
      relay::remote_supervisor(utf16::path_from_utf8(files.journal_base), app, std::move(remote->subscription)));

  // The names a browser on this computer may use for the agent, besides IP
  // literals and localhost; the loopback-only routes answer no other host.
  api::RouterOptions router_options;
  router_options.own_host_names = computer_names();
  router_options.own_host_names.push_back(mdns::agent_host_name(agent_id));
  http::Handler handler = api::build_router(std::move(app), std::move(router_options));
  auto served = co_await http::serve(std::move(*listener), std::move(handler), shutdown_signal(), server_options);
  mdns::stop_mdns(std::move(advertising));
  if (!served) co_return StartupError::os(served.error());
  // Not waited for; a worker it leaves running ends with the runtime, and
  // its request in flight ends here.
  supervisor.abort();
  relay::close_all_transfers();
  co_return Result<void, StartupError>();
}

}  // namespace vulo::entry
