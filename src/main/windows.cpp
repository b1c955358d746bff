/*
 * Creates and drives the shell's windows. The main window is built hidden on the splash page with
 * its hooks, and a posted task then restores its geometry and shows it. navigate_main_window
 * records the backend's origin once, in a process-wide atomic cell, waits out the splash minimum
 * and moves the main window to the backend. The navigation hook reads that cell and sends OAuth
 * callbacks arriving on other origins to the backend's own callback path. The startup error window
 * and the window-state settings cover failure and persistence.
 */
#include "main/windows.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "main/launcher_state.hpp"
#include "main/text.hpp"
#include "support/diagnostic.hpp"
#include "support/json.hpp"
#include "support/unicode.hpp"

namespace launcher {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Null until the first navigation to the backend; then points at a heap copy that is published
// once by compare-exchange and never freed, so readers may keep the pointer.
std::atomic<const url::Url*> backend_origin_cell{nullptr};

// Gives nothing when the file cannot be opened, a read fails, or the bytes are not valid UTF-8;
// reads interrupted by a signal are retried. An empty file gives an empty string.
std::optional<std::string> read_text_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!support::valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

// Escapes and quotes the text as a JSON string literal, so it can be embedded in a script handed
// to eval.
std::string json_string(std::string_view text) { return json::write(json::Value(text)); }

// Each failure is only logged, so a window whose geometry was not restored is still shown.
void restore_and_show(desktop::App& app) {
  if (auto restored = app.restore_window_state(main_window_label); !restored) {
    support::diagnostic("#1223: window state was not restored: " + restored.error());
  }
  if (auto shown = app.show_window(main_window_label); !shown) {
    support::diagnostic("#1223: window was not shown: " + shown.error());
  }
}

}  // namespace

// Whole seconds and the nanosecond remainder are converted separately: 2.3456 s gives 2 * 1000 +
// 345600000 / 1000000 = 2345.
std::uint64_t whole_milliseconds(Clock::duration elapsed) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  return static_cast<std::uint64_t>(seconds.count()) * 1000 +
         static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

// Every failed step, from resource directory to a string `version`, yields the literal null; a
// version 1.2 yields "1.2" with its quotes.
std::string encoded_splash_version(desktop::App& app) {
  auto resources = app.resource_dir();
  if (!resources) return "null";
  auto text = read_text_file(*resources / "distribution.json");
  if (!text) return "null";
  auto parsed = json::read(*text);
  if (!parsed) return "null";
  const json::Value* version = parsed->find("version");
  if (version == nullptr || !version->is_string()) return "null";
  return json_string(*version->as_string());
}

desktop::WindowHooks main_window_hooks(std::string encoded_version) {
  desktop::WindowHooks hooks;

  // The counter belongs to this window's hook: numbers are never reused, even
  // when a window failed to build.
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  hooks.new_window = [counter](desktop::App& app, const desktop::NewWindowRequest& request) {
    // Only about:blank requests become pop-outs; any other URL is allowed to open as asked.
    if (request.url != "about:blank") return desktop::NewWindowAnswer::allow();
    // Labels run workspace-popout-0, -1 and so on; a number is taken before creation and is not
    // returned when creation fails.
    const std::uint64_t n = counter->fetch_add(1, std::memory_order_seq_cst);
    std::string label = std::string(popout_label_prefix) + std::to_string(n);
    desktop::WindowConfig config;
    config.label = label;
    config.url = desktop::PageUrl::external(request.url);
    config.position = request.position;
    config.inner_size = request.size;
    config.opener = request.opener;
    // Ignored: a window that closed meanwhile has no title to follow.
    config.hooks.title_changed = [](desktop::App& a, const std::string& window,
                                    const std::string& title) { (void)a.set_title(window, title); };
    // On failure the request is denied, so no window opens at all.
    if (auto created = app.create_window(std::move(config)); !created) {
      support::diagnostic("#3323: cannot open workspace window: " + created.error());
      return desktop::NewWindowAnswer::deny();
    }
    return desktop::NewWindowAnswer::create(std::move(label));
  };

  // Returns true to let the navigation proceed and false to cancel it. Until the backend origin is
  // set, nothing is redirected.
  hooks.navigation = [](desktop::App& app, const std::string& text) {
    auto parsed = url::Url::parse(text);
    if (!parsed) return true;
    auto target = oauth_callback_target(*parsed);
    if (!target) return true;
    // The hook must answer at once; the navigation to the backend's own
    // callback waits for the main thread, so it runs elsewhere.
    try {
      // The foreign navigation is cancelled even when this thread cannot start.
      std::thread([&app, href = target->href()] {
        // Ignored: the main window may be gone by now, and nobody waits.
        (void)app.navigate(main_window_label, href);
      }).detach();
    } catch (const std::system_error&) {
      support::diagnostic("cannot start the OAuth redirect");
    }
    return false;
  };

  // The script is built once, when the hook is made: the encoded "1.2" gives
  // window.showSplashVersion?.("1.2"), and the optional call does nothing on a page without that
  // function.
  hooks.page_load = [script = "window.showSplashVersion?.(" + encoded_version + ");"](
                        desktop::App& app, const std::string& label, desktop::PageLoad event,
                        const std::string&) {
    // Runs after every finished load, so a reloaded splash page is told the version again.
    if (event != desktop::PageLoad::finished) return;
    // Ignored: a page that went away meanwhile has nothing to show it in.
    (void)app.eval(label, script);
  };
  return hooks;
}

Status open_main_window(desktop::App& app) {
  desktop::WindowConfig config;
  config.label = main_window_label;
  config.url = desktop::PageUrl::app("splash.html");
  config.title = window_title;
  config.inner_size = desktop::Size{1000, 720};
  config.resizable = true;
  // Stays hidden until restore_and_show, so it never appears with default geometry first.
  config.visible = false;
  config.drag_drop = false;
  config.hooks = main_window_hooks(encoded_splash_version(app));
  if (auto created = app.create_window(std::move(config)); !created) {
    return fail("Cannot create the desktop window: " + created.error());
  }
  // A failure to post is reported although the window already exists.
  if (auto posted = app.post([&app] { restore_and_show(app); }); !posted) {
    return fail("Cannot restore and show the desktop window: " + posted.error());
  }
  return {};
}

const url::Url* backend_origin() { return backend_origin_cell.load(std::memory_order_acquire); }

bool set_backend_origin(const url::Url& origin) {
  // Checked first to avoid allocating once set. The compare-exchange settles two racing callers:
  // the loser deletes its copy and gets false.
  if (backend_origin() != nullptr) return false;
  auto* fresh = new url::Url(origin);
  const url::Url* expected = nullptr;
  if (backend_origin_cell.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel,
                                                  std::memory_order_acquire)) {
    return true;  // kept for the life of the process
  }
  delete fresh;
  return false;
}

std::optional<url::Url> oauth_callback_target(const url::Url& target, const url::Url* origin) {
  if (origin == nullptr) return std::nullopt;
  // A target already on the backend's origin is left to navigate normally.
  if (target.origin() == origin->origin()) return std::nullopt;
  if (target.pathname() != oauth_callback_path) return std::nullopt;
  // Resolving against the origin keeps only its scheme, host and port. The target's query is
  // copied as it is, an absent query stays absent, and the fragment is dropped.
  auto redirected = url::Url::parse(oauth_backend_path, *origin);
  if (!redirected) return std::nullopt;
  if (target.query()) {
    redirected->set_query(std::string_view(*target.query()));
  } else {
    redirected->set_query(std::nullopt);
  }
  redirected->set_hash("");
  return std::move(*redirected);
}

std::optional<url::Url> oauth_callback_target(const url::Url& target) {
  return oauth_callback_target(target, backend_origin());
}

Status navigate_main_window(desktop::App& app, std::string_view text, Clock::time_point splash_at) {
  auto parsed = url::Url::parse(text);
  if (!parsed) return fail("invalid backend URL: " + parsed.error());
  // Only the first navigation sets the origin; later calls leave it unchanged.
  set_backend_origin(*parsed);
  if (!app.has_window(main_window_label))
    return fail("the desktop window was closed during startup");
  const auto elapsed = Clock::now() - splash_at;
  // A backend ready 0.5 s after the splash waits another 0.7 s; past the minimum there is no wait.
  if (elapsed < splash_minimum) std::this_thread::sleep_for(splash_minimum - elapsed);
  if (auto navigated = app.navigate(main_window_label, parsed->href()); !navigated) {
    return fail("Cannot open the backend in the desktop window: " + navigated.error());
  }
  support::diagnostic("#1379: navigate " +
                      std::to_string(whole_milliseconds(Clock::now() - splash_at)) +
                      " ms after splash");
  return {};
}

Status open_startup_error_window(desktop::App& app, std::string_view message) {
  desktop::WindowConfig config;
  config.label = startup_error_label;
  config.url = desktop::PageUrl::app("startup-error.html");
  config.title = window_title;
  config.inner_size = desktop::Size{760, 480};
  config.resizable = true;
  config.visible = true;
  config.hooks.page_load = [script = "window.showStartupError(" + json_string(message) + ");"](
                               desktop::App& a, const std::string& label, desktop::PageLoad event,
                               const std::string&) {
    if (event != desktop::PageLoad::finished) return;
    // Ignored: a page that went away meanwhile has nothing to show it in.
    (void)a.eval(label, script);
  };
  if (auto created = app.create_window(std::move(config)); !created) {
    return fail("Cannot create the startup error window: " + created.error());
  }
  return {};
}

void show_startup_error(desktop::App& app, std::string_view message) {
  // Nothing is shown once the shell is exiting; without a launcher state the error is shown.
  if (auto state = app.state<LauncherState>();
      state && state->exiting.load(std::memory_order_acquire)) {
    return;
  }
  // Ignored: without the error window there is nowhere left to say it, and
  // a main window that is gone already needs no closing.
  (void)open_startup_error_window(app, message);
  (void)app.close_window(main_window_label);
}

desktop::WindowStateSettings window_state_plugin(const fs::path& data_dir) {
  desktop::WindowStateSettings settings;
  settings.file = utf8_lossy((data_dir / window_state_file).native());
  settings.size = true;
  settings.position = true;
  settings.maximized = true;
  settings.denylist = {std::string(startup_error_label)};
  // The main window's initial state is skipped here because open_main_window restores it itself
  // before showing.
  settings.skip_initial_state = {std::string(main_window_label)};
  // True for labels not starting with the prefix, so pop-out windows are left out of persistence;
  // a label shorter than the prefix cannot start with it.
  settings.filter = [](std::string_view label) {
    return label.size() < popout_label_prefix.size() || !label.starts_with(popout_label_prefix);
  };
  return settings;
}

}  // namespace launcher
