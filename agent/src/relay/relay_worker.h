// The two long-running tasks of the relay: the supervisor, which keeps one
// relay worker running while a registration is held and restarts it on every
// save of the registration store, and the worker, which runs relay cycles
// one after another with an exponential back-off (1, 2, 4, 8, 16, then 30
// seconds) while they fail.
//
// Both are coroutines for the multi-threaded runtime: start-up spawns the
// supervisor once and aborts it at shutdown; the supervisor spawns each
// worker on the runtime it runs on.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "base/file_system.h"
#include "jobs/app_state.h"
#include "relay/http_client.h"
#include "remote/remote_config.h"
#include "remote/remote_store.h"

namespace vulo::relay {

// What a worker uses besides its registration: how it waits between cycles
// (tests give a clock of their own), the files of its journal and the
// options of its HTTP client.
struct WorkerSeams {
  std::function<boost::asio::awaitable<void>(std::chrono::seconds)> sleep;  // empty: the runtime's timer
  FileSystem* files = nullptr;                                              // null: the operating system's
  ClientOptions client;
};

// The delay after `delay` seconds failed once more: twice as long, at most 30.
std::uint32_t next_delay(std::uint32_t delay);

// Runs until aborted; ends by itself only when the registration is invalid or
// the HTTP client cannot be built, after logging "Remote printing stopped".
boost::asio::awaitable<void> remote_worker_loop(remote::RemoteConfig config, std::filesystem::path journal,
                                                jobs::AppState state, WorkerSeams seams = {});

// Runs until aborted, or until no registration can be published any more.
// The subscription is moved in and lives in the supervisor's frame.
boost::asio::awaitable<void> remote_supervisor(std::filesystem::path journal_base, jobs::AppState state,
                                               remote::RemoteSubscription subscription, WorkerSeams seams = {});

}  // namespace vulo::relay
