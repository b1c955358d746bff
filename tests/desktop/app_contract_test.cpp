// What the launcher relies on from any App, run against the in-process fake
// and against real windows alike, so that the fake cannot drift from
// GtkApp: window labels, windows by label, run events and the held-back
// exit, the route of a page's command call, and events.

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "desktop/fake_app.hpp"
#include "gtk_harness.hpp"

namespace {

using desktop::App;
using desktop::FakeApp;
using desktop::GtkApp;

// Shown: an unmapped window takes no close request.
using harness::window;

std::string outcome(const Result<json::Value>& r) {
  return r ? "ok " + json::write(*r) : "error " + r.error();
}

// Arguments longer than any call may carry.
std::string oversized_args() {
  return "{\"s\":\"" + std::string(desktop::max_args_bytes, 'x') + "\"}";
}

// How a test drives each App: the loop turns on the test's thread while a
// worker acts like the launcher's threads, and pages call as pages do.
template <class A>
class Driver;

template <>
class Driver<FakeApp> {
 public:
  explicit Driver(desktop::Builder builder) : app_(std::make_unique<FakeApp>(std::move(builder))) {}

  // Runs the loop until an exit goes ahead; the driver's end asks for exit 0
  // when `exit_when_done`. Gives the exit code.
  int run(const std::function<void(App&)>& driver, desktop::RunEventHandler handler = {},
          bool exit_when_done = true) {
    if (auto started = app_->start(std::move(handler)); !started) {
      ADD_FAILURE() << started.error();
      return -1;
    }
    std::thread worker([&] {
      driver(*app_);
      if (exit_when_done) app_->exit(0);
    });
    app_->run_until([&] { return app_->exit_code().has_value(); });
    worker.join();
    return app_->exit_code().value_or(-1);
  }

  // A page of `host` (on the test's server port) in a new window `label`.
  Status open_page(const std::string& label, const std::string& host) {
    auto made = app_->create_window(window(label, "http://" + host + ":5000/"));
    if (made) origins_[label] = "http://" + host + ":5000";
    return made;
  }
  Status navigate(const std::string& label, const std::string& path) {
    listeners_.erase(label);
    return app_->navigate(label, origins_[label] + path);
  }
  // The page calls `command` with `body` as the arguments' text.
  std::string call(const std::string& label, const std::string& command, const std::string& body) {
    return outcome(app_->invoke_raw(label, origins_[label], command, body));
  }
  // The page listens for `event` and keeps the payloads it hears.
  std::string listen(const std::string& label, const std::string& event) {
    const std::string frame = std::string(31, 'a') + std::to_string(listeners_.size());
    auto id = app_->invoke(label, origins_[label], "event.listen",
                           json::Object{{"event", event}, {"handler", 1}, {"frame", frame}});
    if (!id) return "error " + id.error();
    listeners_[label].frame = frame;
    return "ok";
  }
  // Everything the page has heard, as a JSON array of payloads.
  std::string heard(const std::string& label) {
    Listening& l = listeners_[label];
    if (!l.frame.empty()) {
      auto got = app_->fetch_events(label, origins_[label], l.frame);
      if (got && got->is_array())
        for (const json::Value& m : *got->as_array())
          l.payloads.push_back(*m.find("message")->find("payload"));
    }
    return json::write(json::Value(l.payloads));
  }
  App& app() { return *app_; }

 private:
  struct Listening {
    std::string frame;
    json::Array payloads;
  };
  std::unique_ptr<FakeApp> app_;
  std::map<std::string, std::string> origins_;
  std::map<std::string, Listening> listeners_;
};

template <>
class Driver<GtkApp> {
 public:
  explicit Driver(desktop::Builder builder) {
    auto built = GtkApp::build(std::move(builder));
    if (!built) throw std::runtime_error(built.error());
    app_ = std::move(*built);
  }

  int run(const std::function<void(App&)>& driver, desktop::RunEventHandler handler = {},
          bool exit_when_done = true) {
    std::thread worker([&] {
      driver(*app_);
      if (exit_when_done) app_->exit(0);
    });
    int code = app_->run(std::move(handler));
    worker.join();
    return code;
  }

  Status open_page(const std::string& label, const std::string& host) {
    if (auto made = app_->create_window(window(label, server_.url(host, "/"))); !made) return made;
    if (!harness::wait_loaded(*app_, label, server_.url(host, "/")))
      return fail("the page did not load");
    return {};
  }
  Status navigate(const std::string& label, const std::string& path) {
    if (auto went = app_->navigate(label, server_.url("127.0.0.1", path)); !went) return went;
    if (!harness::wait_loaded(*app_, label, path)) return fail("the page did not load");
    return {};
  }
  std::string call(const std::string& label, const std::string& command, const std::string& body) {
    return harness::text(
        app_->eval_json(label, "const r = await fetch('ipc://localhost/" + command +
                                   "', {method: 'POST', body: " + json::write(json::Value(body)) +
                                   "}); const t = await r.text();"
                                   "return r.ok ? 'ok ' + t : 'error ' + JSON.parse(t);"));
  }
  std::string listen(const std::string& label, const std::string& event) {
    return harness::text(app_->eval_json(label,
                                         "window.heard = window.heard || [];"
                                         "try { await window.__QOR_IPC__.listen('" +
                                             event +
                                             "', m => heard.push(m.payload));"
                                             " return 'ok'; } catch (e) { return 'error ' + e; }"));
  }
  std::string heard(const std::string& label) {
    return harness::text(app_->eval_json(label, "return JSON.stringify(window.heard || []);"));
  }
  App& app() { return *app_; }

 private:
  harness::PageServer server_;
  std::unique_ptr<GtkApp> app_;
};

template <class A>
class AppContract : public testing::Test {};

using Apps = testing::Types<FakeApp, GtkApp>;
class AppNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, FakeApp> ? "FakeApp" : "GtkApp";
  }
};
TYPED_TEST_SUITE(AppContract, Apps, AppNames);

TYPED_TEST(AppContract, WindowsLiveUnderUniqueValidLabels) {
  Driver<TypeParam> d(harness::builder());
  d.run([&](App& a) {
    ASSERT_TRUE(a.create_window(window("main")));
    EXPECT_EQ(a.create_window(window("main")).error(), "a window labelled \"main\" already exists");
    for (const char* bad : {"bad label", "", "main?", "окно"})
      EXPECT_EQ(a.create_window(window(bad)).error(),
                "invalid window label \"" + std::string(bad) + "\"");
    ASSERT_TRUE(a.create_window(window("workspace-popout-0")));
    EXPECT_TRUE(a.has_window("main"));
    EXPECT_FALSE(a.has_window("startup-error"));
    EXPECT_EQ(a.window_labels(), (std::vector<std::string>{"main", "workspace-popout-0"}));
    EXPECT_TRUE(a.show_window("main"));
    EXPECT_TRUE(a.set_title("main", "Вестрел AI — агент"));
    EXPECT_TRUE(a.navigate("main", "about:blank#next"));
    EXPECT_TRUE(a.eval("main", "1 + 1"));
    const std::string missing = "no window labelled \"nobody\"";
    EXPECT_EQ(a.show_window("nobody").error(), missing);
    EXPECT_EQ(a.close_window("nobody").error(), missing);
    EXPECT_EQ(a.destroy_window("nobody").error(), missing);
    EXPECT_EQ(a.navigate("nobody", "about:blank").error(), missing);
    EXPECT_EQ(a.eval("nobody", "1").error(), missing);
    EXPECT_EQ(a.set_title("nobody", "t").error(), missing);
    EXPECT_EQ(a.restore_window_state("nobody").error(), missing);
    EXPECT_EQ(a.restore_window_state("main").error(), "window state persistence is not set up");
    ASSERT_TRUE(a.destroy_window("workspace-popout-0"));
    EXPECT_EQ(a.window_labels(), std::vector<std::string>{"main"});
  });
}

// The protocol the launcher's exit builds on: destroying main takes the
// pop-outs with it (in the handler), the last window's close asks to exit,
// that request is held back, and the next one, from another thread, ends
// the loop with its code.
TYPED_TEST(AppContract, ExitRequestsAreHeldBackAndTheNextOneEndsTheLoop) {
  auto b = harness::builder();
  b.setup = [](App& a) -> Status {
    // The context declares no window: none exists before the setup hook.
    if (!a.window_labels().empty()) return fail("a window existed before setup");
    for (const char* label : {"main", "workspace-popout-0", "workspace-popout-1", "startup-error"})
      if (auto made = a.create_window(window(label)); !made) return made;
    return {};
  };
  Driver<TypeParam> d(std::move(b));
  std::mutex mutex;
  std::vector<std::string> events;
  auto log = [&](std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  };
  std::thread exit_thread;
  int code = d.run(
      [&](App& a) {
        ASSERT_TRUE(harness::wait_for([&] { return a.has_window("startup-error"); }));
        ASSERT_TRUE(a.close_window("main"));
        ASSERT_TRUE(harness::wait_for([&] { return a.window_labels().size() == 1; }));
        EXPECT_EQ(a.window_labels(), std::vector<std::string>{"startup-error"});
        ASSERT_TRUE(a.close_window("startup-error"));
      },
      [&](App& a, desktop::RunEvent& e) {
        if (auto* r = std::get_if<desktop::ExitRequested>(&e)) {
          log("request " + (r->code ? std::to_string(*r->code) : std::string("-")));
          if (!exit_thread.joinable()) {
            r->hold_back();
            exit_thread = std::thread([&a] { a.exit(7); });
          }
        } else if (auto* w = std::get_if<desktop::WindowDestroyed>(&e)) {
          log("destroyed " + w->label);
          if (w->label == "main") {
            for (const auto& label : a.window_labels())
              if (label.starts_with("workspace-popout-")) (void)a.destroy_window(label);
          }
        } else if (auto* x = std::get_if<desktop::Exit>(&e)) {
          log("exit " + std::to_string(x->code));
        }
      },
      false);
  if (exit_thread.joinable()) exit_thread.join();
  EXPECT_EQ(code, 7);
  EXPECT_EQ(events,
            (std::vector<std::string>{"destroyed main", "destroyed workspace-popout-0",
                                      "destroyed workspace-popout-1", "destroyed startup-error",
                                      "request -", "request 7", "exit 7"}));
  // After the loop, posting and windows are refused rather than lost silently.
  EXPECT_EQ(d.app().post([] {}).error(), "the event loop is not running");
  EXPECT_EQ(d.app().create_window(window("late")).error(), "the event loop is not running");
}

// Closing main when only its pop-outs remain: the handler destroys them, and
// the exit is asked for once, not once per window.
TYPED_TEST(AppContract, LastWindowsGoingTogetherAskToExitOnce) {
  auto b = harness::builder();
  b.setup = [](App& a) -> Status {
    for (const char* label : {"main", "workspace-popout-0", "workspace-popout-1"})
      if (auto made = a.create_window(window(label)); !made) return made;
    return {};
  };
  Driver<TypeParam> d(std::move(b));
  std::vector<std::string> events;  // the loop's thread only
  std::thread exit_thread;
  int code = d.run(
      [&](App& a) {
        ASSERT_TRUE(harness::wait_for([&] { return a.has_window("workspace-popout-1"); }));
        ASSERT_TRUE(a.close_window("main"));
      },
      [&](App& a, desktop::RunEvent& e) {
        if (auto* r = std::get_if<desktop::ExitRequested>(&e)) {
          events.push_back("request " + (r->code ? std::to_string(*r->code) : std::string("-")));
          if (!exit_thread.joinable()) {
            r->hold_back();
            exit_thread = std::thread([&a] { a.exit(0); });
          }
        } else if (auto* w = std::get_if<desktop::WindowDestroyed>(&e)) {
          events.push_back("destroyed " + w->label);
          if (w->label == "main") {
            for (const auto& label : a.window_labels())
              if (label.starts_with("workspace-popout-")) (void)a.destroy_window(label);
          }
        }
      },
      false);
  if (exit_thread.joinable()) exit_thread.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(events,
            (std::vector<std::string>{"destroyed main", "destroyed workspace-popout-0",
                                      "destroyed workspace-popout-1", "request -", "request 0"}));
}

// One route for every call: the window and the frame's origin first, then
// the size and form of the arguments, then the framework's own commands or
// the application's handler, which only admitted calls reach.
TYPED_TEST(AppContract, CommandCallsFollowOneRoute) {
  auto b = harness::builder();
  std::mutex mutex;
  std::vector<std::string> reached;
  b.commands = [&](App&, const desktop::Call& c) -> std::optional<Result<json::Value>> {
    const json::Value* title = c.args.find("title");
    {
      std::lock_guard lock(mutex);
      reached.push_back(c.command + " " + c.window + " " + json::write(c.args));
    }
    if (c.command != "notify_question" ||
        (title && title->as_string() && *title->as_string() == "unknown"))
      return std::nullopt;
    if (title == nullptr || !title->is_string()) return Result<json::Value>(fail("missing title"));
    return Result<json::Value>(json::Value());
  };
  Driver<TypeParam> d(std::move(b));
  d.run([&](App&) {
    ASSERT_TRUE(d.open_page("main", "127.0.0.1"));
    ASSERT_TRUE(d.open_page("workspace-popout-0", "127.0.0.1"));
    ASSERT_TRUE(d.open_page("startup-error", "localhost"));
    struct {
      const char* label;
      const char* command;
      std::string body;
      std::string answer;
    } cases[] = {
        {"main", "notify_question", R"({"title":"T"})", "ok null"},
        {"main", "notify_question", "", "error missing title"},
        {"main", "notify_question", R"({"title":"unknown"})",
         "error command notify_question not found"},
        {"main", "notify_question", "[1, 2]",
         "error invalid arguments for command notify_question: expected a JSON object"},
        {"main", "notify_question", "{nonsense",
         "error invalid arguments for command notify_question: expected a JSON object"},
        {"main", "notify_question", oversized_args(),
         "error arguments of command notify_question are too large"},
        {"main", "no_such_command", "{}", "error command no_such_command not allowed"},
        {"main", "window_state.filename", "{}", "error command window_state.filename not allowed"},
        {"main", "event.emit", R"({"event":"bad name!"})",
         "error invalid arguments for command event.emit: event names hold letters, digits, '-', "
         "'/', ':' and '_'"},
        {"main", "event.emit", R"({"event":"ping","payload":1})", "ok null"},
        {"workspace-popout-0", "notify_question", R"({"title":"T"})",
         "error command notify_question not allowed"},
        {"workspace-popout-0", "event.emit", R"({"event":"ping"})",
         "error command event.emit not allowed"},
        {"startup-error", "notify_question", R"({"title":"T"})",
         "error command notify_question not allowed"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + " " + c.command + " " + c.body.substr(0, 40));
      EXPECT_EQ(d.call(c.label, c.command, c.body), c.answer);
    }
  });
  EXPECT_EQ(reached, (std::vector<std::string>{"notify_question main {\"title\":\"T\"}",
                                               "notify_question main {}",
                                               "notify_question main {\"title\":\"unknown\"}"}));
}

// Events reach the listening frames of their windows: to everybody, or to
// one window; a new page in a window starts without the old page's
// listeners.
TYPED_TEST(AppContract, EventsReachListenersInTheirWindows) {
  Driver<TypeParam> d(harness::builder());
  d.run([&](App&) {
    ASSERT_TRUE(d.open_page("main", "127.0.0.1"));
    ASSERT_TRUE(d.open_page("startup-error", "127.0.0.1"));
    ASSERT_EQ(d.listen("main", "ping"), "ok");
    ASSERT_EQ(d.listen("startup-error", "ping"), "ok");
    EXPECT_EQ(d.call("main", "event.emit", R"({"event":"ping","payload":{"n":1}})"), "ok null");
    EXPECT_EQ(
        d.call("main", "event.emit_to", R"({"target":"startup-error","event":"ping","payload":2})"),
        "ok null");
    EXPECT_EQ(d.call("main", "event.emit", R"({"event":"pong","payload":3})"), "ok null");
    EXPECT_TRUE(harness::wait_for([&] { return d.heard("startup-error") == R"([{"n":1},2])"; }))
        << d.heard("startup-error");
    EXPECT_EQ(d.heard("main"), R"([{"n":1}])");
    EXPECT_EQ(d.listen("main", "bad name!"),
              "error invalid arguments for command event.listen: event names hold letters, digits, "
              "'-', '/', ':' and '_'");

    ASSERT_TRUE(d.navigate("main", "/again"));
    EXPECT_EQ(d.call("startup-error", "event.emit", R"({"event":"ping","payload":4})"), "ok null");
    EXPECT_TRUE(harness::wait_for([&] { return d.heard("startup-error") == R"([{"n":1},2,4])"; }))
        << d.heard("startup-error");
    EXPECT_EQ(d.heard("main"), "[]");
  });
}

}  // namespace
