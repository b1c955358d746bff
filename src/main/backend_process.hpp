#pragma once

// One running backend, as its start hands it over.

#include <string>

#include "main/child_process.hpp"

namespace launcher {

// One running backend. Dropping it closes the backend's standard input (its
// cue to stop) but neither waits for it nor kills it: stopping is
// terminate_child's job.
struct BackendProcess {
  std::string url;  // as validate_backend_url normalised it
  ChildProcess child;
  support::UniqueFd stdin_fd;  // invalid when absent
};

}  // namespace launcher
