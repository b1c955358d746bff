// The development backend as the built shell finds it: beside the shell's
// folder in the build tree.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "main/backend.hpp"
#include "test_support.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;

// One HTTP/1.0 GET against the backend; the whole answer.
std::string http_get(std::uint16_t port, const std::string& target) {
  // The socket is close-on-exec so that no child started in the meantime inherits it.
  support::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection returns an empty answer; the callers' prefix checks then report it as a
  // failure.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "";
  const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  // A short write counts as a failure, since one write is expected to carry a request this small.
  if (::write(fd.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    return "";
  }
  std::string answer;
  char buffer[4096];
  // HTTP/1.0 lets the server close after the response, so reading to end of stream gives the whole
  // answer. A read error also ends the loop.
  for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  return answer;
}

TEST(DevBackend, IsFoundBesideTheBuiltShellAndServesItsPages) {
  const fs::path shell_dir = fs::path(QOR_BINARY_DIR) / "src/main";
  // Only the shell-directory base is given, so the runtime and the script must both be found
  // relative to the built shell.
  const CandidateBases bases{std::nullopt, shell_dir, std::nullopt};
  const auto runtime = search_candidates(runtime_candidates(bases));
  const auto script = search_candidates(server_script_candidates(bases));
  ASSERT_TRUE(runtime) << "no runtime under " << shell_dir;
  ASSERT_TRUE(script) << "no server script under " << shell_dir;

  testing::TempDir tmp;
  testing::ScopedEnv env;
  env.set("TARVENIK_DATA_DIR", tmp.path().string());
  env.set("TARVENIK_NODE_EXE", runtime->string());
  env.set("TARVENIK_SERVER_JS", script->string());
  AppHandle app{
      std::make_shared<LauncherState>(true), [] { return std::optional<fs::path>(); }, {}};

  auto backend = spawn_backend(app);
  ASSERT_TRUE(backend) << backend.error();
  std::smatch m;
  // The port is taken from the returned URL, which must be the bare loopback root.
  ASSERT_TRUE(std::regex_match(backend->url, m, std::regex(R"(http://127\.0\.0\.1:([0-9]+)/)")));
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1].str()));

  const std::string page = http_get(port, "/");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page;
  EXPECT_NE(page.find("notify_question"), std::string::npos);
  EXPECT_NE(page.find("href=\"about:blank\" target=\"_blank\""), std::string::npos);
  EXPECT_NE(page.find("http://localhost:" + m[1].str() + "/api/auth/oauth/yandex/callback?"),
            std::string::npos);
  const std::string callback =
      http_get(port, "/workspace-api/api/auth/oauth/yandex/callback?code=c1&state=s1");
  // The ampersand between the query parameters comes back as a numeric character reference.
  EXPECT_NE(callback.find("?code=c1&#38;state=s1"), std::string::npos) << callback;

  // A request target that is no URL at all is refused, and the backend
  // keeps serving.
  const std::string bad = http_get(port, "http://[");
  EXPECT_TRUE(bad.starts_with("HTTP/1.1 400")) << bad;
  EXPECT_TRUE(http_get(port, "/").starts_with("HTTP/1.1 200"));

  // It leaves by itself when its input closes.
  terminate_child(backend->child, std::move(backend->stdin_fd));
  // The status is expected without waiting any further, which relies on terminate_child having
  // ended the child. The outer check covers the call, the inner one covers the child having
  // exited.
  auto status = backend->child.try_wait();
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->code(), 0);
}

}  // namespace
}  // namespace launcher
