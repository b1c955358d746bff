/*
 * Builds a per-start token from the process id and the wall clock, wraps it in a one-line JSON
 * start record, and writes that record to a child's standard input.
 */
#include "main/start_token.hpp"

#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <utility>

#include "support/json.hpp"
#include "support/os_error.hpp"

namespace launcher {

std::string desktop_start_token() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Whole seconds followed by nine digits of nanoseconds is the exact decimal
  // of the nanosecond count, however far the clock is from the epoch.
  std::string nanos = "0";
  // Example: tv_sec 12 and tv_nsec 5000 give "12" followed by "000005000", that is 12000005000. At
  // exactly zero seconds the nanoseconds stand alone, and a clock before the epoch leaves "0".
  if (now.tv_sec > 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, "%09ld", static_cast<long>(now.tv_nsec));
    nanos = std::to_string(static_cast<unsigned long long>(now.tv_sec)) + fraction;
  } else if (now.tv_sec == 0) {
    nanos = std::to_string(static_cast<long>(now.tv_nsec));
  }
  return "desktop-" + std::to_string(static_cast<std::uint32_t>(::getpid())) + "-" + nanos;
}

std::string start_record(std::string_view token) {
  json::Object record;
  record.emplace("token", json::Value(token));
  record.emplace("type", json::Value("start"));
  return json::write(json::Value(std::move(record))) + "\n";
}

Status send_desktop_start_token(const support::UniqueFd& stdin_fd) {
  if (!stdin_fd) return fail("Node backend did not expose a startup stdin pipe");
  // write_fully gives zero on success and an error number otherwise, which os_error turns into
  // text.
  if (const int error = support::write_fully(stdin_fd.get(), start_record(desktop_start_token()))) {
    return fail("failed to send desktop start token: " + support::os_error(error));
  }
  return {};
}

}  // namespace launcher
