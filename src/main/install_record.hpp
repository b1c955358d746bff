#pragma once

// The record watcher over a ready backend's output, and the hand-over to an installer.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app.hpp"
#include "main/line_channel.hpp"
#include "support/result.hpp"

namespace update {
struct Context;
}

namespace launcher {

inline constexpr const char* installer_failure_prefix = "Установщик обновления не запустился: ";

// The installer path of an install record: {"type":"install","path":"/..."}.
std::optional<std::string> parse_install_record(std::string_view line);

// The update road, taken for the first update control record when an update
// context is present, with that context. Unattached, such a record ends the
// watcher.
using UpdateRoad = std::function<void(desktop::App&, const std::shared_ptr<update::Context>&,
                                      const std::string& line)>;

// Starts the record watcher over the rest of a ready backend's output and
// returns at once.
void watch_install_record(desktop::App& app, LineReceiver receiver, UpdateRoad update_road = {});

// Starts the installer with "/P", "/R", "/UPDATE", without waiting for it.
// Failures carry the system's error text.
Status start_installer(const std::string& path);

// The hand-over: the shell exits, the installer takes over.
void hand_over_to_installer(desktop::App& app, const std::string& path);

}  // namespace launcher
