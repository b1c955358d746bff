/*
 * Checks the window-state settings and store with no display: which labels are tracked and which
 * are restored on creation, what `record`, `save` and `load` write and read back, and how bad or
 * missing files and failed saves are reported. Each test gets a fresh directory from the fixture.
 * A store built from settings takes `record` calls, `save` writes them to the file, and a second
 * store's `load` reads that file so that `saved` can be checked against what was recorded.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "desktop/window_state.hpp"
#include "support/json.hpp"

namespace {

namespace fs = std::filesystem;

// The shell's settings: the error window never tracked, main tracked but
// restored on request, pop-outs filtered out.
desktop::WindowStateSettings shell_settings(const std::string& file) {
  desktop::WindowStateSettings s;
  s.file = file;
  s.denylist = {"startup-error"};
  s.skip_initial_state = {"main"};
  // A label passes if it is shorter than 17 bytes or lacks the prefix: "workspace-popout-" is 17
  // bytes with the prefix, so it is filtered out, while "workspace-popou" (15 bytes) passes.
  s.filter = [](std::string_view label) {
    return label.size() < 17 || !label.starts_with("workspace-popout-");
  };
  return s;
}

class WindowState : public testing::Test {
 protected:
  void SetUp() override {
    // The directory is named by process id and test name, so no two tests share a file;
    // `remove_all` clears anything left by an earlier run with the same id.
    dir_ =
        fs::temp_directory_path() / ("desktop-ws-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = (dir_ / "window-state.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Binary mode keeps the bytes exactly as written, which the exact string comparison of the saved
  // file relies on.
  void write(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }
  std::string read() {
    std::ifstream in(file_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path dir_;
  std::string file_;
};

TEST_F(WindowState, WhichWindowsAreTrackedAndRestored) {
  auto s = shell_settings(file_);
  struct {
    const char* label;
    bool tracked;
    bool restored_on_create;
  } cases[] = {
      {"main", true, false},
      {"startup-error", false, false},
      {"workspace-popout-0", false, false},
      {"workspace-popout-17", false, false},
      {"workspace-popout-", false, false},  // exactly 17 bytes
      {"workspace-popou", true, true},      // shorter than 17 bytes always passes
      {"workspace-other-1", true, true},
      {"window-0", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.tracks(c.label), c.tracked) << c.label;
    EXPECT_EQ(s.restores_on_create(c.label), c.restored_on_create) << c.label;
  }
}

TEST_F(WindowState, SavesSizePositionAndMaximizedOfTrackedWindowsOnly) {
  desktop::WindowStateStore store(shell_settings(file_));
  // Records for the denylisted and filtered labels are accepted here, yet the file written below
  // holds only `main`.
  store.record("main", {desktop::Position{10, 20}, desktop::Size{1000, 720}, false});
  store.record("startup-error", {desktop::Position{1, 2}, desktop::Size{760, 480}, false});
  store.record("workspace-popout-0", {desktop::Position{3, 4}, desktop::Size{300, 200}, false});
  ASSERT_TRUE(store.save());
  auto doc = json::read(read());
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(*doc,
            json::read(R"({"main":{"x":10,"y":20,"width":1000,"height":720,"maximized":false}})")
                .value());

  desktop::WindowStateStore again(shell_settings(file_));
  again.load();
  EXPECT_EQ(again.saved("main"),
            (desktop::WindowGeometry{desktop::Position{10, 20}, desktop::Size{1000, 720}, false}));
  EXPECT_FALSE(again.saved("startup-error"));
}

TEST_F(WindowState, MaximizedWindowKeepsItsNormalGeometry) {
  desktop::WindowStateStore store(shell_settings(file_));
  store.record("main", {desktop::Position{50, 60}, desktop::Size{1000, 720}, false});
  // A maximized record does not overwrite the normal position and size: the earlier 50,60 and
  // 1000x720 stay, and only the maximized flag becomes true.
  store.record("main", {desktop::Position{0, 0}, desktop::Size{1920, 1080}, true});
  EXPECT_EQ(store.saved("main"),
            (desktop::WindowGeometry{desktop::Position{50, 60}, desktop::Size{1000, 720}, true}));
}

TEST_F(WindowState, OnlyTheChosenPropertiesAreSavedAndRestored) {
  auto s = shell_settings(file_);
  // With position off, `x` and `y` are left out of the file, and a loaded file that has them still
  // yields no position.
  s.position = false;
  desktop::WindowStateStore store(s);
  store.record("main", {desktop::Position{5, 6}, desktop::Size{800, 600}, true});
  ASSERT_TRUE(store.save());
  EXPECT_EQ(read(), R"({"main":{"height":600,"maximized":true,"width":800}})");
  write(R"({"main":{"x":5,"y":6,"width":800,"height":600,"maximized":true}})");
  desktop::WindowStateStore loaded(s);
  loaded.load();
  EXPECT_EQ(loaded.saved("main"),
            (desktop::WindowGeometry{std::nullopt, desktop::Size{800, 600}, true}));
}

// An unreadable or corrupt file is ignored with one line on standard error.
TEST_F(WindowState, BadFilesAreIgnoredWithOneDiagnostic) {
  // Each case leaves something at the path that `load` must refuse; the link points to a valid
  // file and is still expected to be refused.
  struct {
    const char* name;
    std::function<void()> prepare;
  } cases[] = {
      {"corrupt", [&] { write("{\"main\": {\"x\": 1,"); }},
      {"not an object", [&] { write("[1,2,3]"); }},
      {"entry not an object", [&] { write(R"({"main": 5})"); }},
      {"a directory", [&] { fs::create_directory(file_); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0); }},
      {"a link",
       [&] {
         std::ofstream(dir_ / "elsewhere.json") << R"({"main":{"x":1,"y":2,"width":3,"height":4}})";
         fs::create_symlink(dir_ / "elsewhere.json", file_);
       }},
      {"too large",
       [&] {
         // The padding of 1 << 20 bytes puts the file over 1 MiB even though its `main` entry is
         // valid.
         write(R"({"main":{"x":1,"y":2,"width":3,"height":4},"pad":{"p":")" +
               std::string(1 << 20, 'x') + "\"}}");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's file, directory, FIFO or link before the next one is prepared.
    fs::remove_all(file_);
    c.prepare();
    desktop::WindowStateStore store(shell_settings(file_));
    testing::internal::CaptureStderr();
    store.load();
    std::string err = testing::internal::GetCapturedStderr();
    // Exactly one newline means one diagnostic line, and it must name the path.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(file_), std::string::npos) << err;
    EXPECT_FALSE(store.saved("main"));
  }
}

TEST_F(WindowState, MissingFileIsTheFirstRunAndSaysNothing) {
  desktop::WindowStateStore store(shell_settings(file_));
  testing::internal::CaptureStderr();
  store.load();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(store.saved("main"));
}

TEST_F(WindowState, SaveReplacesTheFileAndFailsIntoAMissingDirectory) {
  write("old content");
  desktop::WindowStateStore store(shell_settings(file_));
  store.record("main", {desktop::Position{1, 1}, desktop::Size{2, 2}, false});
  ASSERT_TRUE(store.save());
  EXPECT_TRUE(json::read(read()).has_value());
  // No other file is left in the directory after the old content is replaced.
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename(), "window-state.json");

  desktop::WindowStateStore nowhere(
      shell_settings((dir_ / "missing" / "window-state.json").string()));
  nowhere.record("main", {desktop::Position{1, 1}, desktop::Size{2, 2}, false});
  auto saved = nowhere.save();
  ASSERT_FALSE(saved);
  // The error text carries the OS error number; 2 is ENOENT, for the missing directory.
  EXPECT_NE(saved.error().find("(os error 2)"), std::string::npos) << saved.error();
}

}  // namespace
