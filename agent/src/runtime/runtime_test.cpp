/*
 * Drives the coroutine runtime and its blocking pool through their public calls and checks what
 * each promises about results, threads, cancellation and shutdown. The usual path is a root
 * coroutine under block_on, which spawns tasks, hands functions to run_blocking and joins the
 * handles, while atomics carry what happened on other threads back to the test. Those atomics are
 * declared after the runtime and so are destroyed before it; a test therefore joins its tasks or
 * calls shutdown() before its scope ends.
 */
#include "runtime/runtime.h"
#include "runtime/usable_cpus.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <csignal>
#include <future>
#include <condition_variable>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>

namespace vulo::runtime {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

std::unique_ptr<Runtime> make_runtime(RuntimeOptions options = {}) {
  auto created = Runtime::create(options);
  // EXPECT, since ASSERT returns from the enclosing function without a value and this one has a
  // value to return.
  EXPECT_TRUE(created.has_value());
  return std::move(*created);
}

TEST(RunBlocking, GivesTheValueOrTheFailureOfTheFunction) {
  auto rt = make_runtime();
  auto result = rt->block_on([]() -> awaitable<std::string> {
    auto caller = std::this_thread::get_id();
    auto answer = [caller] {
      EXPECT_NE(std::this_thread::get_id(), caller);
      return 41 + 1;
    };
    auto value = co_await run_blocking(answer);
    // Inside a coroutine only the EXPECT forms compile: ASSERT contains a plain return.
    EXPECT_TRUE(value.has_value());
    EXPECT_EQ(*value, 42);

    // What the function owns moves with it to the pool thread.
    auto owner = [text = std::string(1000, 'x'), counted = std::make_shared<int>(1)] {
      return text.size() + static_cast<std::size_t>(counted.use_count());
    };
    auto owned = co_await run_blocking(std::move(owner));
    EXPECT_TRUE(owned.has_value());
    // 1000 characters plus a use count of 1. Had the closure been copied, the original would still
    // share the pointer and the sum would be 1002.
    EXPECT_EQ(*owned, 1001u);

    auto nothing = co_await run_blocking([] {});
    EXPECT_TRUE(nothing.has_value());

    auto thrown = co_await run_blocking([]() -> int { throw std::runtime_error("renderer broke"); });
    EXPECT_FALSE(thrown.has_value());
    // An int is no std::exception and has no what(), so the error carries a fixed text instead.
    auto odd = co_await run_blocking([]() -> int { throw 7; });
    EXPECT_FALSE(odd.has_value());
    co_return thrown.error().message + "|" + odd.error().message;
  }());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "renderer broke|unknown exception");
}

TEST(BlockOn, AnExceptionEndingTheTaskIsItsError) {
  auto rt = make_runtime();
  auto result = rt->block_on([]() -> awaitable<int> {
    // The task suspends once before it throws, so the exception comes out of a resumed coroutine
    // and not out of its first run.
    co_await sleep_for(1ms);
    throw std::runtime_error("start-up step failed");
  }());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "start-up step failed");
}

TEST(Spawn, TasksRunOnWorkersWhileBlockOnWaits) {
  auto rt = make_runtime({.worker_threads = 2});
  auto main_thread = std::this_thread::get_id();
  std::atomic<bool> ran_on_worker{false};
  // Capturing by reference is fine here: block_on returns within this statement, so the closure
  // outlives the coroutine.
  auto result = rt->block_on([&]() -> awaitable<void> {
    EXPECT_EQ(std::this_thread::get_id(), main_thread);
    EXPECT_EQ(Runtime::current(), rt.get());
    // Spawned coroutines take what they use as parameters: a lambda's
    // captures would die with the lambda at the end of this statement.
    TaskHandle task =
        rt->spawn([](std::thread::id main, Runtime* expected, std::atomic<bool>& seen) -> awaitable<void> {
          co_await sleep_for(5ms);
          seen = std::this_thread::get_id() != main && Runtime::current() == expected;
        }(main_thread, rt.get(), ran_on_worker));
    co_await task.join();
    EXPECT_TRUE(task.is_finished());
    co_await task.join();  // joining an ended task completes at once
  }());
  EXPECT_TRUE(result.has_value());
  EXPECT_TRUE(ran_on_worker);
  // The current runtime is set for this thread only while block_on runs.
  EXPECT_EQ(Runtime::current(), nullptr);
}

TEST(Abort, StopsATaskWhereverItWaits) {
  auto rt = make_runtime();
  std::atomic<bool> slept_through{false};
  std::atomic<bool> blocking_done{false};
  std::atomic<bool> resumed_after_blocking{false};
  auto result = rt->block_on([&]() -> awaitable<void> {
    TaskHandle sleeper = rt->spawn([](std::atomic<bool>& after) -> awaitable<void> {
      co_await sleep_for(1h);
      after = true;
    }(slept_through));
    TaskHandle waiter = rt->spawn([](std::atomic<bool>& done, std::atomic<bool>& after) -> awaitable<void> {
      auto work = [&done] {
        // Must outlast the check below. The abort comes about 50 ms in, when some 250 ms of this
        // sleep are left, so joins that end within 200 ms cannot have waited for it.
        std::this_thread::sleep_for(300ms);
        done = true;
      };
      co_await run_blocking(work);
      after = true;
    }(blocking_done, resumed_after_blocking));
    // Gives both tasks time to reach their waits, and the function time to start on the pool.
    co_await sleep_for(50ms);
    auto started = std::chrono::steady_clock::now();
    sleeper.abort();
    waiter.abort();
    co_await sleeper.join();
    co_await waiter.join();
    // The wait ended without the blocking function, which goes on running.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms);
    EXPECT_FALSE(blocking_done);
    waiter.abort();  // ended: no effect
  }());
  EXPECT_TRUE(result.has_value());
  EXPECT_FALSE(slept_through);
  EXPECT_FALSE(resumed_after_blocking);
  // The function still holds a reference to blocking_done. Shutdown waits for it, which makes the
  // flag both final and no longer used when the test returns.
  rt->shutdown();
  EXPECT_TRUE(blocking_done);
}

TEST(Abort, ATaskThatSwallowsTheCancellationStopsAtItsNextWait) {
  auto rt = make_runtime();
  std::atomic<int> steps{0};
  auto result = rt->block_on([&]() -> awaitable<void> {
    TaskHandle stubborn = rt->spawn([](std::atomic<int>& count) -> awaitable<void> {
      try {
        co_await sleep_for(1h);
      } catch (const boost::system::system_error&) {
        // The abort surfaces as an exception from the wait. Catching it brings the count to 1; the
        // second wait then ends the task, so the count never becomes 2.
        ++count;
      }
      co_await sleep_for(1ms);
      ++count;  // never reached
    }(steps));
    co_await sleep_for(20ms);
    stubborn.abort();
    co_await stubborn.join();
  }());
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(steps, 1);
}

// Placed as a local in a coroutine, it records that the frame was destroyed, even when the
// coroutine never resumed. The flag must outlive the frame.
struct SetOnDestroy {
  std::atomic<bool>* flag;
  ~SetOnDestroy() { *flag = true; }
};

TEST(Shutdown, UnwindsPendingTasksAndWaitsForRunningBlockingWork) {
  auto rt = make_runtime();
  std::atomic<bool> frame_destroyed{false};
  std::atomic<bool> blocking_done{false};
  std::promise<void> blocking_started;
  auto started = blocking_started.get_future();
  rt->spawn([](std::atomic<bool>& destroyed) -> awaitable<void> {
    SetOnDestroy guard{&destroyed};
    co_await sleep_for(1h);
  }(frame_destroyed));
  rt->spawn([](std::promise<void>& started_signal, std::atomic<bool>& done) -> awaitable<void> {
    auto work = [&] {
      started_signal.set_value();
      std::this_thread::sleep_for(200ms);
      done = true;
    };
    co_await run_blocking(work);
  }(blocking_started, blocking_done));
  // Shutdown drops work that is still queued, so the function must be running before it begins.
  started.wait();
  rt->shutdown();
  EXPECT_TRUE(frame_destroyed);
  EXPECT_TRUE(blocking_done);

  // A spawn after shutdown never runs.
  std::atomic<bool> ran{false};
  TaskHandle late = rt->spawn([](std::atomic<bool>& flag) -> awaitable<void> {
    flag = true;
    co_return;
  }(ran));
  EXPECT_TRUE(late.is_finished());
  late.abort();
  EXPECT_FALSE(ran);
}

// Every call waits until all calls have arrived: only a pool that runs them
// side by side lets them through before the time-out.
struct Rendezvous {
  explicit Rendezvous(int n) : missing(n) {}
  bool arrive_and_wait() {
    std::unique_lock lock(mu);
    // The last caller wakes the others and finds its own condition already true, so it does not
    // wait.
    if (--missing == 0) all.notify_all();
    return all.wait_for(lock, 5s, [this] { return missing == 0; });
  }
  std::mutex mu;
  std::condition_variable all;
  int missing;
};

TEST(BlockingPool, GrowsForConcurrentWorkAndShrinksWhenIdle) {
  // More than the 2 workers and fewer than the 64 threads allowed. With only 23 threads, the last
  // call could start only after another had timed out, and met would stay below 24.
  constexpr int kCalls = 24;
  auto rt = make_runtime({.worker_threads = 2, .max_blocking_threads = 64, .blocking_keep_alive = 50ms});
  Rendezvous rendezvous(kCalls);
  std::atomic<int> met{0};
  auto result = rt->block_on([&]() -> awaitable<void> {
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < kCalls; ++i) {
      tasks.push_back(rt->spawn([](Rendezvous& meeting, std::atomic<int>& count) -> awaitable<void> {
        auto meet = [&meeting] { return meeting.arrive_and_wait(); };
        auto r = co_await run_blocking(meet);
        if (r.has_value() && *r) ++count;
      }(rendezvous, met)));
    }
    for (auto& t : tasks) co_await t.join();
  }());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(met, kCalls);
  // Threads retire on their own after 50 ms idle; this polls for up to 100 × 20 ms = 2 s and stops
  // as soon as none is left.
  for (int i = 0; i < 100 && rt->blocking_threads() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rt->blocking_threads(), 0u);
}

TEST(BlockingPool, QueuedWorkIsDroppedAtShutdown) {
  BlockingPool pool(1, 1s, nullptr);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::promise<void> first_started;
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.submit([&ran, &first_started, gate] {
    first_started.set_value();
    gate.wait();
    ++ran;
  }));
  ASSERT_TRUE(pool.submit([&ran] { ++ran; }));
  // From here the pool's one thread is held at the gate and the second function can only be
  // queued.
  first_started.get_future().wait();
  // Needs its own thread: shutdown waits for the first function, which waits for the gate that
  // this thread opens.
  std::thread stopper([&pool] { pool.shutdown(); });
  while (pool.submit([] {})) std::this_thread::yield();  // until the shutdown has begun
  // Opened only once submit refuses work. Any earlier, the thread could go on to the second
  // function and ran would reach 2.
  release.set_value();
  stopper.join();
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(pool.submit([] {}));
}

TEST(RunBlocking, OutsideARuntimeFailsInsteadOfHanging) {
  // A plain loop with no Runtime behind it, so run_blocking finds no pool and has to report an
  // error.
  boost::asio::io_context io;
  std::optional<Result<int, TaskError>> out;
  boost::asio::co_spawn(
      io, []() -> awaitable<Result<int, TaskError>> { co_return co_await run_blocking([] { return 1; }); }(),
      [&](std::exception_ptr, Result<int, TaskError> r) { out = std::move(r); });
  io.run();
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->has_value());
}

TEST(CtrlC, CompletesWhenSigintArrives) {
  // Until the runtime's handler is installed, an early signal is ignored
  // instead of ending the test process.
  std::signal(SIGINT, SIG_IGN);
  auto rt = make_runtime();
  std::atomic<bool> done{false};
  TaskHandle waiter = rt->spawn([](std::atomic<bool>& flag) -> awaitable<void> {
    co_await ctrl_c();
    flag = true;
  }(done));
  // The handler is installed at an unknown moment on a worker, and signals before it are lost, so
  // the signal is repeated, for about 5 s at most.
  for (int i = 0; i < 500 && !done; ++i) {
    std::raise(SIGINT);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(done);
  rt->shutdown();
  std::signal(SIGINT, SIG_DFL);
}

#ifdef __linux__
// A process narrowed to fewer processors (taskset, a service manager) gets
// as many workers, not the machine's count.
TEST(UsableCpus, FollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  if (CPU_COUNT(&saved) < 2) GTEST_SKIP() << "needs two processors";
  cpu_set_t narrowed;
  CPU_ZERO(&narrowed);
  int taken = 0;
  // Picks from the processors already allowed: a saved set of 3, 5 and 7 gives 3 and 5.
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &narrowed);
      ++taken;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof narrowed, &narrowed), 0);
  const std::size_t narrow = usable_cpus();
  // Restored before the results are compared, so the tests that follow run on the full set.
  // Process id 0 means the calling thread, whose mask usable_cpus() reads too.
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(narrow, 2u);
  // Also shows that the count is read afresh on each call and not remembered from the narrowed
  // one.
  EXPECT_EQ(usable_cpus(), static_cast<std::size_t>(CPU_COUNT(&saved)));
}
#endif

}  // namespace
}  // namespace vulo::runtime
