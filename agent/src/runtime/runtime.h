// Runtime: the agent's asynchronous runtime. Worker threads, each running
// an event loop of its own (Boost.Asio) with timers, sockets and signals,
// plus a pool of threads for blocking work that tasks await without holding
// a worker. One loop per thread rather than one loop shared by all: work
// handed to a loop wakes its one thread, where a shared loop wakes idle
// threads in a chain for every burst of work.
//
// The entry creates one Runtime, runs its start-up coroutine with block_on()
// on the main thread, and calls shutdown() from that thread afterwards.
// spawn(), TaskHandle and the free functions below may be used from any
// thread of the runtime (workers, blocking threads, the block_on thread).
//
// Two traps of coroutines with this compiler (GCC 12), for every caller:
// - A lambda with captures written inside a co_await expression is destroyed
//   twice (a double free once it owns memory). Name it first:
//     auto job = [task = std::move(task)] { return render(task); };
//     auto result = co_await run_blocking(std::move(job));
// - A coroutine lambda's captures live in the lambda object, not in the
//   coroutine frame, and die at the end of the statement that spawned it.
//   Pass the state as parameters: spawn([](State s) -> awaitable<void> {
//   ... }(std::move(state))).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/result.h"
#include "runtime/blocking_pool.h"

namespace vulo::runtime {

// The runtime could not be built (threads could not be started).
struct RuntimeError {
  std::string message;
};

// A task or a blocking function ended with an exception, or was never run.
struct TaskError {
  std::string message;
};

namespace detail {
struct TaskState;
}

// Refers to one spawned task. Copies refer to the same task; dropping every
// copy does not stop it.
class TaskHandle {
 public:
  TaskHandle() = default;  // refers to no task: counts as finished

  // Cancels the task at its current or next suspension point: the awaited
  // operation ends with operation_aborted, which unwinds the task. No effect
  // on a task that has ended.
  void abort() const;

  bool is_finished() const;

  // Completes once the task has ended: normally, by abort() or by an
  // exception. The waiting itself is not cancellable.
  boost::asio::awaitable<void> join() const;

 private:
  friend class Runtime;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskState> state_;
};

struct RuntimeOptions {
  std::size_t worker_threads = 0;  // 0: one per processor the process may use
  std::size_t max_blocking_threads = 512;
  std::chrono::milliseconds blocking_keep_alive{10'000};
};

class Runtime {
 public:
  static Result<std::unique_ptr<Runtime>, RuntimeError> create(RuntimeOptions options = {});

  // The runtime whose thread calls this (a worker, a blocking thread, or the
  // thread inside block_on), or nullptr.
  static Runtime* current();

  ~Runtime();  // shuts down if that has not happened yet
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The executor of the first worker's event loop: bind sockets and timers
  // that tasks share to it.
  boost::asio::io_context::executor_type executor();

  // The executor of the next worker's event loop in turn, for work that
  // should spread over the workers, such as each accepted connection.
  boost::asio::io_context::executor_type next_executor();

  // Starts `task` on a worker thread, the workers taken in turn. After
  // shutdown() the task is dropped unstarted and the handle reports it
  // finished.
  TaskHandle spawn(boost::asio::awaitable<void> task);

  // Runs `task` to completion on the calling thread, while the workers run
  // the spawned tasks. An exception that ends the task becomes the error.
  template <class T>
  Result<T, TaskError> block_on(boost::asio::awaitable<T> task);

  // Stops the workers, destroys every task still pending (each is cancelled
  // where it is suspended and its frame unwound), drops blocking work that
  // has not started and waits for the blocking work that runs. Call it from
  // the thread that owns the Runtime, after block_on() has returned. Sockets
  // and timers bound to executor() and held outside the tasks must be
  // destroyed before.
  void shutdown();

  // The blocking pool's thread count, for tests and diagnostics.
  std::size_t blocking_threads() const { return pool_->thread_count(); }

 private:
  friend bool submit_blocking_job(std::function<void()> job);
  friend class TaskHandle;
  struct TaskCompletion;

  explicit Runtime(RuntimeOptions options) : options_(options) {}
  void start();
  void work(boost::asio::io_context& context);
  void run_here(boost::asio::io_context& context);
  void task_ended(const std::shared_ptr<detail::TaskState>& state);
  void drop_handlers();  // every loop's pending handlers, before the loops go

  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  // An event loop whose pending handlers can be destroyed before the loop
  // itself.
  struct Loop : boost::asio::io_context {
    Loop() : boost::asio::io_context(1) {}  // run by one thread
    using boost::asio::io_context::shutdown;
  };

  RuntimeOptions options_;
  // One event loop per worker thread; the first is executor()'s.
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<WorkGuard> keep_running_;
  std::atomic<std::size_t> next_loop_{0};
  std::vector<std::thread> workers_;
  std::unique_ptr<BlockingPool> pool_;

  std::mutex mu_;
  bool running_ = true;
  std::list<std::weak_ptr<detail::TaskState>> tasks_;  // spawned tasks not yet ended
};

// Hands `job` to the blocking pool of the calling thread's runtime. False
// when there is none, or it is shutting down.
bool submit_blocking_job(std::function<void()> job);

// Completes after `duration`; cancellable like any timer wait.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

// Completes when SIGINT (Ctrl+C) arrives, on Windows the console's
// CTRL_C_EVENT, or at once when its handler cannot be registered. Cancelling
// the wait completes it as well.
boost::asio::awaitable<void> ctrl_c();

namespace detail {

std::string describe(const std::exception_ptr& error);

template <class Out, class Fn>
Out invoke_catching(Fn& fn) noexcept {
  try {
    if constexpr (std::is_void_v<typename Out::value_type>) {
      fn();
      return Out();
    } else {
      return Out(boost::system::in_place_value, fn());
    }
  } catch (...) {
    return Out(boost::system::in_place_error, TaskError{describe(std::current_exception())});
  }
}

// The waiting side of one blocking call. Whoever claims it first (the pool
// thread with the result, or a cancellation) resumes the waiter.
template <class Handler, class Out>
struct BlockingWait {
  explicit BlockingWait(Handler h) : handler(std::move(h)), work(boost::asio::make_work_guard(handler)) {}

  std::atomic<bool> claimed{false};
  Handler handler;
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work;
};

template <class Wait, class Out>
void finish_blocking(const std::shared_ptr<Wait>& wait, boost::system::error_code ec, Out out) {
  if (wait->claimed.exchange(true, std::memory_order_acq_rel)) return;
  auto ex = boost::asio::get_associated_executor(wait->handler);
  boost::asio::post(ex, [wait, ec, out = std::move(out)]() mutable {
    boost::asio::get_associated_cancellation_slot(wait->handler).clear();
    auto handler = std::move(wait->handler);
    wait->work.reset();
    std::move(handler)(ec, std::move(out));
  });
}

template <class Out, class Handler, class Fn>
void start_blocking(Handler handler, Fn fn) {
  using Wait = BlockingWait<Handler, Out>;
  auto wait = std::make_shared<Wait>(std::move(handler));
  auto slot = boost::asio::get_associated_cancellation_slot(wait->handler);
  if (slot.is_connected()) {
    // The waiter may give up (its task is aborted); the function keeps
    // running and its result is dropped. A weak reference, so the slot does
    // not keep the waiter alive in a cycle.
    slot.assign([weak = std::weak_ptr<Wait>(wait)](boost::asio::cancellation_type type) {
      if (type == boost::asio::cancellation_type::none) return;
      if (auto w = weak.lock()) {
        finish_blocking(w, boost::asio::error::operation_aborted,
                        Out(boost::system::in_place_error, TaskError{"the wait was cancelled"}));
      }
    });
  }
  auto shared_fn = std::make_shared<Fn>(std::move(fn));
  bool queued = submit_blocking_job([wait, shared_fn] { finish_blocking(wait, {}, invoke_catching<Out>(*shared_fn)); });
  if (!queued) {
    finish_blocking(wait, {},
                    Out(boost::system::in_place_error, TaskError{"no thread for blocking work is available"}));
  }
}

}  // namespace detail

// Runs `fn` on the blocking pool and completes with its value, or with a
// TaskError carrying the exception's text when `fn` threw. Aborting the
// awaiting task ends the wait at once; `fn` still runs to its end.
template <class F>
auto run_blocking(F&& fn) {
  using Fn = std::decay_t<F>;
  using Out = Result<std::invoke_result_t<Fn&>, TaskError>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code, Out)>(
      [](auto handler, Fn f) { detail::start_blocking<Out>(std::move(handler), std::move(f)); },
      boost::asio::use_awaitable, Fn(std::forward<F>(fn)));
}

template <class T>
Result<T, TaskError> Runtime::block_on(boost::asio::awaitable<T> task) {
  boost::asio::io_context local(1);
  std::optional<Result<T, TaskError>> out;
  boost::asio::co_spawn(local, std::move(task), [&out](std::exception_ptr error, auto&&... value) {
    if (error) {
      out.emplace(boost::system::in_place_error, TaskError{detail::describe(error)});
    } else if constexpr (sizeof...(value) == 0) {
      out.emplace();
    } else {
      out.emplace(boost::system::in_place_value, std::move(value)...);
    }
  });
  run_here(local);
  if (!out) return Result<T, TaskError>(boost::system::in_place_error, TaskError{"the task did not complete"});
  return std::move(*out);
}

}  // namespace vulo::runtime
