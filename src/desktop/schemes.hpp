#pragma once

// The application's own origin and the scheme pages call the shell through.

#include <string_view>

namespace desktop {

// Built-in pages are served under the application's own origin.
inline constexpr std::string_view app_scheme = "qor";
inline constexpr std::string_view app_origin = "qor://localhost";
// Command calls: pages POST to ipc://localhost/<command> with the arguments
// as a JSON object; the bridge script wraps that as
// window.__QOR_IPC__.invoke(command, args). A listening frame fetches its
// events from ipc://events/<frame>.
inline constexpr std::string_view ipc_scheme = "ipc";

}  // namespace desktop
