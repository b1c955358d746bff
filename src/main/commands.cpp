/*
 * Serves the one command this table knows, notify_question. It checks that the call carries string
 * "title" and "body" arguments, shows the question through notify_question and answers with JSON
 * null. Argument errors use the framework's own wording, and a failed notification returns its
 * error text as the call's failure.
 */
#include "main/commands.hpp"

#include <string>

#include "main/launcher_state.hpp"
#include "main/notify.hpp"

namespace launcher {

namespace {

// The framework's own rejection of a call whose argument is missing or of
// the wrong kind.
Result<std::string> text_argument(const desktop::Call& call, std::string_view name) {
  const json::Value* value = call.args.find(name);
  if (value == nullptr) {
    return fail("invalid arguments for command " + call.command + ": missing required key " +
                std::string(name));
  }
  if (!value->is_string()) {
    return fail("invalid arguments for command " + call.command + ": key " + std::string(name) +
                " must be a string");
  }
  return *value->as_string();
}

}  // namespace

std::optional<Result<json::Value>> handle_command(desktop::App& app, const desktop::Call& call) {
  // Any other command gives nothing rather than an error.
  if (call.command != notify_question_command) return std::nullopt;
  auto title = text_argument(call, "title");
  if (!title) return Result<json::Value>(fail(title.error()));
  auto body = text_argument(call, "body");
  if (!body) return Result<json::Value>(fail(body.error()));
  // Without a managed LauncherState, notify_question is still called, with a null pointer in place
  // of the exit's ChildrenInHand.
  auto state = app.state<LauncherState>();
  if (auto shown = notify_question(*title, *body, state ? &state->children_in_hand : nullptr);
      !shown) {
    return Result<json::Value>(fail(shown.error()));
  }
  return Result<json::Value>(json::Value(nullptr));
}

}  // namespace launcher
