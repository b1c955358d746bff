#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/app.hpp"
#include "main/child_process.hpp"
#include "support/result.hpp"

namespace launcher {

inline constexpr std::string_view notify_question_command = "notify_question";

// The application's command table; nothing for a command it does not have.
std::optional<Result<json::Value>> handle_command(desktop::App& app, const desktop::Call& call);

// Shows a desktop notification through `osascript` from the search path,
// title and body passed only as the script's arguments.
Status notify_question(const std::string& title, const std::string& body);

// How a child ended, in words: "exit status: 1", "signal: 9 (SIGKILL)".
std::string exit_status_text(const ExitStatus& status);

}  // namespace launcher
