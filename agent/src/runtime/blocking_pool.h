// BlockingPool: threads for work that blocks (rendering, spooling, device
// reads). Threads are started on demand up to a maximum and end after a
// while without work, so an idle agent holds none and a slow scale read never
// waits behind a long rendering while the maximum is not reached. A job
// wakes one thread: the one that went idle last, whose caches still hold what
// the previous job used.
//
// Owned by the Runtime; submit() may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vulo::runtime {

class BlockingPool {
 public:
  // `on_thread_start` runs first on every pool thread.
  BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive, std::function<void()> on_thread_start);
  ~BlockingPool();

  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job` for a pool thread. False when the pool has shut down, or
  // when no thread runs and none can be started; the job is then dropped.
  // A job must not throw.
  bool submit(std::function<void()> job);

  // Drops queued jobs that have not started and waits for the running ones.
  void shutdown();

  // Threads that are running a job or waiting for one.
  std::size_t thread_count() const;

 private:
  // An idle thread, waiting on a signal of its own.
  struct Waiter {
    std::condition_variable wake;
    bool woken = false;
  };

  void worker();
  void join_retired(std::unique_lock<std::mutex>& lock);

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  const std::function<void()> on_thread_start_;

  mutable std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;  // live threads
  std::vector<std::thread> retired_;  // ended threads, joined later
  std::vector<Waiter*> idle_;         // waiting threads, the one idle longest first
  bool stopping_ = false;
};

}  // namespace vulo::runtime
