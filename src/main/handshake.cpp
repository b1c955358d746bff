/*
 * Reads the backend's startup output and interprets its startup record. line_reader moves the
 * stdout descriptor into a detached thread that reads bounded lines, trims them, skips blank ones
 * and sends each to a channel. The thread ends with a failure item when the pipe fails or closes,
 * or stops quietly once the receiver is gone. parse_startup_record turns one line into the ready
 * URL or the failure message.
 */
#include "main/handshake.hpp"

#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "main/backend_url.hpp"
#include "main/buffered_reader.hpp"
#include "main/text.hpp"
#include "support/json.hpp"

namespace launcher {

LineReceiver line_reader(support::UniqueFd stdout_fd) {
  auto [sender, receiver] = line_channel();
  try {
    std::thread([fd = std::move(stdout_fd), sender = std::move(sender)]() mutable {
      BufferedReader reader(fd.get());
      for (;;) {
        // Each line is capped at startup_line_limit, 65536 bytes; an error from bounded_line
        // becomes a failure item carrying its text.
        auto line = bounded_line(reader, startup_line_limit);
        if (!line) {
          sender.send({LineItem::Kind::failure,
                       "failed to read bounded backend startup pipe: " + line.error()});
          break;
        }
        // End of input is sent as a failure item, whatever lines came before it.
        if (!*line) {
          sender.send(
              {LineItem::Kind::failure, "backend closed its startup pipe before becoming ready"});
          break;
        }
        // Each line goes through utf8_lossy and is trimmed; a line of only white space is skipped
        // and never sent.
        const std::string text = utf8_lossy(**line);
        const std::string_view trimmed = trim_white_space(text);
        if (trimmed.empty()) continue;
        // A false send means the receiver is gone, so reading stops.
        if (!sender.send({LineItem::Kind::line, std::string(trimmed)})) break;
      }
      // Closing the output before the sender goes keeps the order that a
      // receiver relies on: once the channel reads closed, the pipe is gone.
      fd.reset();
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the sender is gone already: the receiver reads closed.
  }
  return std::move(receiver);
}

Result<std::string> parse_startup_record(std::string_view line) {
  // A line longer than the limit is refused before any JSON parsing.
  if (line.size() > startup_line_limit) {
    return fail("backend startup record exceeded the 64 KiB limit");
  }
  auto value = json::read(trim_white_space(line));
  if (!value) return fail("backend startup record was not valid JSON: " + value.error());
  if (!value->is_object()) return fail("backend startup record must be a JSON object");
  const json::Value* type = value->find("type");
  if (type == nullptr || !type->is_string()) {
    return fail("backend startup record did not contain a type");
  }
  const std::string& kind = *type->as_string();
  if (kind == "ready") {
    const json::Value* url = value->find("url");
    if (url == nullptr || !url->is_string()) {
      return fail("backend ready record did not contain a URL");
    }
    // A ready record's url goes through validate_backend_url, whose result is returned as is.
    return validate_backend_url(*url->as_string());
  }
  if (kind == "error") {
    const json::Value* message = value->find("message");
    // A message that is missing, not a string, or blank after trimming falls back to the generic
    // text: {"type":"error","message":"  "} gives "backend startup failed".
    if (message != nullptr && message->is_string() &&
        !trim_white_space(*message->as_string()).empty()) {
      return fail(*message->as_string());
    }
    return fail("backend startup failed");
  }
  // Any other type string is echoed in the failure text.
  return fail("unexpected backend startup record type: " + kind);
}

}  // namespace launcher
