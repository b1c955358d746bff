// The update road end to end: the shell with an update context over a signed
// fixture installation whose backend and health script are real Node.js
// scripts run by the real runtime installed in it, on a screen and bus of
// the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "../fixtures/installation.hpp"
#include "e2e_support.hpp"
#include "test_support.hpp"
#include "update/context.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::descendants;
using testing::Env;
using testing::eventually;
using testing::fixture;
using testing::gone;
using testing::node_runtime;
using testing::not_ended;
using testing::Process;
using testing::read_file;
using testing::stop_if_ours;
using testing::write_file;

// The main window's title, by which main_colour finds the window and close_all closes it.
const std::string title = "Вестрел AI — агент";
// The tx id written into the drop's plan and its apply record.
const std::string tx = "0f8fad5b-d9cb-469f-a165-70867728950e";

// server.js starts with a RELEASE line, so server_release can tell the installed tree from its
// first line; the health script is the same in both releases.
fixtures::Files tree(const std::string& release) {
  return {{"app/server.js",
           "const RELEASE = '" + release + "';\n" + read_file(fixture("update_backend.js"))},
          {"app/backend/update-health.js", read_file(fixture("update_health.js"))}};
}

// v1 and v2 of the fixture application, made once per test program: each
// lists the runtime found on the search path with its size and digest.
const std::vector<fixtures::Release>& releases() {
  // v2 copies v1, so both list the same runtime file. Its skills change writer and add planner,
  // which gives v2 a different skill set id than v1.
  static const std::vector<fixtures::Release> built = [] {
    fixtures::ReleaseSpec v1;
    v1.version = "1.0.0";
    v1.sequence = 1;
    v1.tree = tree("1");
    v1.disk_tree = {{"node/node.exe", node_runtime()}};
    v1.skills = {{"writer", {{"SKILL.md", "# Writer\n"}}}};
    fixtures::ReleaseSpec v2 = v1;
    v2.version = "2.0.0";
    v2.sequence = 2;
    v2.tree = tree("2");
    v2.skills = {{"writer", {{"SKILL.md", "# Writer 2\n"}}},
                 {"planner", {{"SKILL.md", "# Planner\n"}}}};
    return std::vector<fixtures::Release>{fixtures::make_release(v1), fixtures::make_release(v2)};
  }();
  return built;
}

class UpdateRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    const fixtures::Release& v1 = releases()[0];
    // The installation must exist before prepare_drop, which hard-links the runtime out of it.
    inst.emplace(v1, tmp.path());
    fs::create_directories(tmp / "home");
    fs::create_directories(tmp / "shell-data");
    const update::Trust& trust = v1.material.trust;
    // The shell's third argument: v1's trust material written as a JSON object.
    write_file(tmp / "trust.json",
               json::write(json::Object{{"keyId", json::Value(trust.key_id)},
                                        {"publicKey", json::Value(trust.public_key)},
                                        {"channel", json::Value(trust.channel)},
                                        {"platform", json::Value(trust.platform)},
                                        {"baseUrl", json::Value(trust.base_url)},
                                        {"allowInsecure", json::Value(trust.allow_insecure)}}));
    prepare_drop(releases()[1]);
    start_screen();
  }

  void TearDown() override {
    // The shell is reset first. Then every pid the fixture recorded in backend pid files, the
    // health record and children_ is handed to stop_if_ours with the temporary directory.
    shell_.reset();
    for (const auto& entry : fs::directory_iterator(data())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("backend-") && name.ends_with(".pid")) {
        stop_if_ours(static_cast<pid_t>(std::stol(read_file(entry.path()))), tmp.path());
      }
    }
    // When no readable JSON is found, as when no health script ran, this step is skipped.
    if (auto seen = json::read(read_file(data() / "health-seen.json"))) {
      const json::Value* pid = seen->find("pid");
      if (pid != nullptr && pid->as_unsigned())
        stop_if_ours(static_cast<pid_t>(*pid->as_unsigned()), tmp.path());
    }
    for (pid_t pid : children_) stop_if_ours(pid, tmp.path());
  }

  fs::path install() const { return inst->install_root(); }
  fs::path data() const { return inst->data_root(); }

  // What the backend stages when asked: v2 under next/ and the skills the
  // store lacks under staging/<tx>/, the way Installation::stage lays them
  // out, and the control records it then writes.
  void prepare_drop(const fixtures::Release& release) {
    const fs::path next = tmp / "drop/next";
    // The plan names the same tx and digest as the apply record below.
    write_file_made(next / "plan.json",
                    json::write(json::Object{{"schema", json::Value(1)},
                                             {"txId", json::Value(tx)},
                                             {"digest", json::Value(release.digest())}}));
    write_file_made(next / "envelope.json", json::write(release.material.envelope));
    write_file_made(next / "app.json", release.material.app_bytes);
    write_file_made(next / "skills.json", release.material.skills_bytes);
    for (const auto& [path, content] : release.tree)
      write_file_made(next / "resources" / path, content);
    // The runtime is the same file in both releases: a hard link, no copy.
    for (const auto& [path, source] : release.spec.disk_tree) {
      fs::create_directories((next / "resources" / path).parent_path());
      // The link source is v1's installed runtime, the same file v2 lists, so the installation
      // must already exist.
      fs::create_hard_link(install() / "resources" / path, next / "resources" / path);
    }
    // Each skill in the release's skills document is written under staging/<tx>/<id>.
    for (const json::Value& s : *release.skills_doc().find("skills")->as_array()) {
      const std::string& id = *s.find("id")->as_string();
      for (const auto& [path, content] : release.skill_files(id)) {
        write_file_made(tmp / "drop/staging" / tx / id / path, content);
      }
    }
    // start_shell writes these lines to drop/records.txt, so a test may append records before
    // starting the shell.
    records =
        "{\"type\":\"apply\",\"txId\":\"" + tx + "\",\"digest\":\"" + release.digest() + "\"}\n";
  }

  static void write_file_made(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    write_file(path, content);
  }

  void start_screen() {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Xvfb is told to print its display number on descriptor 3, and the pipe's write end is handed
    // to the process.
    xvfb_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0",
                                           "1600x1200x24", "-nolisten", "tcp", "-noreset"},
                  Env{}, false, tmp / "xvfb.log", fds[1]);
    ::close(fds[1]);
    // The parent has closed its copy of the write end, so the read loop stops on a newline, end of
    // file, or 20 s without data. An empty number fails the set-up with Xvfb's log.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (::poll(&p, 1, 20000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << read_file(tmp / "xvfb.log");
    display = ":" + number;
    // With --print-address=1, the daemon prints its bus address as its first line of output.
    bus_.emplace(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"},
        Env{}, true, tmp / "dbus.log");
    auto address = bus_->line();
    ASSERT_TRUE(address) << "dbus-daemon printed no address";
    bus_address = *address;
  }

  void start_shell() {
    write_file(tmp / "drop/records.txt", records);
    // The shell gets only these variables. The TARVENIK paths point into the installation, and the
    // FIXTURE paths tell the fixture scripts where the install, data and drop directories are.
    Env env = {
        {"DISPLAY", display},
        {"DBUS_SESSION_BUS_ADDRESS", bus_address},
        {"HOME", (tmp / "home").string()},
        {"TARVENIK_DATA_DIR", (tmp / "shell-data").string()},
        {"TARVENIK_NODE_EXE", (install() / "resources/node/node.exe").string()},
        {"TARVENIK_SERVER_JS", (install() / "resources/app/server.js").string()},
        {"FIXTURE_INSTALL", install().string()},
        {"FIXTURE_DATA", data().string()},
        {"FIXTURE_DROP", (tmp / "drop").string()},
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
    };
    // Arguments: installation root, data root and trust file; stderr goes to stderr_file for
    // failure messages.
    shell_.emplace(std::vector<std::string>{QOR_UPDATE_SHELL, install().string(), data().string(),
                                            (tmp / "trust.json").string()},
                   env, false, stderr_file);
  }

  std::vector<std::string> log() {
    std::vector<std::string> out;
    // fixture.log holds one line per event that the fixture scripts record, such as "shown 1" or
    // "health <pid>".
    std::istringstream lines(read_file(data() / "fixture.log"));
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
  }
  int count(const std::string& prefix) {
    int n = 0;
    for (const std::string& line : log()) n += line.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // True once at least `times` lines start with prefix.
  bool logged(const std::string& prefix, int times = 1) { return count(prefix) >= times; }
  // Position of the first line with `prefix` after line `from`.
  std::ptrdiff_t position(const std::string& prefix, std::ptrdiff_t from = -1) {
    const auto lines = log();
    for (std::ptrdiff_t i = from + 1; i < static_cast<std::ptrdiff_t>(lines.size()); ++i) {
      if (lines[static_cast<std::size_t>(i)].starts_with(prefix)) return i;
    }
    // Returns -2 when no such line follows.
    return -2;
  }

  void wait_for(const std::string& prefix, int times = 1) {
    // Each wait allows 90 s and prints the shell's stderr and the fixture log on failure.
    ASSERT_TRUE(eventually([&] { return logged(prefix, times); }, 90s))
        << read_file(stderr_file) << "\n--- fixture log\n"
        << read_file(data() / "fixture.log");
  }

  std::string tool(const std::string& args) {
    std::string command =
        "DISPLAY=" + display + " " + QOR_WINDOW_TOOL + " " + args + " 2>/dev/null";
    std::string out;
    if (FILE* f = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      while (std::size_t n = std::fread(buffer, 1, sizeof buffer, f)) out.append(buffer, n);
      ::pclose(f);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // The colour a person sees inside the main window, near its top left.
  std::string main_colour() {
    std::istringstream lines(tool("list"));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string id, name;
      int x, y, w, h;
      // Each "list" line is "id x y w h name"; the name is the rest of the line, spaces included.
      fields >> id >> x >> y >> w >> h;
      std::getline(fields >> std::ws, name);
      if (name == title)
        return tool("pixel " + std::to_string(x + 20) + " " + std::to_string(y + 20));
    }
    // An empty string means no window with the title was listed.
    return "";
  }

  // Dereferences without checking, so the health script must already have written the file.
  json::Value health_seen() { return *json::read(read_file(data() / "health-seen.json")); }
  std::string last_attempt() { return read_file(install() / ".updates/last-attempt.json"); }
  std::string server_release() {
    const std::string server = read_file(install() / "resources/app/server.js");
    // Only the first line, the RELEASE marker written by tree().
    return server.substr(0, server.find('\n'));
  }

  std::optional<int> close_all(std::chrono::seconds bound = 60s) {
    (void)tool("close '" + title + "'");
    // Returns what Process::wait gives within the bound.
    return shell_->wait(bound);
  }

  // Declared first, tmp is destroyed after every process member below, which are torn down in
  // reverse order.
  testing::TempDir tmp;
  std::optional<fixtures::Installation> inst;
  fs::path stderr_file = tmp / "shell.err";
  std::string records;
  std::string display;
  std::string bus_address;
  std::optional<Process> xvfb_;
  std::optional<Process> bus_;
  std::optional<Process> shell_;
  // The shell's children at some moment, which a failed case may leave behind.
  std::vector<pid_t> children_;
};

TEST_F(UpdateRoad, InstallingScreenThenHealthOnTheCandidateThenV2CommittedAndShownAtOnce) {
  // A second record right behind the first: the road runs once.
  records += "{\"type\":\"apply\",\"txId\":\"7c9e6679-7425-40de-944b-e07fc1f90ae7\",\"digest\":\"" +
             std::string(64, 'b') + "\"}\n";
  start_shell();
  ASSERT_NO_FATAL_FAILURE(wait_for("shown 1"));
  // stage-now is the flag file the tests write to move the fixture backend on to the update.
  write_file(data() / "stage-now", "");
  ASSERT_NO_FATAL_FAILURE(wait_for("health "));

  // The health script holds here until the test has seen the screen.
  ASSERT_TRUE(eventually([&] { return main_colour() == "#f8fbfb"; }, 30s)) << main_colour();
  const fs::path shot = tmp / "installing.png";
  // import captures the whole root window of the test display; QOR_KEEP_SCREENSHOT, if set, names
  // where a copy is kept.
  ASSERT_EQ(std::system(("DISPLAY=" + display + " import -window root " + shot.string()).c_str()),
            0);
  if (const char* keep = std::getenv("QOR_KEEP_SCREENSHOT"))
    fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);

  const json::Value seen = health_seen();
  // Health ran at the installation root on the swapped-in v2 tree, with no backend alive and a
  // null path.
  EXPECT_EQ(*seen.find("root")->as_string(), install().string());
  EXPECT_EQ(*seen.find("release")->as_string(), "const RELEASE = '2';");
  EXPECT_EQ(json::write(*seen.find("backendsAlive")), "[]");
  EXPECT_TRUE(seen.find("path")->is_null());
  // The old backend was stopped before the health script started.
  EXPECT_LT(position("stop 1"), position("health "));

  // health-go lets the held health script finish.
  write_file(data() / "health-go", "");
  ASSERT_NO_FATAL_FAILURE(wait_for("shown 2"));
  EXPECT_EQ(server_release(), "const RELEASE = '2';");
  EXPECT_EQ(last_attempt(), R"({"ok":true,"txId":")" + tx + "\"}");
  auto context = inst->context();
  auto current = context->current();
  ASSERT_TRUE(current.has_value()) << current.error();
  EXPECT_EQ(current->skill_set_id, fixtures::skill_set_id(releases()[1].skills_doc()));
  EXPECT_EQ(count("health "), 1);
  // The health script ended before the v2 backend started.
  EXPECT_LT(position("health-end"), position("start 2"));
  // "#3054" prefixes update failures on stderr, as the refusing test shows; none may appear here.
  EXPECT_EQ(read_file(stderr_file).find("#3054"), std::string::npos) << read_file(stderr_file);

  EXPECT_EQ(close_all(), 0);
}

TEST_F(UpdateRoad, RefusingHealthScriptBringsTheOldTreeBackAndTheOldBackendAgain) {
  // The refusal flag's content becomes the health error, and health-go is written up front so
  // nothing holds the script.
  write_file(data() / "health-refusal", "диск повреждён");
  write_file(data() / "health-go", "");
  start_shell();
  ASSERT_NO_FATAL_FAILURE(wait_for("shown 1"));
  write_file(data() / "stage-now", "");
  // A second "shown 1" means v1 was shown again after the refusal.
  ASSERT_NO_FATAL_FAILURE(wait_for("shown 1", 2));

  EXPECT_EQ(server_release(), "const RELEASE = '1';");
  // The refusal is recorded as the last attempt and on stderr with its #3054 prefix.
  EXPECT_EQ(last_attempt(), R"({"error":"Health refused: диск повреждён"})");
  EXPECT_NE(read_file(stderr_file).find("#3054 update: Health refused: диск повреждён\n"),
            std::string::npos)
      << read_file(stderr_file);
  EXPECT_EQ(count("start 1"), 2);
  EXPECT_EQ(count("start 2"), 0);
  EXPECT_EQ(close_all(), 0);
}

TEST_F(UpdateRoad, ClosingTheWindowWhileTheUpdateRunsExitsZeroAndLeavesACommittedState) {
  start_shell();
  ASSERT_NO_FATAL_FAILURE(wait_for("shown 1"));
  write_file(data() / "stage-now", "");
  ASSERT_NO_FATAL_FAILURE(wait_for("health "));
  // The health script's pid, from its record, to check it ends once the shell has exited.
  const pid_t health = static_cast<pid_t>(*health_seen().find("pid")->as_unsigned());

  EXPECT_EQ(close_all(), 0) << read_file(stderr_file);
  EXPECT_TRUE(eventually([&] { return gone(health); }, 30s));

  // The next start reconciles the installation: old or new, never between.
  auto context = inst->context();
  // initialize does the reconciliation; only after it is current() read.
  auto initialized = context->initialize();
  ASSERT_TRUE(initialized.has_value()) << initialized.error();
  auto current = context->current();
  ASSERT_TRUE(current.has_value()) << current.error();
  const std::string v1_set = fixtures::skill_set_id(releases()[0].skills_doc());
  const std::string v2_set = fixtures::skill_set_id(releases()[1].skills_doc());
  // Whichever skill set is current, the server tree must match it, and no journal may remain.
  EXPECT_TRUE(current->skill_set_id == v1_set || current->skill_set_id == v2_set);
  EXPECT_EQ(server_release(),
            current->skill_set_id == v2_set ? "const RELEASE = '2';" : "const RELEASE = '1';");
  EXPECT_FALSE(fs::exists(install() / ".updates/journal.json"));
}

// Closed while the restarted backend starts: the shell stops it in order and
// leaves at once, keeps the remembered port (the start did not fail) and
// records no failure for an update that went through.
TEST_F(UpdateRoad, ClosingTheWindowWhileTheRestartedBackendStartsStopsItInOrder) {
  write_file(data() / "health-go", "");
  // silent-2 keeps the v2 backend from becoming ready, so the shell is still waiting on it when
  // the window closes.
  write_file(data() / "silent-2", "");
  start_shell();
  ASSERT_NO_FATAL_FAILURE(wait_for("shown 1"));
  // The remembered port from v1's start; it must survive the close.
  const std::string port = read_file(tmp / "shell-data/backend-port");
  ASSERT_FALSE(port.empty());
  write_file(data() / "stage-now", "");
  ASSERT_NO_FATAL_FAILURE(wait_for("waiting 2"));
  // Children are captured now, while the v2 backend is one of them.
  children_ = descendants(shell_->pid());

  // Well inside the 20 s the readiness wait would otherwise take.
  EXPECT_EQ(close_all(10s), 0) << read_file(stderr_file);
  EXPECT_TRUE(logged("stop 2")) << "the restarted backend's input was not closed";
  EXPECT_EQ(not_ended(children_), "");
  // The port file is unchanged and the update is recorded as done.
  EXPECT_EQ(read_file(tmp / "shell-data/backend-port"), port);
  EXPECT_EQ(last_attempt(), R"({"ok":true,"txId":")" + tx + "\"}");
}

// The shell ended by SIGKILL halfway through the update road, with a child
// that the end of its input does not end: the kernel ends that child with
// the shell, so the next start finds its port free and starts normally.
struct KillCase {
  const char* name;
  std::vector<std::string> flags;  // files put into the data root first
  std::string moment;              // the fixture log line to kill the shell at
};

// Makes failure messages show the case name instead of the struct's bytes.
void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class UpdateRoadKilled : public UpdateRoad, public ::testing::WithParamInterface<KillCase> {};

// The flags keep a child alive past the end of its input at the chosen moment.
TEST_P(UpdateRoadKilled, LeavesNoChildRunningAndTheNextStartShowsTheBackend) {
  for (const std::string& flag : GetParam().flags) write_file(data() / flag, "");
  start_shell();
  ASSERT_NO_FATAL_FAILURE(wait_for("shown 1"));
  write_file(data() / "stage-now", "");
  ASSERT_NO_FATAL_FAILURE(wait_for(GetParam().moment));

  children_ = descendants(shell_->pid());
  const std::vector<std::string> lines = log();
  const auto at = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.starts_with(GetParam().moment);
  });
  ASSERT_NE(at, lines.end());
  // "health <pid>" or "start <release> <pid> <ns>"
  std::istringstream fields(*at);
  std::string word;
  fields >> word;
  // A "start" line has the release before the pid, so that word is skipped.
  if (word == "start") fields >> word;
  pid_t pid = 0;
  fields >> pid;
  // The kill is meaningful only if the logged process really is the shell's descendant.
  ASSERT_NE(std::find(children_.begin(), children_.end(), pid), children_.end())
      << *at << " is not the shell's child";

  ::kill(shell_->pid(), SIGKILL);
  // A shell ended by a signal reports -1 from wait.
  ASSERT_EQ(shell_->wait(), -1);
  EXPECT_EQ(not_ended(children_), "");

  // Removing the flags lets the next start run normally; it must show one more "shown" line than
  // before.
  for (const std::string& flag : GetParam().flags) fs::remove(data() / flag);
  const int shown = count("shown ");
  start_shell();
  ASSERT_NO_FATAL_FAILURE(wait_for("shown ", shown + 1));
  EXPECT_EQ(close_all(), 0) << read_file(stderr_file);
}

// health-stays keeps the health script running, while stays-2 together with health-go keeps the v2
// backend running; each case is named by its name field.
INSTANTIATE_TEST_SUITE_P(
    Moments, UpdateRoadKilled,
    ::testing::Values(KillCase{"WhileTheHealthScriptRuns", {"health-stays"}, "health "},
                      KillCase{
                          "WhileTheRestartedBackendRuns", {"stays-2", "health-go"}, "start 2"}),
    [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace launcher
