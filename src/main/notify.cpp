#include "main/notify.hpp"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "main/backend.hpp"
#include "main/child_process.hpp"

namespace launcher {

namespace {

// How often a running helper is asked whether the shell began to exit: the
// helper posts its notification and leaves, so this is rarely reached.
constexpr std::chrono::milliseconds exit_look{100};

// Waits for the helper without a bound, as its caller waits for the answer,
// until the shell exits: from then it is stopped like every child the shell
// stops (its input is the shell's own, so it only gets its time to leave).
Result<ExitStatus> wait_for_helper(ChildProcess& child, const ChildrenInHand& in_hand) {
  for (;;) {
    auto status = child.try_wait();
    if (!status) return fail(std::move(status.error()));
    if (*status) return **status;
    if (in_hand.exit_requested()) break;
    (void)wait_for_exit(child, exit_look);
  }
  terminate_child(child, support::UniqueFd());
  return child.wait();
}

}  // namespace

Status notify_question(const std::string& title, const std::string& body, ChildrenInHand* in_hand) {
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
  std::optional<ChildrenInHand::Hold> hold;
  if (in_hand != nullptr && !(hold = in_hand->hold_unless_exiting())) {
    return fail("osascript: the shell is exiting");
  }
  auto child = spawn_inheriting(args, /*search_path=*/true, ChildLifetime::ends_with_shell);
  if (!child) return fail(std::move(child.error()));
  auto ended = in_hand != nullptr ? wait_for_helper(*child, *in_hand) : child->wait();
  if (!ended) return fail(std::move(ended.error()));
  const ExitStatus status = *ended;
  if (status.code() == 0) return {};
  return fail("osascript: " + exit_status_text(status));
}

}  // namespace launcher
