#include "runtime/blocking_pool.h"

#include <algorithm>
#include <system_error>

namespace vulo::runtime {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive,
                           std::function<void()> on_thread_start)
    : max_threads_(std::max<std::size_t>(max_threads, 1)),
      keep_alive_(keep_alive),
      on_thread_start_(std::move(on_thread_start)) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(std::function<void()> job) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  join_retired(lock);
  queue_.push_back(std::move(job));
  if (!idle_.empty()) {
    // Taken off the list as it is woken, so the next job wakes another.
    Waiter* waiter = idle_.back();
    idle_.pop_back();
    waiter->woken = true;
    waiter->wake.notify_one();
    return true;
  }
  if (threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { worker(); });
    } catch (const std::system_error&) {
      if (threads_.empty()) {
        queue_.pop_back();
        return false;
      }
      // The running threads take the job when they are free.
    }
  }
  return true;
}

void BlockingPool::worker() {
  if (on_thread_start_) on_thread_start_();
  std::unique_lock lock(mu_);
  while (true) {
    if (queue_.empty() && !stopping_) {
      Waiter waiter;
      idle_.push_back(&waiter);
      bool woken = waiter.wake.wait_for(lock, keep_alive_, [&] { return waiter.woken || stopping_; });
      if (!woken) {
        // Idle for the whole keep-alive: end, unless shutdown already owns us.
        std::erase(idle_, &waiter);
        auto self = std::find_if(threads_.begin(), threads_.end(),
                                 [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
        if (self != threads_.end()) {
          retired_.push_back(std::move(*self));
          threads_.erase(self);
        }
        return;
      }
      // Woken for a job that a thread finishing its own may have taken
      // first: then this one waits again.
      continue;
    }
    if (stopping_) return;
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A job that breaks its promise must not take the thread down with it.
    }
    job = nullptr;  // release what the job holds before taking the lock again
    lock.lock();
  }
}

void BlockingPool::join_retired(std::unique_lock<std::mutex>& lock) {
  if (retired_.empty()) return;
  std::vector<std::thread> done = std::move(retired_);
  retired_.clear();
  lock.unlock();
  for (auto& t : done) t.join();
  lock.lock();
}

void BlockingPool::shutdown() {
  std::deque<std::function<void()>> dropped;
  std::vector<std::thread> all;
  {
    std::lock_guard lock(mu_);
    if (stopping_ && threads_.empty() && retired_.empty()) return;
    stopping_ = true;
    dropped.swap(queue_);
    all = std::move(threads_);
    threads_.clear();
    for (auto& t : retired_) all.push_back(std::move(t));
    retired_.clear();
    // Under the lock: a waiter lives on its thread's stack until the thread
    // has taken the lock again.
    for (Waiter* waiter : idle_) {
      waiter->woken = true;
      waiter->wake.notify_one();
    }
    idle_.clear();
  }
  dropped.clear();
  for (auto& t : all) t.join();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace vulo::runtime
