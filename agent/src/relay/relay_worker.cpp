#include "relay/relay_worker.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "log/log.h"
#include "log/targets.h"
#include "relay/journal.h"
#include "relay/relay_cycle.h"
#include "relay/relay_protocol.h"
#include "runtime/runtime.h"

namespace vulo::relay {
namespace {

boost::asio::awaitable<void> wait_seconds(const WorkerSeams& seams, std::uint32_t seconds) {
  if (seams.sleep) {
    co_await seams.sleep(std::chrono::seconds(seconds));
  } else {
    co_await runtime::sleep_for(std::chrono::seconds(seconds));
  }
}

}  // namespace

std::uint32_t next_delay(std::uint32_t delay) { return std::min<std::uint32_t>(delay * 2, 30); }

boost::asio::awaitable<void> remote_worker_loop(remote::RemoteConfig config, std::filesystem::path journal,
                                                jobs::AppState state, WorkerSeams seams) {
  if (auto invalid = config.validate()) {
    log::error(log::targets::kRemote, "Remote printing stopped", {{"error", *invalid}});
    co_return;
  }
  auto client = RelayHttpClient::create(seams.client);
  if (!client) {
    log::error(log::targets::kRemote, "Remote printing stopped", {{"error", client.error().text}});
    co_return;
  }
  FileSystem& files = seams.files != nullptr ? *seams.files : os_file_system();
  std::uint32_t delay = 1;
  for (;;) {
    const CycleResult result = co_await remote_relay_cycle(config, journal, *client, state, files);
    switch (result.kind) {
      case CycleResult::Kind::Success: delay = 1; continue;
      case CycleResult::Kind::Failure:
        if (transfers_closed()) co_return;  // the process is ending
        log::warn(log::targets::kRemote, "Remote printing request failed; execution will not be replayed",
                  {{"error", result.error}, {"retry_seconds", delay}});
        break;
      case CycleResult::Kind::Unsettled:
        // Reported again only after the back-off, never in a tight loop.
        break;
    }
    co_await wait_seconds(seams, delay);
    delay = next_delay(delay);
  }
}

boost::asio::awaitable<void> remote_supervisor(std::filesystem::path journal_base, jobs::AppState state,
                                               remote::RemoteSubscription subscription, WorkerSeams seams) {
  runtime::Runtime* rt = runtime::Runtime::current();
  for (;;) {
    std::optional<remote::RemoteConfig> current = subscription.current_and_mark_seen();
    runtime::TaskHandle worker;
    if (current && rt != nullptr) {
      std::filesystem::path journal = journal_path(journal_base, current->agent_id);
      worker = rt->spawn(remote_worker_loop(std::move(*current), std::move(journal), state, seams));
    }
    const bool changed = co_await subscription.changed();
    // The next worker starts only once this one has ended, so two workers
    // never touch one journal at the same time.
    worker.abort();
    co_await worker.join();
    if (!changed) co_return;
  }
}

}  // namespace vulo::relay
