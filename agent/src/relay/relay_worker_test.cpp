// The relay worker's back-off with a clock the test controls, the events it
// logs, and the supervisor's restarts on every save of the registration
// store, also in the middle of a held long poll.
#include "relay/relay_worker.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "base/test_dir.h"
#include "relay/journal.h"
#include "relay/relay_test_support.h"
#include "remote/remote_store.h"
#include "runtime/runtime.h"
#include "testing/log_capture.h"

namespace vulo::relay {
namespace {

using namespace std::chrono_literals;
using testing::answer;
using testing::Call;

// The delays the worker asked for. After `limit` of them the worker is held
// in its sleep until aborted, so a test sees an exact sequence.
struct Clock {
  std::mutex mu;
  std::vector<std::uint32_t> delays;
  std::size_t limit = 7;

  std::vector<std::uint32_t> seen() {
    std::lock_guard lock(mu);
    return delays;
  }
  bool wait_for(std::size_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (seen().size() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

boost::asio::awaitable<void> record_sleep(std::shared_ptr<Clock> clock, std::chrono::seconds d) {
  bool hold = false;
  {
    std::lock_guard lock(clock->mu);
    clock->delays.push_back(static_cast<std::uint32_t>(d.count()));
    hold = clock->delays.size() >= clock->limit;
  }
  co_await runtime::sleep_for(hold ? std::chrono::steady_clock::duration(1h) : std::chrono::milliseconds(1));
}

WorkerSeams seams_with(const std::shared_ptr<Clock>& clock) {
  WorkerSeams seams;
  seams.sleep = [clock](std::chrono::seconds d) { return record_sleep(clock, d); };
  return seams;
}

// Shuts the shared runtime down after the last test, so its threads end and
// give back what the TLS library keeps per thread.
class RuntimeShutdown : public ::testing::Environment {
 public:
  void TearDown() override { jobs::testing::test_runtime().shutdown(); }
};
const auto* const kShutdown = ::testing::AddGlobalTestEnvironment(new RuntimeShutdown);

class Worker : public ::testing::Test {
 public:
  Worker() : config_(testing::registration(cloud_)), state_(testing::relay_state(fakes_)) { logs_.clear(); }

  runtime::TaskHandle start(remote::RemoteConfig config) {
    return jobs::testing::test_runtime().spawn(
        remote_worker_loop(std::move(config), journal_, state_, seams_with(clock_)));
  }
  void stop(const runtime::TaskHandle& worker) {
    worker.abort();
    ASSERT_TRUE(jobs::testing::test_runtime().block_on(worker.join()));
  }

  testing::FakeCloud cloud_;
  test_files::TestDir dir_;
  jobs::testing::Fakes fakes_;
  remote::RemoteConfig config_;
  jobs::AppState state_;
  std::shared_ptr<Clock> clock_ = std::make_shared<Clock>();
  std::filesystem::path journal_ = journal_path(dir_ / "deviceagent.json.remote-result.json", testing::kAgentId);
  test_helpers::LogCapture& logs_ = test_helpers::LogCapture::installed();
};

TEST_F(Worker, FailingPollsBackOffUpToThirtySecondsWithOneWarningEach) {
  cloud_.set_default(Call::Poll, answer(500));
  const auto worker = start(config_);
  ASSERT_TRUE(clock_->wait_for(7));
  stop(worker);
  EXPECT_EQ(clock_->seen(), (std::vector<std::uint32_t>{1, 2, 4, 8, 16, 30, 30}));
  const auto warnings = logs_.matching("Remote printing request failed; execution will not be replayed");
  ASSERT_EQ(warnings.size(), 7u);
  EXPECT_NE(warnings[0].find(" WARN vulo_deviceagent::remote: "), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("error=HTTP status server error (500 Internal Server Error)"), std::string::npos);
  EXPECT_NE(warnings[5].find("retry_seconds=30"), std::string::npos) << warnings[5];
  EXPECT_EQ(cloud_.count(Call::Poll), 7u);
}

TEST_F(Worker, ASuccessfulCycleResetsTheDelayAndSuccessesFollowAtOnce) {
  cloud_.set_default(Call::Poll, answer(500));
  for (unsigned status : {500u, 500u, 204u, 204u, 204u}) cloud_.push(Call::Poll, answer(status));
  clock_->limit = 4;
  const auto worker = start(config_);
  ASSERT_TRUE(clock_->wait_for(4));
  stop(worker);
  EXPECT_EQ(clock_->seen(), (std::vector<std::uint32_t>{1, 2, 1, 2}));
}

TEST_F(Worker, AnUnsettledReportWaitsTheBackOffWithoutWarningsOrPolls) {
  ASSERT_TRUE(
      write_pending_result(os_file_system(), journal_,
                           pending_result(config_, std::string(testing::kJobId), RelayOutcome::SpoolAccepted, {})));
  cloud_.set_default(Call::Report, answer(200));
  clock_->limit = 4;
  const auto worker = start(config_);
  ASSERT_TRUE(clock_->wait_for(4));
  stop(worker);
  EXPECT_EQ(clock_->seen(), (std::vector<std::uint32_t>{1, 2, 4, 8}));
  EXPECT_TRUE(logs_.matching("Remote printing request failed").empty());
  EXPECT_EQ(cloud_.count(Call::Poll), 0u);
  EXPECT_EQ(cloud_.count(Call::Report), 4u);
  EXPECT_TRUE(std::filesystem::exists(journal_));
}

TEST_F(Worker, AnInvalidRegistrationStopsRemotePrinting) {
  remote::RemoteConfig invalid = config_;
  invalid.token = "short";
  const auto worker = start(invalid);
  ASSERT_TRUE(jobs::testing::test_runtime().block_on(worker.join()));
  const auto stopped = logs_.matching("Remote printing stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_NE(stopped[0].find("ERROR vulo_deviceagent::remote: Remote printing stopped error=Invalid remote token"),
            std::string::npos)
      << stopped[0];
  EXPECT_TRUE(cloud_.requests().empty());
}

class Supervisor : public Worker {
 public:
  Supervisor() {
    auto opened = remote::load_remote_config(dir_ / "deviceagent.json.remote.json", std::nullopt);
    EXPECT_TRUE(opened);
    store_.emplace(opened->store);
    state_ = std::move(state_).with_remote(*store_);
    clock_->limit = 1000;
    supervisor_ = jobs::testing::test_runtime().spawn(remote_supervisor(
        dir_ / "deviceagent.json.remote-result.json", state_, std::move(opened->subscription), seams_with(clock_)));
  }
  ~Supervisor() override {
    // Aborting the supervisor would leave its worker running: a disconnect
    // stops that first.
    if (store_) (void)remote::save_remote_config(*store_, std::nullopt);
    std::this_thread::sleep_for(50ms);
    supervisor_.abort();
    (void)jobs::testing::test_runtime().block_on(supervisor_.join());
  }
  void save(std::optional<remote::RemoteConfig> value) {
    ASSERT_TRUE(remote::save_remote_config(*store_, std::move(value)));
  }

  std::optional<remote::RemoteStore> store_;
  runtime::TaskHandle supervisor_;
};

TEST_F(Supervisor, EverySaveRestartsTheWorkerAndADisconnectEndsAHeldPollAtOnce) {
  cloud_.set_default(Call::Poll, testing::held());
  // Nothing registered, no request: the first one the service sees is the
  // poll of the registration saved next.
  save(config_);
  ASSERT_TRUE(cloud_.wait_for(Call::Poll, 1));
  EXPECT_EQ(cloud_.requests().size(), 1u);
  save(config_);  // the same value again: a new version, a new worker
  ASSERT_TRUE(cloud_.wait_for(Call::Poll, 2));
  // The fake service may take the new poll before it notices the old
  // connection close.
  EXPECT_TRUE(cloud_.wait_until([](const auto& seen) { return seen[0].abandoned; }, 2s));

  const auto start = std::chrono::steady_clock::now();
  save(std::nullopt);
  ASSERT_TRUE(cloud_.wait_until([](const auto& seen) { return seen[1].abandoned; }, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);

  // Registering again first reports what the old worker left pending.
  ASSERT_TRUE(write_pending_result(
      os_file_system(), journal_,
      pending_result(config_, std::string(testing::kJobId), RelayOutcome::OutcomeUnknown, kLostContactText)));
  save(std::nullopt);  // disconnecting with none held starts nothing
  save(config_);
  ASSERT_TRUE(cloud_.wait_for(Call::Poll, 3));
  // The new worker starts only once the one before has ended, so anything
  // sent under the old registration or after the second disconnect would
  // stand between the two first polls and this report.
  const auto seen = cloud_.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].call, Call::Report);
  EXPECT_EQ(seen[3].call, Call::Poll);
}

}  // namespace
}  // namespace vulo::relay
