// Children the shell starts without pipes (osascript, an installer) must not
// inherit the shell's own choice to ignore SIGPIPE.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "main/child_process.hpp"

namespace {

// The SigIgn mask that a shell child reports for itself, written to `file`.
std::string ignored_mask_of_child(bool search_path, const std::filesystem::path& file) {
  // The bare name exercises lookup on the search path; the absolute path bypasses it.
  const std::string program = search_path ? "sh" : "/bin/sh";
  auto child = launcher::spawn_inheriting(
      {program, "-c", "grep SigIgn /proc/self/status > \"$0\"", file.string()}, search_path,
      launcher::ChildLifetime::ends_with_shell);
  EXPECT_TRUE(child.has_value()) << child.error();
  if (!child) return {};
  auto ended = child->wait();
  EXPECT_TRUE(ended.has_value());
  EXPECT_EQ(ended->code(), 0);
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SpawnInheriting, ChildGetsTheDefaultSigpipeBack) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("spawn-inheriting-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The parent ignores SIGPIPE as the shell does; the previous handler is put back after the loop.
  auto previous = ::signal(SIGPIPE, SIG_IGN);
  for (bool search_path : {true, false}) {
    const std::string line = ignored_mask_of_child(search_path, dir / "mask");
    ASSERT_TRUE(line.starts_with("SigIgn:")) << line;
    // The mask after "SigIgn:" is hexadecimal, and bit n-1 stands for signal n.
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << line;
  }
  ::signal(SIGPIPE, previous);
  std::filesystem::remove_all(dir);
}

TEST(SpawnInheriting, ReportsAProgramThatCannotStart) {
  const struct {
    std::string program;
    bool search_path;
  } cases[] = {
      {"/nonexistent/installer", false},
      {"qor-no-such-program-on-path", true},
  };
  for (const auto& c : cases) {
    // Both lifetimes and both kinds of lookup must report a missing program as ENOENT instead of
    // starting a child that fails later.
    for (auto lifetime :
         {launcher::ChildLifetime::ends_with_shell, launcher::ChildLifetime::outlives_shell}) {
      auto child = launcher::spawn_inheriting({c.program, "/P"}, c.search_path, lifetime);
      ASSERT_FALSE(child.has_value()) << c.program;
      EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
    }
  }
}

}  // namespace
