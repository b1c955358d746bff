/*
 * Each thread loops in work, taking the jobs that submit queues under one mutex; running_ counts
 * jobs taken but not yet finished. The destructor drops queued jobs, wakes every thread and joins
 * them, so jobs already running still finish.
 */
#include "desktop/command_pool.hpp"

namespace desktop {

CommandPool::CommandPool(std::size_t threads, std::size_t max_pending) : max_pending_(max_pending) {
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

CommandPool::~CommandPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

bool CommandPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    // The bound counts waiting and running jobs together: with max_pending 4, three queued and one
    // running refuse a fifth.
    if (stopping_ || jobs_.size() + running_ >= max_pending_) return false;
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
  return true;
}

void CommandPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      ++running_;
    }
    job();
    std::lock_guard lock(mutex_);
    --running_;
  }
}

}  // namespace desktop
