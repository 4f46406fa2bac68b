// The Typst compile-host launcher with a real Windows child process:
// vulo_test_child.exe, built beside this program, plays the host on the
// launcher's pipes.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "typst/host_process.h"
#include "typst/runtime.h"
#include "testing/wine_support.h"

namespace inkloom::typst {
namespace {

using namespace std::chrono_literals;

std::string child_program() {
  const std::wstring path = (executable_directory() / L"vulo_test_child.exe").native();
  return std::string(path.begin(), path.end());  // the build folder's path is ASCII
}

std::vector<std::uint8_t> framed(std::string_view content) {
  std::vector<std::uint8_t> frame;
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(content.size() >> shift));
  frame.insert(frame.end(), content.begin(), content.end());
  return frame;
}

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The child's report frame: its pid, its arguments, its environment.
struct Report {
  std::int64_t pid = 0;
  std::vector<std::string> arguments;
  std::map<std::string, std::string> env;  // names upper-cased, as Windows compares them
  std::vector<std::string> env_names;      // as spelled
};

Report parse_report(const std::string& content) {
  Report r;
  std::size_t start = 0;
  while (start <= content.size()) {
    std::size_t end = content.find('\0', start);
    if (end == std::string::npos) end = content.size();
    const std::string part = content.substr(start, end - start);
    if (part.starts_with("pid=")) r.pid = std::stoll(part.substr(4));
    if (part.starts_with("arg=")) r.arguments.push_back(part.substr(4));
    if (part.starts_with("env=")) {
      const std::string entry = part.substr(4);
      const std::size_t eq = entry.find('=', 1);
      std::string name = entry.substr(0, eq);
      r.env_names.push_back(name);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
      r.env[name] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    start = end + 1;
  }
  return r;
}

// Whether the process has ended within `wait`.
bool ended(HANDLE process, std::chrono::milliseconds wait) {
  return ::WaitForSingleObject(process, static_cast<DWORD>(wait.count())) == WAIT_OBJECT_0;
}

class HostLaunch : public ::testing::Test {
 protected:
  std::unique_ptr<HostProcess> launch(std::vector<std::string> arguments, std::uint64_t memory_limit = 0) {
    HostCommand command;
    command.program = child_program();
    command.arguments = std::move(arguments);
    command.memory_limit_bytes = memory_limit;
    auto host = launcher_->launch(command);
    EXPECT_TRUE(host) << host.error();
    return host ? std::move(*host) : nullptr;
  }

  static Clock::time_point in(std::chrono::milliseconds d) { return Clock::now() + d; }

  std::shared_ptr<HostLauncher> launcher_ = system_host_launcher();
};

TEST_F(HostLaunch, FramesGoBothWaysThroughThePipes) {
  auto host = launch({"echo"});
  ASSERT_TRUE(host);
  EXPECT_TRUE(host->idle_and_alive());
  ASSERT_TRUE(host->send(framed("ready?"), in(5s)));
  auto got = host->receive(in(5s), 1 << 20);
  ASSERT_TRUE(got);
  EXPECT_EQ(text(*got), "ready?");

  // Far more than the pipes hold and than one transfer moves at a time.
  std::string large(9 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
  ASSERT_TRUE(host->send(framed(large), in(30s)));
  got = host->receive(in(30s), large.size());
  ASSERT_TRUE(got);
  EXPECT_TRUE(text(*got) == large);
  EXPECT_TRUE(host->idle_and_alive());
}

TEST_F(HostLaunch, ArgumentsAndEnvironmentReachTheHost) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VULO_TEST_INHERITED", L"kept"));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VULO_TEST_REPLACED", L"old"));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VULO_TEST_REMOVED", L"gone"));

  HostCommand command;
  command.program = child_program();
  // The C runtime's splitting rules at their edges: blanks, quotes,
  // backslashes before a quote and at the end, an empty argument, and text
  // beyond the ANSI code page.
  const std::vector<std::string> arguments = {"plain",
                                              "two words",
                                              "say \"hi\"",
                                              "C:\\dir with blank\\",
                                              "back\\\\\"slash",
                                              "",
                                              "\t",
                                              "Gr\xC3\xBC\xC3\x9F"
                                              "e \xE2\x9C\x93"};
  command.arguments = {"report"};
  command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
  // Names as Windows compares them: without regard to case.
  command.env_set = {{"vulo_test_replaced", "new"}, {"VULO_TEST_ADDED", "Z\xC3\xBCrich \xE2\x9C\x93"}};
  command.env_unset = {"Vulo_Test_Removed"};
  auto host = launcher_->launch(command);
  ::SetEnvironmentVariableW(L"VULO_TEST_INHERITED", nullptr);
  ::SetEnvironmentVariableW(L"VULO_TEST_REPLACED", nullptr);
  ::SetEnvironmentVariableW(L"VULO_TEST_REMOVED", nullptr);
  ASSERT_TRUE(host) << host.error();

  // The report comes unasked, so the host is no longer idle.
  for (int i = 0; i < 500 && (*host)->idle_and_alive(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE((*host)->idle_and_alive());
  auto frame = (*host)->receive(in(10s), 1 << 20);
  ASSERT_TRUE(frame);
  const Report report = parse_report(text(*frame));
  EXPECT_EQ(report.pid, (*host)->process_id());
  EXPECT_EQ(report.arguments, arguments);
  EXPECT_EQ(report.env.count("VULO_TEST_INHERITED") ? report.env.at("VULO_TEST_INHERITED") : "-", "kept");
  EXPECT_EQ(report.env.count("VULO_TEST_REPLACED") ? report.env.at("VULO_TEST_REPLACED") : "-", "new");
  EXPECT_EQ(report.env.count("VULO_TEST_ADDED") ? report.env.at("VULO_TEST_ADDED") : "-", "Z\xC3\xBCrich \xE2\x9C\x93");
  EXPECT_EQ(report.env.count("VULO_TEST_REMOVED"), 0u);
  EXPECT_EQ(std::count(report.env_names.begin(), report.env_names.end(), "vulo_test_replaced"), 1);
  EXPECT_EQ(std::count(report.env_names.begin(), report.env_names.end(), "VULO_TEST_REPLACED"), 0);
  // The rest of the environment is inherited, such as the path to search.
  EXPECT_TRUE(report.env.count("PATH") || report.env.count("SYSTEMROOT"));
}

TEST_F(HostLaunch, HostsStartedSideBySideHoldNoneOfEachOthersPipes) {
  // Launched at once from several threads: had one host inherited the pipe
  // ends of another, a killed host's pipe would stay open through it.
  constexpr int kHosts = 8;
  std::vector<std::unique_ptr<HostProcess>> hosts(kHosts);
  std::vector<std::thread> starters;
  for (int i = 0; i < kHosts; ++i) {
    starters.emplace_back([&, i] {
      HostCommand command;
      command.program = child_program();
      command.arguments = {"echo"};
      auto host = launcher_->launch(command);
      if (host) hosts[static_cast<std::size_t>(i)] = std::move(*host);
    });
  }
  for (auto& t : starters) t.join();
  for (auto& host : hosts) {
    ASSERT_TRUE(host);
    host->kill();
    // A pipe held by another host never closes; the bound only has to
    // outlast a slow machine tearing eight processes down.
    const auto got = host->receive(in(30s), 64);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), HostFailure::Closed);
  }
}

TEST_F(HostLaunch, AProgramWithoutFolderOrExtensionIsSearchedFor) {
  // The launching program's own folder is the first place searched.
  HostCommand command;
  command.program = "vulo_test_child";
  command.arguments = {"echo"};
  auto host = launcher_->launch(command);
  ASSERT_TRUE(host) << host.error();
  ASSERT_TRUE((*host)->send(framed("found"), in(5s)));
  const auto got = (*host)->receive(in(5s), 64);
  ASSERT_TRUE(got);
  EXPECT_EQ(text(*got), "found");
}

TEST_F(HostLaunch, AMissingProgramFailsToStart) {
  HostCommand command;
  command.program = "vulo-no-such-host";
  command.arguments = {"script.js"};
  const auto host = launcher_->launch(command);
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error(), "could not start vulo-no-such-host (Win32 error 2)");
}

TEST_F(HostLaunch, AHostThatEndsOrIsKilledReportsItsEnd) {
  auto exited = launch({"exit", "3"});
  ASSERT_TRUE(exited);
  auto got = exited->receive(in(10s), 64);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), HostFailure::Closed);
  EXPECT_FALSE(exited->idle_and_alive());

  auto killed = launch({"echo"});
  ASSERT_TRUE(killed);
  ASSERT_TRUE(killed->idle_and_alive());
  const auto start = Clock::now();
  killed->kill();
  got = killed->receive(in(10s), 64);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), HostFailure::Closed);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_FALSE(killed->idle_and_alive());
  EXPECT_EQ(killed->send(framed("anyone?"), in(5s)).error(), HostFailure::Closed);
}

TEST_F(HostLaunch, TransfersGiveUpAtTheirDeadline) {
  auto host = launch({"echo"});
  ASSERT_TRUE(host);
  auto start = Clock::now();
  const auto got = host->receive(in(300ms), 64);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), HostFailure::TimedOut);
  EXPECT_GE(Clock::now() - start, 290ms);
  EXPECT_LT(Clock::now() - start, 5s);
  // The read given up took nothing from the pipe.
  ASSERT_TRUE(host->send(framed("still there"), in(5s)));
  const auto later = host->receive(in(5s), 64);
  ASSERT_TRUE(later);
  EXPECT_EQ(text(*later), "still there");

  // A host that reads nothing leaves a frame larger than the pipe unsent.
  auto deaf = launch({"deaf"});
  ASSERT_TRUE(deaf);
  start = Clock::now();
  const auto sent = deaf->send(framed(std::string(4 << 20, 'x')), in(300ms));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), HostFailure::TimedOut);
  EXPECT_GE(Clock::now() - start, 290ms);
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(HostLaunch, DroppingTheHostEndsItAndWhatItStarted) {
  auto host = launch({"spawn"});
  ASSERT_TRUE(host);
  const auto frame = host->receive(in(10s), 64);
  ASSERT_TRUE(frame);
  const DWORD sleeper_pid = static_cast<DWORD>(parse_report(text(*frame)).pid);
  const HANDLE sleeper = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, sleeper_pid);
  ASSERT_NE(sleeper, nullptr);
  EXPECT_FALSE(ended(sleeper, 0ms));
  // The host ends itself when its input closes; only the job ends the sleeper.
  host.reset();
  EXPECT_TRUE(ended(sleeper, 5s));
  // A survivor would hold this program's output open past its end.
  ::TerminateProcess(sleeper, 1);
  ::CloseHandle(sleeper);

  // A host that does not end when its input closes is ended all the same.
  auto deaf = launch({"deaf"});
  ASSERT_TRUE(deaf);
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(deaf->process_id()));
  ASSERT_NE(process, nullptr);
  const auto start = Clock::now();
  deaf.reset();
  EXPECT_TRUE(ended(process, 0ms));
  EXPECT_LT(Clock::now() - start, 10s);
  ::CloseHandle(process);
}

TEST_F(HostLaunch, TheMemoryReadingOutlivesTheHost) {
  if (vulo::wine_test::running_under_wine()) GTEST_SKIP() << "Wine reports no PrivateUsage for another process";
  auto host = launch({"echo"});
  ASSERT_TRUE(host);
  const std::uint64_t alive = host->memory_bytes();
  EXPECT_GT(alive, 0u);
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(host->process_id()));
  ASSERT_NE(process, nullptr);
  host->kill();
  EXPECT_TRUE(ended(process, 5s));
  ::CloseHandle(process);
  EXPECT_EQ(host->memory_bytes(), alive);
}

TEST_F(HostLaunch, AHostPastItsMemoryBoundIsStopped) {
  if (vulo::wine_test::running_under_wine()) GTEST_SKIP() << "Wine does not enforce a job object's memory limit";
  auto host = launch({"hog"}, 256u << 20);
  ASSERT_TRUE(host);
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(host->process_id()));
  ASSERT_NE(process, nullptr);
  const auto got = host->receive(in(30s), 64);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), HostFailure::MemoryExceeded);
  EXPECT_TRUE(ended(process, 5s));
  ::CloseHandle(process);
  EXPECT_FALSE(host->idle_and_alive());
}

}  // namespace
}  // namespace inkloom::typst
