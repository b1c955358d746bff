// The in-process App that the launcher's unit tests stand on: it must behave
// like the real event loop where the launcher relies on it.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "assets/embedded.hpp"
#include "context/context.hpp"
#include "desktop/fake_app.hpp"

namespace {

using desktop::FakeApp;

desktop::WindowConfig window(std::string label) {
  desktop::WindowConfig c;
  c.label = std::move(label);
  c.url = desktop::PageUrl::app("splash.html");
  c.title = "Вестрел AI — агент";
  return c;
}

// Labels, the exit protocol, command calls and events are held to GtkApp's
// behaviour in the shared suite (app_contract_test.cpp); these are what the
// fake records for assertions and how its loop turns.

TEST(FakeApp, RecordsWhatWindowsWereAskedToDo) {
  FakeApp app;
  app.fail_next_create("no display");
  EXPECT_EQ(app.create_window(window("main")).error(), "no display");
  ASSERT_TRUE(app.create_window(window("main")));
  EXPECT_EQ(app.window("main")->url, "qor://localhost/splash.html");
  ASSERT_TRUE(app.navigate("main", "http://127.0.0.1:5000/"));
  ASSERT_TRUE(app.eval("main", "1+1"));
  EXPECT_EQ(app.window("main")->navigations, std::vector<std::string>{"http://127.0.0.1:5000/"});
  EXPECT_EQ(app.window("main")->scripts, std::vector<std::string>{"1+1"});
  EXPECT_EQ(app.created_labels(), std::vector<std::string>{"main"});
}

// What the real loop delivers later waits here until the test turns the
// loop: an exit asked for from another thread, a close request's
// destruction and the exit the last window's going asks for.
TEST(FakeApp, QueuedWorkWaitsForTheLoopToTurn) {
  FakeApp app;
  std::vector<std::string> seen;
  ASSERT_TRUE(app.start([&](desktop::App&, desktop::RunEvent& e) {
    if (auto* r = std::get_if<desktop::ExitRequested>(&e)) {
      seen.push_back("request " + (r->code ? std::to_string(*r->code) : std::string("-")));
      if (r->code) r->hold_back();
    } else if (auto* d = std::get_if<desktop::WindowDestroyed>(&e)) {
      seen.push_back("destroyed " + d->label);
    }
  }));
  ASSERT_TRUE(app.create_window(window("main")));
  std::thread worker([&] { app.exit(3); });
  worker.join();
  ASSERT_TRUE(app.close_window("main"));
  EXPECT_TRUE(seen.empty()) << "nothing runs before the loop turns";
  EXPECT_TRUE(app.has_window("main"));
  EXPECT_EQ(app.window("main")->close_requests, 1);
  EXPECT_EQ(app.run_posted(), 2u);
  EXPECT_EQ(seen, (std::vector<std::string>{"request 3", "destroyed main", "request -"}));
  EXPECT_EQ(app.exit_requests(), (std::vector<std::optional<int>>{3, std::nullopt}));
  // The last window's request went ahead: the loop ended with 0.
  EXPECT_EQ(app.exit_code(), 0);
}

TEST(FakeApp, RunUntilRunsTasksPostedFromOtherThreads) {
  FakeApp app;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { ASSERT_TRUE(app.post([&] { ++done; })); });
  EXPECT_TRUE(app.run_until([&] { return done == 8; }));
  for (auto& t : threads) t.join();
}

TEST(FakeApp, HooksAndStateRegistry) {
  FakeApp app;
  auto config = window("main");
  std::vector<std::string> calls;
  config.hooks.navigation = [&](desktop::App&, const std::string& url) {
    calls.push_back("nav " + url);
    return url.find("evil") == std::string::npos;
  };
  config.hooks.page_load = [&](desktop::App& a, const std::string& label, desktop::PageLoad e,
                               const std::string& url) {
    if (e == desktop::PageLoad::finished) {
      calls.push_back("loaded " + url);
      (void)a.eval(label, "window.showSplashVersion?.(null);");
    }
  };
  config.hooks.new_window = [&](desktop::App& a, const desktop::NewWindowRequest& r) {
    auto popout = window("workspace-popout-0");
    popout.url = desktop::PageUrl::external(r.url);
    popout.opener = r.opener;
    popout.position = r.position;
    popout.inner_size = r.size;
    if (!a.create_window(popout)) return desktop::NewWindowAnswer::deny();
    return desktop::NewWindowAnswer::create("workspace-popout-0");
  };
  ASSERT_TRUE(app.create_window(config));
  EXPECT_TRUE(app.fire_navigation("main", "http://127.0.0.1:5000/"));
  EXPECT_FALSE(app.fire_navigation("main", "http://evil/"));
  app.fire_page_load("main", desktop::PageLoad::started);
  app.fire_page_load("main", desktop::PageLoad::finished);
  auto answer = app.fire_new_window(
      "main", {"about:blank", desktop::Position{5, 6}, desktop::Size{300, 200}, nullptr});
  EXPECT_EQ(answer.kind, desktop::NewWindowAnswer::Kind::create);
  EXPECT_EQ(app.window("workspace-popout-0")->config.inner_size, (desktop::Size{300, 200}));
  EXPECT_EQ(calls, (std::vector<std::string>{"nav http://127.0.0.1:5000/", "nav http://evil/",
                                             "loaded qor://localhost/splash.html"}));
  EXPECT_EQ(app.window("main")->scripts.back(), "window.showSplashVersion?.(null);");

  struct Shared {
    int value = 7;
  };
  EXPECT_EQ(app.state<Shared>(), nullptr);
  app.manage(std::make_shared<Shared>());
  ASSERT_NE(app.state<Shared>(), nullptr);
  EXPECT_EQ(app.state<Shared>()->value, 7);
}

// The checks the router makes before the access rule: with a rule that
// would admit any remote page, a frame that sent no origin, or an opaque
// one, and a page in no window of the app's, are still refused.
TEST(FakeApp, RefusesCallsGtkAppRefusesWhateverTheRuleSays) {
  desktop::Builder builder;
  desktop::Grant any;
  any.source = desktop::Grant::Source::remote;
  any.remote_matches = [](std::string_view) { return true; };
  any.windows = {"*"};
  builder.context.access.commands["notify_question"] = {any};
  std::vector<std::string> reached;
  builder.commands = [&](desktop::App&,
                         const desktop::Call& call) -> std::optional<Result<json::Value>> {
    reached.push_back(call.origin);
    return json::Value();
  };
  FakeApp app(std::move(builder));
  ASSERT_TRUE(app.create_window(window("main")));
  const std::string refused = "command notify_question not allowed";
  EXPECT_EQ(app.invoke("main", "", "notify_question").error(), refused);
  EXPECT_EQ(app.invoke("main", "null", "notify_question").error(), refused);
  EXPECT_EQ(app.invoke("nobody", "http://example.org", "notify_question").error(), refused);
  EXPECT_TRUE(app.invoke("main", "http://example.org", "notify_question"));
  EXPECT_EQ(reached, std::vector<std::string>{"http://example.org"});
  // Events are fetched under a named origin only, by the frame that listens.
  EXPECT_EQ(app.fetch_events("main", "null", std::string(32, 'a')).error(), "no listeners");
}

TEST(FakeApp, WindowStateRestoredOnCreateExceptSkippedLabels) {
  desktop::Builder builder;
  desktop::WindowStateSettings s;
  s.file = "/nonexistent-dir/window-state.json";
  s.denylist = {"startup-error"};
  s.skip_initial_state = {"main"};
  builder.window_state = s;
  FakeApp app(std::move(builder));
  ASSERT_TRUE(app.create_window(window("main")));
  ASSERT_TRUE(app.create_window(window("startup-error")));
  ASSERT_TRUE(app.create_window(window("other")));
  EXPECT_EQ(app.window("main")->restore_requests, 0);
  EXPECT_EQ(app.window("startup-error")->restore_requests, 0);
  EXPECT_EQ(app.window("other")->restore_requests, 1);
  ASSERT_TRUE(app.restore_window_state("main"));
  EXPECT_EQ(app.window("main")->restore_requests, 1);
}

}  // namespace
