#include "main/notify.hpp"

#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>

#include <cerrno>
#include <vector>

#include "main/child_process.hpp"
#include "support/os_error.hpp"

extern char** environ;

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

std::string exit_status_text(const ExitStatus& status) {
  if (WIFEXITED(status.raw)) return "exit status: " + std::to_string(WEXITSTATUS(status.raw));
  if (WIFSIGNALED(status.raw)) {
    const int signal = WTERMSIG(status.raw);
    std::string text = "signal: " + std::to_string(signal);
    if (const char* name = ::sigabbrev_np(signal)) text += std::string(" (SIG") + name + ")";
    if (WCOREDUMP(status.raw)) text += " (core dumped)";
    return text;
  }
  return "unknown wait status: " + std::to_string(status.raw);
}

Status notify_question(const std::string& title, const std::string& body) {
  std::vector<std::string> args = {
      "osascript",
      "-e",
      "on run argv",
      "-e",
      "display notification (item 2 of argv) with title (item 1 of argv)",
      "-e",
      "end run",
      title,
      body,
  };
  auto child = spawn_inheriting(args, /*search_path=*/true);
  if (!child) return fail(std::move(child.error()));
  auto ended = child->wait();
  if (!ended) return fail(std::move(ended.error()));
  const ExitStatus status = *ended;
  if (status.code() == 0) return {};
  return fail("osascript: " + exit_status_text(status));
}

std::optional<Result<json::Value>> handle_command(desktop::App&, const desktop::Call& call) {
  if (call.command != notify_question_command) return std::nullopt;
  auto title = text_argument(call, "title");
  if (!title) return Result<json::Value>(fail(title.error()));
  auto body = text_argument(call, "body");
  if (!body) return Result<json::Value>(fail(body.error()));
  if (auto shown = notify_question(*title, *body); !shown) {
    return Result<json::Value>(fail(shown.error()));
  }
  return Result<json::Value>(json::Value(nullptr));
}

}  // namespace launcher
