#pragma once

// The shell's windows: the main window and its navigation, the error window, pop-outs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app.hpp"
#include "support/result.hpp"
#include "support/url/url.hpp"

namespace launcher {

inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view startup_error_label = "startup-error";
inline constexpr std::string_view popout_label_prefix = "workspace-popout-";
inline constexpr std::string_view window_title = "Вестрел AI — агент";
inline constexpr std::string_view window_state_file = "window-state.json";

// However fast the backend is, the splash page stays this long.
inline constexpr std::chrono::nanoseconds splash_minimum{1'200'000'000};

inline constexpr std::string_view oauth_callback_path = "/api/auth/oauth/yandex/callback";
inline constexpr std::string_view oauth_backend_path =
    "/workspace-api/api/auth/oauth/yandex/callback";

// The `version` of distribution.json in the resource directory, as the JSON
// value handed to the splash page: a JSON string, or null.
std::string encoded_splash_version(desktop::App& app);

// Creates the main window, hidden, on the splash page and posts the request
// that restores its geometry and shows it.
Status open_main_window(desktop::App& app);

// Moves the main window to the backend, no sooner than the splash minimum
// after `splash_at`. Blocks the calling (worker) thread for the rest of it.
Status navigate_main_window(desktop::App& app, std::string_view url,
                            std::chrono::steady_clock::time_point splash_at);

// Opens the error window with `message` and asks the main window to close;
// does nothing once the shell is exiting.
void show_startup_error(desktop::App& app, std::string_view message);

Status open_startup_error_window(desktop::App& app, std::string_view message);

// BACKEND_ORIGIN: the URL of the first navigation to the backend; set once,
// never replaced. Nothing until then.
const url::Url* backend_origin();
// Stores `origin` unless a value is already there; gives whether it stored.
bool set_backend_origin(const url::Url& origin);

// Where a foreign OAuth callback goes instead: the same query on the
// backend's origin under its own callback path. Nothing for any other URL or
// while `origin` is absent.
std::optional<url::Url> oauth_callback_target(const url::Url& target, const url::Url* origin);
std::optional<url::Url> oauth_callback_target(const url::Url& target);

// The hooks of the main window; `encoded_version` is what the splash page is
// told after each load. Every call makes a new pop-out counter at 0.
desktop::WindowHooks main_window_hooks(std::string encoded_version);

// Window-state persistence for the data directory.
desktop::WindowStateSettings window_state_plugin(const std::filesystem::path& data_dir);

// Whole milliseconds in `elapsed`, the fraction dropped.
std::uint64_t whole_milliseconds(std::chrono::steady_clock::duration elapsed);

}  // namespace launcher
