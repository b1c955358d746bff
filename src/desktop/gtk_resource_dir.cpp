// Where the installed resources are. Both the App and the framework's
// commands answer with it; it lives below both so that the commands never
// call back up into the App.

#include "desktop/gtk_app_impl.hpp"

#include <filesystem>
#include <system_error>

namespace desktop {

Result<std::filesystem::path> GtkApp::Impl::resource_dir() const {
  if (!builder.resource_dir.empty()) return builder.resource_dir;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot find the executable: " + ec.message());
  return exe.parent_path();
}

}  // namespace desktop
