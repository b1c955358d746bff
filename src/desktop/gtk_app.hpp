#pragma once

// The App that shows real windows, on GTK 3 and WebKitGTK.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/app.hpp"
#include "desktop/command_table.hpp"
#include "desktop/schemes.hpp"

namespace desktop {

// App on GTK 3 and WebKitGTK. Build it, and run it, on the process's main
// thread; one at a time per process.
class GtkApp final : public App {
 public:
  // Initializes GTK and the web context; fails when there is no display.
  static Result<std::unique_ptr<GtkApp>> build(Builder builder);
  ~GtkApp() override;

  // Runs the setup hook, then the event loop until an exit goes ahead.
  // Gives the exit code.
  int run(RunEventHandler handler);

  Status create_window(WindowConfig config) override;
  bool has_window(std::string_view label) override;
  std::vector<std::string> window_labels() override;
  Status show_window(std::string_view label) override;
  Status close_window(std::string_view label) override;
  Status destroy_window(std::string_view label) override;
  Status navigate(std::string_view label, std::string_view url) override;
  Status eval(std::string_view label, std::string_view script) override;
  Status set_title(std::string_view label, std::string_view title) override;
  Status restore_window_state(std::string_view label) override;
  Status post(std::function<void()> task) override;
  void exit(int code) override;
  Result<std::filesystem::path> resource_dir() override;

  // Runs `body` as the body of an async function in the window's page and
  // gives its (awaited) result as JSON. Call it from a thread other than the
  // main thread; it waits for the answer up to `bound`. A call that reaches a
  // page as it is being replaced by a navigation may never be answered, so
  // whoever polls a navigating window gives a short bound and asks again.
  Result<json::Value> eval_json(std::string_view label, std::string_view body,
                                std::chrono::milliseconds bound = std::chrono::seconds(60));

  // The window's inner geometry as the window system reports it.
  struct Geometry {
    Position position;
    Size size;
    bool maximized = false;
    bool visible = false;
    std::string title;
  };
  Result<Geometry> geometry(std::string_view label);

  // Shows `html` as if it had been loaded from `base_uri`, which becomes the
  // page's URL and origin.
  Status load_html(std::string_view label, std::string_view html, std::string_view base_uri);

  // Saves a PNG of what the window's web view shows now (waits, like eval_json).
  Status snapshot(std::string_view label, const std::string& png_path);

  // The framework's own commands that pages may reach.
  const CommandTable& builtin_commands() const;

  struct Impl;

 private:
  explicit GtkApp(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace desktop
