#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app.hpp"
#include "support/result.hpp"

namespace desktop {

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
