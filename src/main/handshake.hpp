#pragma once

// The backend's startup handshake: the reader of its output lines and its
// startup record.

#include <cstddef>
#include <string>
#include <string_view>

#include "main/line_channel.hpp"
#include "support/fd.hpp"
#include "support/result.hpp"

namespace launcher {

inline constexpr std::size_t startup_line_limit = 65536;

// Starts the detached reader thread over the child's standard output and
// gives the channel's receiving end.
LineReceiver line_reader(support::UniqueFd stdout_fd);

// The URL of a ready record, or the message why the start failed.
Result<std::string> parse_startup_record(std::string_view line);

}  // namespace launcher
