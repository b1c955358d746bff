/*
 * Tests how the launcher starts its backend, using a Node fixture script that reports what it
 * received. SetUp points the launcher's environment variables at the fixture, a temporary data
 * directory, a pid file and an out.json report. Each test then spawns a backend and reads those
 * files back. Helpers count the process's threads, open descriptors and unreaped children through
 * /proc, so failed starts can be checked for leaks. BusyPort holds a loopback port to force a port
 * conflict, and the candidate-search tests check path lists without starting any process.
 */
#include "main/backend.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <regex>
#include <stdexcept>
#include <string>

#include "main/data_directory.hpp"
#include "main/stderr_tail.hpp"
#include "support/json.hpp"
#include "test_support.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::fixture;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::thread_count;
using testing::write_file;

// Read once for the whole program; when it is empty, every Backend fixture test skips in SetUp
// instead of failing.
const fs::path node_runtime = testing::node_runtime();

// A stand-in for an update context: the launcher only ever passes it on.
std::shared_ptr<update::Context> some_update_context() {
  // The aliasing constructor with an empty owner gives a pointer that owns nothing, so no deleter
  // ever runs on this static int. Every call returns the same address, which lets a test compare
  // the context a hook received with == against a fresh call.
  static int marker = 0;
  return std::shared_ptr<update::Context>(std::shared_ptr<void>(),
                                          reinterpret_cast<update::Context*>(&marker));
}

// A TCP port on 127.0.0.1 held busy for as long as the object lives.
class BusyPort {
 public:
  // SOCK_CLOEXEC keeps the socket out of any child spawned while it is open, so only this object
  // holds the port. The address is zeroed, so sin_port is 0 and the kernel picks a free port at
  // bind.
  BusyPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // len is in-out for getsockname, which overwrites addr with the bound address, including the
    // chosen port.
    socklen_t len = sizeof addr;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_.get(), 1) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // Any failed step throws, which fails the test that built the object.
      throw std::runtime_error("cannot hold a port");
    }
    // sin_port is in network byte order and must be converted before it is compared with URLs or
    // port files.
    port_ = ntohs(addr.sin_port);
  }
  std::uint16_t port() const { return port_; }
  // Frees the port by closing the socket; port() still returns the old number, so a test can ask a
  // backend to take that same port.
  void release() { fd_.reset(); }

 private:
  support::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

std::uint16_t port_of(const std::string& url) {
  std::smatch m;
  if (!std::regex_match(url, m, std::regex(R"(http://127\.0\.0\.1:([0-9]+)/)"))) return 0;
  return static_cast<std::uint16_t>(std::stoi(m[1].str()));
}

// Signal 0 only checks that the pid exists. An exited but unreaped child still exists, so this is
// true only after the child has been reaped.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Children of this process that still run or are not yet reaped, from every
// thread's list (a child belongs to the thread that started it).
std::size_t child_count() {
  std::size_t n = 0;
  // Each task's children file lists child pids separated by whitespace; every token counts as one
  // child.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    std::string pid;
    while (in >> pid) ++n;
  }
  return n;
}

std::size_t open_fd_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Each test gets a fresh temporary directory, a scoped environment and an AppHandle whose state
// and resource lookup are set in SetUp.
class Backend : public ::testing::Test {
 protected:
  void SetUp() override {
    if (node_runtime.empty()) GTEST_SKIP() << "no Node.js runtime on the search path";
    fs::create_directories(data);
    env.set("TARVENIK_DATA_DIR", data.string());
    env.set("TARVENIK_NODE_EXE", node_runtime.string());
    env.set("TARVENIK_SERVER_JS", fixture("backend.js").string());
    env.set("FIXTURE_PID", (tmp / "pid").string());
    env.set("FIXTURE_OUT", (tmp / "out.json").string());
    // Cleared so that values from the surrounding environment cannot change the fixture's
    // behaviour or the context the child inherits.
    for (const char* name : {"FIXTURE_MODE", "FIXTURE_AFTER_READY", "FIXTURE_URL",
                             "FIXTURE_MESSAGE", "FIXTURE_EXIT", "TARVENIK_UPDATE_CONTEXT"}) {
      env.unset(name);
    }
    app.state = std::make_shared<LauncherState>(true);
    // No resource directory, so the runtime and the script are found only through the environment
    // variables set above.
    app.resource_dir = [] { return std::optional<fs::path>(); };
  }

  // The fixture writes its own pid here; std::stol throws if the file is empty or unreadable.
  pid_t fixture_pid() { return static_cast<pid_t>(std::stol(read_file(tmp / "pid"))); }

  // What the fixture wrote when its input ended.
  json::Value seen() {
    auto value = json::read(read_file(tmp / "out.json"));
    if (!value) throw std::runtime_error(value.error());
    return *value;
  }

  static std::string text(const json::Value& v, std::string_view key) {
    const json::Value* member = v.find(key);
    // "<absent>" stands for a missing or non-string member, so a failed EXPECT_EQ shows which one
    // it was.
    return member && member->is_string() ? member->as_string()->str() : "<absent>";
  }

  static void stop(BackendProcess& backend) {
    // terminate_child takes ownership of the input descriptor. Closing it is what lets a
    // well-behaved fixture see the end of its input and exit on its own.
    terminate_child(backend.child, std::move(backend.stdin_fd));
  }

  // spawn_backend with standard error captured.
  Result<BackendProcess> spawn_captured(std::string& diagnostics) {
    ::testing::internal::CaptureStderr();
    // Capture must be stopped before returning; GetCapturedStderr both ends the capture and
    // returns the text.
    auto backend = spawn_backend(app);
    diagnostics = ::testing::internal::GetCapturedStderr();
    return backend;
  }

  // Members are initialised in declaration order, and data is built from tmp, so tmp must stay
  // declared first.
  TempDir tmp;
  fs::path data = tmp / "data";
  ScopedEnv env;
  AppHandle app;
};

TEST_F(Backend, ChildGetsItsEnvironmentArgumentsAndOneStartRecord) {
  env.set("TARVENIK_UPDATE_CONTEXT", "inherited by the shell");
  // Both values are overridden for the child: the port given to spawn_backend_on_port wins over
  // the inherited 999, and the desktop flag is forced to "1".
  env.set("TARVENIK_PORT", "999");
  env.set("TARVENIK_DESKTOP", "0");
  env.set("FIXTURE_MARK", "passed through");

  // Port 0 asks for an ephemeral port, so the URL the backend reports must carry a real, non-zero
  // one.
  auto backend = spawn_backend_on_port(app, data, 0);
  ASSERT_TRUE(backend) << backend.error();
  EXPECT_NE(port_of(backend->url), 0) << backend->url;
  stop(*backend);

  // It left on its own once its input closed: never killed.
  auto status = backend->child.try_wait();
  // The outer check means try_wait succeeded; the inner one means a status was already there, so
  // the child had ended by the time stop returned.
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->code(), 0);

  const json::Value report = seen();
  const json::Value& e = *report.find("env");
  EXPECT_EQ(text(e, "TARVENIK_PORT"), "0");
  EXPECT_EQ(text(e, "TARVENIK_DATA_DIR"), data.string());
  EXPECT_EQ(text(e, "TARVENIK_DESKTOP"), "1");
  EXPECT_EQ(text(e, "PYTHONDONTWRITEBYTECODE"), "1");
  EXPECT_EQ(text(e, "FIXTURE_MARK"), "passed through");
  // The inherited update context is dropped when the launcher state holds none.
  EXPECT_EQ(e.find("TARVENIK_UPDATE_CONTEXT"), nullptr);
  // The child runs in the script's own directory, and its only argument is the canonical script
  // path.
  EXPECT_EQ(text(report, "cwd"), fs::canonical(fixture("")).string());
  EXPECT_EQ(*report.find("argv"),
            json::Value(json::Array{fs::canonical(fixture("backend.js")).string()}));

  // Exactly one start record, and nothing else, ever reached its input.
  const std::regex record("\\{\"token\":\"desktop-" + std::to_string(::getpid()) +
                          "-[0-9]+\",\"type\":\"start\"\\}\n");
  // The token has the form desktop-<launcher pid>-<digits>; the record must be the child's entire
  // input, ending in one newline.
  EXPECT_TRUE(std::regex_match(text(report, "stdin"), record)) << text(report, "stdin");
}

TEST_F(Backend, FindsRuntimeAndScriptInTheResourceDirectory) {
  env.unset("TARVENIK_NODE_EXE");
  env.unset("TARVENIK_SERVER_JS");
  const fs::path r = tmp / "resources";
  fs::create_directories(r / "node");
  fs::create_directories(r / "app");
  // The runtime is found through a symlink at resources/node/node, and the script is copied to
  // resources/app/server.js.
  fs::create_symlink(node_runtime, r / "node/node");
  fs::copy_file(fixture("backend.js"), r / "app/server.js");
  app.resource_dir = [r] { return std::optional<fs::path>(r); };

  auto backend = spawn_backend_on_port(app, data, 0);
  ASSERT_TRUE(backend) << backend.error();
  stop(*backend);
  const json::Value report = seen();
  EXPECT_EQ(*report.find("argv"),
            json::Value(json::Array{fs::canonical(r / "app/server.js").string()}));
  // With resource lookup, the working directory is the canonical app directory that holds
  // server.js.
  EXPECT_EQ(text(report, "cwd"), fs::canonical(r / "app").string());
}

TEST_F(Backend, ConfiguredFile) {
  write_file(tmp / "file", "x");
  fs::create_symlink(tmp / "file", tmp / "link");
  env.set("QOR_TEST_FILE", "");
  // An empty value is treated like an unset variable: no path and no error.
  EXPECT_EQ(configured_file("QOR_TEST_FILE").value(), std::nullopt);
  env.unset("QOR_TEST_FILE");
  EXPECT_EQ(configured_file("QOR_TEST_FILE").value(), std::nullopt);
  env.set("QOR_TEST_FILE", (tmp / "link").string());
  // A symlink is resolved, so the result is the canonical target file.
  EXPECT_EQ(configured_file("QOR_TEST_FILE").value(), fs::canonical(tmp / "file"));
  // A directory and a missing path both give the same error, naming the variable and the value it
  // holds.
  for (const fs::path& bad : {tmp.path(), tmp / "missing"}) {
    env.set("QOR_TEST_FILE", bad.string());
    EXPECT_EQ(configured_file("QOR_TEST_FILE").error(),
              "QOR_TEST_FILE does not point to a file: " + bad.string());
  }
}

// The runtime must be resolved, or must fail, before the script is looked for. The script variable
// points at a directory, so reading it first would produce a different error.
TEST_F(Backend, RuntimeIsSettledBeforeTheScriptIsLookedFor) {
  const fs::path empty = tmp / "empty";
  fs::create_directories(empty);
  app.resource_dir = [empty] { return std::optional<fs::path>(empty); };
  env.set("TARVENIK_SERVER_JS", tmp.path().string());  // would fail if it were read

  env.set("TARVENIK_NODE_EXE", tmp.path().string());
  EXPECT_EQ(spawn_backend_on_port(app, data, 0).error(),
            "TARVENIK_NODE_EXE does not point to a file: " + tmp.path().string());

  // An empty runtime variable falls back to the resource search, and the empty resource directory
  // then yields the "not found" message.
  env.set("TARVENIK_NODE_EXE", "");
  EXPECT_EQ(spawn_backend_on_port(app, data, 0).error(),
            "Bundled Node.js runtime was not found. Rebuild the desktop distribution with "
            "resources/node/node.exe.");

  env.set("TARVENIK_NODE_EXE", node_runtime.string());
  env.unset("TARVENIK_SERVER_JS");
  EXPECT_EQ(spawn_backend_on_port(app, data, 0).error(),
            "Bundled Node backend was not found. The desktop distribution must include "
            "resources/app/server.js and backend/**.");
  // None of the three failures got as far as starting the fixture, so it never wrote its pid file.
  EXPECT_FALSE(fs::exists(tmp / "pid"));
}

// development_base returns the parent of the deepest path component named exactly "build". For
// "/w/build/x/build/qor-agent" that is "/w/build/x", and "build-debug" does not count.
TEST(CandidateSearch, BasesAndOrder) {
  EXPECT_EQ(development_base("/w/repo/build/src/main/qor-agent"), fs::path("/w/repo"));
  EXPECT_EQ(development_base("/w/build/x/build/qor-agent"), fs::path("/w/build/x"));
  EXPECT_EQ(development_base("/w/repo/build"), fs::path("/w/repo"));
  EXPECT_EQ(development_base("/w/repo/build-debug/qor-agent"), std::nullopt);
  EXPECT_EQ(development_base("/build"), fs::path("/"));

  // The three positions of the bases add three, two and one runtime candidates in turn; the script
  // list has the same shape.
  const CandidateBases bases{fs::path("/r"), fs::path("/x"), fs::path("/d")};
  EXPECT_EQ(runtime_candidates(bases),
            (std::vector<fs::path>{"/r/node/node", "/r/node", "/r/resources/node/node",
                                   "/x/resources/node/node", "/x/resources/node", "/d/node"}));
  EXPECT_EQ(server_script_candidates(bases),
            (std::vector<fs::path>{"/r/app/server.js", "/r/server.js", "/r/resources/app/server.js",
                                   "/x/resources/app/server.js", "/d/server.js"}));
  // A base given as nullopt adds no candidates; the order of the others is unchanged.
  EXPECT_EQ(runtime_candidates({std::nullopt, fs::path("/x"), std::nullopt}),
            (std::vector<fs::path>{"/x/resources/node/node", "/x/resources/node"}));
}

// A directory at the first candidate is passed over. The first regular file wins even though a
// later one exists, and it is returned canonicalised.
TEST(CandidateSearch, TakesTheFirstRegularFile) {
  TempDir tmp;
  fs::create_directories(tmp / "r/resources/node/node");  // a directory, not a file
  fs::create_directories(tmp / "x/resources");
  write_file(tmp / "x/resources/node", "runtime");
  write_file(tmp / "d-node", "later");
  const CandidateBases bases{tmp / "r", tmp / "x", std::nullopt};
  auto candidates = runtime_candidates(bases);
  candidates.push_back(tmp / "d-node");
  EXPECT_EQ(search_candidates(candidates), fs::canonical(tmp / "x/resources/node"));
  // A doubled slash and a trailing slash still name the directory, which is not a regular file, so
  // nothing is found.
  EXPECT_EQ(search_candidates({tmp / "none", tmp / "r//resources/node/"}), std::nullopt);
}

// Describes one failing start: the environment to set, the timeouts, and how the error message
// must match.
struct BadBackend {
  std::string name;
  std::vector<std::pair<std::string, std::string>> env;
  BackendTimeouts timeouts;
  std::string message_start;
  std::string message_end;
};

// Builds "<0><1><2>..." until it reaches stderr_tail_limit characters, then returns "T" plus that
// text minus its first character, giving exactly stderr_tail_limit characters. With a limit of 10,
// "<0><1><2><3>" becomes "T0><1><2><".
std::string flood_tail() {
  std::string tail;
  for (int i = 0; tail.size() < stderr_tail_limit; ++i) tail += "<" + std::to_string(i) + ">";
  return "T" + tail.substr(1, stderr_tail_limit - 1);
}

// Each misbehaving backend gives its message with what it said on standard
// error, is stopped and reaped, and leaves no thread behind.
TEST_F(Backend, MisbehavingBackendsAreStoppedWithADiagnostic) {
  // Both timeouts are one second, which matches the "within 1 seconds" message.
  const BackendTimeouts quick{1s, 1s};
  const std::string unauthenticated =
      "backend startup URL must be an unauthenticated http://127.0.0.1:<ephemeral-port>/ URL";
  // A backend that is stopped for being late may not have written its
  // diagnostic yet when the machine is busy: then the message has none.
  const std::string late = "Node backend did not become ready within 1 seconds";
  // An empty message_end means the whole message must equal message_start. An end starting with
  // "|" may be present or absent. Any other end must match the message's tail.
  const BadBackend cases[] = {
      {"prints nothing",
       {{"FIXTURE_MODE", "silent"}},
       quick,
       late,
       "|\nBackend diagnostic: booting"},
      {"ignores the end of its input",
       {{"FIXTURE_MODE", "stubborn"}},
       quick,
       late,
       "|\nBackend diagnostic: not listening to anyone"},
      {"prints garbage",
       {{"FIXTURE_MODE", "garbage"}},
       {},
       "backend startup record was not valid JSON: ",
       "\nBackend diagnostic: oops: about to print garbage"},
      {"prints a 70,000-byte line",
       {{"FIXTURE_MODE", "long"}},
       {},
       "failed to read bounded backend startup pipe: line exceeds bounded reader limit\n"
       "Backend diagnostic: writing one very long line",
       ""},
      {"floods its error output",
       {{"FIXTURE_MODE", "flood"}},
       {},
       "backend closed its startup pipe before becoming ready\nBackend diagnostic: " + flood_tail(),
       ""},
      {"exits at once",
       {{"FIXTURE_MODE", "exit"}},
       {},
       "backend closed its startup pipe before becoming ready\nBackend diagnostic: fatal: cannot "
       "start",
       ""},
      {"names another host",
       {{"FIXTURE_MODE", "url"}, {"FIXTURE_URL", "http://localhost:4000/"}},
       {},
       unauthenticated,
       ""},
      {"names credentials",
       {{"FIXTURE_MODE", "url"}, {"FIXTURE_URL", "http://me@127.0.0.1:4000/"}},
       {},
       unauthenticated,
       ""},
      {"names a path",
       {{"FIXTURE_MODE", "url"}, {"FIXTURE_URL", "http://127.0.0.1:4000/app"}},
       {},
       "backend startup URL must use a non-zero ephemeral port and root path",
       ""},
      {"refuses to start",
       {{"FIXTURE_MODE", "error"}, {"FIXTURE_MESSAGE", " port taken "}},
       {},
       " port taken \nBackend diagnostic: explaining the refusal",
       ""},
  };
  // A sanitizer's runtime starts a helper thread of its own along with the
  // program's first thread, and the thread that starts every child comes
  // with the first child and stays: let both happen before threads are
  // counted.
  std::thread([] {}).join();
  {
    auto first = spawn_piped({"/bin/sh", {"-c", "exit 0"}, {}, current_environment()});
    ASSERT_TRUE(first) << first.error();
    // Waiting reaps the warm-up child, so it is not counted in any later child_count.
    ASSERT_TRUE(first->child.wait());
  }
  for (const BadBackend& c : cases) {
    SCOPED_TRACE(c.name);
    // Snapshots are taken per case, so each case is checked only for what it leaves behind itself.
    const std::size_t threads_before = thread_count();
    const std::size_t fds_before = open_fd_count();
    const std::size_t children_before = child_count();
    // A pid file left by the previous case would make the check below look at the wrong process.
    fs::remove(tmp / "pid");
    // Variables set by earlier cases stay set; each case sets FIXTURE_MODE again, replacing the
    // previous mode.
    for (const auto& [name, value] : c.env) env.set(name, value);

    // Cases with empty timeouts use the defaults; only the two late cases pass the one-second
    // values.
    auto backend = spawn_backend_on_port(app, data, 0, c.timeouts);
    ASSERT_FALSE(backend);
    const std::string& message = backend.error();
    if (c.message_end.empty()) {
      EXPECT_EQ(message, c.message_start);
    } else if (c.message_end.starts_with("|")) {
      // An optional ending: the message is the start alone or with it.
      EXPECT_TRUE(message == c.message_start ||
                  message == c.message_start + c.message_end.substr(1))
          << message;
    } else {
      EXPECT_TRUE(message.starts_with(c.message_start)) << message;
      EXPECT_TRUE(message.ends_with(c.message_end)) << message;
    }
    // Stopped and reaped, whether or not it got as far as writing its pid.
    EXPECT_TRUE(!fs::exists(tmp / "pid") || gone(fixture_pid()));
    // Reaping finishes before the start returns, so the child count must match exactly. Threads
    // and descriptors may wind down afterwards, so those checks wait and allow fewer.
    EXPECT_EQ(child_count(), children_before);
    EXPECT_TRUE(eventually([&] { return thread_count() <= threads_before; }))
        << thread_count() << " threads, " << threads_before << " before";
    // The three pipe ends that the shell kept are all closed again.
    EXPECT_TRUE(eventually([&] { return open_fd_count() <= fds_before; }))
        << open_fd_count() << " open descriptors, " << fds_before << " before";
  }
}

TEST_F(Backend, ChildThatEndsRightAfterItsReadyRecord) {
  // /bin/sh serves as the runtime here, so a shell script can play the backend.
  env.set("TARVENIK_NODE_EXE", "/bin/sh");
  env.set("TARVENIK_SERVER_JS", fixture("exits_after_ready.sh").string());
  const std::pair<std::string, std::string> cases[] = {
      {"0", "Some(0)"}, {"1", "Some(1)"}, {"signal", "None"}};
  for (const auto& [how, code] : cases) {
    env.set("FIXTURE_EXIT", how);
    auto backend = spawn_backend_on_port(app, data, 0);
    ASSERT_FALSE(backend) << how;
    EXPECT_EQ(backend.error(), "Node backend exited immediately after startup (code " + code + ")");
  }
}

TEST_F(Backend, LaterLinesGoToTheRecordWatcher) {
  env.set("FIXTURE_AFTER_READY", "not a record|{\"type\":\"install\",\"path\":\"/opt/setup\"}");
  // Held in a shared_ptr so the hook lambda can store the receiver for the test to read
  // afterwards.
  auto watched = std::make_shared<std::optional<LineReceiver>>();
  int calls = 0;
  app.hooks.watch_install_record = [&](const AppHandle& handle, LineReceiver receiver) {
    ++calls;
    EXPECT_EQ(handle.state, app.state);
    *watched = std::move(receiver);
  };
  auto backend = spawn_backend_on_port(app, data, 0);
  ASSERT_TRUE(backend) << backend.error();
  ASSERT_EQ(calls, 1);
  ASSERT_TRUE(watched->has_value());
  // Lines after the ready record reach the watcher unchanged, whether or not they parse as a
  // record.
  EXPECT_EQ((*watched)->recv(), (LineItem{LineItem::Kind::line, "not a record"}));
  EXPECT_EQ((*watched)->recv(),
            (LineItem{LineItem::Kind::line, "{\"type\":\"install\",\"path\":\"/opt/setup\"}"}));
  // Once the backend is stopped, the watcher's next item is a failure with the same text a start
  // gets when the pipe closes early.
  stop(*backend);
  EXPECT_EQ(
      (*watched)->recv(),
      (LineItem{LineItem::Kind::failure, "backend closed its startup pipe before becoming ready"}));
}

TEST_F(Backend, UpdateContextReachesTheChildThroughItsText) {
  **app.state->update.lock() = some_update_context();
  std::shared_ptr<update::Context> given;
  app.hooks.child_context =
      [&](const std::shared_ptr<update::Context>& context) -> Result<std::string> {
    given = context;
    // The hook's text replaces the inherited TARVENIK_UPDATE_CONTEXT in the child's environment.
    return std::string(R"({"installRoot":"/opt/vestrel"})");
  };
  env.set("TARVENIK_UPDATE_CONTEXT", "inherited by the shell");
  auto backend = spawn_backend_on_port(app, data, 0);
  ASSERT_TRUE(backend) << backend.error();
  stop(*backend);
  EXPECT_EQ(given, some_update_context());
  EXPECT_EQ(text(*seen().find("env"), "TARVENIK_UPDATE_CONTEXT"),
            R"({"installRoot":"/opt/vestrel"})");

  app.hooks.child_context = [](const std::shared_ptr<update::Context>&) -> Result<std::string> {
    return fail("path contains invalid UTF-8 characters");
  };
  fs::remove(tmp / "pid");
  // A failing hook ends the start with the hook's own message, before any process is spawned.
  EXPECT_EQ(spawn_backend_on_port(app, data, 0).error(), "path contains invalid UTF-8 characters");
  EXPECT_FALSE(fs::exists(tmp / "pid"));
}

TEST_F(Backend, PoisonedUpdateSlotStopsEveryStart) {
  try {
    auto slot = app.state->update.lock();
    // The guard is destroyed while the exception unwinds, which this test relies on to leave the
    // update slot poisoned.
    throw std::runtime_error("a thread that died holding the lock");
  } catch (const std::runtime_error&) {}
  EXPECT_EQ(spawn_backend_on_port(app, data, 0).error(),
            "poisoned lock: another task failed inside");
  // Both start routes check the slot, and both refuse before spawning anything.
  EXPECT_EQ(spawn_backend(app).error(), "poisoned lock: another task failed inside");
  EXPECT_FALSE(fs::exists(tmp / "pid"));
}

TEST_F(Backend, RemembersThePortOfEachStart) {
  std::string diagnostics;
  auto first = spawn_captured(diagnostics);
  ASSERT_TRUE(first) << first.error();
  const std::uint16_t port = port_of(first->url);
  EXPECT_EQ(read_file(data / "backend-port"), std::to_string(port));
  stop(*first);

  // The remembered port is asked for again; a file that already names it is
  // left as it is.
  write_file(data / "backend-port", " +" + std::to_string(port) + "\n");
  auto second = spawn_captured(diagnostics);
  ASSERT_TRUE(second) << second.error();
  stop(*second);
  EXPECT_EQ(text(*seen().find("env"), "TARVENIK_PORT"), std::to_string(port));
  EXPECT_EQ(port_of(second->url), port);
  EXPECT_EQ(read_file(data / "backend-port"), " +" + std::to_string(port) + "\n");
  // Taking the remembered port writes nothing to standard error.
  EXPECT_EQ(diagnostics, "");
}

TEST_F(Backend, BusyRememberedPortIsRetriedOnceOnAFreePort) {
  BusyPort busy;
  write_file(data / "backend-port", std::to_string(busy.port()));
  std::string diagnostics;
  auto backend = spawn_captured(diagnostics);
  ASSERT_TRUE(backend) << backend.error();
  stop(*backend);
  // Exactly one diagnostic line names the busy port and carries the backend's EADDRINUSE text. The
  // marker appears only at the start, so the retry happened once.
  const std::string prefix =
      "#1205: backend port " + std::to_string(busy.port()) + " did not start, taking a free one: ";
  EXPECT_TRUE(diagnostics.starts_with(prefix)) << diagnostics;
  EXPECT_NE(diagnostics.find("EADDRINUSE"), std::string::npos) << diagnostics;
  EXPECT_EQ(diagnostics.find("#1205", 1), std::string::npos) << diagnostics;
  EXPECT_NE(port_of(backend->url), busy.port());
  // The free port that was finally used replaces the busy one in the file.
  EXPECT_EQ(read_file(data / "backend-port"), std::to_string(port_of(backend->url)));
}

TEST_F(Backend, WithAnUpdateContextTheRememberedPortGoesThroughStartOnce) {
  **app.state->update.lock() = some_update_context();
  app.hooks.child_context = [](const std::shared_ptr<update::Context>&) -> Result<std::string> {
    return std::string("{}");
  };
  BusyPort busy;
  write_file(data / "backend-port", std::to_string(busy.port()));
  std::vector<fs::path> port_files;
  // Records the canonical port file each start goes through, then runs the spawner unchanged.
  app.hooks.start_once = [&](const fs::path& port_file, const BackendSpawner& spawner) {
    port_files.push_back(port_file);
    return spawner();
  };

  std::string diagnostics;
  auto refused = spawn_captured(diagnostics);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("EADDRINUSE"), std::string::npos) << refused.error();
  // With an update context there is no retry on a free port; the EADDRINUSE failure comes back as
  // the start's error.
  EXPECT_EQ(diagnostics, "");  // no retry here
  EXPECT_EQ(port_files, std::vector<fs::path>{fs::canonical(data) / "backend-port"});

  busy.release();
  auto backend = spawn_captured(diagnostics);
  ASSERT_TRUE(backend) << backend.error();
  stop(*backend);
  // Once freed, the remembered port is used, and the hook is called a second time.
  EXPECT_EQ(port_of(backend->url), busy.port());
  EXPECT_EQ(port_files.size(), 2u);
}

TEST_F(Backend, DataDirectoryFailureEndsTheStart) {
  write_file(tmp / "plain", "file");
  env.set("TARVENIK_DATA_DIR", (tmp / "plain/sub").string());
  // The OS error text is passed through after the directory path.
  EXPECT_EQ(spawn_backend(app).error(), "Cannot create private desktop data directory " +
                                            (tmp / "plain/sub").string() +
                                            ": Not a directory (os error 20)");
}

TEST_F(Backend, ShutdownTakesTheBackendOutOfItsSlotAndStopsIt) {
  // Called first with an empty slot, where it must simply return.
  shutdown_backend(*app.state);  // empty: nothing to do

  auto backend = spawn_backend_on_port(app, data, 0);
  ASSERT_TRUE(backend) << backend.error();
  **app.state->backend.lock() = std::move(*backend);
  shutdown_backend(*app.state);
  EXPECT_FALSE((**app.state->backend.lock()).has_value());
  EXPECT_TRUE(gone(fixture_pid()));
  // It saw the end of its input and left by itself.
  EXPECT_TRUE(fs::exists(tmp / "out.json"));

  try {
    auto slot = app.state->backend.lock();
    throw std::runtime_error("a thread that died holding the lock");
  } catch (const std::runtime_error&) {}
  // With the slot's lock poisoned, shutdown passes by without failing; the lock still reports
  // poisoned afterwards.
  shutdown_backend(*app.state);  // poisoned: passed by
  EXPECT_FALSE(app.state->backend.lock());
}

TEST(TerminateChild, KillsAChildThatIgnoresTheEndOfItsInput) {
  auto started =
      spawn_piped({"/bin/sh", {"-c", "trap '' TERM; exec sleep 600"}, {}, current_environment()});
  ASSERT_TRUE(started) << started.error();
  terminate_child(started->child, std::move(started->stdin_fd), 200ms);
  auto status = started->child.try_wait();
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE(WIFSIGNALED((*status)->raw));
  EXPECT_EQ(WTERMSIG((*status)->raw), SIGKILL);
}

TEST(SpawnPiped, AChildRunsOnAfterTheThreadThatStartedItEnded) {
  // The kernel's death signal follows the thread that forked: a backend
  // started by the launch thread or the update road must not end with it.
  std::optional<Result<PipedChild>> started;
  std::thread([&] {
    // The thread that forked the child has ended before the child is used; the child must still be
    // alive to read its line.
    started = spawn_piped({"/bin/sh", {"-c", "read line; exit 7"}, {}, current_environment()});
  }).join();
  ASSERT_TRUE(*started) << started->error();
  PipedChild& child = **started;
  // Writing the line lets read return, so the shell exits with 7.
  ASSERT_EQ(support::write_fully(child.stdin_fd.get(), "go\n"), 0);
  auto status = child.child.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_status_text(*status), "exit status: 7");
}

TEST(WaitForExit, AnswersWhetherTheChildEnded) {
  auto started = spawn_piped({"/bin/sh", {"-c", "read line; exit 4"}, {}, current_environment()});
  ASSERT_TRUE(started) << started.error();
  // The child is blocked on read, so a 50 ms wait times out and returns false.
  EXPECT_FALSE(wait_for_exit(started->child, 50ms));
  // Closing the input gives read end-of-file, and the shell then exits with 4.
  started->stdin_fd.reset();
  EXPECT_TRUE(wait_for_exit(started->child));
  EXPECT_EQ(started->child.try_wait().value()->code(), 4);
}

}  // namespace
}  // namespace launcher
