// Windows, their hooks and the OAuth rule on the fake desktop layer.
#include "main/windows.hpp"

#include <gtest/gtest.h>

#include "desktop/fake_app.hpp"
#include "main/launcher.hpp"
#include "main/launcher_state.hpp"
#include "test_support.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::TempDir;
using testing::write_file;

// One row of the OAuth table: a label for SCOPED_TRACE, the URL the page asked to open, and the
// href that oauth_callback_target is expected to return.
struct OauthCase {
  const char* name;
  const char* url;
  const char* target;  // nullptr: left alone
};

TEST(OauthCallbackTarget, KeepsForeignCallbacksInsideTheBackendsOrigin) {
  const auto origin = url::Url::parse("http://127.0.0.1:5000/");
  ASSERT_TRUE(origin);
  const OauthCase cases[] = {
      {"foreign origin: query kept, fragment dropped",
       "https://oauth.yandex.ru/api/auth/oauth/yandex/callback?code=a1&state=b2#frag",
       "http://127.0.0.1:5000/workspace-api/api/auth/oauth/yandex/callback?code=a1&state=b2"},
      {"same host, other port is foreign", "http://127.0.0.1:5001/api/auth/oauth/yandex/callback",
       "http://127.0.0.1:5000/workspace-api/api/auth/oauth/yandex/callback"},
      {"localhost is another host", "http://localhost:5000/api/auth/oauth/yandex/callback?x=1",
       "http://127.0.0.1:5000/workspace-api/api/auth/oauth/yandex/callback?x=1"},
      {"empty query stays", "https://id.example/api/auth/oauth/yandex/callback?",
       "http://127.0.0.1:5000/workspace-api/api/auth/oauth/yandex/callback?"},
      {"backend's own origin", "http://127.0.0.1:5000/api/auth/oauth/yandex/callback?code=1",
       nullptr},
      {"trailing slash", "https://oauth.yandex.ru/api/auth/oauth/yandex/callback/?code=1", nullptr},
      {"other path", "https://oauth.yandex.ru/api/auth/oauth/yandex/callbacks", nullptr},
      {"path case matters", "https://oauth.yandex.ru/API/auth/oauth/yandex/callback", nullptr},
  };
  // Each URL is parsed on its own, so one bad row stops only at its own ASSERT, and the trace
  // names the row.
  for (const OauthCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = url::Url::parse(c.url);
    ASSERT_TRUE(parsed) << parsed.error();
    auto target = oauth_callback_target(*parsed, &*origin);
    if (c.target == nullptr) {
      // gtest streams the message only when the expectation fails, which is when a target exists,
      // so href() is never called on an empty result.
      EXPECT_FALSE(target) << target->href();
    } else {
      ASSERT_TRUE(target);
      EXPECT_EQ(target->href(), c.target);
    }
  }
  // With no origin pointer there is nothing to redirect into, so even a foreign callback URL gives
  // no target.
  auto parsed = url::Url::parse("https://oauth.yandex.ru/api/auth/oauth/yandex/callback?code=1");
  EXPECT_FALSE(oauth_callback_target(*parsed, nullptr));
}

// The settings put the state file in the given directory and keep size, position and maximized
// state. Any label that starts with "workspace-popout-" is skipped, including the bare prefix,
// while "workspace-popou" falls short of the prefix and is kept. "startup-error" is skipped as
// well. "main" is tracked but not restored when it is created; its restore comes later through a
// posted request. Other labels, such as "window-0", are restored on creation.
TEST(WindowStatePlugin, TracksMainOnRequestAndNeverTheErrorOrPopOutWindows) {
  const auto settings = window_state_plugin("/data/dir");
  EXPECT_EQ(settings.file, "/data/dir/window-state.json");
  EXPECT_TRUE(settings.size && settings.position && settings.maximized);
  EXPECT_TRUE(settings.tracks("main"));
  EXPECT_FALSE(settings.restores_on_create("main"));
  EXPECT_FALSE(settings.tracks("startup-error"));
  EXPECT_FALSE(settings.tracks("workspace-popout-0"));
  EXPECT_FALSE(settings.tracks("workspace-popout-"));
  EXPECT_TRUE(settings.tracks("workspace-popou"));
  EXPECT_TRUE(settings.tracks("window-0"));
  EXPECT_TRUE(settings.restores_on_create("window-0"));
  // A directory name that is not UTF-8 still gives a printable path.
  EXPECT_EQ(window_state_plugin("/d\xff").file, "/d\xEF\xBF\xBD/window-state.json");
}

// Each fixture has two temporary directories: resources holds distribution.json, and data gets the
// window-state file when persistence is on. make() replaces any earlier app, and the returned
// reference stays valid while app holds it.
class Windows : public ::testing::Test {
 protected:
  desktop::FakeApp& make(bool persistence = true) {
    desktop::Builder builder;
    builder.resource_dir = resources.path();
    // Without persistence the builder gets no window-state plugin, and the test that shows main
    // when restoring is impossible depends on that.
    if (persistence) builder.window_state = window_state_plugin(data.path());
    app = std::make_unique<desktop::FakeApp>(std::move(builder));
    return *app;
  }

  TempDir resources;
  TempDir data;
  std::unique_ptr<desktop::FakeApp> app;
};

TEST_F(Windows, SplashVersionComesFromDistributionJson) {
  auto& fake = make();
  // The expected value is a JSON literal, not a bare version: the string "null" or a quoted and
  // escaped string.
  struct Case {
    const char* content;  // nullptr: no file
    const char* encoded;
  };
  const Case cases[] = {
      {nullptr, "null"},
      {"{not json", "null"},
      {R"({"version": 3})", "null"},
      {R"(["1.0.0"])", "null"},
      {"\xff\xfe", "null"},
      {R"({"channel":"stable","version":"1.2.3"})", R"("1.2.3")"},
      {R"({"version":"1.2 \"beta\" \\ x"})", R"("1.2 \"beta\" \\ x")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(missing)");
    // The file is removed before every case, so the missing-file row never sees bytes left by an
    // earlier row. The expectations also rely on encoded_splash_version reading the file again on
    // each call.
    fs::remove(resources / "distribution.json");
    if (c.content) write_file(resources / "distribution.json", c.content);
    EXPECT_EQ(encoded_splash_version(fake), c.encoded);
  }
}

// open_main_window leaves main hidden on the splash page at 1000×720, with no restore requested
// yet. Restoring and showing happen only when the posted task runs.
TEST_F(Windows, MainWindowOpensHiddenOnTheSplashAndIsRestoredThenShown) {
  write_file(resources / "distribution.json", R"({"version":"0.5.19"})");
  auto& fake = make();
  ASSERT_TRUE(open_main_window(fake));
  auto main = fake.window("main");
  ASSERT_TRUE(main);
  EXPECT_FALSE(main->visible);
  EXPECT_EQ(main->url, "qor://localhost/splash.html");
  EXPECT_EQ(main->title, "Вестрел AI — агент");
  EXPECT_EQ(main->config.inner_size, (desktop::Size{1000, 720}));
  EXPECT_TRUE(main->config.resizable);
  EXPECT_FALSE(main->config.drag_drop);
  EXPECT_EQ(main->restore_requests, 0);

  // Running the posted task restores the window once and then shows it.
  fake.run_posted();
  main = fake.window("main");
  EXPECT_TRUE(main->visible);
  EXPECT_EQ(main->restore_requests, 1);

  // The splash hook speaks after a page finished loading, not when it starts.
  fake.fire_page_load("main", desktop::PageLoad::started);
  // Only the finished load injects the script. The optional call means a page without
  // showSplashVersion does not throw. The argument is the same JSON literal that
  // encoded_splash_version gives for "0.5.19".
  fake.fire_page_load("main", desktop::PageLoad::finished);
  EXPECT_EQ(fake.window("main")->scripts,
            std::vector<std::string>{"window.showSplashVersion?.(\"0.5.19\");"});
}

// With no window-state plugin nothing can be restored, but the posted task still has to make main
// visible.
TEST_F(Windows, MainWindowIsShownEvenWhenItsStateCannotBeRestored) {
  auto& fake = make(false);
  ASSERT_TRUE(open_main_window(fake));
  fake.run_posted();
  EXPECT_TRUE(fake.window("main")->visible);
}

// Each failure is reported with a fixed prefix and the desktop layer's own text. The first call
// fails to create, so no main exists yet. The second call creates main, then fails to post the
// restore-and-show task, which leaves the window present but hidden.
TEST_F(Windows, MainWindowFailuresAreMessages) {
  auto& fake = make();
  fake.fail_next_create("display gone");
  EXPECT_EQ(open_main_window(fake).error(), "Cannot create the desktop window: display gone");
  fake.fail_post("queue closed");
  EXPECT_EQ(open_main_window(fake).error(),
            "Cannot restore and show the desktop window: queue closed");
  EXPECT_TRUE(fake.has_window("main"));
  EXPECT_FALSE(fake.window("main")->visible);
}

// Each exact "about:blank" request takes the next number, even one whose creation fails. Request 0
// is created, request 1 is denied, and the next one is labelled workspace-popout-2. URLs with a
// fragment or query, other pages and about:srcdoc are answered with allow and take no number,
// otherwise the third label would be higher than 2.
TEST_F(Windows, PopOutsAreNumberedAndANumberIsNeverReused) {
  auto& fake = make();
  ASSERT_TRUE(open_main_window(fake));
  auto blank = [](std::optional<desktop::Position> at = {},
                  std::optional<desktop::Size> size = {}) {
    return desktop::NewWindowRequest{"about:blank", at, size, nullptr};
  };
  using Kind = desktop::NewWindowAnswer::Kind;

  // The position and size in the request are carried into the pop-out's config; blank() with no
  // arguments leaves both unset, as the workspace-popout-2 checks below show.
  auto first =
      fake.fire_new_window("main", blank(desktop::Position{40, 50}, desktop::Size{300, 200}));
  EXPECT_EQ(first.kind, Kind::create);
  EXPECT_EQ(first.label, "workspace-popout-0");
  for (const char* other :
       {"about:blank#x", "about:blank?x", "https://example.com/", "about:srcdoc"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(fake.fire_new_window("main", {other, {}, {}, nullptr}).kind, Kind::allow);
  }
  fake.fail_next_create("too many windows");
  EXPECT_EQ(fake.fire_new_window("main", blank()).kind, Kind::deny);
  auto third = fake.fire_new_window("main", blank());
  EXPECT_EQ(third.label, "workspace-popout-2");
  EXPECT_EQ(fake.created_labels(),
            (std::vector<std::string>{"main", "workspace-popout-0", "workspace-popout-2"}));

  auto popout = fake.window("workspace-popout-0");
  EXPECT_EQ(popout->config.position, (desktop::Position{40, 50}));
  EXPECT_EQ(popout->config.inner_size, (desktop::Size{300, 200}));
  EXPECT_EQ(popout->url, "about:blank");
  // Pop-outs are created without new-window, navigation or page-load hooks, unlike main.
  EXPECT_FALSE(popout->config.hooks.new_window);
  EXPECT_FALSE(popout->config.hooks.navigation);
  EXPECT_FALSE(popout->config.hooks.page_load);
  EXPECT_FALSE(fake.window("workspace-popout-2")->config.position);
  EXPECT_FALSE(fake.window("workspace-popout-2")->config.inner_size);

  // A title reported by the pop-out's page becomes its window title.
  fake.fire_title("workspace-popout-0", "Задача 7");
  EXPECT_EQ(fake.window("workspace-popout-0")->title, "Задача 7");
}

// on_run_event is installed through start(). Closing main then removes every window whose label
// has the pop-out prefix, the hand-made bare "workspace-popout-" one included, but it keeps
// "startup-error".
TEST_F(Windows, DestroyingMainTakesThePopOutsButNotTheErrorWindow) {
  auto& fake = make();
  ASSERT_TRUE(fake.start(on_run_event));
  ASSERT_TRUE(open_main_window(fake));
  fake.fire_new_window("main", {"about:blank", {}, {}, nullptr});
  fake.fire_new_window("main", {"about:blank", {}, {}, nullptr});
  desktop::WindowConfig bare;
  bare.label = "workspace-popout-";
  bare.url = desktop::PageUrl::external("about:blank");
  ASSERT_TRUE(fake.create_window(std::move(bare)));
  ASSERT_TRUE(open_startup_error_window(fake, "boom"));
  fake.user_closes("main");
  EXPECT_EQ(fake.window_labels(), std::vector<std::string>{"startup-error"});
}

// With a LauncherState managed, the first message opens the error window at 760×480. The second
// message changes nothing in that window, but each call asks main to close, so close_requests
// reaches 2. The message reaches the page JSON-escaped: quotes become \" and the newline becomes
// \n. main is gone only after the posted work runs.
TEST_F(Windows, ErrorWindowKeepsItsFirstMessageAndClosesMain) {
  auto& fake = make();
  fake.manage(std::make_shared<LauncherState>(true));
  ASSERT_TRUE(open_main_window(fake));
  show_startup_error(fake, "first \"failure\"\nline two");
  show_startup_error(fake, "second failure");
  auto error = fake.window("startup-error");
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->visible);
  EXPECT_EQ(error->title, "Вестрел AI — агент");
  EXPECT_EQ(error->config.inner_size, (desktop::Size{760, 480}));
  EXPECT_EQ(error->url, "qor://localhost/startup-error.html");
  EXPECT_EQ(fake.window("main")->close_requests, 2);
  fake.fire_page_load("startup-error", desktop::PageLoad::finished);
  EXPECT_EQ(
      fake.window("startup-error")->scripts,
      std::vector<std::string>{"window.showStartupError(\"first \\\"failure\\\"\\nline two\");"});
  fake.run_posted();
  EXPECT_FALSE(fake.has_window("main"));
  EXPECT_EQ(fake.created_labels(), (std::vector<std::string>{"main", "startup-error"}));
}

// Once exiting is set, show_startup_error creates no window and leaves main alone.
// open_startup_error_window ignores the flag, but it fails when "startup-error" already exists.
TEST_F(Windows, NoErrorWindowOnceExiting) {
  auto& fake = make();
  auto state = std::make_shared<LauncherState>(true);
  fake.manage(state);
  ASSERT_TRUE(open_main_window(fake));
  state->exiting.store(true);
  show_startup_error(fake, "too late");
  EXPECT_EQ(fake.created_labels(), std::vector<std::string>{"main"});
  EXPECT_EQ(fake.window("main")->close_requests, 0);
  // The installer's failure is shown all the same: it opens the window itself.
  EXPECT_TRUE(open_startup_error_window(fake, "installer failed"));
  EXPECT_FALSE(open_startup_error_window(fake, "twice"));
}

// navigate_main_window returns only after splash_minimum has passed since splash_at, and it
// navigates main exactly once. Its errors are a prefixed parse failure, the renderer's own text,
// and a fixed message once main has been closed.
TEST_F(Windows, NavigationToTheBackendWaitsForTheSplashMinimum) {
  auto& fake = make();
  ASSERT_TRUE(open_main_window(fake));
  const auto splash_at = Clock::now();
  ASSERT_TRUE(navigate_main_window(fake, "http://127.0.0.1:5000/", splash_at));
  EXPECT_GE(Clock::now() - splash_at, splash_minimum);
  EXPECT_EQ(fake.window("main")->navigations, std::vector<std::string>{"http://127.0.0.1:5000/"});

  // rfind with position 0 matches only at the start, which makes it a starts-with check on the
  // error text.
  EXPECT_EQ(navigate_main_window(fake, "http://[::1", splash_at)
                .error()
                .rfind("invalid backend URL: ", 0),
            0u);
  fake.fail_navigate("renderer gone");
  EXPECT_EQ(
      navigate_main_window(fake, "http://127.0.0.1:5000/", splash_at - std::chrono::seconds(2))
          .error(),
      "Cannot open the backend in the desktop window: renderer gone");
  // The injected navigation failure is cleared, so the last call can fail only because main is
  // closed.
  fake.fail_navigate(std::nullopt);
  fake.user_closes("main");
  EXPECT_EQ(navigate_main_window(fake, "http://127.0.0.1:5000/", splash_at).error(),
            "the desktop window was closed during startup");
}

// The fraction is cut off, not rounded: 1 200 999 999 ns is 1200.999999 ms and gives 1200, and 999
// 999 ns is under 1 ms and gives 0.
TEST(WholeMilliseconds, DropsTheFraction) {
  using namespace std::chrono;
  EXPECT_EQ(whole_milliseconds(nanoseconds(1'200'999'999)), 1200u);
  EXPECT_EQ(whole_milliseconds(nanoseconds(999'999)), 0u);
  EXPECT_EQ(whole_milliseconds(seconds(3)), 3000u);
}

}  // namespace
}  // namespace launcher
