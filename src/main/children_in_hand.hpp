#pragma once

// Children that a thread of the shell holds outside the backend slot, and the
// orderly exit that waits for them.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>

namespace launcher {

// A child the shell waits for ends in order at an exit: its input closed, a
// few seconds to leave, then a kill. The kernel's kill when the shell's
// process ends is only for a shell that dies; a backend that is starting may
// be writing its own data. So each thread that holds such a child where the
// exit cannot reach it (a backend being started or not yet stored, the
// update's health script, the notification helper) marks that stretch here,
// and an exit wakes those threads' waits and waits until every stretch has
// ended, that is until each child is stopped or stored.
//
// A thread takes its Hold before it starts the child, unless the exit was
// requested already (hold_unless_exiting): either the exit's wait sees the
// hold, or the thread sees the request and starts nothing.
class ChildrenInHand {
 public:
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }

    // Ends the stretch before the value is dropped.
    void release();

   private:
    friend class ChildrenInHand;
    explicit Hold(ChildrenInHand* owner) : owner_(owner) {}
    ChildrenInHand* owner_ = nullptr;
  };

  // Forgets its wake-up when dropped.
  class Wake {
   public:
    Wake() = default;
    Wake(Wake&& other) noexcept;
    Wake& operator=(Wake&& other) noexcept;
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;
    ~Wake() { forget(); }

    void forget();

   private:
    friend class ChildrenInHand;
    using Entry = std::list<std::function<void()>>::iterator;
    Wake(ChildrenInHand* owner, Entry entry) : owner_(owner), entry_(entry) {}
    ChildrenInHand* owner_ = nullptr;
    Entry entry_{};
  };

  ChildrenInHand() = default;
  ChildrenInHand(const ChildrenInHand&) = delete;
  ChildrenInHand& operator=(const ChildrenInHand&) = delete;

  Hold hold();
  // A hold, or nothing when the exit was requested already.
  std::optional<Hold> hold_unless_exiting();

  // `wake` ends one wait of the holder's early; it runs once, at the exit
  // request, or at once when the request came already. It runs under this
  // object's lock, so it must only signal.
  Wake on_exit(std::function<void()> wake);

  bool exit_requested() const;

  // Wakes every registered wait. Holds taken from now on see the request.
  void request_exit();

  // False when some stretch is still going on after `bound`.
  bool wait_until_none(std::chrono::milliseconds bound);

 private:
  void end_hold();

  mutable std::mutex mutex_;
  std::condition_variable none_;
  std::size_t held_ = 0;
  bool exit_requested_ = false;
  std::list<std::function<void()>> wakes_;
};

// How long an exit waits for the children in hand: long enough for each
// holder to stop its child (the child's 5 s to leave and the kill after it),
// all of them at once.
inline constexpr std::chrono::milliseconds children_in_hand_bound{10'000};

}  // namespace launcher
