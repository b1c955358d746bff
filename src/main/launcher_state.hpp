#pragma once

// The launcher's state shared by every thread that starts, watches or stops the backend.

#include <atomic>
#include <memory>
#include <optional>

#include "main/backend_process.hpp"
#include "main/children_in_hand.hpp"
#include "main/slot.hpp"

namespace update {
struct Context;
}

namespace launcher {

// Present while the data directory resolved at start-up; carries nothing.
struct DesktopDataGuard {};

// The launcher's shared state: one per process, shared by every thread that
// starts, watches or stops the backend. Each slot has its own lock, held for
// one read, store or take; no one holds two at once.
struct LauncherState {
  explicit LauncherState(bool data_directory_resolved,
                         std::shared_ptr<update::Context> update_context = nullptr)
      : data_guard(data_directory_resolved ? std::optional<DesktopDataGuard>(DesktopDataGuard{})
                                           : std::nullopt),
        update(std::move(update_context)) {}

  Slot<std::optional<DesktopDataGuard>> data_guard;
  Slot<std::optional<BackendProcess>> backend;
  // Empty: no update context.
  Slot<std::shared_ptr<update::Context>> update;
  // Set once the shell began to exit; never cleared.
  std::atomic<bool> exiting{false};
  std::atomic<bool> restarting{false};
  // Backends being started or not stored yet, the health script, the
  // notification helper: what an orderly exit waits for besides the slot.
  ChildrenInHand children_in_hand;
};

}  // namespace launcher
