// The start-up sequence and the exit protocol on the in-process desktop
// layer, with real backend children (a shell script) whose start can be held
// at the readiness point.
#include "main/launcher.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <thread>

#include "assets/embedded.hpp"
#include "context/context.hpp"
#include "desktop/fake_app.hpp"
#include "main/backend.hpp"
#include "main/install_record.hpp"
#include "main/commands.hpp"
#include "main/windows.hpp"
#include "test_support.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::eventually;
using testing::fixture;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// One shell on the fake desktop layer with its backend held by a gate.
class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "data");
    env.set("TARVENIK_DATA_DIR", (tmp / "data").string());
    env.set("TARVENIK_NODE_EXE", "/bin/sh");
    env.set("TARVENIK_SERVER_JS", fixture("gated_backend.sh").string());
    env.set("FIXTURE_PID", pid_file.string());
    env.unset("FIXTURE_RECORD");
    env.unset("FIXTURE_LINES");
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    env.set("FIXTURE_GATE", gate.string());
  }

  // The app lives on past the test on purpose: detached launcher threads
  // that a failed assertion left behind must never reach a freed one. A
  // list that is never freed holds on to it, so the leak checker sees it
  // still reachable rather than lost.
  static desktop::FakeApp* kept(desktop::FakeApp* app) {
    static auto* apps = new std::vector<desktop::FakeApp*>;
    apps->push_back(app);
    return app;
  }

  desktop::FakeApp& start(SetupValues values = {}) {
    desktop::Builder builder;
    values.launched = Clock::now();
    values.data_directory_resolved = !values.data_directory_message;
    builder.setup = setup_hook(std::move(values));
    builder.commands = handle_command;
    app = kept(new desktop::FakeApp(std::move(builder)));
    EXPECT_TRUE(app->start(on_run_event));
    state = app->state<LauncherState>();
    return *app;
  }

  pid_t backend_pid() {
    EXPECT_TRUE(eventually([&] { return fs::exists(pid_file); }));
    return static_cast<pid_t>(std::stol(read_file(pid_file)));
  }

  // Lets the held backend go on: by default, announce itself.
  void open_gate(const fs::path& fifo) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "go\n", 3), 3);
    ::close(fd);
  }
  void open_gate() { open_gate(gate); }

  // Runs what the event loop would run until `condition` holds; worker
  // threads change the windows directly, so this polls.
  bool settle(const std::function<bool()>& condition, std::chrono::seconds bound = 20s) {
    return eventually(
        [&] {
          app->run_posted();
          return condition();
        },
        bound);
  }

  bool navigated() { return app->window("main") && !app->window("main")->navigations.empty(); }

  bool backend_stored() {
    auto slot = state->backend.lock();
    return slot && (*slot)->has_value();
  }

  // The launcher state's owners once no launcher thread is left.
  static constexpr long held_by_app_and_test = 2;

  TempDir tmp;
  ScopedEnv env;
  fs::path pid_file = tmp / "backend.pid";
  fs::path gate = tmp / "gate";
  desktop::FakeApp* app = nullptr;
  std::shared_ptr<LauncherState> state;
};

TEST_F(Launch, BackendBehindTheSplashThenItsInterfaceThenACleanExit) {
  env.unset("FIXTURE_GATE");
  // Read before the start, so it cannot be later than the splash instant
  // that the minimum counts from.
  const auto created = Clock::now();
  auto& fake = start();
  ASSERT_TRUE(fake.window("main"));
  EXPECT_FALSE(fake.window("main")->visible);
  EXPECT_EQ(fake.window("main")->url, "qor://localhost/splash.html");

  ASSERT_TRUE(settle([&] { return navigated(); }));
  EXPECT_GE(Clock::now() - created, splash_minimum);
  EXPECT_TRUE(fake.window("main")->visible);
  EXPECT_EQ(fake.window("main")->navigations, std::vector<std::string>{"http://127.0.0.1:5000/"});
  EXPECT_TRUE(backend_stored());
  const pid_t pid = backend_pid();

  // The user closes the window: the exit is held back until the backend is
  // stopped, and then the shell leaves with 0.
  fake.user_closes("main");
  ASSERT_TRUE(settle([&] { return fake.exit_code().has_value(); }));
  EXPECT_EQ(fake.exit_code(), 0);
  EXPECT_EQ(fake.exit_requests(), (std::vector<std::optional<int>>{std::nullopt, 0}));
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(backend_stored());
}

// An exit while the backend starts ends the wait for its readiness and
// stops it the way every backend is stopped, its input closed first; the
// shell leaves only then, so the backend is never left to the kernel's kill.
TEST_F(Launch, ExitWhileTheBackendStartsStopsItInOrderBeforeTheShellLeaves) {
  env.unset("FIXTURE_GATE");
  env.set("FIXTURE_SILENT", "1");
  auto& fake = start();
  const pid_t pid = backend_pid();

  EXPECT_FALSE(fake.request_exit(std::nullopt));
  ASSERT_TRUE(settle([&] { return fake.exit_code().has_value(); }));
  EXPECT_EQ(fake.exit_code(), 0);
  EXPECT_EQ(fake.exit_requests(), (std::vector<std::optional<int>>{std::nullopt, 0}));
  EXPECT_TRUE(fs::exists(pid_file.string() + ".input-ended")) << "its input was closed";
  EXPECT_TRUE(gone(pid)) << "stopped and reaped before the exit";
  EXPECT_FALSE(backend_stored());
  EXPECT_EQ(fake.created_labels(), std::vector<std::string>{"main"});
}

// One that does not look at its input (here: held at its gate) is killed
// after its time to leave, and then the shell leaves.
TEST_F(Launch, ExitWhileABackendThatIgnoresItsInputStartsKillsItAfterItsTime) {
  auto& fake = start();
  const pid_t pid = backend_pid();

  EXPECT_FALSE(fake.request_exit(std::nullopt));
  ASSERT_TRUE(settle([&] { return fake.exit_code().has_value(); }));
  EXPECT_EQ(fake.exit_code(), 0);
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(backend_stored());
  EXPECT_EQ(fake.created_labels(), std::vector<std::string>{"main"});
}

TEST_F(Launch, BackendThatComesUpAfterExitingWasSetIsStoppedWithoutNavigation) {
  // As after an installer hand-over: exiting is set, the loop still runs.
  auto& fake = start();
  const pid_t pid = backend_pid();
  state->exiting.store(true);
  open_gate();
  EXPECT_TRUE(eventually([&] { return gone(pid); }));
  fake.run_posted();
  EXPECT_FALSE(backend_stored());
  EXPECT_TRUE(fake.window("main")->navigations.empty());
  EXPECT_EQ(fake.created_labels(), std::vector<std::string>{"main"});
}

TEST_F(Launch, StartFailureWhileExitingShowsNoErrorWindow) {
  env.set("FIXTURE_RECORD", R"({"type":"error","message":"port in use"})");
  auto& fake = start();
  const pid_t pid = backend_pid();
  state->exiting.store(true);
  open_gate();
  EXPECT_TRUE(eventually([&] { return gone(pid); }));
  fake.run_posted();
  EXPECT_EQ(fake.created_labels(), std::vector<std::string>{"main"});
  EXPECT_EQ(fake.window("main")->close_requests, 0);
}

TEST_F(Launch, TwoExitRequestsInARowTheSecondGoesAhead) {
  env.unset("FIXTURE_GATE");
  auto& fake = start();
  ASSERT_TRUE(settle([&] { return navigated(); }));
  const pid_t pid = backend_pid();

  EXPECT_FALSE(fake.request_exit(5));
  EXPECT_TRUE(fake.request_exit(6));
  EXPECT_EQ(fake.exit_code(), 6);
  // Whoever took it, the backend is stopped.
  EXPECT_TRUE(eventually([&] { return gone(pid); }));
}

TEST_F(Launch, ExitThreadAlwaysLeavesWithZeroAfterTheBackendStopped) {
  env.unset("FIXTURE_GATE");
  auto& fake = start();
  ASSERT_TRUE(settle([&] { return backend_stored(); }));
  const pid_t pid = backend_pid();

  EXPECT_FALSE(fake.request_exit(7));
  ASSERT_TRUE(settle([&] { return fake.exit_code().has_value(); }));
  EXPECT_EQ(fake.exit_code(), 0);
  EXPECT_EQ(fake.exit_requests(), (std::vector<std::optional<int>>{7, 0}));
  EXPECT_TRUE(gone(pid));
  // The launch thread ends with its navigation.
  EXPECT_TRUE(settle([&] { return navigated(); }));
}

TEST_F(Launch, NavigationFailureAfterTheBackendWasStoredStopsItBeforeTheErrorWindow) {
  auto& fake = start();
  const pid_t pid = backend_pid();
  fake.fail_navigate("the web view crashed");
  open_gate();
  ASSERT_TRUE(settle([&] { return fake.has_window("startup-error"); }, 30s));
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(backend_stored());

  fake.fire_page_load("startup-error", desktop::PageLoad::finished);
  EXPECT_EQ(fake.window("startup-error")->scripts,
            std::vector<std::string>{"window.showStartupError(\"Cannot open the backend in the "
                                     "desktop window: the web view crashed\");"});
  ASSERT_TRUE(settle([&] { return !fake.has_window("main"); }));
  EXPECT_FALSE(fake.exit_code());
}

TEST_F(Launch, PoisonedBackendSlotStopsTheNewBackendAndShowsNothing) {
  auto& fake = start();
  const pid_t pid = backend_pid();
  try {
    auto held = state->backend.lock();
    throw std::runtime_error("a task failed inside");
  } catch (const std::runtime_error&) {}
  ASSERT_FALSE(state->backend.lock());
  open_gate();
  EXPECT_TRUE(eventually([&] { return gone(pid); }));
  fake.run_posted();
  EXPECT_TRUE(fake.window("main")->navigations.empty());
  EXPECT_EQ(fake.created_labels(), std::vector<std::string>{"main"});
  // Stopping finds nothing to do in a poisoned slot.
  shutdown_backend(*state);
}

TEST_F(Launch, FailingBackendOpensTheErrorWindowWithItsDiagnosticAndClosesMain) {
  env.unset("FIXTURE_GATE");
  env.set("FIXTURE_RECORD", R"({"type":"error","message":"port in use"})");
  auto& fake = start();
  ASSERT_TRUE(settle([&] { return !fake.has_window("main"); }));
  ASSERT_TRUE(fake.window("startup-error"));
  EXPECT_TRUE(gone(backend_pid()));
  fake.fire_page_load("startup-error", desktop::PageLoad::finished);
  const std::string script = fake.window("startup-error")->scripts.at(0);
  EXPECT_NE(script.find("port in use"), std::string::npos) << script;
  EXPECT_NE(script.find("booting on port 0"), std::string::npos) << script;
  EXPECT_FALSE(fake.exit_code());

  // Closing the last window ends the shell with 0.
  fake.user_closes("startup-error");
  ASSERT_TRUE(settle([&] { return fake.exit_code().has_value(); }));
  EXPECT_EQ(fake.exit_code(), 0);
}

TEST_F(Launch, UnresolvedDataDirectoryShowsItsMessageAndStartsNothing) {
  SetupValues values;
  values.data_directory_message = "Cannot create the data directory: Permission denied";
  auto& fake = start(values);
  EXPECT_EQ(fake.created_labels(), std::vector<std::string>{"startup-error"});
  fake.fire_page_load("startup-error", desktop::PageLoad::finished);
  EXPECT_EQ(fake.window("startup-error")->scripts.at(0),
            "window.showStartupError(\"Cannot create the data directory: Permission denied\");");
  auto guard = state->data_guard.lock();
  ASSERT_TRUE(guard);
  EXPECT_FALSE((*guard)->has_value());
  EXPECT_FALSE(fs::exists(pid_file));
}

TEST_F(Launch, FailedMainWindowLeadsToTheErrorWindowWithoutABackend) {
  desktop::Builder builder;
  SetupValues values;
  values.launched = Clock::now();
  values.data_directory_resolved = true;
  builder.setup = setup_hook(values);
  app = kept(new desktop::FakeApp(std::move(builder)));
  app->fail_next_create("no display");
  ASSERT_TRUE(app->start(on_run_event));
  ASSERT_TRUE(eventually([&] { return app->has_window("startup-error"); }));
  app->fire_page_load("startup-error", desktop::PageLoad::finished);
  EXPECT_EQ(app->window("startup-error")->scripts.at(0),
            "window.showStartupError(\"Cannot create the desktop window: no display\");");
  EXPECT_FALSE(fs::exists(pid_file));
  auto guard = app->state<LauncherState>()->data_guard.lock();
  ASSERT_TRUE(guard);
  EXPECT_TRUE((*guard)->has_value());
}

TEST_F(Launch, InstallRecordHandsOverToTheInstallerAndTheShellLeavesWithZero) {
  env.unset("FIXTURE_GATE");
  const fs::path installer = tmp / "installer.sh";
  const fs::path args = tmp / "installer-args";
  write_file(installer, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + args.string() + ".tmp && mv " +
                            args.string() + ".tmp " + args.string() + "\n");
  fs::permissions(installer, fs::perms::owner_all);
  write_file(tmp / "lines",
             "{\"type\":\"ready\",\"url\":\"http://127.0.0.1:5001/\"}\n"
             "just some words\n"
             "{\"type\":\"install\",\"path\":\"relative/setup\"}\n"
             "{\"type\":\"install\"}\n"
             "{\"type\":\"install\",\"path\":\"" +
                 installer.string() + "\"}\n");
  env.set("FIXTURE_LINES", (tmp / "lines").string());
  // The records come once the backend's page is shown: a hand-over that
  // starts before the launch thread stores the backend rightly leaves the
  // page unshown, which would make this test depend on thread timing.
  const fs::path lines_gate = tmp / "lines-gate";
  ASSERT_EQ(::mkfifo(lines_gate.c_str(), 0600), 0);
  env.set("FIXTURE_LINES_GATE", lines_gate.string());
  auto& fake = start();
  const pid_t pid = backend_pid();
  ASSERT_TRUE(settle([&] { return navigated(); }));
  open_gate(lines_gate);

  ASSERT_TRUE(settle([&] { return fake.exit_code().has_value(); }));
  EXPECT_EQ(fake.exit_code(), 0);
  // Exiting was set first, so the installer's exit was not held back.
  EXPECT_EQ(fake.exit_requests(), (std::vector<std::optional<int>>{0}));
  EXPECT_TRUE(gone(pid));
  ASSERT_TRUE(eventually([&] { return fs::exists(args); }));
  EXPECT_EQ(read_file(args), "/P\n/R\n/UPDATE\n");
}

TEST_F(Launch, HandOverWaitsUntilTheBackendTheLaunchThreadHoldsIsStopped) {
  // The backend is held before its ready record, so the launch thread still
  // holds it (not yet in the slot) when the installer is handed over to.
  const fs::path installer = tmp / "installer.sh";
  const fs::path args = tmp / "installer-args";
  write_file(installer,
             "#!/bin/sh\n{ printf '%s\\n' \"$@\"; if kill -0 \"$(cat " + pid_file.string() +
                 ")\" 2>/dev/null; then echo backend-running; else echo backend-gone; fi; } > " +
                 args.string() + ".tmp && mv " + args.string() + ".tmp " + args.string() + "\n");
  fs::permissions(installer, fs::perms::owner_all);
  auto& fake = start();
  const pid_t pid = backend_pid();

  std::thread hand_over([&] { hand_over_to_installer(fake, installer.string()); });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(args)) << "the installer started beside a starting backend";
  EXPECT_TRUE(fake.exit_requests().empty());

  open_gate();
  hand_over.join();
  EXPECT_TRUE(gone(pid));
  ASSERT_TRUE(eventually([&] { return fs::exists(args); }));
  EXPECT_EQ(read_file(args), "/P\n/R\n/UPDATE\nbackend-gone\n");
  ASSERT_TRUE(settle([&] { return fake.exit_code().has_value(); }));
  EXPECT_EQ(fake.exit_code(), 0);
  EXPECT_FALSE(backend_stored());
  EXPECT_FALSE(navigated());
}

TEST_F(Launch, InstallerThatCannotStartLeavesTheShellOpenWithoutABackend) {
  env.unset("FIXTURE_GATE");
  write_file(tmp / "lines", "{\"type\":\"install\",\"path\":\"/nonexistent/qor-setup\"}\n");
  env.set("FIXTURE_LINES", (tmp / "lines").string());
  auto& fake = start();
  const pid_t pid = backend_pid();

  ASSERT_TRUE(settle([&] { return fake.has_window("startup-error"); }));
  EXPECT_TRUE(gone(pid));
  fake.fire_page_load("startup-error", desktop::PageLoad::finished);
  EXPECT_EQ(fake.window("startup-error")->scripts.at(0),
            "window.showStartupError(\"Установщик обновления не запустился: No such file or "
            "directory (os error 2)\");");
  EXPECT_TRUE(state->exiting.load());
  // The record watcher and the launch thread race, and either order is
  // right: the launch thread sees `exiting` and stops the backend itself,
  // never navigating, or it stored the backend first, which the hand-over
  // then stopped from the slot, and it navigates. Whichever it was, it has
  // let go of the state once it is through.
  ASSERT_TRUE(settle([&] { return state.use_count() == held_by_app_and_test; }));
  const std::vector<std::string> navigations = fake.window("main")->navigations;
  EXPECT_TRUE(navigations.empty() ||
              navigations == std::vector<std::string>{"http://127.0.0.1:5000/"});
  // Later start-up failures are not shown; the main window stays.
  show_startup_error(fake, "later failure");
  fake.run_posted();
  EXPECT_TRUE(fake.has_window("main"));
  EXPECT_EQ(fake.window("main")->close_requests, 0);
  EXPECT_FALSE(fake.exit_code());
}

}  // namespace
}  // namespace launcher
