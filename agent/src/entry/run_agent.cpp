#include "entry/run_agent.h"

#include "config/load.h"
#include "http/router.h"
#include "http/server.h"
#include "log/log.h"
#include "state/state.h"

namespace vulo::entry {

boost::asio::awaitable<void> shutdown_signal() {
  co_await runtime::ctrl_c();
  log::info(kTarget, "Device agent received Ctrl+C");
}

boost::asio::awaitable<Result<void, StartupError>> run_agent(runtime::Runtime& runtime, std::vector<std::string> args,
                                                             EnvLookup env) {
  if (should_install_service(args, env)) {
    // The service installer drives the Windows service manager through
    // PowerShell; there is no service to install elsewhere.
    co_return StartupError::message("installing the Windows service is not supported on this system");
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
  log::info(kTarget, "Vulo device agent listening on the local network",
            {{"address", "0.0.0.0:" + std::to_string(config.listen_port)}, {"config", source}});

  const DataFiles files = derive_data_files(source);
  // Loaded at start-up so the agent keeps one id across the process; the
  // handlers that read and change it take it over from here.
  [[maybe_unused]] auto store = state::load_persisted_state(std::filesystem::path(files.state));

  http::Router router;
  auto served = co_await http::serve(std::move(*listener), router.handler(), shutdown_signal());
  if (!served) co_return StartupError::os(served.error());
  co_return Result<void, StartupError>();
}

}  // namespace vulo::entry
