#pragma once

// The start record that tells a child it was started by this shell.

#include <string>
#include <string_view>

#include "support/fd.hpp"
#include "support/result.hpp"

namespace launcher {

// "desktop-<our pid>-<wall clock in ns since the epoch>", new for every child.
std::string desktop_start_token();

// The start record for `token`: compact JSON, `token` before `type`, and "\n".
std::string start_record(std::string_view token);

// Writes a fresh start record to the child's standard input (an invalid fd
// stands for a child without one).
Status send_desktop_start_token(const support::UniqueFd& stdin_fd);

}  // namespace launcher
