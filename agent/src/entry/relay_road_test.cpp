// The relay through the built agent and a fake cloud service: the agent is
// killed with SIGKILL at each point of a cycle (the grant held open after
// the "OutcomeUnknown" entry, the job inside the spooler, the report held
// open after the final entry) and started again; a job must print at most
// once, the right status must reach the service, and no new job may be
// polled while an entry is pending. Also: registering and disconnecting
// through the administration routes, and a burst of jobs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "processor/test_support.h"
#include "relay/fake_cloud.h"
#include "relay/journal.h"
#include "relay/relay_test_support.h"
#include "remote/remote_config_json.h"
#include "testing/process_testing.h"

namespace {

namespace fs = std::filesystem;
namespace fixtures = vulo::processor::testing;
using namespace vulo::test_helpers;
using namespace std::chrono_literals;
using vulo::relay::testing::answer;
using vulo::relay::testing::Call;
using vulo::relay::testing::FakeCloud;
using vulo::relay::testing::held;
using vulo::relay::testing::JobSpec;
using vulo::relay::testing::Seen;

// Built from the byte range, so NUL bytes in the PDF do not cut the string short.
std::string receipt_pdf() {
  fixtures::PdfPage page{0, 0, 226.77f, 283.46f, 0, "BT /F1 14 Tf 20 240 Td (Remote receipt) Tj ET"};
  const auto bytes = fixtures::make_pdf({page});
  return std::string(bytes.begin(), bytes.end());
}

// The number fills the last group, padded to 12 digits: 7 gives an id ending in 000000000007. The
// result has 36 characters, which fits the buffer with its terminator.
std::string job_id(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "7c9e6679-7425-40de-944b-%012d", n);
  return id;
}

// The agent is not started in SetUp, so that each test can first script the cloud's answers and
// decide whether a registration file exists.
class RelayRoad : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    fs::create_directories(spool() / "Kitchen");
    config_ = vulo::relay::testing::registration(cloud_);
    // The shared name has to equal the printer key "kitchen" in start(), whose queueName leads to
    // the "Kitchen" spool folder made above.
    config_.shared_queues = {"kitchen"};
  }
  void TearDown() override {
    if (agent_.pid > 0) stop();
    AgentTest::TearDown();
  }

  // The agent id is part of the name, so this path follows config_ and is meaningful only after
  // SetUp has filled it.
  fs::path journal() const { return dir_ / ("agent.json.remote-result." + config_.agent_id + ".result.json"); }
  void register_file() { std::ofstream(dir_ / "agent.json.remote.json") << vulo::remote::write_remote_config(config_); }
  // The fragment begins with a comma because it continues a configuration object that already has
  // members.
  void start() {
    start_agent(R"(, "printers": {"kitchen": {"queueName": "Kitchen", "profile": {"type": "thermalEscPos",
                  "dotWidth": 576, "threshold": 180, "rasterBandHeight": 128, "feedLines": 4, "cutMode": "partial"}}})");
  }
  // Only .raw files count as printed jobs; anything else in the folder is passed over.
  std::size_t printed() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(spool() / "Kitchen")) n += e.path().extension() == ".raw" ? 1 : 0;
    return n;
  }
  // Reads the file afresh on each call, so two calls can see different stages of a cycle. A
  // missing file and one that does not parse both give an empty result.
  std::optional<vulo::relay::PendingResult> entry() const {
    std::ifstream in(journal(), std::ios::binary);
    if (!in) return std::nullopt;
    auto parsed = vulo::relay::parse_pending_result(std::string(std::istreambuf_iterator<char>(in), {}));
    if (!parsed) return std::nullopt;
    return *parsed;
  }
  // Drains the log before each check, so the agent cannot block on a full pipe while the test
  // waits for it. The last call after the deadline catches a condition that came true during the
  // final sleep.
  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      drain_log();
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }

  // Reads what the agent has logged so far, so that its output pipe never
  // fills and holds it.
  void drain_log() {
    if (agent_.out < 0) return;
    // With the descriptor non-blocking, read returns -1 once the pipe is empty, which ends the
    // loop instead of waiting for more output.
    fcntl(agent_.out, F_SETFL, fcntl(agent_.out, F_GETFL) | O_NONBLOCK);
    char buf[4096];
    ssize_t n;
    while ((n = read(agent_.out, buf, sizeof buf)) > 0) log_.append(buf, static_cast<std::size_t>(n));
  }

  FakeCloud cloud_;
  vulo::remote::RemoteConfig config_;
};

TEST_F(RelayRoad, KilledAtEveryPointOfACycleAJobPrintsAtMostOnceAndIsReportedRightly) {
  // In the order of a cycle: the unknown entry is written, the grant asked, the job printed, the
  // final entry written and the report sent.
  enum class Point { GrantHeld, Printing, ReportHeld };
  struct Row {
    const char* name;
    Point point;
    std::string reported;  // the status the restarted agent reports
    std::size_t printed;
  };
  // A kill before the final entry leaves "OutcomeUnknown" in the journal, and the restarted agent
  // reports that instead of printing. Only the last row has a finished print, so only there is one
  // file expected.
  const std::vector<Row> rows = {
      {"the grant held open after the unknown entry", Point::GrantHeld, "OutcomeUnknown", 0},
      {"the job inside the spooler", Point::Printing, "OutcomeUnknown", 0},
      {"the report held open after the final entry", Point::ReportHeld, "SpoolAccepted", 1},
  };
  const std::string pdf = receipt_pdf();
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = job_id(++n);
    // Clears the previous row's output, so that printed() counts this row's job alone.
    for (const auto& e : fs::directory_iterator(spool() / "Kitchen")) fs::remove(e.path());
    register_file();
    JobSpec job;
    job.id = id;
    job.queue = "kitchen";
    job.payload = vulo::relay::testing::base64(pdf);
    // The job is queued once and later polls are held, so the cloud never offers it a second time;
    // a second print could come only from the agent.
    cloud_.push(Call::Poll, answer(200, vulo::relay::testing::job_json(job)));
    cloud_.set_default(Call::Poll, held());
    cloud_.set_default(Call::Grant, row.point == Point::GrantHeld ? held() : answer(204));
    cloud_.set_default(Call::Report, row.point == Point::ReportHeld ? held() : answer(204));
    // Held, the spool folder's lock keeps the job inside the spooler.
    HeldSpoolLock lock(spool());
    if (row.point == Point::Printing) {
      ASSERT_TRUE(lock.take());
    }
    // The cloud's request list grows across all rows, so this index marks where the current row
    // begins.
    const std::size_t before = cloud_.requests().size();
    start();
    switch (row.point) {
      case Point::GrantHeld:
        ASSERT_TRUE(wait_until([&] {
          const auto seen = cloud_.requests();
          // The size check comes first: it skips requests of earlier rows and keeps back() from
          // being called on an empty list in the first row.
          return seen.size() > before && seen.back().call == Call::Grant;
        })) << log_;
        ASSERT_TRUE(entry()) << "the entry is written before the grant is asked";
        EXPECT_EQ(entry()->status, "OutcomeUnknown");
        EXPECT_EQ(entry()->error, std::string(vulo::relay::kLostContactText));
        break;
      case Point::Printing:
        ASSERT_TRUE(wait_for_log("resolved print job profile")) << log_;
        std::this_thread::sleep_for(500ms);  // processed, now waiting on the lock
        EXPECT_EQ(entry()->status, "OutcomeUnknown");
        break;
      case Point::ReportHeld:
        ASSERT_TRUE(wait_until([&] {
          const auto seen = cloud_.requests();
          return seen.size() > before && seen.back().call == Call::Report;
        })) << log_;
        ASSERT_TRUE(entry());
        EXPECT_EQ(entry()->status, "SpoolAccepted");
        break;
    }
    // The agent has to be dead before the lock is released; in the other order the waiting job
    // could slip through the spooler and be printed.
    kill_agent();
    lock.release();
    EXPECT_EQ(printed(), row.printed);

    // Started again: the service settles reports, grants anything and holds polls.
    cloud_.set_default(Call::Grant, answer(204));
    // The held answers are replaced before the restart; otherwise the report would hang again and
    // the next poll would never come.
    cloud_.set_default(Call::Report, answer(204));
    const std::size_t restarted = cloud_.requests().size();
    start();
    ASSERT_TRUE(wait_until([&] {
      const auto seen = cloud_.requests();
      // Waits for two new requests, the report and the poll after it, so both indexes used below
      // exist.
      return seen.size() > restarted + 1;
    })) << log_;
    const auto seen = cloud_.requests();
    EXPECT_EQ(seen[restarted].call, Call::Report) << "no job is polled while an entry is pending";
    // The report's body has the same form as the journal entry, so the same parser reads it.
    auto reported = vulo::relay::parse_pending_result(seen[restarted].body);
    ASSERT_TRUE(reported) << seen[restarted].body;
    EXPECT_EQ(reported->id, id);
    EXPECT_EQ(reported->status, row.reported);
    EXPECT_EQ(seen[restarted + 1].call, Call::Poll);
    // The poll has been seen by now, so the entry must have been removed once its report was
    // answered.
    EXPECT_FALSE(entry());
    EXPECT_EQ(printed(), row.printed);
    // Counts from the row's start, across the killed run and the restarted one. The first run
    // asked once, so a total of 1 proves that the restart did not ask for the same job again.
    std::size_t grants_of_job = 0;
    for (std::size_t i = before; i < seen.size(); ++i) {
      grants_of_job += seen[i].call == Call::Grant && seen[i].target.find(id) != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(grants_of_job, 1u);
    // Ctrl+C ends the agent at once although its worker holds a long poll.
    const auto stopping = std::chrono::steady_clock::now();
    // The limit given here is looser than the 3 seconds checked next, so the measured time is what
    // decides.
    stop(10s);
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 3s);
    EXPECT_EQ(printed(), row.printed);
  }
}

// register_file() is not called, so the agent begins without a registration and gets it through
// the route.
TEST_F(RelayRoad, RegisteringAndDisconnectingThroughTheAdminRoutes) {
  cloud_.set_default(Call::Poll, held());
  start();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(cloud_.requests().empty());  // nothing registered: nothing sent

  const std::string body = vulo::remote::write_remote_config(config_);
  const std::string registered = http_get(port_,
                                          "POST /v1/admin/remote HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                          "Content-Type: application/json\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_NE(registered.find("204 No Content"), std::string::npos) << registered;
  // The disconnect must meet a poll that is already open, since dropping that poll is what is
  // checked below.
  ASSERT_TRUE(cloud_.wait_for(Call::Poll, 1)) << log_;

  const std::string disconnect = R"({"agentId":")" + config_.agent_id + R"("})";
  const auto start_time = std::chrono::steady_clock::now();
  const std::string done =
      http_get(port_,
               "POST /v1/admin/remote/disconnect HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
               "Origin: http://localhost:5173\r\nContent-Type: application/json\r\n"
               "Content-Length: " +
                   std::to_string(disconnect.size()) + "\r\n\r\n" + disconnect);
  EXPECT_NE(done.find("204 No Content"), std::string::npos) << done;
  // seen[0] is the held poll, the only request so far. Disconnecting has to abandon it rather than
  // wait for its answer.
  ASSERT_TRUE(cloud_.wait_until([](const std::vector<Seen>& seen) { return seen[0].abandoned; }, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start_time, 1s);
  // Leaves time for a stray further poll to show itself; the count must still be the one from
  // before the disconnect.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(cloud_.requests().size(), 1u);
}

TEST_F(RelayRoad, ABurstOfJobsIsPrintedWithOnePollGrantAndReportEach) {
  constexpr int kJobs = 100;
  const std::string payload = vulo::relay::testing::base64(receipt_pdf());
  for (int i = 1; i <= kJobs; ++i) {
    JobSpec job;
    job.id = job_id(i);
    job.payload = payload;
    // All 100 answers are queued before the agent starts, so it meets a held poll only after the
    // last job.
    cloud_.push(Call::Poll, answer(200, vulo::relay::testing::job_json(job)));
  }
  cloud_.set_default(Call::Poll, held());
  register_file();
  const auto began = std::chrono::steady_clock::now();
  start();
  // Waits for poll 101 as well as report 100. Stopping at the last report would race with the poll
  // that follows it, and the exact count below could see 100 or 101.
  ASSERT_TRUE(wait_until([&] { return cloud_.count(Call::Report) >= kJobs && cloud_.count(Call::Poll) > kJobs; }, 120s))
      << log_;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  // The time is printed for information; no check depends on it, apart from the 120-second limit
  // of the wait.
  std::printf("[ relay ] %d jobs polled, granted, printed and reported in %lld ms\n", kJobs,
              static_cast<long long>(took.count()));
  EXPECT_EQ(printed(), static_cast<std::size_t>(kJobs));
  EXPECT_EQ(cloud_.count(Call::Grant), static_cast<std::size_t>(kJobs));
  EXPECT_EQ(cloud_.count(Call::Report), static_cast<std::size_t>(kJobs));
  EXPECT_EQ(cloud_.count(Call::Poll), static_cast<std::size_t>(kJobs + 1));
  // A set drops repeated ids: 100 reports with 100 distinct ids mean that each job was reported
  // exactly once.
  std::set<std::string> reported;
  for (const auto& s : cloud_.requests()) {
    if (s.call != Call::Report) continue;
    auto r = vulo::relay::parse_pending_result(s.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "SpoolAccepted");
    reported.insert(r->id);
  }
  EXPECT_EQ(reported.size(), static_cast<std::size_t>(kJobs));
}

}  // namespace
