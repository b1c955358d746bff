#pragma once

// The update road: the backend's update request, the health check and the restart.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app.hpp"
#include "main/launcher_state.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace update {
struct Context;
}

namespace launcher {

inline constexpr std::size_t update_record_limit = 65536;

// What the backend asks for: apply the update staged under this
// transaction id, whose signed catalog has this digest.
struct ApplyRequest {
  std::string tx_id;
  std::string digest;

  friend bool operator==(const ApplyRequest&, const ApplyRequest&) = default;
};

// {"type":"apply","txId":...,"digest":...}, read strictly; a refusal is a
// message that is recorded like any refusal of the engine.
Result<ApplyRequest> parse_apply_record(std::string_view line);

// The script that turns the main window's current page into the installing
// screen.
std::string_view installing_screen_script();

// How long the health script may take to answer, and to leave after its
// input closed before it is killed.
struct HealthBounds {
  std::chrono::milliseconds record{std::chrono::seconds(120)};
  std::chrono::milliseconds exit{std::chrono::seconds(5)};
};

// The health script's whole environment: a few system names passed through
// when set, the work directory as every home and temporary directory, and
// the three markers. No search path: the runtime is named by its full path.
std::vector<std::string> health_environment(const std::filesystem::path& work_dir);

// Runs the candidate installation's health script against the expected
// identities; nothing when the candidate is healthy. With `in_hand`, the
// script is a child an exit waits for: the exit ends the wait for its record
// and the script is stopped in order (nothing is started after the request).
Status run_update_health(const std::filesystem::path& candidate_root,
                         const std::filesystem::path& work_dir, const json::Value& expected,
                         const HealthBounds& bounds = {}, ChildrenInHand* in_hand = nullptr);

namespace health_record {
// The script's own verdict and the identities it found, against those the
// engine expects.
Status validate(const json::Value& record, const json::Value& expected);
}  // namespace health_record

// Replaces the backend with the updated one: installing screen, backend
// stopped, update applied (or the refusal recorded), engine re-initialized,
// backend started again and shown. Every result is shown or recorded here.
void apply_and_restart(desktop::App& app, const std::shared_ptr<LauncherState>& state,
                       const std::shared_ptr<update::Context>& context,
                       Result<ApplyRequest> outcome);

// What the record watcher does with an update control record: the road
// above for the registered launcher state. Runs on the watcher's thread,
// which ends when the road does.
void update_road(desktop::App& app, const std::shared_ptr<update::Context>& context,
                 const std::string& line);

// Named points of the update road (the record taken, the old backend asked
// to stop and gone, the engine's apply with its health probe, the
// re-initialization, the new backend started, the navigation), each handed
// to the receiver on the thread that reaches it, right as it is reached.
// The update-road benchmark times the road's phases from these. Nothing
// receives them unless a program installs a receiver, and the shipped entry
// point never does: only the test-only update shell does, and only when its
// environment asks for it, so that the shipped shell neither writes nor
// checks anything extra on the road.
using UpdateRoadMark = void (*)(std::string_view point);
void set_update_road_marks(UpdateRoadMark receiver);

}  // namespace launcher
