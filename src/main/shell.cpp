// The shell around its event loop, from launch to the end of the process.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "assets/embedded.hpp"
#include "context/context.hpp"
#include "desktop/gtk_app.hpp"
#include "main/commands.hpp"
#include "main/data_directory.hpp"
#include "main/launcher.hpp"
#include "main/shell.hpp"
#include "main/windows.hpp"
#include "support/diagnostic.hpp"

namespace {

struct ContextJob {
  std::optional<Result<desktop::Context>> result;
};

// The context is built once on a thread of its own with a generous stack:
// the asset table and the access rule are built there.
std::optional<Result<desktop::Context>> build_context() {
  pthread_attr_t attr;
  if (int e = ::pthread_attr_init(&attr); e != 0) {
    support::diagnostic(std::string("failed to spawn application context thread: ") +
                        std::strerror(e));
    return std::nullopt;
  }
  ::pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  ContextJob job;
  pthread_t thread;
  const int e = ::pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        static_cast<ContextJob*>(data)->result = context::build(assets::table());
        return nullptr;
      },
      &job);
  ::pthread_attr_destroy(&attr);
  if (e != 0) {
    support::diagnostic(std::string("failed to spawn application context thread: ") +
                        std::strerror(e));
    return std::nullopt;
  }
  ::pthread_join(thread, nullptr);
  return std::move(job.result);
}

[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Worker threads may still hold the application; nothing is torn down
  // under them.
  ::_exit(code);
}

// A closed standard stream would let the next pipe or file take its number,
// and diagnostics would then land in a backend's input.
void occupy_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null_fd >= 0 && null_fd != fd) ::close(null_fd);
    }
  }
}

}  // namespace

namespace launcher {

void run_shell(std::chrono::steady_clock::time_point launched,
               std::shared_ptr<update::Context> update_context) {
  occupy_standard_streams();
  // A reader of standard error that went away, or a child that closed a pipe
  // early, must cost one failed write, not the whole shell.
  ::signal(SIGPIPE, SIG_IGN);
  desktop::Builder builder;

  auto data_dir = launcher::resolve_data_directory();
  if (data_dir) builder.window_state = launcher::window_state_plugin(*data_dir);
  builder.commands = launcher::handle_command;

  launcher::SetupValues values;
  if (!data_dir) values.data_directory_message = data_dir.error();
  values.launched = launched;
  values.update_context = std::move(update_context);
  values.data_directory_resolved = data_dir.has_value();
  builder.setup = launcher::setup_hook(std::move(values));

  auto context = build_context();
  if (!context) end_process(101);
  if (!*context) {
    support::diagnostic("failed to create generated application context: " + context->error());
    end_process(101);
  }
  builder.context = std::move(**context);

  auto app = desktop::GtkApp::build(std::move(builder));
  if (!app) {
    support::diagnostic("failed to build Tarvenik desktop shell: " + app.error());
    end_process(101);
  }
  end_process((*app)->run(launcher::on_run_event));
}

}  // namespace launcher
