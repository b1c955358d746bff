#pragma once

// The application's command table: the commands that pages may call.

#include <optional>
#include <string_view>

#include "desktop/app.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace launcher {

inline constexpr std::string_view notify_question_command = "notify_question";

// Runs the call when the table has its command; nothing for a command it
// does not have.
std::optional<Result<json::Value>> handle_command(desktop::App& app, const desktop::Call& call);

}  // namespace launcher
