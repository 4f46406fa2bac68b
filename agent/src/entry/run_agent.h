// The agent's start-up sequence and its serving until Ctrl+C. run_agent is
// the first task on the runtime: it runs on the thread inside block_on and
// returns only when serving has ended (or start-up failed). The server's
// time limits are its defaults except in the test-hook build of main.cpp.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "entry/command_line.h"
#include "entry/startup_error.h"
#include "http/server.h"
#include "runtime/runtime.h"

namespace vulo::entry {

boost::asio::awaitable<Result<void, StartupError>> run_agent(runtime::Runtime& runtime, std::vector<std::string> args,
                                                             EnvLookup env, http::ServerOptions server_options = {});

// Completes once Ctrl+C has been received (at once when it cannot be
// watched), after logging it.
boost::asio::awaitable<void> shutdown_signal();

}  // namespace vulo::entry
