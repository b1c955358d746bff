// Whatever the shell itself holds open (libraries open files without
// close-on-exec), a child it starts sees only its three standard streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "main/backend.hpp"
#include "main/install_record.hpp"
#include "main/notify.hpp"
#include "test_support.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;

const fs::path lister = QOR_FD_LISTER;

class ChildDescriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opened the way a careless library would: inheritable.
    leaked = {::open("/dev/urandom", O_RDONLY), ::open("/proc/self/status", O_RDONLY)};
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    leaked.insert(leaked.end(), {ends[0], ends[1]});
    // Far above the others, where a loop over the low numbers would miss it.
    leaked.push_back(::dup2(ends[0], 900));
    for (int fd : leaked) {
      ASSERT_GE(fd, 3);
      ASSERT_EQ(::fcntl(fd, F_GETFD), 0) << fd;
    }
    env.set("FD_LIST", list.string());
    env.unset("FD_LIST_BACKEND");
  }
  void TearDown() override {
    for (int fd : leaked) ::close(fd);
  }

  TempDir tmp;
  ScopedEnv env;
  fs::path list = tmp / "fds";
  std::vector<int> leaked;
};

TEST_F(ChildDescriptors, EveryChildGetsOnlyItsStandardStreams) {
  const struct {
    const char* child;
    std::function<void()> start;
  } cases[] = {
      {"backend",
       [&] {
         env.set("TARVENIK_NODE_EXE", lister.string());
         env.set("TARVENIK_SERVER_JS", lister.string());
         env.set("FD_LIST_BACKEND", "1");
         AppHandle app;
         app.state = std::make_shared<LauncherState>(true);
         app.resource_dir = [] { return std::optional<fs::path>(); };
         auto backend = spawn_backend_on_port(app, tmp / "data", 0);
         ASSERT_TRUE(backend) << backend.error();
         terminate_child(backend->child, std::move(backend->stdin_fd));
         env.unset("FD_LIST_BACKEND");
       }},
      {"installer",
       [&] {
         ASSERT_TRUE(start_installer(lister.string()));
         // Never waited for by the shell; its list tells that it ran.
         ASSERT_TRUE(eventually([&] { return fs::exists(list); }));
       }},
      {"osascript",
       [&] {
         fs::create_directories(tmp / "bin");
         fs::create_symlink(lister, tmp / "bin/osascript");
         env.set("PATH", (tmp / "bin").string());
         auto shown = notify_question("title", "body");
         ASSERT_TRUE(shown) << shown.error();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.child);
    fs::remove(list);
    c.start();
    EXPECT_EQ(read_file(list), "0\n1\n2\n");
  }
}

}  // namespace
}  // namespace launcher
