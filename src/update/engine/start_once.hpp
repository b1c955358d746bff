#pragma once

// The backend start that forgets a remembered port that failed.

#include <filesystem>
#include <functional>
#include <string>

#include "support/os_error.hpp"
#include "support/result.hpp"
#include "update/files.hpp"

namespace update {

// Starts the backend once through the launcher's spawner. A start that
// fails forgets the remembered port (`port_file`), so that the next start
// takes any free port instead of failing on the same one again. A start that
// its caller abandoned (`abandoned` says so of its message: the shell was
// exiting) says nothing of the port, which is kept.
template <class Process>
Result<Process> start_once(const std::filesystem::path& port_file,
                           const std::function<Result<Process>()>& spawner,
                           const std::function<bool(const std::string&)>& abandoned = {}) {
  auto started = spawner();
  if (started || (abandoned && abandoned(started.error()))) return started;
  auto removed = remove_file(port_file);
  if (removed || removed.error() == support::os_error(ENOENT)) return started;
  return fail(started.error() + "; cannot invalidate backend port: " + removed.error());
}

}  // namespace update
