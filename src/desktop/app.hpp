#pragma once

#include <any>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include "desktop/context.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace desktop {

// Logical pixels throughout.
struct Position {
  int x = 0;
  int y = 0;
  friend bool operator==(const Position&, const Position&) = default;
};
struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// What a window's web view loads first: a page of the asset table, named by
// its path relative to the application's origin ("splash.html"), or any
// other URL.
struct PageUrl {
  enum class Kind { app, external };
  Kind kind = Kind::app;
  std::string value;

  static PageUrl app(std::string path) { return {Kind::app, std::move(path)}; }
  static PageUrl external(std::string url) { return {Kind::external, std::move(url)}; }
  friend bool operator==(const PageUrl&, const PageUrl&) = default;
};

enum class PageLoad { started, finished };

// A page asked for a new window (window.open and the like). `opener` is the
// request's web-view configuration: a window created with it becomes the
// window that the page's request opened.
struct NewWindowRequest {
  std::string url;
  std::optional<Position> position;
  std::optional<Size> size;
  std::shared_ptr<void> opener;
};

struct NewWindowAnswer {
  enum class Kind { allow, deny, create };
  Kind kind = Kind::allow;
  std::string label;  // for create: the window built from the request

  static NewWindowAnswer allow() { return {Kind::allow, {}}; }
  static NewWindowAnswer deny() { return {Kind::deny, {}}; }
  static NewWindowAnswer create(std::string label) { return {Kind::create, std::move(label)}; }
};

class App;

// Hooks run on the main thread while the event loop dispatches; they must not
// block.
struct WindowHooks {
  std::function<NewWindowAnswer(App&, const NewWindowRequest&)> new_window;
  // true lets the navigation go ahead.
  std::function<bool(App&, const std::string& url)> navigation;
  std::function<void(App&, const std::string& label, PageLoad, const std::string& url)> page_load;
  std::function<void(App&, const std::string& label, const std::string& title)> title_changed;
};

struct WindowConfig {
  std::string label;
  PageUrl url;
  std::string title;
  std::optional<Size> inner_size;
  std::optional<Position> position;
  bool resizable = true;
  bool visible = true;
  // The web view's own handling of dropped files and links: loading what
  // the page leaves alone in its place. Off, such a drop does nothing; the
  // page's own drag-and-drop works either way.
  bool drag_drop = true;
  // From NewWindowRequest::opener; the page's own request then decides what
  // the new view loads.
  std::shared_ptr<void> opener;
  WindowHooks hooks;
};

// Run events, delivered on the main thread.
struct ExitRequested {
  std::optional<int> code;  // absent when the last window closed
  bool held_back = false;
  void hold_back() { held_back = true; }
};
struct Exit {
  int code = 0;
};
struct WindowDestroyed {
  std::string label;
};
using RunEvent = std::variant<ExitRequested, Exit, WindowDestroyed>;
using RunEventHandler = std::function<void(App&, RunEvent&)>;

// One command call from a page, after the access rule admitted it.
struct Call {
  std::string command;
  json::Value args;  // always an object
  std::string window;
  std::string webview;
  std::string origin;
  bool local = false;  // served from the asset table
};

// Runs on the command threads, several calls at a time, never on the main
// thread; it may use the App (window operations then wait for the main
// thread). nullopt: the handler does not know the command.
using CommandHandler = std::function<std::optional<Result<json::Value>>(App&, const Call&)>;
using SetupHook = std::function<Status(App&)>;

// The window-state persistence component's settings.
struct WindowStateSettings {
  std::string file;  // full path of the state file
  bool size = true;
  bool position = true;
  bool maximized = true;
  std::vector<std::string> denylist;             // never tracked
  std::vector<std::string> skip_initial_state;   // tracked, restored only on request
  std::function<bool(std::string_view label)> filter;  // false: not tracked
  bool tracks(std::string_view label) const;
  bool restores_on_create(std::string_view label) const;
};

// The application builder: what the framework needs before its event loop runs.
struct Builder {
  Context context;
  SetupHook setup;
  CommandHandler commands;
  std::optional<WindowStateSettings> window_state;
  // Where installed resources live; empty means beside the executable.
  std::filesystem::path resource_dir;
};

// The one interface through which the shell uses windows, the event loop and
// its state. Every operation may be called from any thread; window
// operations run on the main thread (a call from elsewhere waits for it).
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
