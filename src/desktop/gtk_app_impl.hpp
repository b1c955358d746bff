#pragma once

// The internals of GtkApp that its source files share; never included by
// users of the layer.

#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "desktop/command_pool.hpp"
#include "desktop/gobject_ptr.hpp"
#include "desktop/gtk_app.hpp"
#include "desktop/router.hpp"
#include "desktop/window_state.hpp"

namespace desktop {

// The web-view configuration a new-window request carries: the view that
// asked, which the new view must be related to.
struct Opener {
  explicit Opener(WebKitWebView* v) : view(GPtr<WebKitWebView>::ref(v)) {}
  GPtr<WebKitWebView> view;
};

struct WindowRec {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WindowConfig config;
  bool devtools_open = false;
  // Geometry is recorded only once the saved state had its chance to apply:
  // at creation, or for windows restored on request, at that request.
  bool recording = false;
  // false for windows the framework opens for a page on its own: they are
  // none of the shell's, so their geometry is neither restored nor saved.
  bool tracked = true;
};

struct Task {
  std::function<void()> run;
  std::function<void()> cancel;  // when the loop ends before the task ran
};

struct Image {
  int width = 0;
  int height = 0;
  std::string rgba;
  std::string owner;  // window label
};

Status missing_window(std::string_view label);

struct GtkApp::Impl {
  GtkApp* self = nullptr;
  Builder builder;
  RunEventHandler handler;
  std::thread::id main_thread;

  GPtr<WebKitWebContext> web_context;
  GPtr<WebKitUserContentManager> content;
  GPtr<WebKitSettings> settings;
  GMainLoop* loop = nullptr;
  std::unique_ptr<WindowStateStore> window_state;

  // Main thread only.
  std::map<std::string, std::unique_ptr<WindowRec>, std::less<>> windows;
  bool exit_decided = false;
  bool tearing_down = false;
  int exit_code = 0;
  std::uint64_t unlabelled_windows = 0;
  std::vector<std::pair<std::uint64_t, std::string>> app_listeners;
  std::map<std::uint32_t, Image> images;
  std::uint32_t next_resource = 1;

  std::mutex queue_mutex;
  std::deque<Task> queue;
  guint drain_source = 0;
  bool closed = false;

  std::unique_ptr<CommandPool> pool;
  std::unique_ptr<Router> router;

  bool on_main() const { return std::this_thread::get_id() == main_thread; }
  bool enqueue(Task task);
  static gboolean drain(gpointer data);
  void close_queue();

  // Runs `f` on the main thread and gives its value; `fallback` when the
  // event loop is gone before it could run.
  template <class R, class F>
  R call_on_main(F&& f, R fallback);

  // Runs `op` on the main thread with the window labelled `label`; `op`
  // gives nothing or a Status. The call waits for it.
  template <class F>
  Status with_window(std::string_view label, F&& op);

  // Registers the app and ipc schemes on the web context and gives every
  // frame the bridge that calls commands through the ipc one.
  void set_up_schemes();

  WindowRec* find(std::string_view label);
  WindowRec* find_by_view(WebKitWebView* view);
  WindowRec* find_by_window(GtkWidget* window);

  // Where installed resources live: the builder's directory, else the
  // executable's. The App and the pages' path commands both answer with it.
  Result<std::filesystem::path> resource_dir() const;

  Status create_window(WindowConfig config, bool tracked = true);
  void fire(RunEvent& event);
  void request_exit(std::optional<int> code);
  void record_geometry(WindowRec& rec);
  void apply_geometry(WindowRec& rec, const WindowGeometry& g);
};

template <class R, class F>
R GtkApp::Impl::call_on_main(F&& f, R fallback) {
  if (on_main()) return f();
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  enqueue(Task{[promise, f = std::forward<F>(f)]() mutable { promise->set_value(f()); },
               [promise, fallback] { promise->set_value(fallback); }});
  return future.get();
}

template <class F>
Status GtkApp::Impl::with_window(std::string_view label, F&& op) {
  return call_on_main<Status>(
      [this, &op, l = std::string(label)]() -> Status {
        WindowRec* rec = find(l);
        if (rec == nullptr) return missing_window(l);
        if constexpr (std::is_void_v<std::invoke_result_t<F&, WindowRec&>>) {
          op(*rec);
          return {};
        } else {
          return op(*rec);
        }
      },
      fail("the event loop is not running"));
}

}  // namespace desktop
