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

TEST(FakeApp, WindowsByUniqueLabel) {
  FakeApp app;
  ASSERT_TRUE(app.create_window(window("main")));
  auto again = app.create_window(window("main"));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("main"), std::string::npos);
  app.fail_next_create("no display");
  EXPECT_EQ(app.create_window(window("startup-error")).error(), "no display");
  ASSERT_TRUE(app.create_window(window("startup-error")));
  EXPECT_EQ(app.window_labels(), (std::vector<std::string>{"main", "startup-error"}));
  EXPECT_EQ(app.window("main")->url, "qor://localhost/splash.html");
  EXPECT_FALSE(app.navigate("nope", "http://127.0.0.1:1/"));
  ASSERT_TRUE(app.navigate("main", "http://127.0.0.1:5000/"));
  ASSERT_TRUE(app.eval("main", "1+1"));
  EXPECT_EQ(app.window("main")->navigations, std::vector<std::string>{"http://127.0.0.1:5000/"});
  EXPECT_EQ(app.window("main")->scripts, std::vector<std::string>{"1+1"});
}

// The exit protocol the launcher builds on: a held-back request keeps the
// loop, the next one ends it with its code and the final event follows.
TEST(FakeApp, ExitRequestsCanBeHeldBack) {
  FakeApp app;
  std::vector<std::string> seen;
  int hold = 1;
  ASSERT_TRUE(app.start([&](desktop::App&, desktop::RunEvent& e) {
    if (auto* r = std::get_if<desktop::ExitRequested>(&e)) {
      seen.push_back("request " + (r->code ? std::to_string(*r->code) : std::string("-")));
      if (hold-- > 0) r->hold_back();
    } else if (auto* x = std::get_if<desktop::Exit>(&e)) {
      seen.push_back("exit " + std::to_string(x->code));
    }
  }));
  std::thread worker([&] { app.exit(3); });
  worker.join();
  EXPECT_TRUE(seen.empty()) << "nothing runs before the loop turns";
  app.run_posted();
  EXPECT_FALSE(app.exit_code());
  app.exit(0);
  app.run_posted();
  EXPECT_EQ(app.exit_code(), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"request 3", "request 0", "exit 0"}));
  EXPECT_FALSE(app.post([] {})) << "posting after the loop ended";
}

TEST(FakeApp, CloseRequestDestroysOnTheLoopAndTheLastWindowAsksToExit) {
  FakeApp app;
  std::vector<std::string> events;
  ASSERT_TRUE(app.start([&](desktop::App& a, desktop::RunEvent& e) {
    if (auto* d = std::get_if<desktop::WindowDestroyed>(&e)) {
      events.push_back("destroyed " + d->label);
      if (d->label == "main") (void)a.destroy_window("workspace-popout-0");
    }
    if (std::holds_alternative<desktop::ExitRequested>(e)) events.push_back("exit requested");
  }));
  ASSERT_TRUE(app.create_window(window("main")));
  ASSERT_TRUE(app.create_window(window("workspace-popout-0")));
  ASSERT_TRUE(app.close_window("main"));
  EXPECT_TRUE(app.has_window("main"));
  EXPECT_EQ(app.window("main")->close_requests, 1);
  app.run_posted();
  EXPECT_EQ(events, (std::vector<std::string>{"destroyed main", "destroyed workspace-popout-0",
                                              "exit requested"}));
  EXPECT_EQ(app.exit_code(), 0);
}

TEST(FakeApp, RunUntilRunsTasksPostedFromOtherThreads) {
  FakeApp app;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] { ASSERT_TRUE(app.post([&] { ++done; })); });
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

TEST(FakeApp, CommandCallsPassTheAccessRuleFirst) {
  desktop::Builder builder;
  builder.context = context::build(assets::table()).value();
  std::vector<std::string> reached;
  builder.commands = [&](desktop::App&, const desktop::Call& call)
      -> std::optional<Result<json::Value>> {
    reached.push_back(call.command + " from " + call.window);
    if (call.command != "notify_question") return std::nullopt;
    return json::Value();
  };
  FakeApp app(std::move(builder));
  ASSERT_TRUE(app.create_window(window("main")));
  ASSERT_TRUE(app.create_window(window("workspace-popout-0")));
  EXPECT_TRUE(app.invoke("main", "http://127.0.0.1:5000", "notify_question"));
  EXPECT_FALSE(app.invoke("main", "http://localhost:5000", "notify_question"));
  EXPECT_FALSE(app.invoke("workspace-popout-0", "http://127.0.0.1:5000", "notify_question"));
  EXPECT_FALSE(app.invoke("main", "http://127.0.0.1:5000", "window_state.filename"));
  EXPECT_EQ(reached, std::vector<std::string>{"notify_question from main"});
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
