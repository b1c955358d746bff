/*
 * Routes each page call through a fixed order of checks. A call with no window, with an empty or
 * "null" origin, or one the access rule refuses gets 403. A body over max_args_bytes gets 413, and
 * a body that is not a JSON object gets 400. A framework command from the table then answers at
 * once, and any other command goes to the application's handler on a worker through
 * Runtime::submit, with its answer carried back to the main thread through Runtime::post. The
 * constructor registers the router's EventHub as one family of that table.
 */
#include "desktop/router.hpp"

#include <utility>

#include "desktop/schemes.hpp"

namespace desktop {

namespace {

Answer error(int status, std::string message) {
  return Answer{status, json::Value(std::move(message))};
}

Answer answer_of(const Result<json::Value>& result) {
  // A failed result becomes status 400 with its message as the JSON string body.
  return result ? Answer{200, *result} : error(400, result.error());
}

// No origin, or an opaque one, is nobody the rule could name.
bool named_origin(const std::string& origin) { return !origin.empty() && origin != "null"; }

}  // namespace

Router::Router(App& app, const AccessRule& rule, CommandHandler commands, Runtime runtime)
    : app_(app), rule_(rule), commands_(std::move(commands)), runtime_(std::move(runtime)) {
  table_.add(EventHub::commands, [this](const Call& call) { return events_.command(call); });
}

void Router::call(Request request, Reply reply) {
  const std::string& command = request.command;
  const std::string& origin = request.origin;
  const bool local = origin == app_origin;
  const bool admitted =
      request.window && named_origin(origin) &&
      rule_.admits(command, CallSource{*request.window, *request.window, origin, local});
  // The window and origin checks short-circuit before the rule, so the rule never sees a call
  // without a window or with an opaque origin.
  if (!admitted) return reply(error(403, "command " + command + " not allowed"));
  if (request.body.size() > max_args_bytes)
    return reply(error(413, "arguments of command " + command + " are too large"));
  json::Value args = json::Object{};
  if (!request.body.empty()) {
    auto parsed = json::read(request.body);
    if (!parsed || !parsed->is_object())
      return reply(
          error(400, "invalid arguments for command " + command + ": expected a JSON object"));
    args = std::move(*parsed);
  }
  Call call{command, std::move(args), *request.window, *request.window, origin, local};

  // Built-ins answer synchronously and take precedence over an application command of the same
  // name.
  if (const CommandTable::Entry* builtin = table_.find(command))
    return reply(answer_of(builtin->handler(call)));
  if (!commands_) return reply(error(404, "command " + command + " not found"));
  // The reply is shared by the job and the refusal; only one of them uses it.
  bool queued = runtime_.submit([this, reply, call = std::move(call)] {
    auto answer = commands_(app_, call);
    runtime_.post([reply, answer = std::move(answer), command = call.command] {
      // An answer that tests false means the handler knows no such command, which becomes 404.
      reply(answer ? answer_of(*answer) : error(404, "command " + command + " not found"));
    });
  });
  // When the queue is full the job never runs, so this refusal is the only use of reply.
  if (!queued) reply(error(503, "too many pending command calls"));
}

void Router::next_events(const std::string& frame, const std::optional<std::string>& window,
                         const std::string& origin, Reply reply) {
  // Nothing but the events of listeners admitted under that frame's name
  // and origin.
  if (!window || !named_origin(origin)) return reply(error(404, "no listeners"));
  events_.next(frame, *window, origin, std::move(reply));
}

}  // namespace desktop
