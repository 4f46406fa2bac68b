// The runtime's Ctrl+C on Windows: the console's CTRL_C_EVENT, raised with
// GenerateConsoleCtrlEvent on this program's own console, wakes the tasks
// waiting in ctrl_c. Needs a real console (the runner gives it a terminal),
// and one of its own: the event goes to every process attached to the
// console, so on Windows start it in a new console window (start /wait).
//
// A handler of the test's own, registered first and so asked last, stands in
// for the system's default handling, which would end the program: it counts
// the events that nobody before it took.

// Asio brings winsock2.h, which must come before windows.h.
#include "runtime/runtime.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace vulo::runtime {
namespace {

using namespace std::chrono_literals;

std::atomic<int> unclaimed{0};

BOOL WINAPI backstop(DWORD event) {
  if (event == CTRL_C_EVENT) ++unclaimed;
  return TRUE;
}

bool has_console() {
  DWORD mode = 0;
  return ::GetConsoleWindow() != nullptr || ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) ||
         ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode);
}

// The system calls the handlers on a thread of its own, a moment later.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

class CtrlC : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(has_console()) << "this program needs a console of its own";
    // A program started in a new process group has Ctrl+C switched off.
    ASSERT_TRUE(::SetConsoleCtrlHandler(nullptr, FALSE));
    static const bool registered = ::SetConsoleCtrlHandler(backstop, TRUE) != FALSE;
    ASSERT_TRUE(registered);
    auto rt = Runtime::create({.worker_threads = 2});
    ASSERT_TRUE(rt) << rt.error().message;
    runtime_ = std::move(*rt);
    unclaimed = 0;
  }
  void TearDown() override {
    if (runtime_) runtime_->shutdown();
  }

  static void press_ctrl_c() { ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << ::GetLastError(); }

  std::unique_ptr<Runtime> runtime_;
};

TEST_F(CtrlC, WakesEveryWaitingTaskAndOnlyWhileOneWaits) {
  std::atomic<int> woken{0};
  auto waiter = [](std::atomic<int>* count) -> boost::asio::awaitable<void> {
    co_await ctrl_c();
    ++*count;
  };
  const TaskHandle first = runtime_->spawn(waiter(&woken));
  const TaskHandle second = runtime_->spawn(waiter(&woken));
  // Time for both to register before the key is pressed.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(woken, 0);
  press_ctrl_c();
  EXPECT_TRUE(eventually([&] { return woken == 2; })) << woken << " of 2 tasks woke";
  EXPECT_TRUE(first.is_finished() && second.is_finished());
  EXPECT_EQ(unclaimed, 0) << "the waiting tasks' handler left the event to the default handling";

  // With nobody waiting the event goes on to the next handler, which is the
  // system's default (ending the program) outside this test.
  press_ctrl_c();
  EXPECT_TRUE(eventually([] { return unclaimed == 1; }));
  EXPECT_EQ(woken, 2);
}

TEST_F(CtrlC, AnAbortedWaitEndsAndLeavesTheEventToOthers) {
  const TaskHandle task = runtime_->spawn([]() -> boost::asio::awaitable<void> { co_await ctrl_c(); }());
  std::this_thread::sleep_for(300ms);
  task.abort();
  EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
  // The aborted wait no longer counts as waiting.
  press_ctrl_c();
  EXPECT_TRUE(eventually([] { return unclaimed == 1; }));
}

}  // namespace
}  // namespace vulo::runtime
