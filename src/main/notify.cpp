#include "main/notify.hpp"

#include <utility>
#include <vector>

#include "main/child_process.hpp"

namespace launcher {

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
  auto child = spawn_inheriting(args, /*search_path=*/true, ChildLifetime::ends_with_shell);
  if (!child) return fail(std::move(child.error()));
  auto ended = child->wait();
  if (!ended) return fail(std::move(ended.error()));
  const ExitStatus status = *ended;
  if (status.code() == 0) return {};
  return fail("osascript: " + exit_status_text(status));
}

}  // namespace launcher
