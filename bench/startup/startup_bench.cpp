// Start-up of the shell against minimal_splash, the least a GTK/WebKitGTK
// program does to show the same splash page, side by side in one run.
//
//   <build>/bench/startup/startup_bench [--starts=N] [--warmup=N] [--keep]
//       [--shell=PATH] [--minimal=PATH] [--shell-env=NAME=VALUE]...
//       [benchmark flags]
//
// --shell and --minimal put other builds side by side (to try a change);
// --shell-env adds a variable to the shell's environment only (to take the
// backend out of the picture, for instance).
//
// One virtual screen (Xvfb) and one session bus serve every start. Each
// iteration starts both programs once, one after the other, the order
// alternating between iterations; a warm-up pair (not counted) first lets the
// bus start its accessibility services. Every start gets a fresh HOME (and,
// for the shell, a fresh data directory), so both begin with cold caches.
//
// Per start, with t0 read just before fork:
//   line   t0 -> the program's start-up line read from its standard error
//          ("#1379: splash shown" / "minimal: window created"); "self" is
//          the number inside that line, counted by the program from its main
//   mapped t0 -> a 1000 x 720 top-level window is viewable on the screen
//   paint  t0 -> the splash background (#0e1a2b) is on screen inside that
//          window (XGetImage of one pixel, polled every 2 ms)
//   memory (shown in MiB):
//     main_hwm    VmHWM of the program's own process (its peak resident set),
//                 read from /proc just before the window is closed
//     ru_maxrss   from wait4 once it exited; Linux folds in the largest
//                 descendant it reaped itself (the shell reaps its backend)
//     web, net    VmHWM of WebKit's web and network processes
//     tree        peak of the summed VmRSS of the program and every
//                 descendant except the backend, sampled every 10 ms
//     backend     VmHWM of the shell's Node.js backend (the minimal program
//                 has none)
//     all         like tree, the backend included
// Resident sets count shared library pages in every process that maps them,
// so the sums overstate what the tree takes from the machine; they are
// comparable between the two programs, which map the same libraries.
// The window is closed (WM_DELETE_WINDOW, as a person closing it) once the
// page has been seen and the program has had 800 ms from its line, which is
// still before the shell's 1.2 s splash minimum ends, so both programs are on
// the splash page for the whole measurement. On a loaded machine the shell
// can reach its 1.2 s and leave the splash page before the screen ever showed
// it: such a start counts, with no paint time (the medians of paint and
// mapped are over the starts that have one, and say how many), and its
// window is closed on the page it went to. Both must then exit 0, and
// every process they started must be gone (the driver is a child subreaper,
// so orphans come back to it and are reaped here).

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int window_width = 1000;
constexpr int window_height = 720;
constexpr unsigned long splash_rgb = 0x0e1a2b;
constexpr auto pixel_interval = 2ms;
constexpr auto memory_interval = 10ms;
// Closing no later than this after the start-up line keeps the shell on its
// splash page (it leaves it 1.2 s after that line).
constexpr auto hold_after_line = 800ms;
constexpr auto hold_after_paint = 100ms;
constexpr auto start_bound = 60s;
constexpr auto exit_bound = 30s;

struct Options {
  int starts = 15;
  int warmup = 1;
  bool keep = false;
  std::string shell = QOR_SHELL;
  std::string minimal = QOR_MINIMAL;
  std::vector<std::string> shell_env;  // NAME=VALUE added for the shell only
} options;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// ---- processes ----

struct Spawned {
  pid_t pid = -1;
  int err_fd = -1;  // read end of its standard error, or -1
  int out_fd = -1;  // read end of its standard output, or -1
};

// fork/exec rather than posix_spawn: the child dies with the driver
// (PDEATHSIG) and leads a process group of its own for a last-resort kill.
Spawned spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              bool pipe_err, bool pipe_out, int pass_fd = -1) {
  int err[2] = {-1, -1}, out[2] = {-1, -1};
  if (pipe_err && ::pipe2(err, O_CLOEXEC) != 0) return {};
  if (pipe_out && ::pipe2(out, O_CLOEXEC) != 0) return {};
  std::vector<char*> a, e;
  std::vector<std::string> av = argv, ev = env;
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
    ::signal(SIGPIPE, SIG_DFL);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(pipe_out ? out[1] : null_fd, 1);
    ::dup2(pipe_err ? err[1] : null_fd, 2);
    if (pass_fd >= 0) ::dup2(pass_fd, 3);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  Spawned s;
  s.pid = pid;
  if (pipe_err) {
    ::close(err[1]);
    s.err_fd = err[0];
    ::fcntl(s.err_fd, F_SETFL, O_NONBLOCK);
  }
  if (pipe_out) {
    ::close(out[1]);
    s.out_fd = out[0];
  }
  return s;
}

// Waits up to `bound` for `pid` to end; its status and usage when it did.
bool wait_for(pid_t pid, Clock::duration bound, int* status, rusage* usage) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    const pid_t r = ::wait4(pid, status, WNOHANG, usage);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return false;
    if (Clock::now() >= deadline) return false;
    ::usleep(5000);
  }
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status;
  if (!wait_for(pid, 5s, &status, nullptr)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The direct children of every thread of `pid`.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(task_dir.c_str());
  if (dir == nullptr) return out;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::istringstream list(read_file(task_dir + "/" + entry->d_name + "/children"));
    for (pid_t child; list >> child;) out.push_back(child);
  }
  ::closedir(dir);
  return out;
}

std::vector<pid_t> tree_of(pid_t root) {
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i)
    for (pid_t child : children_of(out[i])) out.push_back(child);
  return out;
}

// "VmRSS" or "VmHWM" of a process in KiB; nullopt once it is gone.
std::optional<long> status_kib(pid_t pid, const char* field) {
  std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/status"));
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(prefix)) return std::stol(line.substr(prefix.size()));
  }
  return std::nullopt;
}

std::string comm_of(pid_t pid) {
  std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// `starting`: a child between fork and exec still wears its parent's name
// and, until it execs, shares or copies its parent's pages; it is not
// counted.
enum class Kind { main, web, network, backend, other, starting };

Kind kind_of(pid_t pid, pid_t root) {
  if (pid == root) return Kind::main;
  const std::string comm = comm_of(pid);
  if (comm.empty() || comm == comm_of(root)) return Kind::starting;
  if (comm.starts_with("WebKitWebProces")) return Kind::web;
  if (comm.starts_with("WebKitNetworkPr")) return Kind::network;
  if (comm == "node" || comm.starts_with("node")) return Kind::backend;
  return Kind::other;
}

bool gone(pid_t pid) {
  if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const auto close_paren = stat.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < stat.size() &&
         stat[close_paren + 2] == 'Z';
}

// ---- the screen ----

struct Screen {
  Display* display = nullptr;
  Window root = 0;
  Atom protocols = 0, delete_window = 0;

  struct Found {
    Window id;
    int x, y;
  };

  std::vector<Found> top_levels(bool sized_only) {
    std::vector<Found> out;
    Window r, parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root, &r, &parent, &children, &count)) return out;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(display, children[i], &a)) continue;
      if (a.map_state != IsViewable || a.override_redirect) continue;
      if (sized_only && (a.width != window_width || a.height != window_height)) continue;
      int x = 0, y = 0;
      Window child;
      XTranslateCoordinates(display, children[i], root, 0, 0, &x, &y, &child);
      out.push_back({children[i], x, y});
    }
    if (children != nullptr) XFree(children);
    return out;
  }

  std::optional<unsigned long> pixel(int x, int y) {
    XImage* image = XGetImage(display, root, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return std::nullopt;
    const unsigned long p = XGetPixel(image, 0, 0);
    const unsigned long rgb = (((p & image->red_mask) >> 16) << 16) |
                              (((p & image->green_mask) >> 8) << 8) | (p & image->blue_mask);
    XDestroyImage(image);
    return rgb;
  }

  // WM_DELETE_WINDOW to every window on the screen: only the program under
  // measurement has any.
  int close_all() {
    int sent = 0;
    for (const Found& w : top_levels(false)) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = w.id;
      event.xclient.message_type = protocols;
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(delete_window);
      event.xclient.data.l[1] = CurrentTime;
      XSendEvent(display, w.id, False, NoEventMask, &event);
      ++sent;
    }
    XSync(display, False);
    return sent;
  }
};

// X errors for windows that vanish between listing and asking are expected.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// ---- the session: one screen and one bus for every start ----

struct Session {
  fs::path dir;
  Spawned xvfb, bus;
  std::string display_name, bus_address;
  Screen screen;
  std::string error;

  Session() {
    std::string pattern = (fs::temp_directory_path() / "qor-startup-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      error = "cannot make a temporary directory";
      return;
    }
    dir = pattern;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      error = "pipe";
      return;
    }
    std::vector<std::string> env(environ_list());
    xvfb = spawn({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1600x1200x24", "-nolisten",
                  "tcp", "-noreset"},
                 env, false, false, fds[1]);
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (::poll(&p, 1, 20000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) {
      error = "Xvfb gave no display number";
      return;
    }
    display_name = ":" + number;

    bus = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, env, false,
                true);
    pollfd q{bus.out_fd, POLLIN, 0};
    while (::poll(&q, 1, 20000) > 0 && ::read(bus.out_fd, &c, 1) == 1 && c != '\n')
      bus_address += c;
    if (bus_address.empty()) {
      error = "dbus-daemon gave no address";
      return;
    }

    XSetErrorHandler(ignore_x_error);
    screen.display = XOpenDisplay(display_name.c_str());
    if (screen.display == nullptr) {
      error = "cannot open " + display_name;
      return;
    }
    screen.root = DefaultRootWindow(screen.display);
    screen.protocols = XInternAtom(screen.display, "WM_PROTOCOLS", False);
    screen.delete_window = XInternAtom(screen.display, "WM_DELETE_WINDOW", False);
  }

  ~Session() {
    if (screen.display != nullptr) XCloseDisplay(screen.display);
    stop(bus.pid);
    if (bus.out_fd >= 0) ::close(bus.out_fd);
    stop(xvfb.pid);
    // Services the bus started for the programs (the accessibility bus
    // launcher and its own bus daemon) detach from it and come back to us.
    std::vector<pid_t> left;
    for (pid_t pid : children_of(::getpid()))
      for (pid_t p : tree_of(pid)) left.push_back(p);
    for (pid_t pid : left) ::kill(pid, SIGTERM);
    const auto deadline = Clock::now() + 5s;
    for (pid_t pid : left) {
      while (!gone(pid) && Clock::now() < deadline) ::usleep(10000);
      if (!gone(pid)) ::kill(pid, SIGKILL);
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {}
    std::error_code ec;
    if (!options.keep && !dir.empty()) fs::remove_all(dir, ec);
  }

  static std::vector<std::string> environ_list() {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
    return out;
  }

  // The driver's environment with the screen, the bus and a home of the
  // start's own; the XDG folders follow HOME.
  std::vector<std::string> environment(const fs::path& home, const fs::path& data) const {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      if (name == "DISPLAY" || name == "DBUS_SESSION_BUS_ADDRESS" || name == "HOME" ||
          name == "WAYLAND_DISPLAY" || name.starts_with("XDG_") || name.starts_with("TARVENIK_"))
        continue;
      out.push_back(std::move(entry));
    }
    out.push_back("DISPLAY=" + display_name);
    out.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address);
    out.push_back("HOME=" + home.string());
    out.push_back("TARVENIK_DATA_DIR=" + data.string());
    return out;
  }
};

// ---- one start ----

// The shell's line when it leaves the splash page for the backend's.
constexpr std::string_view navigate_line = "#1379: navigate";

struct Program {
  const char* name;
  const std::string& path;
  std::regex line;
  bool is_shell;
};

struct Run {
  bool ok = false;
  std::string failure;
  // mapped and paint are NaN for a start that never had them.
  double line_ms = 0, self_ms = 0, mapped_ms = 0, paint_ms = 0;
  long main_hwm = 0, ru_maxrss = 0, web = 0, net = 0, backend = 0, other = 0, tree_peak = 0,
       all_peak = 0;
  int processes = 0;
  bool navigated = false;  // the shell had left the splash page before the close
  bool unpainted = false;  // it left before the splash was ever on screen
};

Run start_once(Session& session, const Program& program, int index) {
  Run run;
  const fs::path dir = session.dir / (std::string(program.name) + "-" + std::to_string(index));
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "data");
  auto env = session.environment(dir / "home", dir / "data");
  if (program.is_shell) env.insert(env.end(), options.shell_env.begin(), options.shell_env.end());
  Screen& screen = session.screen;

  const auto t0 = Clock::now();
  Spawned child = spawn({program.path}, env, true, false);
  if (child.pid < 0) {
    run.failure = "cannot start";
    return run;
  }

  std::string err;
  std::optional<Clock::time_point> line_at, mapped_at, paint_at;
  std::optional<Screen::Found> window;
  std::set<pid_t> seen;
  std::map<pid_t, Kind> kinds;
  auto next_pixel = t0, next_memory = t0;
  bool exited_early = false;

  auto read_err = [&] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(child.err_fd, buffer, sizeof buffer);
      if (n <= 0) break;
      err.append(buffer, static_cast<std::size_t>(n));
    }
  };
  auto sample_memory = [&] {
    long sum = 0, backend_sum = 0;
    for (pid_t pid : tree_of(child.pid)) {
      if (!kinds.contains(pid)) {
        const Kind kind = kind_of(pid, child.pid);
        if (kind == Kind::starting) continue;
        kinds[pid] = kind;
      }
      seen.insert(pid);
      const long rss = status_kib(pid, "VmRSS").value_or(0);
      (kinds[pid] == Kind::backend ? backend_sum : sum) += rss;
    }
    run.tree_peak = std::max(run.tree_peak, sum);
    run.all_peak = std::max(run.all_peak, sum + backend_sum);
  };

  for (;;) {
    const auto now = Clock::now();
    const bool seen_or_gone = (paint_at && now >= *paint_at + hold_after_paint) || run.unpainted;
    const bool done = line_at && seen_or_gone && now >= *line_at + hold_after_line;
    if (done) break;
    if (now - t0 > start_bound) {
      run.failure = "no splash within 60 s";
      break;
    }
    siginfo_t info{};
    // Looked at, not reaped: its usage is collected below.
    if (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == child.pid) {
      exited_early = true;
      run.failure = "ended before the splash was measured";
      break;
    }
    pollfd p{child.err_fd, POLLIN, 0};
    const auto wake = paint_at ? next_memory : std::min(next_pixel, next_memory);
    const int timeout = std::max<int>(
        0, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wake - now).count()));
    if (::poll(&p, 1, timeout) > 0) {
      const auto arrived = Clock::now();
      read_err();
      std::smatch m;
      if (!line_at && std::regex_search(err, m, program.line)) {
        line_at = arrived;
        run.self_ms = std::stod(m[1].matched ? m[1].str() : m[2].str());
      }
      // The pixel is looked at before the line is read again: a paint that
      // made it to the screen before the navigation is not lost.
      if (line_at && !paint_at && err.find(navigate_line) != std::string::npos) {
        if (window && screen.pixel(window->x + 20, window->y + 20) == splash_rgb) {
          paint_at = Clock::now();
        } else {
          run.unpainted = true;
        }
      }
    }
    const auto tick = Clock::now();
    if (!paint_at && !run.unpainted && tick >= next_pixel) {
      next_pixel = tick + pixel_interval;
      if (!window) {
        auto found = screen.top_levels(true);
        if (!found.empty()) {
          window = found.front();
          mapped_at = tick;
        }
      }
      if (window) {
        if (screen.pixel(window->x + 20, window->y + 20) == splash_rgb) paint_at = Clock::now();
      }
    }
    if (tick >= next_memory) {
      next_memory = tick + memory_interval;
      sample_memory();
    }
  }

  if (!exited_early) {
    // Per-process peaks, read while every process is still there.
    sample_memory();
    for (pid_t pid : tree_of(child.pid)) {
      if (!kinds.contains(pid)) continue;
      const long hwm = status_kib(pid, "VmHWM").value_or(0);
      ++run.processes;
      switch (kinds[pid]) {
        case Kind::starting: break;
        case Kind::main: run.main_hwm = hwm; break;
        case Kind::web: run.web += hwm; break;
        case Kind::network: run.net += hwm; break;
        case Kind::backend: run.backend += hwm; break;
        case Kind::other: run.other += hwm; break;
      }
    }
    if (screen.close_all() == 0 && run.failure.empty()) run.failure = "no window to close";
  }

  int status = 0;
  rusage usage{};
  bool ended = false;
  {
    // Standard error is drained while waiting, so a chatty exit cannot stall.
    const auto deadline = Clock::now() + exit_bound;
    while (!(ended = ::wait4(child.pid, &status, WNOHANG, &usage) == child.pid) &&
           Clock::now() < deadline) {
      pollfd p{child.err_fd, POLLIN, 0};
      if (::poll(&p, 1, 5) > 0) read_err();
    }
  }
  if (!ended) {
    ::kill(-child.pid, SIGKILL);
    ::waitpid(child.pid, &status, 0);
    if (run.failure.empty()) run.failure = "did not exit within 30 s of the close";
  } else if ((!WIFEXITED(status) || WEXITSTATUS(status) != 0) && run.failure.empty()) {
    run.failure = "exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  run.ru_maxrss = usage.ru_maxrss;
  // The shell stops its backend before it leaves; one still there now was
  // left to stop by itself.
  if (ended)
    for (pid_t pid : seen)
      if (kinds[pid] == Kind::backend && !gone(pid) && run.failure.empty())
        run.failure = "the backend " + std::to_string(pid) + " outlived the shell";

  // Everything it started must stop by itself: the web and network
  // processes and the shell's backend.
  const auto deadline = Clock::now() + 10s;
  std::vector<pid_t> left;
  for (;;) {
    left.clear();
    for (pid_t pid : seen)
      if (pid != child.pid && !gone(pid)) left.push_back(pid);
    if (left.empty() || Clock::now() >= deadline) break;
    ::usleep(10000);
  }
  for (pid_t pid : left) {
    if (run.failure.empty())
      run.failure = "process " + std::to_string(pid) + " (" + comm_of(pid) + ") left running";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  read_err();
  ::close(child.err_fd);
  run.navigated = err.find(navigate_line) != std::string::npos;
  if (!run.failure.empty()) run.failure += "; its standard error:\n" + err;

  run.line_ms = line_at ? ms_between(t0, *line_at) : 0;
  run.mapped_ms = mapped_at ? ms_between(t0, *mapped_at) : std::nan("");
  run.paint_ms = paint_at ? ms_between(t0, *paint_at) : std::nan("");
  run.ok = run.failure.empty() && line_at && (paint_at || run.unpainted);
  if (run.failure.empty() && !run.ok) run.failure = "no start-up line";

  std::error_code ec;
  if (!options.keep) fs::remove_all(dir, ec);
  return run;
}

// ---- the benchmark ----

// Either line is taken from either program, so that --shell and --minimal
// can put any two builds side by side.
const std::regex start_line(
    "(?:#1379: splash shown ([0-9]+) ms after launch|minimal: window created ([0-9]+) ms after "
    "start)\n");
const Program shell{"shell", options.shell, start_line, true};
const Program minimal{"minimal", options.minimal, start_line, false};

std::vector<Run> shell_runs, minimal_runs;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Over the starts that have the measure.
template <class F>
double median_of(const std::vector<Run>& runs, F field) {
  std::vector<double> v;
  for (const Run& r : runs) {
    const double x = static_cast<double>(field(r));
    if (!std::isnan(x)) v.push_back(x);
  }
  return median(v);
}

template <class F>
std::size_t count_of(const std::vector<Run>& runs, F field) {
  return static_cast<std::size_t>(std::count_if(runs.begin(), runs.end(), [&](const Run& r) {
    return !std::isnan(static_cast<double>(field(r)));
  }));
}

std::string ratio_cell(double x) {
  char buffer[32];
  if (std::isnan(x)) {
    std::snprintf(buffer, sizeof buffer, "%7s", "-");
  } else {
    std::snprintf(buffer, sizeof buffer, "%7.3f", x);
  }
  return buffer;
}

// "%8.1f", or a dash for a measure the start does not have.
std::string cell(double x, int width = 8) {
  char buffer[32];
  if (std::isnan(x)) {
    std::snprintf(buffer, sizeof buffer, "%*s", width, "-");
  } else {
    std::snprintf(buffer, sizeof buffer, "%*.1f", width, x);
  }
  return buffer;
}

struct Measure {
  const char* name;
  const char* unit;
  double (*get)(const Run&);
};

const Measure measures[] = {
    {"line", "ms", [](const Run& r) { return r.line_ms; }},
    {"self", "ms", [](const Run& r) { return r.self_ms; }},
    {"mapped", "ms", [](const Run& r) { return r.mapped_ms; }},
    {"paint", "ms", [](const Run& r) { return r.paint_ms; }},
    {"main_hwm", "MiB", [](const Run& r) { return r.main_hwm / 1024.0; }},
    {"ru_maxrss", "MiB", [](const Run& r) { return r.ru_maxrss / 1024.0; }},
    {"web_hwm", "MiB", [](const Run& r) { return r.web / 1024.0; }},
    {"net_hwm", "MiB", [](const Run& r) { return r.net / 1024.0; }},
    {"tree_peak", "MiB", [](const Run& r) { return r.tree_peak / 1024.0; }},
    {"backend_hwm", "MiB", [](const Run& r) { return r.backend / 1024.0; }},
    {"all_peak", "MiB", [](const Run& r) { return r.all_peak / 1024.0; }},
};

void side_by_side(benchmark::State& state) {
  static Session session;
  if (!session.error.empty()) {
    state.SkipWithError(session.error.c_str());
    return;
  }
  for (int i = 0; i < options.warmup; ++i) {
    for (const Program* p : {&shell, &minimal}) {
      Run r = start_once(session, *p, -1 - i);
      if (!r.ok) {
        state.SkipWithError((std::string(p->name) + " warm-up: " + r.failure).c_str());
        return;
      }
    }
  }
  int index = 0;
  for (auto _ : state) {
    const bool shell_first = index % 2 == 0;
    for (const Program* p :
         shell_first ? std::vector{&shell, &minimal} : std::vector{&minimal, &shell}) {
      Run r = start_once(session, *p, index);
      if (!r.ok) {
        state.SkipWithError(
            (std::string(p->name) + " start " + std::to_string(index) + ": " + r.failure).c_str());
        return;
      }
      (p == &shell ? shell_runs : minimal_runs).push_back(r);
    }
    ++index;
  }
  for (const Measure& m : measures) {
    const double s = median_of(shell_runs, m.get), n = median_of(minimal_runs, m.get);
    const bool both = count_of(shell_runs, m.get) > 0 && count_of(minimal_runs, m.get) > 0;
    if (count_of(shell_runs, m.get) > 0) state.counters[std::string("shell_") + m.name] = s;
    if (count_of(minimal_runs, m.get) > 0) state.counters[std::string("minimal_") + m.name] = n;
    if (both && n > 0) state.counters[std::string("ratio_") + m.name] = s / n;
  }
  state.counters["shell_unpainted"] = static_cast<double>(std::count_if(
      shell_runs.begin(), shell_runs.end(), [](const Run& r) { return r.unpainted; }));
}

void report() {
  if (shell_runs.empty() || minimal_runs.empty()) return;
  std::printf("\nstarts: %zu of each, alternating; times from just before fork, memory in MiB\n",
              shell_runs.size());
  const auto unpainted =
      std::count_if(shell_runs.begin(), shell_runs.end(), [](const Run& r) { return r.unpainted; });
  if (unpainted > 0) {
    std::printf("the shell left the splash page before it was painted in %td of its starts\n",
                unpainted);
  }
  std::printf("%-4s %-8s %8s %8s %8s %8s %9s %9s %8s %8s %9s %9s %5s\n", "#", "program", "line",
              "self", "mapped", "paint", "main_hwm", "ru_maxrss", "web", "net", "tree_peak",
              "backend", "procs");
  for (std::size_t i = 0; i < shell_runs.size(); ++i) {
    for (const auto* runs : {&shell_runs, &minimal_runs}) {
      const Run& r = (*runs)[i];
      std::printf("%-4zu %-8s %8.1f %8.0f %s %s %9.1f %9.1f %8.1f %8.1f %9.1f %9.1f %5d%s\n", i,
                  runs == &shell_runs ? "shell" : "minimal", r.line_ms, r.self_ms,
                  cell(r.mapped_ms).c_str(), cell(r.paint_ms).c_str(), r.main_hwm / 1024.0,
                  r.ru_maxrss / 1024.0, r.web / 1024.0, r.net / 1024.0, r.tree_peak / 1024.0,
                  r.backend / 1024.0, r.processes,
                  r.unpainted   ? "  (left the splash before it was painted)"
                  : r.navigated ? "  (left the splash before the close)"
                                : "");
    }
  }
  std::printf("\n%-12s %10s %10s %8s\n", "median", "shell", "minimal", "ratio");
  for (const Measure& m : measures) {
    const double s = median_of(shell_runs, m.get), n = median_of(minimal_runs, m.get);
    const std::size_t s_count = count_of(shell_runs, m.get),
                      n_count = count_of(minimal_runs, m.get);
    std::string over;
    if (s_count != shell_runs.size() || n_count != minimal_runs.size()) {
      over = "  (over " + std::to_string(s_count) + " and " + std::to_string(n_count) + " starts)";
    }
    const double ratio = s_count > 0 && n_count > 0 && n > 0 ? s / n : std::nan("");
    std::printf("%-12s %s %-3s %s %-3s %s%s\n", m.name,
                cell(s_count > 0 ? s : std::nan(""), 7).c_str(), m.unit,
                cell(n_count > 0 ? n : std::nan(""), 6).c_str(), m.unit, ratio_cell(ratio).c_str(),
                over.c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Our own flags first; the rest belong to Google Benchmark.
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--starts="))
      options.starts = std::max(1, std::stoi(arg.substr(9)));
    else if (arg.starts_with("--warmup="))
      options.warmup = std::max(0, std::stoi(arg.substr(9)));
    else if (arg == "--keep")
      options.keep = true;
    else if (arg.starts_with("--shell="))
      options.shell = arg.substr(8);
    else if (arg.starts_with("--minimal="))
      options.minimal = arg.substr(10);
    else if (arg.starts_with("--shell-env="))
      options.shell_env.push_back(arg.substr(12));
    else
      rest.push_back(argv[i]);
  }
  // Processes that lose their parent come back to us, so none is missed.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  benchmark::RegisterBenchmark("startup/shell_vs_minimal", side_by_side)
      ->Iterations(options.starts)
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  report();
  return 0;
}
