#pragma once

// The one interface through which the shell uses windows, the event loop and
// its state, whatever implements it.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "desktop/builder.hpp"
#include "desktop/call.hpp"
#include "desktop/run_event.hpp"
#include "desktop/window_config.hpp"
#include "support/result.hpp"

namespace desktop {

// Every operation may be called from any thread; window operations run on
// the main thread (a call from elsewhere waits for it).
class App {
 public:
  virtual ~App() = default;

  virtual Status create_window(WindowConfig config) = 0;
  virtual bool has_window(std::string_view label) = 0;
  virtual std::vector<std::string> window_labels() = 0;
  virtual Status show_window(std::string_view label) = 0;
  // Same as the user closing it: the window goes through close handling and
  // is destroyed.
  virtual Status close_window(std::string_view label) = 0;
  virtual Status destroy_window(std::string_view label) = 0;
  virtual Status navigate(std::string_view label, std::string_view url) = 0;
  virtual Status eval(std::string_view label, std::string_view script) = 0;
  virtual Status set_title(std::string_view label, std::string_view title) = 0;
  // Applies the saved size, position and maximized state of a tracked window.
  virtual Status restore_window_state(std::string_view label) = 0;

  // Runs `task` on the main thread, after the current event.
  virtual Status post(std::function<void()> task) = 0;
  // Asks the event loop to end with `code`; the run-event handler sees the
  // request first and may hold it back.
  virtual void exit(int code) = 0;
  virtual Result<std::filesystem::path> resource_dir() = 0;

  // The state registry: one shared value per type.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    states_.insert_or_assign(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> state() {
    std::lock_guard lock(state_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace desktop
