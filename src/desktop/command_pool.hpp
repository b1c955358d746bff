#pragma once

// The threads the application's command handler runs on.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace desktop {

// The runtime the application's commands run on: a few worker threads and a
// bounded queue, so a page that floods calls gets refusals instead of an
// ever-growing backlog, and the main thread never waits for a command.
class CommandPool {
 public:
  CommandPool(std::size_t threads, std::size_t max_pending);
  ~CommandPool();
  CommandPool(const CommandPool&) = delete;
  CommandPool& operator=(const CommandPool&) = delete;

  // false when `max_pending` calls are already waiting or running.
  bool submit(std::function<void()> job);

 private:
  void work();

  std::size_t max_pending_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace desktop
