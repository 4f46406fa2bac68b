// Kills the built agent with SIGKILL again and again while clients print
// into its spool folder, and checks what every answered job left: its file
// keeps the content it had right after the answer, no two answers carry the
// same job id, and the job counter always survives the kill; a counter
// emptied between two runs is counted on from the jobs in the queues. Runs the agent
// in a network namespace of its own, so needs root.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/test_dir.h"
#include "processor/test_support.h"
#include "testing/process_testing.h"

namespace {

namespace fs = std::filesystem;
namespace fixtures = vulo::processor::testing;
using namespace vulo::test_helpers;
using vulo::test_files::read_text;
using namespace std::chrono_literals;

// The job id of a print response, or nothing when the body holds none.
std::optional<std::uint32_t> job_id_in(const std::string& body) {
  constexpr std::string_view key = R"("osJobId":")";
  const std::size_t at = body.find(key);
  if (at == std::string::npos) return std::nullopt;
  return static_cast<std::uint32_t>(std::strtoul(body.c_str() + at + key.size(), nullptr, 10));
}

std::string file_name(std::uint32_t id, std::string_view extension) {
  std::string digits = std::to_string(id);
  return std::string(6 - std::min<std::size_t>(6, digits.size()), '0') + digits + std::string(extension);
}

// A one-page receipt whose text names the job, so that no two jobs spool
// the same bytes.
std::string receipt(const std::string& text) {
  const fixtures::PdfPage page{0, 0, 226.77f, 120.0f, 0, "BT /F1 14 Tf 20 80 Td (" + text + ") Tj ET"};
  const auto pdf = fixtures::make_pdf({page});
  return std::string(pdf.begin(), pdf.end());
}

struct Spooled {
  fs::path file;
  std::size_t hash = 0;
};

class SpoolCrash : public AgentTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a network namespace of the test's own needs root";
    // The agent announces itself by mDNS on every interface: it gets only a
    // loopback of its own.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "unshare: " << std::strerror(errno);
    const auto [status, output] = run("ip link set lo up");
    ASSERT_EQ(status, 0) << output;
    AgentTest::SetUp();
    fs::create_directories(spool() / "Receipt");
    fs::create_directories(spool() / "Office");
  }

  void start() {
    start_agent(R"(, "limits": {"maxConcurrentRenders": 8},
      "printers": {
        "receipt": {"queueName": "Receipt", "profile": {"type": "thermalEscPos", "dotWidth": 384, "threshold": 180,
                                                        "rasterBandHeight": 128, "feedLines": 1, "cutMode": "none"}},
        "office": {"queueName": "Office", "profile": {"type": "systemQueue", "media": "a4", "rasterDpi": 300,
                                                      "preferNativePdf": true}}
      })");
  }

  // Prints until `done`, to the agent on `port` whenever there is one;
  // records each answered job's file and its content's hash right after the
  // answer.
  void client(int number, const std::atomic<std::uint16_t>& port, const std::atomic<bool>& done) {
    for (int n = 0; !done; ++n) {
      const std::uint16_t p = port;
      if (p == 0) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      const bool office = (n + number) % 2 == 0;
      const std::string pdf = receipt("client " + std::to_string(number) + " job " + std::to_string(n));
      const Answer answer = parse_answer(
          exchange(connect_to(p), request("POST", office ? "/v1/print-jobs/office" : "/v1/print-jobs/receipt",
                                          "Content-Type: application/pdf\r\n", pdf)));
      if (answer.status != 202) continue;
      const auto id = job_id_in(answer.body);
      const fs::path file =
          spool() / (office ? "Office" : "Receipt") / file_name(id.value_or(0), office ? ".pdf" : ".raw");
      const std::string content = read_text(file).value_or("");
      std::lock_guard lock(mu_);
      ++answered_;
      if (!id || content.empty() || (office && content != pdf)) {
        faults_.push_back("job " + std::to_string(id.value_or(0)) + " answered without its file: " + answer.body);
        continue;
      }
      if (!spooled_.emplace(*id, Spooled{file, std::hash<std::string>{}(content)}).second) {
        faults_.push_back("job id " + std::to_string(*id) + " answered twice");
      }
    }
  }

  std::mutex mu_;
  std::map<std::uint32_t, Spooled> spooled_;
  std::vector<std::string> faults_;
  int answered_ = 0;
};

TEST_F(SpoolCrash, AnsweredJobsKeepTheirFilesAndIdsAcrossKills) {
  constexpr int kTrials = 20;
  constexpr int kClients = 6;
  std::atomic<std::uint16_t> port{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) clients.emplace_back([&, i] { client(i, port, done); });

  std::mt19937 random(20270103);
  int counters_lost = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    start();
    port = port_;
    // Killed at a moment that falls among jobs in every state: being
    // rendered, written, renamed, answered.
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 150));
    kill_agent();
    port = 0;
    const std::string counter = read_text(spool() / ".job-id").value_or("");
    std::lock_guard lock(mu_);
    const std::uint32_t last_answered = spooled_.empty() ? 0 : spooled_.rbegin()->first;
    if (counter.empty() || counter.back() != '\n' || std::strtoul(counter.c_str(), nullptr, 10) < last_answered) {
      ++counters_lost;
    }
    // As a crash of an earlier version left it: the next start must count on
    // above the jobs in the queues.
    if (trial % 5 == 4) std::ofstream(spool() / ".job-id", std::ios::trunc);
  }
  done = true;
  for (auto& t : clients) t.join();

  // One more start and one more job: the killed jobs' temporary files go, the
  // new job's id is above every answered one.
  start();
  const Answer last =
      answer_to(request("POST", "/v1/print-jobs/office", "Content-Type: application/pdf\r\n", receipt("the last job")));
  ASSERT_EQ(last.status, 202) << last.body << log_;
  stop();

  EXPECT_EQ(counters_lost, 0);
  EXPECT_TRUE(faults_.empty()) << faults_.size() << " faults, the first: " << faults_.front();
  ASSERT_GT(spooled_.size(), std::size_t{kTrials}) << "too few jobs were answered to show anything";
  EXPECT_GT(job_id_in(last.body).value_or(0), spooled_.rbegin()->first);
  int replaced = 0;
  for (const auto& [id, job] : spooled_)
    replaced += std::hash<std::string>{}(read_text(job.file).value_or("")) != job.hash;
  EXPECT_EQ(replaced, 0) << "of " << spooled_.size() << " answered jobs";
  for (const char* queue : {"Receipt", "Office"}) {
    for (const auto& entry : fs::directory_iterator(spool() / queue)) {
      EXPECT_NE(entry.path().extension(), ".part") << entry.path();
    }
  }
  std::printf("%d kills, %d answered jobs, %zu distinct ids, %d files replaced\n", kTrials, answered_, spooled_.size(),
              replaced);
}

}  // namespace
