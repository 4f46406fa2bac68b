#include "runtime/runtime.h"

#include "runtime/usable_cpus.h"

#include <csignal>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

namespace vulo::runtime {

namespace detail {

struct TaskState {
  std::mutex mu;
  bool finished = false;
  // Present while the task may still run; abort() posts onto it. Dropped when
  // the task ends or the runtime shuts down, so no handle keeps a strand of a
  // destroyed event loop.
  std::optional<boost::asio::strand<boost::asio::io_context::executor_type>> strand;
  boost::asio::cancellation_signal signal;  // touched only on the strand
  std::vector<std::function<void()>> waiters;
  std::list<std::weak_ptr<TaskState>>::iterator entry;
};

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace detail

namespace {

thread_local Runtime* current_runtime = nullptr;

class CurrentScope {
 public:
  explicit CurrentScope(Runtime* runtime) : previous_(current_runtime) { current_runtime = runtime; }
  ~CurrentScope() { current_runtime = previous_; }
  CurrentScope(const CurrentScope&) = delete;
  CurrentScope& operator=(const CurrentScope&) = delete;

 private:
  Runtime* previous_;
};

}  // namespace

// The completion of a spawned task. It exposes the task's cancellation slot
// itself and has no associated executor, so what co_spawn keeps in the slot
// holds no executor: a handle may outlive the event loop without touching it.
struct Runtime::TaskCompletion {
  using cancellation_slot_type = boost::asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return state->signal.slot(); }
  void operator()(const std::exception_ptr&) { runtime->task_ended(state); }

  Runtime* runtime;
  std::shared_ptr<detail::TaskState> state;
};

Result<std::unique_ptr<Runtime>, RuntimeError> Runtime::create(RuntimeOptions options) {
  try {
    std::unique_ptr<Runtime> runtime(new Runtime(options));
    runtime->start();
    return runtime;
  } catch (const std::exception& e) {
    return Result<std::unique_ptr<Runtime>, RuntimeError>(boost::system::in_place_error, RuntimeError{e.what()});
  }
}

Runtime* Runtime::current() { return current_runtime; }

void Runtime::start() {
  std::size_t threads = options_.worker_threads;
  if (threads == 0) threads = usable_cpus();
  for (std::size_t i = 0; i < threads; ++i) {
    loops_.push_back(std::make_unique<Loop>());
    keep_running_.push_back(boost::asio::make_work_guard(*loops_.back()));
  }
  pool_ = std::make_unique<BlockingPool>(options_.max_blocking_threads, options_.blocking_keep_alive,
                                         [this] { current_runtime = this; });
  for (auto& loop : loops_) workers_.emplace_back([this, context = loop.get()] { work(*context); });
}

void Runtime::work(boost::asio::io_context& context) {
  current_runtime = this;
  while (true) {
    try {
      context.run();
      return;
    } catch (...) {
      // A completion handler threw. The loop keeps serving the other tasks.
    }
  }
}

void Runtime::run_here(boost::asio::io_context& context) {
  CurrentScope scope(this);
  while (true) {
    try {
      context.run();
      return;
    } catch (...) {
    }
  }
}

Runtime::~Runtime() { shutdown(); }

boost::asio::io_context::executor_type Runtime::executor() { return loops_.front()->get_executor(); }

boost::asio::io_context::executor_type Runtime::next_executor() {
  const std::size_t turn = next_loop_.fetch_add(1, std::memory_order_relaxed);
  return loops_[turn % loops_.size()]->get_executor();
}

TaskHandle Runtime::spawn(boost::asio::awaitable<void> task) {
  auto state = std::make_shared<detail::TaskState>();
  std::optional<boost::asio::strand<boost::asio::io_context::executor_type>> strand;
  {
    std::lock_guard lock(mu_);
    if (!running_) {
      state->finished = true;
      return TaskHandle(state);
    }
    strand.emplace(boost::asio::make_strand(next_executor()));
    state->strand = strand;
    state->entry = tasks_.insert(tasks_.end(), state);
  }
  boost::asio::co_spawn(*strand, std::move(task), TaskCompletion{this, state});
  return TaskHandle(state);
}

void Runtime::task_ended(const std::shared_ptr<detail::TaskState>& state) {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(state->mu);
    state->finished = true;
    state->strand.reset();
    waiters.swap(state->waiters);
  }
  {
    std::lock_guard lock(mu_);
    if (running_) tasks_.erase(state->entry);
  }
  for (auto& resume : waiters) resume();
}

void Runtime::shutdown() {
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    running_ = false;
  }
  keep_running_.clear();
  for (auto& loop : loops_) loop->stop();
  for (auto& t : workers_) t.join();
  workers_.clear();
  pool_->shutdown();

  std::list<std::weak_ptr<detail::TaskState>> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  // The states of pending tasks stay alive until their frames are gone, so
  // nothing a frame refers to is freed under it.
  std::vector<std::shared_ptr<detail::TaskState>> pending;
  for (auto& weak : tasks) {
    if (auto state = weak.lock()) {
      std::vector<std::function<void()>> waiters;
      {
        std::lock_guard lock(state->mu);
        state->strand.reset();
        waiters.swap(state->waiters);
      }
      // The waiters are dropped here, while the event loop they refer to
      // still exists.
      pending.push_back(std::move(state));
    }
  }
  // Destroying the loops destroys every pending handler, and with it the
  // frame of every task still suspended. A frame may hold sockets and timers
  // of another loop, so every loop first drops its handlers while all loops
  // still exist.
  drop_handlers();
  loops_.clear();
  pending.clear();
}

#ifdef _WIN32
// On Windows a loop's shutdown waits until no work is counted on it any
// more: an operation already handed to the system must complete before its
// memory goes. That includes work held by operations of another loop whose
// handler belongs to this one (a task on this loop awaiting a socket of that
// loop), which go only when that loop drops its own. One loop after the
// other would wait for ever for a later one, so all loops drop their
// handlers at once, each on a thread of its own. A loop that waits in its
// completion port is not woken when another loop releases its work: empty
// handlers posted to it now and then wake it to count again (one that
// arrives after its shutdown is dropped when the loop is destroyed).
void Runtime::drop_handlers() {
  std::vector<std::atomic<bool>> dropped(loops_.size());
  std::vector<std::thread> threads;
  threads.reserve(loops_.size());
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    threads.emplace_back([loop = loops_[i].get(), done = &dropped[i]] {
      loop->shutdown();
      done->store(true, std::memory_order_release);
    });
  }
  for (bool all = false; !all;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    all = true;
    for (std::size_t i = 0; i < loops_.size(); ++i) {
      if (dropped[i].load(std::memory_order_acquire)) continue;
      all = false;
      boost::asio::post(*loops_[i], [] {});
    }
  }
  for (auto& t : threads) t.join();
}
#else
// The reactor drops a loop's handlers without waiting for the system.
void Runtime::drop_handlers() {
  for (auto& loop : loops_) loop->shutdown();
}
#endif

bool submit_blocking_job(std::function<void()> job) {
  Runtime* runtime = current_runtime;
  if (runtime == nullptr) return false;
  return runtime->pool_->submit(std::move(job));
}

void TaskHandle::abort() const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (state_->finished || !state_->strand) return;
  boost::asio::post(*state_->strand, [state = state_] {
    {
      std::lock_guard inner(state->mu);
      if (state->finished) return;
    }
    // On the task's strand: the task is suspended, so its pending operation
    // can be cancelled safely.
    state->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

bool TaskHandle::is_finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->finished;
}

// Not a coroutine: a lambda with captures inside a co_await expression is
// destroyed twice by GCC 12, so the initiation is built in a plain function.
boost::asio::awaitable<void> TaskHandle::join() const {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [](auto handler, std::shared_ptr<detail::TaskState> state) {
        using Handler = decltype(handler);
        struct Waiter {
          explicit Waiter(Handler h) : handler(std::move(h)), work(boost::asio::make_work_guard(handler)) {}
          Handler handler;
          boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work;
        };
        auto waiter = std::make_shared<Waiter>(std::move(handler));
        auto resume = [waiter] {
          auto ex = boost::asio::get_associated_executor(waiter->handler);
          boost::asio::post(ex, [waiter] {
            auto h = std::move(waiter->handler);
            waiter->work.reset();
            std::move(h)();
          });
        };
        if (state) {
          std::unique_lock lock(state->mu);
          if (!state->finished) {
            state->waiters.push_back(std::move(resume));
            return;
          }
        }
        resume();
      },
      boost::asio::use_awaitable, state_);
}

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

#ifndef _WIN32
// Windows has its own, on the console's control handler (ctrl_c-win32.cpp).
boost::asio::awaitable<void> ctrl_c() {
  boost::asio::signal_set signals(co_await boost::asio::this_coro::executor);
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  if (ec) co_return;
  co_await signals.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}
#endif

}  // namespace vulo::runtime
