#pragma once

// The whole shell: the application built and its event loop run.

#include <chrono>
#include <memory>

namespace update {
struct Context;
}

namespace launcher {

// Builds the application and runs its event loop; ends the process. With an
// update context the backend may ask for an update.
[[noreturn]] void run_shell(std::chrono::steady_clock::time_point launched,
                            std::shared_ptr<update::Context> update_context);

}  // namespace launcher
