/*
 * Keeps listeners and per-frame event queues under one mutex. listen claims a frame name for the
 * calling window and origin, emit appends {handler, message} entries to the frames of matching
 * listeners, and next either answers a frame's fetch at once with all queued entries or holds it.
 * Replies are gathered into an Answers list while locked and are sent only after unlocking, so no
 * reply runs while the mutex is held. forget drops a window's listeners and frames and answers
 * their held fetches with 404.
 */
#include "desktop/events.hpp"

#include <algorithm>
#include <utility>

#include "desktop/call_args.hpp"
#include "desktop/names.hpp"

namespace desktop {

namespace {

// A frame that stopped asking (gone with its document) must not hold events
// without end.
constexpr std::size_t max_queued_events = 1024;

// Takes exactly 32 characters from 0-9 and a-f; uppercase digits or a 31-character name are
// refused.
bool frame_name_ok(const std::string& name) {
  return name.size() == 32 && std::ranges::all_of(name, [](char ch) {
           return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
         });
}

Answer no_listeners() { return Answer{404, json::Value("no listeners")}; }

void send(EventHub::Answers&& answers) {
  for (auto& [reply, answer] : answers) reply(std::move(answer));
}

}  // namespace

// exchange empties both fields, so the frame is left with no held fetch and an empty queue; the
// whole queue goes out as one JSON array.
void EventHub::hand_over(Answers& answers, Frame& frame) {
  answers.emplace_back(std::exchange(frame.waiting, {}),
                       Answer{200, json::Value(std::exchange(frame.queued, {}))});
}

// Draws from the same counter as listen, under the same lock, so application listeners and event
// listeners get distinct numbers.
std::uint64_t EventHub::take_id() {
  std::lock_guard lock(mutex_);
  return next_id_++;
}

// Checks the event name for all four commands; any command other than listen, unlisten or emit is
// handled as emit_to and needs a target.
Result<json::Value> EventHub::command(const Call& call) {
  const std::string& c = call.command;
  auto event = string_arg(call, "event");
  if (!event) return fail(event.error());
  if (!valid_name(*event))
    return bad_args(call, "event names hold letters, digits, '-', '/', ':' and '_'");
  if (c == "event.listen") return listen(call, *event);
  if (c == "event.unlisten") {
    auto id = integer_arg(call, "eventId");
    if (!id) return fail(id.error());
    std::lock_guard lock(mutex_);
    // Removes only the calling window's listener; an unknown id, or one belonging to another
    // window, still succeeds.
    std::erase_if(listeners_, [&](const Listener& l) {
      return l.id == static_cast<std::uint64_t>(*id) && l.label == call.window;
    });
    return json::Value();
  }
  json::Value payload;
  if (const json::Value* p = call.args.find("payload")) payload = *p;
  if (c == "event.emit") {
    emit(*event, payload, std::nullopt);
    return json::Value();
  }
  auto target = string_arg(call, "target");
  if (!target) return fail(target.error());
  emit(*event, payload, *target);
  return json::Value();
}

// The handler is stored as given, and emit echoes it back so the frame knows which callback to
// run.
Result<json::Value> EventHub::listen(const Call& call, const std::string& event) {
  const json::Value* handler = call.args.find("handler");
  if (handler == nullptr || !handler->is_number())
    return bad_args(call, "`handler` must be a number");
  auto frame = string_arg(call, "frame");
  if (!frame) return fail(frame.error());
  if (!frame_name_ok(*frame))
    return bad_args(call, "`frame` must be 32 lowercase hexadecimal digits");
  std::lock_guard lock(mutex_);
  // The first listen under a name claims it for this window and origin.
  auto [known, made] = frames_.try_emplace(*frame);
  if (made) {
    known->second.label = call.window;
    known->second.origin = call.origin;
  } else if (known->second.label != call.window || known->second.origin != call.origin) {
    // Frame names are random: another window or origin under the same one
    // is a page trying to read someone else's events.
    return bad_args(call, "`frame` belongs to another frame");
  }
  std::uint64_t id = next_id_++;
  listeners_.push_back(Listener{id, event, call.window, call.origin, *frame, *handler});
  return json::Value(id);
}

void EventHub::emit(const std::string& event, const json::Value& payload,
                    const std::optional<std::string>& target) {
  Answers answers;
  {
    std::lock_guard lock(mutex_);
    std::vector<Frame*> reached;
    for (const Listener& l : listeners_) {
      // A missing target reaches every window; a listener whose frame is missing is skipped.
      if (l.event != event || (target && l.label != *target)) continue;
      auto it = frames_.find(l.frame);
      if (it == frames_.end()) continue;
      Frame& frame = it->second;
      // At capacity the oldest entry is dropped: with 1024 queued, a new event removes the first
      // one and the queue stays at 1024.
      if (frame.queued.size() >= max_queued_events) frame.queued.erase(frame.queued.begin());
      json::Object message;
      message.emplace("event", json::Value(event));
      message.emplace("id", json::Value(l.id));
      message.emplace("payload", payload);
      json::Object entry;
      entry.emplace("handler", l.handler);
      entry.emplace("message", json::Value(std::move(message)));
      frame.queued.emplace_back(std::move(entry));
      reached.push_back(&frame);
    }
    // A frame appears once per matching listener; after the first hand_over it no longer has a
    // held fetch, so it is answered only once.
    for (Frame* frame : reached)
      if (frame->waiting && !frame->queued.empty()) hand_over(answers, *frame);
  }
  send(std::move(answers));
}

void EventHub::next(const std::string& name, const std::string& label, const std::string& origin,
                    Reply reply) {
  Answers answers;
  {
    std::lock_guard lock(mutex_);
    auto it = frames_.find(name);
    // An unknown name, or one claimed by another window or origin, gets 404, so a page cannot
    // drain another frame's queue.
    if (it == frames_.end() || it->second.label != label || it->second.origin != origin) {
      answers.emplace_back(std::move(reply), no_listeners());
    } else {
      Frame& frame = it->second;
      // An earlier fetch still held belongs to a document that is gone or
      // was put away: the frame asks once at a time.
      if (frame.waiting)
        answers.emplace_back(std::exchange(frame.waiting, {}),
                             Answer{200, json::Value(json::Array{})});
      // Queued entries answer the new fetch at once; otherwise it is held until emit.
      frame.waiting = std::move(reply);
      if (!frame.queued.empty()) hand_over(answers, frame);
    }
  }
  send(std::move(answers));
}

void EventHub::forget(const std::string& label) {
  Answers answers;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [&](const Listener& l) { return l.label == label; });
    for (auto it = frames_.begin(); it != frames_.end();) {
      if (it->second.label != label) {
        ++it;
        continue;
      }
      // A held fetch is answered before its frame is erased, and queued entries are discarded with
      // the frame.
      if (it->second.waiting) answers.emplace_back(std::move(it->second.waiting), no_listeners());
      it = frames_.erase(it);
    }
  }
  send(std::move(answers));
}

}  // namespace desktop
