#pragma once

// An App without a display, for unit tests of code that drives windows and
// the event loop.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/router.hpp"
#include "desktop/window_state.hpp"

namespace desktop {

// Window operations take effect at once, from
// whatever thread calls them; everything the real event loop would deliver
// later (posted tasks, run events, destruction after a close request) is
// queued and runs only when the test calls run_posted() or run_until(), on
// the test's thread, in the order it was queued.
class FakeApp final : public App {
 public:
  struct Window {
    WindowConfig config;
    std::string url;  // the page the web view shows now
    std::string title;
    bool visible = false;
    int show_calls = 0;
    int close_requests = 0;
    int restore_requests = 0;
    std::vector<std::string> navigations;
    std::vector<std::string> scripts;
  };

  explicit FakeApp(Builder builder = {});
  ~FakeApp() override;

  // The event loop starting: runs the setup hook with this app.
  Status start(RunEventHandler handler = {});

  // App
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

  // What happened, for assertions.
  std::optional<Window> window(std::string_view label);
  std::vector<std::string> created_labels();        // in creation order
  std::vector<std::string> destroyed_labels();      // in destruction order
  std::vector<std::optional<int>> exit_requests();  // every request, held back or not
  std::optional<int> exit_code();                   // set once the loop ended
  const Builder& builder() const { return builder_; }
  WindowStateStore* window_state() { return window_state_.get(); }

  // Make the next create_window (or every navigate/eval/post) fail with `message`.
  void fail_next_create(std::string message);
  void fail_navigate(std::optional<std::string> message);
  void fail_eval(std::optional<std::string> message);
  void fail_post(std::optional<std::string> message);

  // Runs queued tasks (and those they queue) until none is left; gives how many ran.
  std::size_t run_posted();
  // Runs queued tasks as they arrive until `done` holds or `timeout` passes;
  // gives whether `done` held.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Events the user or a page would cause. They run their handlers at once,
  // on the calling thread, as the main thread would.
  bool request_exit(std::optional<int> code);  // true when the loop ended
  void user_closes(std::string_view label);
  NewWindowAnswer fire_new_window(std::string_view label, const NewWindowRequest& request);
  bool fire_navigation(std::string_view label, const std::string& url);
  void fire_page_load(std::string_view label, PageLoad event);
  void fire_title(std::string_view label, const std::string& title);

  // A command call from a frame of `origin` in the page of `label`, routed
  // as GtkApp routes it (of the framework's own commands only events are
  // answered; the others reach the command handler): the answer, or the
  // refusal's message. `body` is the arguments' text as the page sent it.
  Result<json::Value> invoke(std::string_view label, std::string_view origin,
                             const std::string& command, json::Value args = json::Object{});
  Result<json::Value> invoke_raw(std::string_view label, std::string_view origin,
                                 const std::string& command, std::string body);
  // The frame named `frame` asks for its events: those waiting now (an
  // empty list when none waits), or the refusal's message.
  Result<json::Value> fetch_events(std::string_view label, std::string_view origin,
                                   const std::string& frame);
  const CommandTable& builtin_commands() const { return router_.table(); }

 private:
  Window* find_locked(std::string_view label);
  void queue(std::function<void()> task);
  void fire(RunEvent& event);
  void destroy_now(const std::string& label);

  Builder builder_;
  Router router_;
  RunEventHandler handler_;
  std::unique_ptr<WindowStateStore> window_state_;

  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<std::function<void()>> tasks_;
  std::map<std::string, Window, std::less<>> windows_;
  std::vector<std::string> created_;
  std::vector<std::string> destroyed_;
  std::vector<std::optional<int>> exit_requests_;
  std::optional<int> exit_code_;
  std::optional<std::string> fail_create_;
  std::optional<std::string> fail_navigate_;
  std::optional<std::string> fail_eval_;
  std::optional<std::string> fail_post_;
  // Event fetches the router holds for their frames, by frame name.
  std::map<std::string, std::shared_ptr<std::optional<Answer>>, std::less<>> held_;
};

}  // namespace desktop
