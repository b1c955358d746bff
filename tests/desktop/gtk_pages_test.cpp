// The built-in pages in real windows: served from the asset table under the
// application's origin, with their hooks called as the launcher calls them.

#include <cstdlib>
#include <filesystem>

#include "gtk_harness.hpp"

namespace {

using harness::text;

desktop::WindowConfig page_window(const std::string& label, const std::string& page, int w, int h) {
  desktop::WindowConfig c;
  c.label = label;
  c.url = desktop::PageUrl::app(page);
  c.title = "Вестрел AI — агент";
  c.inner_size = desktop::Size{w, h};
  c.visible = true;
  return c;
}

// Pictures are taken only when QOR_SHOTS_DIR is set; an empty result means skip them.
std::string shots_dir() {
  const char* dir = std::getenv("QOR_SHOTS_DIR");
  return dir ? dir : "";
}

// What the display shows at the window's place, as a person would see it.
void screen_shot(desktop::GtkApp& app, const std::string& label, const std::string& path) {
  // The ImageMagick import command grabs the root window cropped to the window's geometry, for
  // example "-crop 1000x720+10+20"; +repage drops the crop offset from the saved file.
  auto g = app.geometry(label);
  ASSERT_TRUE(g);
  std::string command = "import -window root -crop " + std::to_string(g->size.width) + "x" +
                        std::to_string(g->size.height) + "+" + std::to_string(g->position.x) + "+" +
                        std::to_string(g->position.y) + " +repage '" + path + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// Checks the splash page served from the asset table, its logo, its layout rules, and how
// showSplashVersion shows its argument.
TEST(SplashPage, LoadsFromTheTableAndShowsTheVersionAsText) {
  auto app = desktop::GtkApp::build(harness::builder());
  ASSERT_TRUE(app) << app.error();
  // Atomic because the page-load hook writes it while wait_for's predicate reads it.
  std::atomic<int> finished{0};
  harness::run(**app, [&](desktop::GtkApp& a) {
    auto config = page_window("main", "splash.html", 1000, 720);
    config.hooks.page_load = [&](desktop::App&, const std::string&, desktop::PageLoad e,
                                 const std::string&) {
      // The bool adds 1 only for finished events, so other page-load stages do not count.
      finished += e == desktop::PageLoad::finished;
    };
    ASSERT_TRUE(a.create_window(config));
    ASSERT_TRUE(harness::wait_for([&] { return finished > 0; })) << "no page-load event";
    ASSERT_TRUE(harness::wait_loaded(a, "main", "qor://localhost/splash.html"));

    // The document title matches the window title set in page_window.
    EXPECT_EQ(text(a.eval_json("main", "return document.title;")), "Вестрел AI — агент");
    EXPECT_EQ(text(a.eval_json("main", "return document.characterSet;")), "UTF-8");
    EXPECT_EQ(text(a.eval_json("main", "return document.contentType;")), "text/html");
    // The logo came from the same table, by its bare relative name.
    ASSERT_TRUE(harness::wait_for([&] {
      return text(a.eval_json("main",
                              "const i = document.querySelector('img');"
                              "return i.complete && i.naturalWidth === 512;")) == "true";
    }));
    EXPECT_EQ(text(a.eval_json("main", "return document.querySelector('img').src;")),
              "qor://localhost/logo-transparent.png");
    // Before any call, the version shows a dash placeholder.
    EXPECT_EQ(text(a.eval_json("main", "return document.getElementById('version').textContent;")),
              "—");

    // Never scrolls, text not selectable.
    EXPECT_EQ(text(a.eval_json("main", "return getComputedStyle(document.body).overflow;")),
              "hidden");
    // The whole page must fit in the window height, so nothing is hidden by overflow.
    EXPECT_EQ(
        text(a.eval_json("main", "return document.scrollingElement.scrollHeight <= innerHeight;")),
        "true");
    EXPECT_EQ(text(a.eval_json("main", "return getComputedStyle(document.body).webkitUserSelect;")),
              "none");

    if (!shots_dir().empty()) {
      // Let the bar move a little first, then the picture of the real page.
      harness::wait_for([&] {
        // The result is ignored, so if the animation never passes 600 ms the picture is taken
        // anyway after the wait ends.
        return text(a.eval_json("main",
                                "return document.getAnimations().length > 0 && "
                                "document.getAnimations()[0].currentTime > 600;")) == "true";
      });
      // snapshot saves the page as rendered, while screen_shot saves what the display shows at the
      // window's place.
      EXPECT_TRUE(a.snapshot("main", shots_dir() + "/splash.png"));
      screen_shot(a, "main", shots_dir() + "/splash-screen.png");
    }

    // null and "" both show the dash. Markup and quotes appear literally. The final null keeps the
    // previous version rather than resetting it to the dash.
    struct {
      const char* argument;
      const char* shown;
    } calls[] = {{"null", "—"},
                 {"\"\"", "—"},
                 {"\"0.6.1\"", "0.6.1"},
                 {"\"<b>1.0</b> \\\"q\\\"\"", "<b>1.0</b> \"q\""},
                 {"null", "<b>1.0</b> \"q\""}};
    for (const auto& c : calls) {
      SCOPED_TRACE(c.argument);
      // The optional call makes a missing function a no-op instead of a script error, so a missing
      // hook shows up as a failed wait instead.
      ASSERT_TRUE(a.eval("main", std::string("window.showSplashVersion?.(") + c.argument + ");"));
      EXPECT_TRUE(harness::wait_for([&] {
        return text(a.eval_json(
                   "main", "return document.getElementById('version').textContent;")) == c.shown;
      }));
      // No child elements means the argument was inserted as text, not parsed as HTML.
      EXPECT_EQ(
          text(a.eval_json("main", "return document.getElementById('version').children.length;")),
          "0");
    }
  });
}

// One startup-error case: the argument as written into the script, which heading and hint it must
// choose, and the message text expected.
struct ErrorCase {
  const char* name;
  std::string message_json;  // the argument as the launcher encodes it
  bool already_running;
  std::string shown;
};

// Checks the startup-error page's showStartupError hook: the wording it picks and that messages
// are shown as plain text.
TEST(ErrorPage, HookWordingAndPlainText) {
  auto app = desktop::GtkApp::build(harness::builder());
  ASSERT_TRUE(app) << app.error();
  const std::string generic_heading = "Не удалось открыть Вестрел AI — агент";
  const std::string generic_hint =
      "Убедитесь, что приложение запускается из полной распакованной папки дистрибутива, затем "
      "повторите запуск.";
  const std::string running_heading = "Вестрел AI — агент уже запущен";
  const std::string running_hint =
      "Закройте уже открытое окно Вестрел AI — агент и повторите запуск.";
  // A 3000-character word with no spaces, used to test wrapping inside the card.
  std::string long_word(3000, 'x');
  // As these cases show, wording about already running, in any letter case or in Russian, and
  // about owning a data directory selects the already-running heading. An empty or null message
  // falls back to the default text.
  std::vector<ErrorCase> cases = {
      {"generic", "\"Cannot start bundled Node backend: missing\"", false,
       "Cannot start bundled Node backend: missing"},
      {"capitals", "\"Backend ALREADY RUNNING on port 5000\"", true,
       "Backend ALREADY RUNNING on port 5000"},
      {"russian", "\"Уже запущен другой экземпляр\"", true, "Уже запущен другой экземпляр"},
      {"data_directory", "\"process 12 already owns data directory /tmp/x\"", true,
       "process 12 already owns data directory /tmp/x"},
      {"markup", "\"<b>bold</b><script>document.title='x'</script>\"", false,
       "<b>bold</b><script>document.title='x'</script>"},
      {"lines", "\"first line\\nsecond line\\nthird\"", false, "first line\nsecond line\nthird"},
      {"long_word", "\"" + long_word + "\"", false, long_word},
      {"empty", "\"\"", false, "Backend startup failed."},
      {"null", "null", false, "Backend startup failed."},
  };
  harness::run(**app, [&](desktop::GtkApp& a) {
    // One window is reused. Each case loads the page with its name as the query, so each load has
    // a distinct URL that wait_loaded can match by name.
    ASSERT_TRUE(a.create_window(page_window("startup-error", "startup-error.html", 760, 480)));
    for (const ErrorCase& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(
          a.navigate("startup-error", "qor://localhost/startup-error.html?" + std::string(c.name)));
      ASSERT_TRUE(harness::wait_loaded(a, "startup-error", c.name));
      EXPECT_EQ(text(a.eval_json("startup-error", "return document.title;")),
                "Вестрел AI — агент — ошибка запуска");
      // Before the hook runs, the freshly loaded page shows its default message.
      EXPECT_EQ(text(a.eval_json("startup-error",
                                 "return document.getElementById('message').textContent;")),
                "Backend startup failed.");
      // message_json is spliced in as a JavaScript literal, so null reaches the hook as null, not
      // as a string.
      ASSERT_TRUE(a.eval("startup-error", "window.showStartupError(" + c.message_json + ");"));
      ASSERT_TRUE(harness::wait_for([&] {
        return text(a.eval_json("startup-error",
                                "return document.getElementById('message').textContent;")) ==
               c.shown;
      }));
      EXPECT_EQ(text(a.eval_json("startup-error",
                                 "return document.getElementById('heading').textContent;")),
                c.already_running ? running_heading : generic_heading);
      EXPECT_EQ(
          text(a.eval_json("startup-error", "return document.getElementById('hint').textContent;")),
          c.already_running ? running_hint : generic_hint);
      // Literal text only, and the section stays closed.
      EXPECT_EQ(text(a.eval_json("startup-error",
                                 "return document.getElementById('message').children.length;")),
                "0");
      // The message sits in a details section that the hook leaves closed.
      EXPECT_EQ(
          text(a.eval_json("startup-error", "return document.querySelector('details').open;")),
          "false");
      // The markup case includes a script that would set the title to 'x' if it ran.
      EXPECT_EQ(text(a.eval_json("startup-error", "return document.title;")),
                "Вестрел AI — агент — ошибка запуска");
      // The layout checks need a laid-out message, so only these two cases open the section and
      // measure it.
      if (std::string(c.name) == "lines" || std::string(c.name) == "long_word") {
        ASSERT_TRUE(a.eval("startup-error", "document.querySelector('details').open = true;"));
        // Line breaks kept; a long word wraps inside the card.
        std::string lines =
            text(a.eval_json("startup-error",
                             "const m = document.getElementById('message');"
                             "const lh = parseFloat(getComputedStyle(m).lineHeight) || 20;"
                             "return Math.round((m.clientHeight - 28) / lh);"));
        if (std::string(c.name) == "lines") {
          EXPECT_EQ(lines, "3");
        }
        // The message and the card must not overflow sideways, so the long word wraps.
        EXPECT_EQ(text(a.eval_json("startup-error",
                                   "const m = document.getElementById('message');"
                                   "const card = document.querySelector('.card');"
                                   "return m.scrollWidth <= m.clientWidth && "
                                   "card.getBoundingClientRect().right <= innerWidth;")),
                  "true");
      }
    }
    // One picture with the section closed and one with it open, taken only when pictures are
    // wanted.
    if (!shots_dir().empty()) {
      ASSERT_TRUE(a.navigate("startup-error", "qor://localhost/startup-error.html?shot"));
      ASSERT_TRUE(harness::wait_loaded(a, "startup-error", "shot"));
      ASSERT_TRUE(a.eval("startup-error",
                         "window.showStartupError(\"Cannot start bundled Node backend "
                         "/opt/qor/server.js: No such file or directory (os error 2)\");"));
      EXPECT_TRUE(a.snapshot("startup-error", shots_dir() + "/startup-error.png"));
      screen_shot(a, "startup-error", shots_dir() + "/startup-error-screen.png");
      ASSERT_TRUE(a.eval("startup-error", "document.querySelector('details').open = true;"));
      // The wait's result is ignored; the open picture is taken either way.
      harness::wait_for([&] {
        return text(a.eval_json("startup-error",
                                "return document.querySelector('details').open;")) == "true";
      });
      EXPECT_TRUE(a.snapshot("startup-error", shots_dir() + "/startup-error-open.png"));
    }
  });
}

// Only exact names in the asset table are served. A different letter case, a subdirectory or a
// file-system path makes the fetch fail outright, not return an error status.
TEST(AppScheme, UnknownPathsAreNotServed) {
  auto app = desktop::GtkApp::build(harness::builder());
  ASSERT_TRUE(app) << app.error();
  harness::run(**app, [&](desktop::GtkApp& a) {
    ASSERT_TRUE(a.create_window(page_window("main", "splash.html", 400, 300)));
    ASSERT_TRUE(harness::wait_loaded(a, "main", "splash.html"));
    auto status = [&](const std::string& path) {
      return text(a.eval_json("main", "try { const r = await fetch('" + path +
                                          "'); return r.status; } catch (e) { return 'failed'; }"));
    };
    EXPECT_EQ(status("/splash.html"), "200");
    EXPECT_EQ(status("/logo-transparent.png"), "200");
    EXPECT_EQ(status("/Splash.html"), "failed");
    EXPECT_EQ(status("/brand/logo-transparent.png"), "failed");
    EXPECT_EQ(status("/etc/passwd"), "failed");
    // The HTML page is served with charset=utf-8, which gives the UTF-8 characterSet checked in
    // the splash test.
    EXPECT_EQ(text(a.eval_json("main",
                               "const r = await fetch('/splash.html');"
                               "return r.headers.get('content-type');")),
              "text/html; charset=utf-8");
    EXPECT_EQ(text(a.eval_json("main",
                               "const r = await fetch('/logo-transparent.png');"
                               "return r.headers.get('content-type');")),
              "image/png");
  });
}

}  // namespace
