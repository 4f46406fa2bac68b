// One relay cycle: report the registration's pending journal entry, or
// long-poll the cloud service for one job, record it as of unknown outcome,
// ask for the execution grant, print it on the local print road and record
// its outcome for the next cycle to report.
//
// A coroutine for the relay worker's task. Printer discovery and printing run
// on the pool for blocking work; the journal's small writes are made on the
// task. An abort of the task ends the cycle where it stands, with no further
// journal write.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/file_system.h"
#include "jobs/app_state.h"
#include "relay/http_client.h"
#include "relay/journal.h"
#include "relay/relay_protocol.h"
#include "remote/remote_config.h"

namespace vulo::relay {

struct CycleResult {
  enum class Kind {
    Success,
    Unsettled,  // the pending entry was reported and the answer neither settled it nor failed
    Failure,
  };
  Kind kind = Kind::Success;
  std::string error;  // the failure's text

  static CycleResult success() { return {Kind::Success, {}}; }
  static CycleResult unsettled() { return {Kind::Unsettled, {}}; }
  static CycleResult failure(std::string text) { return {Kind::Failure, std::move(text)}; }
};

inline constexpr std::string_view kForeignJournalText =
    "Pending remote result belongs to a different registration; resolve the journal before changing registration";

// What the print part of a cycle ends in, as it goes to the journal.
struct JobRecord {
  RelayOutcome outcome;
  std::optional<std::string> error;
};

// A job's work once it is granted: the refusals, the resolution of its
// printer and the print itself.
boost::asio::awaitable<JobRecord> execute_remote_job(remote::RemoteConfig config, Job job, jobs::AppState state);

boost::asio::awaitable<CycleResult> remote_relay_cycle(remote::RemoteConfig config, std::filesystem::path journal,
                                                       RelayHttpClient client, jobs::AppState state, FileSystem& files);

}  // namespace vulo::relay
