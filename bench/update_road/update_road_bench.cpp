// The update road of the shell, end to end, against the work that it waits
// for: from the control record read to the restarted backend's page shown,
// how much of the time is the shell's own.
//
//   <build>/bench/update_road/update_road_bench [--rounds=N] [--warmup=N] [--keep]
//       [--shell=PATH] [benchmark flags]
//
// Every round is a fresh signed installation of a small release (v1: a
// backend script, a health script and the runtime; v2 changes the backend
// and the skills) under the test-only update shell, on one virtual screen
// (Xvfb) and one session bus shared by all rounds. The real shell starts the
// real Node.js backend of v1 and shows its page; the benchmark then has the
// backend stage v2 and write the control record, and waits until v2's page
// reports that it is on screen. The window is closed, the shell must exit 0,
// and v2 must be the committed state.
//
// Every process marks what it does on CLOCK_MONOTONIC: the shell its road's
// points (QOR_UPDATE_ROAD_MARKS), the runtime wrapper that stands as the
// installation's node.exe the start and exit of each runtime it runs, and
// the health script its record, in one log of the round; the backend (the
// end-to-end test's, with the page that reports its own load time) in its
// own log. From them, per round:
//
//   whole     the shell takes the control record -> v2's page reports that
//             it is shown (after its load and two animation frames)
//   exit      the shell closes v1's input -> v1's runtime has exited
//   apply     the engine's apply, less the health probe inside it
//   script    the health script's own run: its runtime starts -> it has
//             written its record, plus the shell closes its input -> its
//             runtime has exited
//   init      the engine's re-initialization
//   start     v2's runtime starts -> v2 has written its ready record
//   load      v2's page from its navigation start to shown (performance.now()
//             in the page)
//   overhead  whole less the six above: the shell's own time, its waits for
//             the backend's and the script's exit included (and, to the
//             shell's debit, the runtime wrapper's fork and its own exit
//             after its runtime's)
//   share     overhead / whole
// and where the overhead went (the "gaps" table):
//   screen+stop   the record taken -> the old backend's input closed (the
//                 installing screen is evaluated between)
//   exit_noticed  the old runtime has exited -> the shell has seen it
//   health_spawn  the shell starts the health script -> its runtime runs
//   probe_rest    the rest of the health probe: the record's way to the
//                 shell and its check, the wait for the exit after it
//                 happened, the reaping
//   handoffs      between the engine's steps and before the new start
//   spawn         the shell starts the new backend -> its runtime runs
//   ready+store   the ready record written -> the navigation asked for
//   navigation    the navigation asked for -> the page's navigation start,
//                 and the page's shown signal on its way to the backend
//
// One warm-up round (not counted) first lets the bus start its services and
// fills the caches. On a machine shared with builds, every process start
// waits for a processor and the shares swing with the load; running the
// benchmark under `nice -n -10` (it and everything it starts) gives steadier
// figures.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/fixtures/installation.hpp"
#include "support/json.hpp"

// Last: Xlib's macros (Status among them) would clash with the names above.
#include <X11/Xlib.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string tx = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr auto shown_bound = 60s;
constexpr auto exit_bound = 30s;

struct Options {
  int rounds = 7;
  int warmup = 1;
  bool keep = false;
  std::string shell = QOR_UPDATE_SHELL;
} options;

// ---- processes ----

// fork/exec: the child dies with the driver and leads a process group of
// its own for a last-resort kill. Standard output to /dev/null or a pipe,
// standard error to a file or /dev/null.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int* out_fd,
            const fs::path& err_file = {}, int pass_fd = -1) {
  int out[2] = {-1, -1};
  if (out_fd != nullptr && ::pipe2(out, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> av = argv, ev = env;
  std::vector<char*> a, e;
  for (auto& s : av) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : ev) e.push_back(s.data());
  e.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(out_fd != nullptr ? out[1] : null_fd, 1);
    const int err =
        err_file.empty() ? null_fd : ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, 2);
    if (pass_fd >= 0) ::dup2(pass_fd, 3);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  if (out_fd != nullptr) {
    ::close(out[1]);
    *out_fd = out[0];
  }
  return pid;
}

// The exit status once `pid` ended within `bound`.
std::optional<int> wait_exit(pid_t pid, Clock::duration bound) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!wait_exit(pid, 5s)) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

std::string read_line(int fd, std::chrono::milliseconds bound) {
  std::string line;
  pollfd p{fd, POLLIN, 0};
  char c;
  while (::poll(&p, 1, static_cast<int>(bound.count())) > 0 && ::read(fd, &c, 1) == 1 && c != '\n')
    line += c;
  return line;
}

// ---- the screen and the bus, shared by every round ----

struct Session {
  fs::path dir;
  pid_t xvfb = -1, bus = -1;
  int bus_out = -1;
  std::string display_name, bus_address, error;
  Display* display = nullptr;

  Session() {
    std::string pattern = (fs::temp_directory_path() / "qor-update-road-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      error = "cannot make a temporary directory";
      return;
    }
    dir = pattern;
    const auto env = inherited();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      error = "pipe";
      return;
    }
    xvfb = spawn({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1600x1200x24", "-nolisten",
                  "tcp", "-noreset"},
                 env, nullptr, dir / "xvfb.log", fds[1]);
    ::close(fds[1]);
    const std::string number = read_line(fds[0], 20s);
    ::close(fds[0]);
    if (number.empty()) {
      error = "Xvfb gave no display number";
      return;
    }
    display_name = ":" + number;
    bus = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, env,
                &bus_out);
    bus_address = read_line(bus_out, 20s);
    if (bus_address.empty()) {
      error = "dbus-daemon gave no address";
      return;
    }
    display = XOpenDisplay(display_name.c_str());
    if (display == nullptr) error = "cannot open " + display_name;
  }

  ~Session() {
    if (display != nullptr) XCloseDisplay(display);
    stop(bus);
    if (bus_out >= 0) ::close(bus_out);
    stop(xvfb);
    // Services that the bus started for the shell (the accessibility bus and
    // its launcher) detach from it and come back to us, the subreaper; what
    // is left of them now is ended here.
    std::vector<pid_t> left;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::istringstream list(fixtures::read_file(task.path() / "children"));
      for (pid_t pid; list >> pid;) left.push_back(pid);
    }
    for (pid_t pid : left) stop(pid);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {}
    std::error_code ec;
    if (options.keep) {
      std::printf("kept: %s\n", dir.c_str());
    } else if (!dir.empty()) {
      fs::remove_all(dir, ec);
    }
  }

  static std::vector<std::string> inherited() {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      if (name == "DISPLAY" || name == "DBUS_SESSION_BUS_ADDRESS" || name == "HOME" ||
          name == "WAYLAND_DISPLAY" || name.starts_with("XDG_") || name.starts_with("TARVENIK_") ||
          name.starts_with("FIXTURE_") || name.starts_with("QOR_"))
        continue;
      out.push_back(std::move(entry));
    }
    return out;
  }

  // WM_DELETE_WINDOW to every top-level window, as a person closing them.
  int close_all() {
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    Window root_return, parent, *children = nullptr;
    unsigned count = 0;
    int sent = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count))
      return 0;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(display, children[i], &a) || a.map_state != IsViewable ||
          a.override_redirect)
        continue;
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = children[i];
      event.xclient.message_type = protocols;
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(delete_window);
      event.xclient.data.l[1] = CurrentTime;
      XSendEvent(display, children[i], False, NoEventMask, &event);
      ++sent;
    }
    if (children != nullptr) XFree(children);
    XSync(display, False);
    return sent;
  }
};

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// ---- the releases ----

fixtures::Files tree(const std::string& release) {
  return {{"app/server.js",
           "const RELEASE = '" + release + "';\n" + fixtures::read_file(QOR_ROAD_BACKEND)},
          {"app/backend/update-health.js", fixtures::read_file(QOR_ROAD_HEALTH)},
          {"node/node.exe", fixtures::read_file(QOR_ROAD_NODE)}};
}

const std::vector<fixtures::Release>& releases() {
  static const std::vector<fixtures::Release> built = [] {
    fixtures::ReleaseSpec v1;
    v1.version = "1.0.0";
    v1.sequence = 1;
    v1.tree = tree("1");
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

// ---- the marks of a round ----

struct Mark {
  std::string name;
  long long ns = 0;
  std::vector<std::string> rest;
};

// "<name> <ns> <rest...>" (the shell's, the runtime wrapper's and the
// health script's marks) or, with `time_last`, "<name> <rest...> <ns>" (the
// backend's log).
std::vector<Mark> read_marks(const fs::path& file, bool time_last = false) {
  std::vector<Mark> out;
  std::istringstream lines(fixtures::read_file(file));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string f; fields >> f;) words.push_back(f);
    if (words.size() < 2) continue;
    Mark m;
    m.name = words.front();
    const std::string& ns = time_last ? words.back() : words[1];
    if (ns.empty() || ns.find_first_not_of("0123456789") != std::string::npos) continue;
    m.ns = std::stoll(ns);
    if (time_last) {
      m.rest.assign(words.begin() + 1, words.end() - 1);
    } else {
      m.rest.assign(words.begin() + 2, words.end());
    }
    out.push_back(std::move(m));
  }
  return out;
}

// The first mark named `name` whose extra fields begin with `rest`.
const Mark* find(const std::vector<Mark>& marks, const std::string& name,
                 const std::vector<std::string>& rest = {}) {
  for (const Mark& m : marks) {
    if (m.name != name || m.rest.size() < rest.size()) continue;
    if (std::equal(rest.begin(), rest.end(), m.rest.begin())) return &m;
  }
  return nullptr;
}

bool shown(const fs::path& backend_log, const std::string& release) {
  return find(read_marks(backend_log, true), "shown", {release}) != nullptr;
}

// ---- one round ----

struct Phases {
  double whole = 0, exit = 0, apply = 0, script = 0, init = 0, start = 0, load = 0;
  double overhead() const { return whole - exit - apply - script - init - start - load; }
  double share() const { return overhead() / whole; }
  // Where the overhead went.
  double screen = 0, exit_noticed = 0, health_spawn = 0, probe_rest = 0, handoffs = 0, spawn = 0,
         ready = 0, navigation = 0;
};

struct Round {
  bool ok = false;
  std::string failure;
  Phases p;
};

double ms(long long from, long long to) { return static_cast<double>(to - from) / 1e6; }

std::optional<Phases> phases_of(const std::vector<Mark>& marks, std::string& why) {
  const auto need = [&](const std::string& name,
                        const std::vector<std::string>& rest = {}) -> const Mark& {
    if (const Mark* m = find(marks, name, rest)) return *m;
    std::string what = name;
    for (const auto& r : rest) what += " " + r;
    throw std::runtime_error("no mark \"" + what + "\"");
  };
  try {
    const Mark& record = need("record");
    const Mark& stop_at = need("stop");
    const Mark& stopped = need("stopped");
    const Mark& apply = need("apply");
    const Mark& probe = need("probe");
    const Mark& health_spawn = need("health-spawn");
    const Mark& input_closed = need("health-input-closed");
    const Mark& probe_end = need("probe-end");
    const Mark& applied = need("applied");
    const Mark& init = need("initialize");
    const Mark& initialized = need("initialized");
    const Mark& spawn_at = need("spawn");
    const Mark& navigate = need("navigate");
    const Mark& old_ready = need("start", {"1"});
    const Mark& old_exit = need("runtime-exit", {"server.js", old_ready.rest.at(1)});
    const Mark& health_start = need("runtime-start", {"update-health.js"});
    const Mark& health_written = need("health-written");
    const Mark& health_exit = need("runtime-exit", {"update-health.js", health_start.rest.at(1)});
    const Mark& new_ready = need("start", {"2"});
    const Mark& new_start = need("runtime-start", {"server.js", new_ready.rest.at(1)});
    const Mark& shown_at = need("shown", {"2"});

    Phases p;
    p.whole = ms(record.ns, shown_at.ns);
    p.exit = ms(stop_at.ns, old_exit.ns);
    p.apply = ms(apply.ns, applied.ns) - ms(probe.ns, probe_end.ns);
    p.script = ms(health_start.ns, health_written.ns) + ms(input_closed.ns, health_exit.ns);
    p.init = ms(init.ns, initialized.ns);
    p.start = ms(new_start.ns, new_ready.ns);
    p.load = std::stod(shown_at.rest.at(1));

    p.screen = ms(record.ns, stop_at.ns);
    p.exit_noticed = ms(old_exit.ns, stopped.ns);
    p.health_spawn = ms(health_spawn.ns, health_start.ns);
    p.probe_rest = ms(probe.ns, probe_end.ns) - p.script - p.health_spawn;
    p.handoffs =
        ms(stopped.ns, apply.ns) + ms(applied.ns, init.ns) + ms(initialized.ns, spawn_at.ns);
    p.spawn = ms(spawn_at.ns, new_start.ns);
    p.ready = ms(new_ready.ns, navigate.ns);
    // From the navigation request to the page's navigation start, then from
    // the page's shown moment to the backend's mark of it: the page's own
    // load lies between, so the two together are what is left.
    p.navigation = ms(navigate.ns, shown_at.ns) - p.load;
    return p;
  } catch (const std::exception& e) {
    why = e.what();
    return std::nullopt;
  }
}

Round run_round(Session& session, int index) {
  Round round;
  const fs::path dir = session.dir / ("round-" + std::to_string(index));
  const fixtures::Release& v1 = releases()[0];
  const fixtures::Release& v2 = releases()[1];
  fixtures::Installation inst(v1, dir);
  const fs::path install = inst.install_root(), data = inst.data_root();
  fs::permissions(install / "resources/node/node.exe", fs::perms::owner_exec,
                  fs::perm_options::add);
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "shell-data");
  const update::Trust& trust = v1.material.trust;
  fixtures::write_file(
      dir / "trust.json",
      json::write(json::Object{{"keyId", json::Value(trust.key_id)},
                               {"publicKey", json::Value(trust.public_key)},
                               {"channel", json::Value(trust.channel)},
                               {"platform", json::Value(trust.platform)},
                               {"baseUrl", json::Value(trust.base_url)},
                               {"allowInsecure", json::Value(trust.allow_insecure)}}));

  // What the backend stages when asked: v2 under next/, the skills the store
  // lacks under staging/<tx>/, and the control record it then writes.
  const fs::path drop = dir / "drop";
  const fs::path next = drop / "next";
  fixtures::write_file(next / "plan.json",
                       json::write(json::Object{{"schema", json::Value(1)},
                                                {"txId", json::Value(tx)},
                                                {"digest", json::Value(v2.digest())}}));
  fixtures::write_file(next / "envelope.json", json::write(v2.material.envelope));
  fixtures::write_file(next / "app.json", v2.material.app_bytes);
  fixtures::write_file(next / "skills.json", v2.material.skills_bytes);
  for (const auto& [path, content] : v2.tree)
    fixtures::write_file(next / "resources" / path, content);
  // The runtime must be runnable in the new tree as in the old.
  fs::permissions(next / "resources/node/node.exe", fs::perms::owner_exec, fs::perm_options::add);
  for (const json::Value& s : *v2.skills_doc().find("skills")->as_array()) {
    const std::string& id = *s.find("id")->as_string();
    for (const auto& [path, content] : v2.skill_files(id))
      fixtures::write_file(drop / "staging" / tx / id / path, content);
  }
  fixtures::write_file(drop / "records.txt", "{\"type\":\"apply\",\"txId\":\"" + tx +
                                                 "\",\"digest\":\"" + v2.digest() + "\"}\n");
  ::sync();

  const fs::path marks = dir / "road-marks.log";
  const fs::path backend_log = data / "fixture.log";
  auto env = Session::inherited();
  for (const std::string& e :
       {"DISPLAY=" + session.display_name, "DBUS_SESSION_BUS_ADDRESS=" + session.bus_address,
        "HOME=" + (dir / "home").string(), "TARVENIK_DATA_DIR=" + (dir / "shell-data").string(),
        "TARVENIK_NODE_EXE=" + (install / "resources/node/node.exe").string(),
        "TARVENIK_SERVER_JS=" + (install / "resources/app/server.js").string(),
        "FIXTURE_INSTALL=" + install.string(), "FIXTURE_DATA=" + data.string(),
        "FIXTURE_DROP=" + drop.string(), "QOR_UPDATE_ROAD_MARKS=" + marks.string()})
    env.push_back(e);
  const fs::path err_file = dir / "shell.err";
  const pid_t shell =
      spawn({options.shell, install.string(), data.string(), (dir / "trust.json").string()}, env,
            nullptr, err_file);

  const auto wait_shown = [&](const std::string& release) {
    const auto deadline = Clock::now() + shown_bound;
    while (Clock::now() < deadline) {
      if (shown(backend_log, release)) return true;
      if (::waitpid(shell, nullptr, WNOHANG) == shell) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  if (!wait_shown("1")) {
    round.failure = "v1's page was not shown";
  } else {
    // Let the first page settle before the road starts.
    std::this_thread::sleep_for(500ms);
    fixtures::write_file(data / "stage-now", "");
    if (!wait_shown("2")) round.failure = "v2's page was not shown";
  }

  if (session.close_all() == 0 && round.failure.empty()) round.failure = "no window to close";
  const auto status = wait_exit(shell, exit_bound);
  if (!status) {
    ::kill(-shell, SIGKILL);
    ::waitpid(shell, nullptr, 0);
    if (round.failure.empty()) round.failure = "the shell did not exit within 30 s of the close";
  } else if ((!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) && round.failure.empty()) {
    round.failure = "exit status " + std::to_string(WIFEXITED(*status) ? WEXITSTATUS(*status) : -1);
  }
  auto all = read_marks(marks);
  for (Mark& m : read_marks(backend_log, true)) all.push_back(std::move(m));
  // The runtimes must all have ended: v1 and the script during the road, v2
  // with the shell.
  const auto deadline = Clock::now() + 10s;
  for (const Mark& m : all) {
    if (m.name != "runtime-start") continue;
    const pid_t pid = static_cast<pid_t>(std::stol(m.rest.at(1)));
    while (alive(pid) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (alive(pid)) {
      ::kill(pid, SIGKILL);
      if (round.failure.empty()) round.failure = "runtime " + std::to_string(pid) + " left running";
    }
  }
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {}
  if (round.failure.empty()) {
    const std::string server = fixtures::read_file(install / "resources/app/server.js");
    if (!server.starts_with("const RELEASE = '2';")) round.failure = "v2 is not the installed tree";
    const std::string attempt = fixtures::read_file(install / ".updates/last-attempt.json");
    if (attempt != R"({"ok":true,"txId":")" + tx + "\"}")
      round.failure = "last attempt: " + attempt;
  }
  if (round.failure.empty()) {
    std::string why;
    if (auto p = phases_of(all, why)) {
      round.p = *p;
      round.ok = true;
    } else {
      round.failure = why;
    }
  }
  if (!round.failure.empty()) {
    round.failure += "; the shell's standard error:\n" + fixtures::read_file(err_file) +
                     "\n--- marks\n" + fixtures::read_file(marks) + "--- backend log\n" +
                     fixtures::read_file(backend_log);
  }
  std::error_code ec;
  if (!options.keep) fs::remove_all(dir, ec);
  return round;
}

// ---- the benchmark ----

std::vector<Round> rounds;

struct Measure {
  const char* name;
  double (*get)(const Phases&);
};

const Measure phases[] = {
    {"whole", [](const Phases& p) { return p.whole; }},
    {"exit", [](const Phases& p) { return p.exit; }},
    {"apply", [](const Phases& p) { return p.apply; }},
    {"script", [](const Phases& p) { return p.script; }},
    {"init", [](const Phases& p) { return p.init; }},
    {"start", [](const Phases& p) { return p.start; }},
    {"load", [](const Phases& p) { return p.load; }},
    {"overhead", [](const Phases& p) { return p.overhead(); }},
};

const Measure gaps[] = {
    {"screen+stop", [](const Phases& p) { return p.screen; }},
    {"exit_noticed", [](const Phases& p) { return p.exit_noticed; }},
    {"health_spawn", [](const Phases& p) { return p.health_spawn; }},
    {"probe_rest", [](const Phases& p) { return p.probe_rest; }},
    {"handoffs", [](const Phases& p) { return p.handoffs; }},
    {"spawn", [](const Phases& p) { return p.spawn; }},
    {"ready+store", [](const Phases& p) { return p.ready; }},
    {"navigation", [](const Phases& p) { return p.navigation; }},
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <class F>
std::vector<double> values(F get) {
  std::vector<double> v;
  for (const Round& r : rounds) v.push_back(get(r.p));
  return v;
}

void road(benchmark::State& state) {
  static Session session;
  if (!session.error.empty()) {
    state.SkipWithError(session.error.c_str());
    return;
  }
  (void)releases();
  for (int i = 0; i < options.warmup; ++i) {
    Round r = run_round(session, -1 - i);
    if (!r.ok) {
      state.SkipWithError(("warm-up: " + r.failure).c_str());
      return;
    }
  }
  int index = 0;
  for (auto _ : state) {
    Round r = run_round(session, index);
    if (!r.ok) {
      state.SkipWithError(("round " + std::to_string(index) + ": " + r.failure).c_str());
      return;
    }
    rounds.push_back(r);
    ++index;
  }
  for (const Measure& m : phases)
    state.counters[std::string(m.name) + "_ms"] = median(values(m.get));
  state.counters["share_pct"] = 100 * median(values([](const Phases& p) { return p.share(); }));
}

void report() {
  if (rounds.empty()) return;
  std::printf(
      "\nrounds: %zu; times in ms, CLOCK_MONOTONIC marks of the shell, the runtimes and the "
      "scripts\n",
      rounds.size());
  std::printf("%-3s", "#");
  for (const Measure& m : phases) std::printf(" %9s", m.name);
  std::printf(" %7s\n", "share");
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    std::printf("%-3zu", i);
    for (const Measure& m : phases) std::printf(" %9.1f", m.get(rounds[i].p));
    std::printf(" %6.1f%%\n", 100 * rounds[i].p.share());
  }
  const auto line = [](const char* name, std::vector<double> v, const char* unit, double scale) {
    std::printf("%-13s %9.1f%s  [%8.1f .. %8.1f]\n", name, scale * median(v), unit,
                scale * *std::min_element(v.begin(), v.end()),
                scale * *std::max_element(v.begin(), v.end()));
  };
  std::printf("\nmedian [range]\n");
  for (const Measure& m : phases) line(m.name, values(m.get), " ms", 1);
  line("share", values([](const Phases& p) { return p.share(); }), " %", 100);
  std::printf("\nthe overhead's gaps, median [range]\n");
  for (const Measure& m : gaps) line(m.name, values(m.get), " ms", 1);
  const double share = median(values([](const Phases& p) { return p.share(); }));
  const double worst = 100 * std::ranges::max(values([](const Phases& p) { return p.share(); }));
  std::printf("\noverhead share: median %.1f%%, worst round %.1f%% (goal: at most 10%%)\n",
              100 * share, worst);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--rounds="))
      options.rounds = std::max(1, std::stoi(arg.substr(9)));
    else if (arg.starts_with("--warmup="))
      options.warmup = std::max(0, std::stoi(arg.substr(9)));
    else if (arg == "--keep")
      options.keep = true;
    else if (arg.starts_with("--shell="))
      options.shell = arg.substr(8);
    else
      rest.push_back(argv[i]);
  }
  // Processes that lose their parent come back to us, so none is missed.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  XSetErrorHandler(ignore_x_error);
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  benchmark::RegisterBenchmark("update_road/record_to_page", road)
      ->Iterations(options.rounds)
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  report();
  return 0;
}
