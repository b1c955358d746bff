// The osascript stand-in against a real session bus: a private dbus-daemon
// per test and a notification service peer that reports what it received.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> kScript = {
    "-e", "on run argv", "-e", "display notification (item 2 of argv) with title (item 1 of argv)",
    "-e", "end run",
};

// Copies the environment without any inherited bus address and appends exactly one for
// bus_address. Given "", the variable is present but empty, which keeps the daemon off the outer
// bus.
std::vector<std::string> environment_with(const std::string& bus_address) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (g_str_has_prefix(*e, "DBUS_SESSION_BUS_ADDRESS=")) continue;
    env.emplace_back(*e);
  }
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address);
  return env;
}

// The pointers point into v's strings, so v must outlive them and stay unchanged. The trailing
// nullptr ends the argv or envp array.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A long-running child whose standard output is read line by line.
class Child {
 public:
  // DO_NOT_REAP keeps the child waitable for the destructor, and its stdout arrives on out_. A
  // failed spawn is reported as a test failure, not thrown.
  Child(std::vector<std::string> argv, std::vector<std::string> env) {
    auto a = c_strings(argv);
    auto e = c_strings(env);
    GError* error = nullptr;
    gboolean ok = g_spawn_async_with_pipes(
        nullptr, a.data(), e.data(),
        static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH), nullptr, nullptr,
        &pid_, nullptr, &out_, nullptr, &error);
    if (!ok) {
      ADD_FAILURE() << "cannot start " << argv[0] << ": " << error->message;
      g_error_free(error);
    }
  }
  // SIGKILL followed by waitpid reaps the child, so no daemon or service outlives its test.
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // The next line of output, or nothing when none arrives within 20 s.
  std::optional<std::string> line() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      // A complete buffered line is returned before reading more. Otherwise poll waits for the
      // time left, and a timeout, error or end of file gives nullopt. Bytes after the last newline
      // are dropped at end of file.
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  GPid pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

struct Outcome {
  // exit_code stays -1 when spawning fails or the child did not exit normally.
  int exit_code = -1;
  std::string err;
};

Outcome run_osascript(const std::vector<std::string>& args, const std::string& bus_address) {
  std::vector<std::string> argv = {QOR_OSASCRIPT};
  argv.insert(argv.end(), args.begin(), args.end());
  auto env = environment_with(bus_address);
  auto a = c_strings(argv);
  auto e = c_strings(env);
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  Outcome run;
  if (!g_spawn_sync(nullptr, a.data(), e.data(), G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr,
                    nullptr, &err, &status, &error)) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return run;
  }
  run.err = err;
  g_free(err);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::vector<std::string> notification(const std::string& title, const std::string& body) {
  auto args = kScript;
  args.push_back(title);
  args.push_back(body);
  return args;
}

class Osascript : public ::testing::Test {
 protected:
  // Every test gets its own dbus-daemon. --print-address=1 writes the bus address to stdout, and
  // that first line is read as the address.
  void SetUp() override {
    bus_.emplace(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"},
        environment_with(""));
    auto address = bus_->line();
    ASSERT_TRUE(address.has_value()) << "dbus-daemon printed no address";
    address_ = *address;
  }

  void start_service(bool markup = false) {
    std::vector<std::string> argv = {QOR_NOTIFICATION_SERVER};
    if (markup) argv.push_back("--markup");
    service_.emplace(argv, environment_with(address_));
    // Waiting for "ready" means the service owns its name before any osascript run.
    ASSERT_EQ(service_->line(), std::optional<std::string>("ready"));
  }

  // The (title, body) of the next Notify call the service received.
  std::pair<std::string, std::string> received() {
    auto l = service_->line();
    EXPECT_TRUE(l.has_value()) << "no notification arrived";
    if (!l) return {};
    // The line must parse as the Notify parameter tuple. "&s" borrows strings from v, so they are
    // copied into the pair before v is released.
    GVariant* v =
        g_variant_parse(G_VARIANT_TYPE("(susssasa{sv}i)"), l->c_str(), nullptr, nullptr, nullptr);
    EXPECT_NE(v, nullptr) << *l;
    if (v == nullptr) return {};
    const char *summary = nullptr, *body = nullptr;
    g_variant_get_child(v, 3, "&s", &summary);
    g_variant_get_child(v, 4, "&s", &body);
    std::pair<std::string, std::string> out{summary, body};
    g_variant_unref(v);
    return out;
  }

  std::optional<Child> bus_;
  std::optional<Child> service_;
  std::string address_;
};

// Without body-markup, title and body reach the service byte for byte, including quotes, a
// backslash, newline, tab, empty strings, non-ASCII text and tags.
TEST_F(Osascript, PassesTitleAndBodyUnchanged) {
  start_service();
  const std::pair<std::string, std::string> cases[] = {
      {"Question", "Shall I continue?"},
      {"He said \"go\" \\ now", "line one\nline two\ttab"},
      {"", ""},
      {"Вопрос агента", "Продолжить? <b>не разметка</b>"},
  };
  for (const auto& [title, body] : cases) {
    Outcome run = run_osascript(notification(title, body), address_);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(received(), std::make_pair(title, body));
  }
}

// With body-markup announced, only the body is escaped: <, > and & become entities, while the
// title keeps its brackets.
TEST_F(Osascript, EscapesBodyForServersThatReadMarkup) {
  start_service(/*markup=*/true);
  Outcome run = run_osascript(notification("a <title>", "<b>bold</b> & more"), address_);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(received(), std::make_pair(std::string("a <title>"),
                                       std::string("&lt;b&gt;bold&lt;/b&gt; &amp; more")));
}

TEST_F(Osascript, RefusesAnyOtherScript) {
  start_service();
  // No arguments, another script, a missing body and swapped items are refused; the extra-argument
  // case is added below. Each must exit 2 with the same prefix.
  std::vector<std::vector<std::string>> cases = {
      {},
      {"-e", "display dialog \"hi\""},
      {"-e", "on run argv", "-e",
       "display notification (item 2 of argv) with title (item 1 of argv)", "-e", "end run",
       "only a title"},
      {"-e", "on run argv", "-e",
       "display notification (item 1 of argv) with title (item 2 of argv)", "-e", "end run", "t",
       "b"},
  };
  auto extra = notification("t", "b");
  extra.push_back("third");
  cases.push_back(extra);
  for (const auto& args : cases) {
    Outcome run = run_osascript(args, address_);
    EXPECT_EQ(run.exit_code, 2) << ::testing::PrintToString(args);
    EXPECT_TRUE(g_str_has_prefix(run.err.c_str(), "osascript: unsupported script")) << run.err;
  }
  // Nothing reached the service: the next thing it sees is this call.
  ASSERT_EQ(run_osascript(notification("after", "refusals"), address_).exit_code, 0);
  EXPECT_EQ(received().first, "after");
}

TEST_F(Osascript, FailsClearlyWithoutANotificationService) {
  // Both a bus where no service was started and an address with no bus behind it must exit 1 with
  // one line of error.
  for (const std::string& address : {address_, std::string("unix:path=/nonexistent/bus")}) {
    Outcome run = run_osascript(notification("t", "b"), address);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(g_str_has_prefix(run.err.c_str(),
                                 "osascript: no desktop notification service is reachable: "))
        << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

}  // namespace
