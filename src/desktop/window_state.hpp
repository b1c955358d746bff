#pragma once

// Window geometry that outlives the process: which windows are tracked, and
// the store that reads and writes their saved state.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/geometry.hpp"
#include "support/result.hpp"

namespace desktop {

// The window-state persistence component's settings.
struct WindowStateSettings {
  std::string file;  // full path of the state file
  bool size = true;
  bool position = true;
  bool maximized = true;
  std::vector<std::string> denylist;                   // never tracked
  std::vector<std::string> skip_initial_state;         // tracked, restored only on request
  std::function<bool(std::string_view label)> filter;  // false: not tracked
  bool tracks(std::string_view label) const;
  bool restores_on_create(std::string_view label) const;
};

// What the persistence component remembers of one window.
struct WindowGeometry {
  std::optional<Position> position;
  std::optional<Size> size;  // inner size
  bool maximized = false;
  friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};

// The window-state persistence component: the saved geometry of tracked
// windows, read once when the application starts and written when it exits.
// Thread-safe; the GTK layer feeds it from the main thread.
class WindowStateStore {
 public:
  explicit WindowStateStore(WindowStateSettings settings);

  const WindowStateSettings& settings() const { return settings_; }

  // Reads the state file. A missing file is the first run; an unreadable or
  // corrupt one is ignored with one diagnostic line, and windows open at
  // their default sizes.
  void load();

  // The saved geometry of a tracked window, limited to the saved properties.
  std::optional<WindowGeometry> saved(std::string_view label) const;

  // Takes the latest geometry of a window; untracked labels are ignored.
  // While a window is maximized its last normal position and size are kept.
  void record(std::string_view label, const WindowGeometry& geometry);

  // Writes every known window's state to the file, replacing it atomically.
  Status save() const;

 private:
  WindowStateSettings settings_;
  mutable std::mutex mutex_;
  std::map<std::string, WindowGeometry, std::less<>> windows_;
};

}  // namespace desktop
