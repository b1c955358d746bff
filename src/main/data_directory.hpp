#pragma once

// The per-user data directory and the backend port remembered in it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "support/result.hpp"

namespace launcher {

// The per-user data directory, canonical and created if missing; moves the
// directory of the older layout into place first when it can. Runs the whole
// procedure on every call.
Result<std::filesystem::path> resolve_data_directory();

// The port in `backend-port` of the data directory, when it holds one.
std::optional<std::uint16_t> remembered_backend_port(const std::filesystem::path& data_dir);

// Keeps the explicit port of `url` in `backend-port` for the next start.
// Never fails to its caller: a failed write is only worth a diagnostic.
void remember_backend_port(const std::filesystem::path& data_dir, std::string_view url);

inline constexpr const char* backend_port_file = "backend-port";

// The absolute path with every link, "." and ".." resolved, or the
// system's error text.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

}  // namespace launcher
