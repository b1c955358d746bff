// The built shell, end to end: each case gets a virtual screen and a session
// bus of its own, its own home and data directory, and a fixture backend that
// logs what the page asked for and reported. Windows are seen from outside
// (titles, geometry, the colour on screen), the way a person sees them.
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "e2e_support.hpp"
#include "test_support.hpp"

namespace launcher {
namespace {

using testing::descendants;
using testing::Env;
using testing::gone;
using testing::not_ended;
using testing::Process;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::fixture;
using testing::read_file;
using testing::stop_if_ours;
using testing::TempDir;
using testing::write_file;

// Only windows with exactly this title count as the shell's; the window tool also closes and moves
// windows by it.
const std::string title = "Вестрел AI — агент";
// Colours sampled just inside a window tell which page it shows: the splash, the fixture backend's
// page or the error page.
const std::string splash_colour = "#0e1a2b";
const std::string backend_colour = "#2a8f3c";
const std::string error_colour = "#f7f2ea";

// One line of the window tool's list output; the title is the rest of the line and may contain
// spaces.
struct Window {
  int x = 0, y = 0, width = 0, height = 0;
  std::string title;
};

class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "home");
    fs::create_directories(tmp / "data");
    // A screen of our own, so no other test's windows are in the way. It must
    // not reset when its last client leaves: a shell started again while the
    // server regenerates is refused the display.
    int fds[2];
    // -displayfd 3 makes Xvfb print the display number it picked, ended by a newline, on
    // descriptor 3; the pipe's write end is handed to the Process for that.
    ASSERT_EQ(::pipe(fds), 0);
    xvfb_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0",
                                           "1600x1200x24", "-nolisten", "tcp", "-noreset"},
                  Env{}, false, tmp / "xvfb.log", fds[1]);
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (::poll(&p, 1, 20000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << read_file(tmp / "xvfb.log");
    display = ":" + number;

    bus_.emplace(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"},
        Env{}, true, tmp / "dbus.log");
    // --print-address=1 writes the bus address as dbus-daemon's first line of output.
    auto address = bus_->line();
    ASSERT_TRUE(address) << "dbus-daemon printed no address";
    bus_address = *address;

    // The shell gets the private display and bus, a fresh home and data directory, the node
    // runtime found on the test's PATH, the fixture backend script, and the files where the
    // fixture records its pid and log; QOR_OSASCRIPT_DIR leads PATH so osascript is taken from
    // there.
    env = {
        {"DISPLAY", display},
        {"DBUS_SESSION_BUS_ADDRESS", bus_address},
        {"HOME", (tmp / "home").string()},
        {"TARVENIK_DATA_DIR", (tmp / "data").string()},
        {"TARVENIK_NODE_EXE", testing::node_runtime().string()},
        {"TARVENIK_SERVER_JS", fixture("e2e_backend.js").string()},
        {"FIXTURE_PID", (tmp / "backend.pid").string()},
        {"FIXTURE_LOG", log_file.string()},
        {"PATH", std::string(QOR_OSASCRIPT_DIR) + ":/usr/local/bin:/usr/bin:/bin"},
    };
  }

  void TearDown() override {
    // The shell goes first; only then is a backend or recorded child still present treated as left
    // over.
    shell_.reset();
    // The backend is the shell's child; one that a failed case left behind
    // is stopped here.
    if (fs::exists(tmp / "backend.pid")) stop_if_ours(backend_pid(), tmp.path());
    for (pid_t pid : children_) stop_if_ours(pid, tmp.path());
  }

  // Lets a backend held by FIXTURE_GATE announce itself.
  void open_gate(const fs::path& gate) {
    // O_NONBLOCK makes opening a FIFO for writing fail at once when nothing has it open for
    // reading, so a backend that is not waiting at the gate cannot hang the test.
    const int fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    (void)!::write(fd, "go\n", 3);
    ::close(fd);
  }

  void start() {
    // Wall-clock milliseconds, taken just before the spawn, so they can be subtracted from the
    // times in the fixture's log.
    launched_at_ms = now_ms();
    shell_.emplace(std::vector<std::string>{QOR_SHELL}, env, false, stderr_file);
  }

  static long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // The arguments are pasted into a shell command line, which is why callers put titles in single
  // quotes; stderr is dropped, and a failed popen gives an empty string.
  std::string tool(const std::string& args) {
    std::string command =
        "DISPLAY=" + display + " " + QOR_WINDOW_TOOL + " " + args + " 2>/dev/null";
    std::string out;
    if (FILE* f = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      while (std::size_t n = std::fread(buffer, 1, sizeof buffer, f)) out.append(buffer, n);
      ::pclose(f);
    }
    return out;
  }

  std::vector<Window> windows() {
    std::vector<Window> out;
    std::istringstream lines(tool("list"));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string id;
      Window w;
      // Each list line is an id, x, y, width, height and the title; the id is read and discarded.
      fields >> id >> w.x >> w.y >> w.width >> w.height;
      std::getline(fields >> std::ws, w.title);
      out.push_back(w);
    }
    return out;
  }

  // The size tells the shell's windows apart: 1000×720 is the main window's default, 880×610 the
  // saved geometry below, and 760×480 the error window.
  std::optional<Window> window_sized(int width, int height) {
    for (const Window& w : windows())
      if (w.title == title && w.width == width && w.height == height) return w;
    return std::nullopt;
  }

  std::string colour_in(const Window& w) {
    // Sampled 20 px inside the top-left corner, away from the border; trailing newlines are
    // stripped so the result compares equal to the colour constants.
    std::string out = tool("pixel " + std::to_string(w.x + 20) + " " + std::to_string(w.y + 20));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Lines of the fixture's log: what the page asked for and reported.
  std::vector<std::pair<long long, std::string>> events() {
    std::vector<std::pair<long long, std::string>> out;
    std::istringstream lines(read_file(log_file));
    for (std::string line; std::getline(lines, line);) {
      // Each log line is a millisecond time, a space and the event text.
      const auto space = line.find(' ');
      out.emplace_back(std::stoll(line.substr(0, space)), line.substr(space + 1));
    }
    return out;
  }
  std::optional<long long> event_time(const std::string& what) {
    // The first matching event, or nothing while the fixture has not logged it; a missing log
    // reads as empty.
    for (const auto& [at, text] : events())
      if (text == what) return at;
    return std::nullopt;
  }
  std::vector<std::string> reports() {
    std::vector<std::string> out;
    for (const auto& [at, text] : events())
      if (text.starts_with("REPORT ")) out.push_back(text.substr(7));
    return out;
  }

  pid_t backend_pid() { return static_cast<pid_t>(std::stol(read_file(tmp / "backend.pid"))); }

  // Waits until the main window shows the splash page.
  void wait_for_splash(std::optional<Window>& main) {
    ASSERT_TRUE(eventually([&] { return (main = window_sized(1000, 720)).has_value(); }, 60s))
        << read_file(stderr_file);
    ASSERT_TRUE(eventually([&] { return colour_in(*main) == splash_colour; }, 60s))
        << colour_in(*main);
  }

  // Waits until the backend's page has been painted in the main window.
  void wait_for_backend_page() {
    // The fixture logs POST /shown once the page reports it has been painted.
    ASSERT_TRUE(eventually([&] { return event_time("POST /shown").has_value(); }, 60s))
        << read_file(stderr_file);
  }

  // Closes every window of the shell and gives its exit code.
  std::optional<int> close_all() {
    (void)tool("close '" + title + "'");
    // Sending close to every window with the title is expected to end the shell; its exit code is
    // the result.
    return shell_->wait();
  }

  TempDir tmp;
  fs::path log_file = tmp / "backend.log";
  fs::path stderr_file = tmp / "shell.err";
  std::string display;
  std::string bus_address;
  Env env;
  long long launched_at_ms = 0;
  // These are declared after `tmp` and destroyed in reverse order, so the shell is stopped before
  // the bus and the display, and all three before the directory is removed.
  std::optional<Process> xvfb_;
  std::optional<Process> bus_;
  std::optional<Process> shell_;
  // The shell's children at some moment, which a failed case may leave behind.
  std::vector<pid_t> children_;
};

TEST_F(Shell, SplashFirstThenTheBackendPageAndClosingStopsTheBackend) {
  // The backend is held until the splash page has been seen on screen.
  const fs::path gate = tmp / "gate";
  // While the FIFO gets no line the fixture backend holds back its announcement, so the splash can
  // be seen without racing the backend page.
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  env["FIXTURE_GATE"] = gate.string();
  start();
  std::optional<Window> main;
  ASSERT_NO_FATAL_FAILURE(wait_for_splash(main));
  ASSERT_TRUE(eventually([&] { return fs::exists(tmp / "backend.pid"); }, 60s));
  // The backend is running but held, so the page cannot have been requested yet.
  EXPECT_FALSE(event_time("GET /"));
  open_gate(gate);
  ASSERT_TRUE(eventually([&] { return colour_in(*main) == backend_colour; }, 60s))
      << colour_in(*main);

  wait_for_backend_page();
  const auto page_requested = event_time("GET /");
  ASSERT_TRUE(page_requested);
  // The page may not be requested earlier than 1200 ms after launch.
  EXPECT_GE(*page_requested - launched_at_ms, 1200);
  const std::string err = read_file(stderr_file);
  std::smatch m;
  // Both lines must appear in this order; because (.|\n) is group 1, the navigate delay is group
  // 2.
  ASSERT_TRUE(std::regex_search(err, m,
                                std::regex("#1379: splash shown [0-9]+ ms after launch\n"
                                           "(.|\n)*#1379: navigate ([0-9]+) ms after splash\n")))
      << err;
  EXPECT_GE(std::stoi(m[2].str()), 1200);

  const pid_t backend = backend_pid();
  EXPECT_FALSE(gone(backend));
  EXPECT_EQ(close_all(), 0);
  // The exit thread stopped (and reaped) the backend before the shell left.
  EXPECT_TRUE(gone(backend));
  // STDIN-END in the log means the backend saw its input closed.
  EXPECT_TRUE(event_time("STDIN-END").has_value());
}

// Closed during the splash, with a backend that read its start record and
// is not ready: the shell stops it in order (its input closed, which the
// backend marks) and leaves with 0 at once, not after the readiness deadline.
TEST_F(Shell, ClosingTheSplashWhileTheBackendStartsStopsItInOrderAndLeaves) {
  // This backend reads its start record and then never announces readiness.
  env["FIXTURE_MODE"] = "never-ready";
  start();
  std::optional<Window> main;
  ASSERT_NO_FATAL_FAILURE(wait_for_splash(main));
  ASSERT_TRUE(eventually([&] { return event_time("START-RECORD").has_value(); }, 60s))
      << read_file(stderr_file);
  // Taken while the shell is alive, so the children can still be checked after it has gone.
  children_ = descendants(shell_->pid());
  const pid_t backend = backend_pid();
  ASSERT_NE(std::find(children_.begin(), children_.end(), backend), children_.end());

  (void)tool("close '" + title + "'");
  // Well inside the 20 s the readiness wait would otherwise take.
  EXPECT_EQ(shell_->wait(6s), 0) << read_file(stderr_file);
  EXPECT_TRUE(event_time("STDIN-END").has_value()) << "the backend's input was not closed";
  EXPECT_TRUE(gone(backend));
  EXPECT_EQ(not_ended(children_), "");
  EXPECT_EQ(read_file(stderr_file).find("did not become ready"), std::string::npos);
}

TEST_F(Shell, AKilledShellLeavesNoChildRunningNotEvenABackendThatIgnoresItsInput) {
  // A backend that ignores the end of its input cannot be stopped by closing it, so its end after
  // the shell is killed has to come from elsewhere.
  env["FIXTURE_STDIN"] = "ignore";
  start();
  wait_for_backend_page();
  const pid_t backend = backend_pid();
  children_ = descendants(shell_->pid());
  ASSERT_NE(std::find(children_.begin(), children_.end(), backend), children_.end());

  ::kill(shell_->pid(), SIGKILL);
  // -1 is what `wait` gives for a shell ended by a signal.
  EXPECT_EQ(shell_->wait(), -1);
  EXPECT_EQ(not_ended(children_), "");
}

TEST_F(Shell, SavedGeometryOfTheMainWindowIsRestoredOnTheNextStart) {
  start();
  ASSERT_TRUE(eventually([&] { return window_sized(1000, 720).has_value(); }, 60s));
  wait_for_backend_page();
  (void)tool("move '" + title + "' 140 90 880 610");
  ASSERT_TRUE(eventually([&] { return window_sized(880, 610).has_value(); }));
  ASSERT_EQ(close_all(), 0);

  // The state file keeps an entry for the main window and none for the error window.
  auto saved = json::read(read_file(tmp / "data/window-state.json"));
  ASSERT_TRUE(saved) << read_file(tmp / "data/window-state.json");
  EXPECT_NE(saved->find("main"), nullptr) << json::write(*saved);
  EXPECT_EQ(saved->find("startup-error"), nullptr);

  // The old log is removed so that wait_for_backend_page on the second start sees only that run's
  // events.
  fs::remove(log_file);
  start();
  std::optional<Window> main;
  ASSERT_TRUE(eventually([&] { return (main = window_sized(880, 610)).has_value(); }, 60s))
      << read_file(stderr_file);
  EXPECT_EQ(main->x, 140);
  EXPECT_EQ(main->y, 90);
  wait_for_backend_page();
  EXPECT_EQ(close_all(), 0);
}

struct FailureCase {
  const char* name;
  Env env;
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ShellFailure : public Shell, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ShellFailure, ErrorWindowInsteadOfTheMainWindowAndExitZeroWhenClosed) {
  // Each cause overrides only the variables it names on top of SetUp's environment.
  for (const auto& [name, value] : GetParam().env) env[name] = value;
  start();
  std::optional<Window> error;
  ASSERT_TRUE(eventually(
      [&] {
        error = window_sized(760, 480);
        return error && colour_in(*error) == error_colour;
      },
      60s))
      << read_file(stderr_file);
  EXPECT_TRUE(eventually([&] { return !window_sized(1000, 720).has_value(); }));
  // The error window is the only window left.
  EXPECT_EQ(windows().size(), 1u);
  // Whatever was started is stopped again.
  if (fs::exists(tmp / "backend.pid")) {
    EXPECT_TRUE(eventually([&] { return gone(backend_pid()); }));
  }
  EXPECT_EQ(close_all(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, ShellFailure,
    ::testing::Values(
        FailureCase{"MissingRuntime", {{"TARVENIK_NODE_EXE", "/nonexistent/node"}}},
        FailureCase{"MissingScript", {{"TARVENIK_SERVER_JS", "/nonexistent/server.js"}}},
        FailureCase{"FailingBackend", {{"FIXTURE_MODE", "fail"}}},
        FailureCase{"DataDirectoryCannotBeMade", {{"TARVENIK_DATA_DIR", "/dev/null/data"}}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(Shell, NotificationFromTheBackendPageReachesTheNotificationServiceNotFromAPopOut) {
  // A notification server on this test's private bus; it prints "ready" once it listens and then
  // one line per notification.
  Process service({QOR_NOTIFICATION_SERVER}, Env{{"DBUS_SESSION_BUS_ADDRESS", bus_address}}, true);
  ASSERT_EQ(service.line(), "ready");
  // Run by the fixture page once it is shown; `report` logs its argument as a REPORT line.
  env["FIXTURE_SCRIPT"] = R"(
    const own = await invoke('notify_question', { title: 'Вопрос "агента"', body: 'Ответьте, пожалуйста' });
    await report(JSON.stringify(own));
  )";
  env["FIXTURE_CLICK_SCRIPT"] = R"(
    const popout = window.open('about:blank');
    popout.document.title = 'Pop-out window';
    const other = await invoke('notify_question', { title: 'from a pop-out', body: 'x' }, popout);
    await report(JSON.stringify(other));
  )";
  start();
  wait_for_backend_page();
  ASSERT_TRUE(eventually([&] { return reports().size() == 1; }, 60s)) << read_file(stderr_file);
  // An HTTP status of 200 with "null" as its text, matching the null answer of the command.
  EXPECT_EQ(reports()[0], R"({"status":200,"text":"null"})");
  auto call = service.line();
  ASSERT_TRUE(call);
  EXPECT_NE(call->find(R"('Вопрос "агента"', 'Ответьте, пожалуйста')"), std::string::npos) << *call;

  // A pop-out opened by the user's click follows its document's title; its
  // call is refused.
  auto main = window_sized(1000, 720);
  ASSERT_TRUE(main);
  (void)tool("click " + std::to_string(main->x + 500) + " " + std::to_string(main->y + 360));
  ASSERT_TRUE(eventually([&] { return reports().size() == 2; }, 60s)) << read_file(stderr_file);
  auto other = json::read(reports()[1]);
  ASSERT_TRUE(other && other->find("status")) << reports()[1];
  // The pop-out's call is refused with 403.
  EXPECT_EQ(json::write(*other->find("status")), "403") << reports()[1];
  // No line within 2 s means no notification came from the pop-out.
  EXPECT_FALSE(service.line(2s)) << "a notification arrived from the pop-out";
  EXPECT_TRUE(eventually([&] {
    for (const Window& w : windows())
      if (w.title == "Pop-out window") return true;
    return false;
  }));
  EXPECT_EQ(close_all(), 0);
}

TEST_F(Shell, ForeignOauthCallbackIsBroughtIntoTheBackendsOrigin) {
  env["FIXTURE_SCRIPT"] = R"(
    location.href = 'http://localhost:' + location.port +
        '/api/auth/oauth/yandex/callback?code=c1&state=s1#fragment';
  )";
  start();
  wait_for_backend_page();
  const std::string redirected =
      "GET /workspace-api/api/auth/oauth/yandex/callback?code=c1&state=s1";
  ASSERT_TRUE(eventually([&] { return event_time(redirected).has_value(); }, 60s))
      << read_file(log_file);
  // The callback is never requested at its original path.
  for (const auto& [at, what] : events()) EXPECT_FALSE(what.starts_with("GET /api/auth")) << what;
  EXPECT_EQ(close_all(), 0);
}

TEST_F(Shell, InstallRecordStartsTheInstallerAndTheShellLeaves) {
  // The installer answers only after the shell has gone: it must outlive it.
  const fs::path installer = tmp / "installer";
  const fs::path args = tmp / "installer-args";
  const fs::path go = tmp / "installer-go";
  const fs::path pid = tmp / "installer.pid";
  // The installer records its pid and later its arguments through a temporary file and a rename,
  // and in between waits for the `go` file, so it is still running after the shell has left.
  write_file(installer, "#!/bin/sh\necho $$ > " + pid.string() + ".tmp\nmv " + pid.string() +
                            ".tmp " + pid.string() + "\nwhile [ ! -e " + go.string() +
                            " ]; do sleep 0.05; done\nprintf '%s\\n' \"$@\" > " + args.string() +
                            ".tmp\nmv " + args.string() + ".tmp " + args.string() + "\n");
  fs::permissions(installer, fs::perms::owner_all);
  // Three lines after readiness, split at "|": one that is not a record, one with a relative path,
  // which names no installer, and one with the absolute installer path.
  env["FIXTURE_AFTER_READY"] =
      "not a "
      "record|{\"type\":\"install\",\"path\":\"setup.exe\"}|{\"type\":\"install\",\"path\":\"" +
      installer.string() + "\"}";
  start();
  EXPECT_EQ(shell_->wait(60s), 0) << read_file(stderr_file);
  EXPECT_TRUE(gone(backend_pid()));
  ASSERT_TRUE(eventually([&] { return fs::exists(pid); }));
  // Recorded so that TearDown stops the installer if the test fails before it is released.
  children_ = {static_cast<pid_t>(std::stol(read_file(pid)))};
  write_file(go, "");
  ASSERT_TRUE(eventually([&] { return fs::exists(args); }));
  EXPECT_EQ(read_file(args), "/P\n/R\n/UPDATE\n");
}

}  // namespace
}  // namespace launcher
