#pragma once

// Internals of GtkApp shared by its source files; never included by users
// of the layer.

#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/command_pool.hpp"
#include "desktop/gtk_app.hpp"
#include "desktop/window_state.hpp"

namespace desktop {

// The web-view configuration a new-window request carries: the view that
// asked, which the new view must be related to.
struct Opener {
  explicit Opener(WebKitWebView* v) : view(WEBKIT_WEB_VIEW(g_object_ref(v))) {}
  ~Opener() { g_object_unref(view); }
  Opener(const Opener&) = delete;
  Opener& operator=(const Opener&) = delete;
  WebKitWebView* view;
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

struct EventListener {
  std::uint64_t id = 0;
  std::string event;
  std::string label;   // window whose page listens
  std::string origin;  // of the frame that listens
  std::string frame;   // the name the frame's bridge gave itself
  json::Value handler;
};

// A frame with listeners. The shell can run scripts in a window's top page
// only, so each listening frame fetches its own events: the fetch is held
// until there is one.
struct EventFrame {
  std::string label;
  std::string origin;
  json::Array queued;  // {handler, message} in the order they were sent
  WebKitURISchemeRequest* waiting = nullptr;  // held with a reference
};

struct Image {
  int width = 0;
  int height = 0;
  std::string rgba;
  std::string owner;  // window label
};

struct GtkApp::Impl {
  GtkApp* self = nullptr;
  Builder builder;
  RunEventHandler handler;
  std::thread::id main_thread;

  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  WebKitSettings* settings = nullptr;
  GMainLoop* loop = nullptr;
  std::unique_ptr<WindowStateStore> window_state;

  // Main thread only.
  std::map<std::string, std::unique_ptr<WindowRec>, std::less<>> windows;
  bool exit_decided = false;
  bool tearing_down = false;
  int exit_code = 0;
  std::uint64_t unlabelled_windows = 0;
  std::vector<EventListener> listeners;
  std::map<std::string, EventFrame, std::less<>> event_frames;  // by frame name
  std::uint64_t next_listener = 1;
  std::vector<std::pair<std::uint64_t, std::string>> app_listeners;
  std::map<std::uint32_t, Image> images;
  std::uint32_t next_resource = 1;

  std::mutex queue_mutex;
  std::deque<Task> queue;
  guint drain_source = 0;
  bool closed = false;

  std::unique_ptr<CommandPool> pool;

  bool on_main() const { return std::this_thread::get_id() == main_thread; }
  bool enqueue(Task task);
  static gboolean drain(gpointer data);
  void close_queue();

  // Runs `f` on the main thread and gives its value; `fallback` when the
  // event loop is gone before it could run.
  template <class R, class F>
  R call_on_main(F&& f, R fallback);

  WindowRec* find(std::string_view label);
  WindowRec* find_by_view(WebKitWebView* view);
  WindowRec* find_by_window(GtkWidget* window);

  Status create_window(WindowConfig config, bool tracked = true);
  void fire(RunEvent& event);
  void request_exit(std::optional<int> code);
  void record_geometry(WindowRec& rec);
  void apply_geometry(WindowRec& rec, const WindowGeometry& g);
  void emit_to(const std::string& event, const json::Value& payload,
               const std::optional<std::string>& target);
  // A listening frame asks for its events.
  void next_events(WebKitURISchemeRequest* request, const std::string& frame,
                   const std::string& label, const std::string& origin);
  // Drops the listeners of a window's page, and the frames that listened.
  void forget_listeners(const std::string& label);

  // The framework's own commands; nullopt for any other command.
  std::optional<Result<json::Value>> builtin(const Call& call);
};

}  // namespace desktop
