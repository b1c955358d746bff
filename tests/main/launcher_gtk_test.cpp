// The launcher on real windows, in process: what the splash and error pages
// actually show, read from their documents.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "assets/embedded.hpp"
#include "context/context.hpp"
#include "desktop/gtk_app.hpp"
#include "main/launcher.hpp"
#include "main/commands.hpp"
#include "test_support.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::fixture;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// A page server on 127.0.0.1 that answers every request with one small page
// until it is destroyed.
class TinyServer {
 public:
  // The address is value-initialised, so its port is 0 and bind takes any free loopback port;
  // getsockname then writes the chosen port back into addr, which port_ reads.
  TinyServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // A failure in any of the three calls is recorded as a test failure rather than thrown, so the
    // object is still built, and port() then gives 0.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(addr.sin_port);
    // The poll waits at most 100 ms, so the loop rechecks stop_ at least that often and the
    // destructor's join is never held up for long.
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        // SOCK_CLOEXEC keeps accepted sockets out of any child process started during the test,
        // such as the backend script.
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // Each connection on its own thread: the web engine may open a
        // connection ahead of time and send nothing on it, which must not
        // hold up the request that follows.
        clients_.emplace_back([client] {
          pollfd c{client, POLLIN, 0};
          // Waits up to 10 s for request bytes; a connection that stays silent is closed
          // unanswered. Only the first read of at most 4096 bytes is taken and never parsed, so
          // every request gets the same reply.
          if (::poll(&c, 1, 10000) == 1) {
            char buffer[4096];
            (void)::read(client, buffer, sizeof buffer);
            // No Content-Length is sent; with Connection: close the client reads the body until
            // the socket is closed below.
            const std::string answer =
                "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
                "<!doctype html><title>backend page</title><p>ok</p>";
            (void)!::write(client, answer.data(), answer.size());
          }
          ::close(client);
        });
      }
    });
  }
  // Order matters: stopping and joining the accept thread first means no thread is added to
  // clients_ while it is walked, and the listening socket is closed only once nothing polls it.
  ~TinyServer() {
    stop_ = true;
    thread_.join();
    for (std::thread& client : clients_) client.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the destructor writes it on one thread while the accept thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> clients_;
};

class RealWindows : public ::testing::Test {
 protected:
  // The backend child becomes /bin/sh running a shell fixture, and every FIXTURE_ variable a test
  // may set is cleared first, so each test sets only what it needs.
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
    fs::create_directories(tmp / "data");
    env.set("TARVENIK_DATA_DIR", (tmp / "data").string());
    env.set("TARVENIK_NODE_EXE", "/bin/sh");
    env.set("TARVENIK_SERVER_JS", fixture("gated_backend.sh").string());
    env.set("FIXTURE_PID", (tmp / "backend.pid").string());
    env.unset("FIXTURE_GATE");
    env.unset("FIXTURE_RECORD");
    env.unset("FIXTURE_LINES");
  }

  // Runs the shell's start-up on a real event loop while `driver` looks at
  // the windows from another thread, as a person would; gives the exit code.
  int run(const std::function<void(desktop::GtkApp&)>& driver) {
    desktop::Builder builder;
    auto context = context::build(assets::table());
    EXPECT_TRUE(context);
    builder.context = std::move(*context);
    builder.resource_dir = tmp / "resources";
    builder.commands = handle_command;
    SetupValues values;
    values.launched = std::chrono::steady_clock::now();
    values.data_directory_resolved = true;
    builder.setup = setup_hook(values);
    auto app = desktop::GtkApp::build(std::move(builder));
    EXPECT_TRUE(app) << app.error();
    if (!app) return -1;
    // The driver takes the app by reference; joining it only after run returns keeps the app alive
    // for as long as the driver uses it.
    std::thread worker([&] { driver(**app); });
    const int code = (*app)->run(on_run_event);
    worker.join();
    return code;
  }

  // Polls the element's text for up to 30 s. A missing element gives undefined through ?., which
  // reads as an empty string; empty text and the two placeholder strings count as not filled in
  // yet. After the time is up, the last text read is returned as it is.
  static std::string text_of(desktop::GtkApp& app, const std::string& label,
                             const std::string& id) {
    std::string text;
    eventually(
        [&] {
          auto value =
              app.eval_json(label, "return document.getElementById('" + id + "')?.textContent;");
          text = value && value->is_string() ? value->as_string()->str() : "";
          return !text.empty() && text != "Backend startup failed." && text != "—";
        },
        30s);
    return text;
  }

  TempDir tmp;
  ScopedEnv env;
};

TEST_F(RealWindows, ErrorPageShowsTheBackendsMessageWithItsDiagnostic) {
  // The fixture reports this error record; the checks below also expect its diagnostic output,
  // "booting on port 0", in the page.
  env.set("FIXTURE_RECORD", R"({"type":"error","message":"port in use"})");
  std::string message;
  const int code = run([&](desktop::GtkApp& app) {
    ASSERT_TRUE(eventually([&] { return app.has_window("startup-error"); }, 30s));
    message = text_of(app, "startup-error", "message");
    EXPECT_TRUE(eventually([&] { return !app.has_window("main"); }));
    (void)app.close_window("startup-error");
  });
  EXPECT_EQ(code, 0);
  EXPECT_NE(message.find("port in use"), std::string::npos) << message;
  EXPECT_NE(message.find("Backend diagnostic"), std::string::npos) << message;
  EXPECT_NE(message.find("booting on port 0"), std::string::npos) << message;
}

TEST_F(RealWindows, ErrorPageNamesAMissingServerScript) {
  // A path that does not exist; the page must show exactly this message naming it.
  env.set("TARVENIK_SERVER_JS", (tmp / "nowhere/server.js").string());
  std::string message;
  const int code = run([&](desktop::GtkApp& app) {
    ASSERT_TRUE(eventually([&] { return app.has_window("startup-error"); }, 30s));
    message = text_of(app, "startup-error", "message");
    (void)app.close_window("startup-error");
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(message,
            "TARVENIK_SERVER_JS does not point to a file: " + (tmp / "nowhere/server.js").string());
}

TEST_F(RealWindows, SplashPageShowsTheInstalledVersionUntilTheBackendIsReady) {
  fs::create_directories(tmp / "resources");
  // The JSON version holds escaped quotes, so the check shows that the splash displays them as
  // literal characters.
  write_file(tmp / "resources/distribution.json", R"({"version":"7.7.7-\"test\""})");
  const fs::path gate = tmp / "gate";
  // A FIFO acts as the gate; opening it write-only below blocks until the fixture opens it to
  // read.
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  env.set("FIXTURE_GATE", gate.string());
  TinyServer server;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  // The ready record points at TinyServer, so once navigation is done the window's title becomes
  // "backend page".
  env.set("FIXTURE_RECORD", R"({"type":"ready","url":")" + url + R"("})");
  std::string version;
  std::string title;
  const int code = run([&](desktop::GtkApp& app) {
    ASSERT_TRUE(eventually([&] { return app.has_window("main"); }, 30s));
    version = text_of(app, "main", "version");
    // Now let the backend come up; the window moves on to it.
    const int fd = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "go\n", 3), 3);
    ::close(fd);
    EXPECT_TRUE(eventually(
        [&] {
          // Asked again and again while the window navigates: a call that met
          // the outgoing page is given up after a short while.
          auto value = app.eval_json("main", "return document.title;", 5s);
          title = value && value->is_string() ? value->as_string()->str() : "";
          return title == "backend page";
        },
        30s))
        << title;
    (void)app.close_window("main");
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(version, "7.7.7-\"test\"");
}

}  // namespace
}  // namespace launcher
