#pragma once

// Events from pages and the shell, delivered to the frames that listen for
// them.

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/call.hpp"
#include "desktop/reply.hpp"

namespace desktop {

// A page can only be handed scripts in its top frame, so each listening frame
// fetches its own events under a name it made up: that fetch is held until
// there is an event for it. Thread-safe; answers are handed over outside the
// lock.
class EventHub {
 public:
  static constexpr std::array<std::string_view, 4> commands = {"event.listen", "event.unlisten",
                                                               "event.emit", "event.emit_to"};

  // The event family of the framework's commands.
  Result<json::Value> command(const Call& call);

  // A listening frame asks for its events: answered at once when some wait,
  // else held until one comes.
  void next(const std::string& frame, const std::string& label, const std::string& origin,
            Reply reply);
  void emit(const std::string& event, const json::Value& payload,
            const std::optional<std::string>& target);
  // The page in `label` is gone or replaced: its listeners, and the frames
  // that listened, go with it.
  void forget(const std::string& label);
  // Listener numbers, which application-event listeners draw from as well.
  std::uint64_t take_id();

  // Answers to hand over once the lock is let go.
  using Answers = std::vector<std::pair<Reply, Answer>>;

 private:
  struct Listener {
    std::uint64_t id = 0;
    std::string event;
    std::string label;   // window whose page listens
    std::string origin;  // of the frame that listens
    std::string frame;   // the name the frame's bridge gave itself
    json::Value handler;
  };
  struct Frame {
    std::string label;
    std::string origin;
    json::Array queued;  // {handler, message} in the order they were sent
    Reply waiting;       // the frame's held fetch, if any
  };
  Result<json::Value> listen(const Call& call, const std::string& event);
  static void hand_over(Answers& answers, Frame& frame);

  std::mutex mutex_;
  std::vector<Listener> listeners_;
  std::map<std::string, Frame, std::less<>> frames_;  // by frame name
  std::uint64_t next_id_ = 1;
};

}  // namespace desktop
