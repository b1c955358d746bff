#pragma once

// The one route of a page's command call, whatever shows the page: origin
// and size checks, the access rule, the framework's own commands, the
// application's handler, "not found", and events for the listening frames.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "desktop/access.hpp"
#include "desktop/call.hpp"
#include "desktop/command_table.hpp"
#include "desktop/events.hpp"
#include "desktop/reply.hpp"

namespace desktop {

class App;

// More than any page's arguments need; a call beyond it is refused before
// it is read further.
inline constexpr std::size_t max_args_bytes = 4 * 1024 * 1024;

// A call as it arrives from a page, before anything is decided.
struct Request {
  std::string command;
  std::string body;  // the arguments' JSON text; empty is no arguments
  // The calling window; none when the page is in no window of the app's.
  std::optional<std::string> window;
  std::string origin;  // of the frame that called; empty when it sent none
};

class Router {
 public:
  // How the app that owns the router runs the application's handler.
  struct Runtime {
    // Runs one job away from the main thread; false when too many wait.
    std::function<bool(std::function<void()>)> submit;
    // Runs `task` on the main thread; the handler's answers go back through it.
    std::function<void(std::function<void()>)> post;
  };

  Router(App& app, const AccessRule& rule, CommandHandler commands, Runtime runtime);

  // The framework's own commands; the event family is the router's own.
  CommandTable& table() { return table_; }
  const CommandTable& table() const { return table_; }
  EventHub& events() { return events_; }

  // Decides and answers one call. Main thread; `reply` may run later.
  void call(Request request, Reply reply);
  // A listening frame (named by itself) asks for its events.
  void next_events(const std::string& frame, const std::optional<std::string>& window,
                   const std::string& origin, Reply reply);

 private:
  App& app_;
  const AccessRule& rule_;
  CommandHandler commands_;
  Runtime runtime_;
  CommandTable table_;
  EventHub events_;
};

}  // namespace desktop
