/*
 * Checks how resolve_data_directory picks, creates and migrates the desktop data directory, and
 * how a backend port is remembered inside it. The DataDirectory fixture clears the three location
 * variables and gives each case its own TempDir. Its resolve helper captures standard error so
 * that cases can compare the diagnostic lines exactly. The cases cover the order in which
 * variables are chosen, canonical paths, moving a legacy folder into a free candidate, keeping
 * both when the candidate holds data, and the failure messages. Permission bits are checked under
 * a cleared mask through OpenUmask and mode_of, and the remembered-port file is checked for which
 * contents and URLs are accepted and when it is written.
 */
#include "main/data_directory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Every case starts with none of the three variables set.
class DataDirectory : public ::testing::Test {
 protected:
  // Unsetting here, before any test body runs, keeps a value from the test runner's own
  // environment from choosing the directory for a case.
  DataDirectory() {
    env.unset("TARVENIK_DATA_DIR");
    env.unset("XDG_DATA_HOME");
    env.unset("HOME");
  }

  // resolve_data_directory with its standard error captured.
  Result<fs::path> resolve(std::string* diagnostics = nullptr) {
    ::testing::internal::CaptureStderr();
    // Capture starts just before the call and ends just after it, so only what
    // resolve_data_directory itself writes is collected. The result is returned unchanged whether
    // or not the caller asked for the text.
    auto result = resolve_data_directory();
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (diagnostics != nullptr) *diagnostics = err;
    return result;
  }

  ScopedEnv env;
  TempDir tmp;
};

TEST_F(DataDirectory, ChoosesTheFirstNonEmptyVariable) {
  struct Case {
    // A nullopt field leaves that variable unset. An empty string sets the variable to empty;
    // value() keeps it empty rather than joining it to tmp.
    std::optional<std::string> data_dir, xdg, home;
    std::string expected;  // relative to tmp
  };
  // Traced example: the second row sets TARVENIK_DATA_DIR to empty, XDG_DATA_HOME to tmp/xdg and
  // HOME to tmp/home. The empty first variable is skipped, so the app folder under tmp/xdg is
  // chosen. The last two rows show that an empty variable and an unset one lead to the same
  // choice, and that HOME adds .local/share before the app folder.
  const Case cases[] = {
      {"explicit", "xdg", "home", "explicit"},
      {"", "xdg", "home", "xdg/VestrelAI"},
      {std::nullopt, "xdg", "home", "xdg/VestrelAI"},
      {"", "", "home", "home/.local/share/VestrelAI"},
      {std::nullopt, std::nullopt, "home", "home/.local/share/VestrelAI"},
  };
  for (const Case& c : cases) {
    const auto value = [&](const std::optional<std::string>& v) {
      // Without this, an empty value would become tmp itself, and the variable would no longer
      // count as empty.
      return v && !v->empty() ? (tmp / *v).string() : std::string();
    };
    c.data_dir ? env.set("TARVENIK_DATA_DIR", value(c.data_dir)) : env.unset("TARVENIK_DATA_DIR");
    c.xdg ? env.set("XDG_DATA_HOME", value(c.xdg)) : env.unset("XDG_DATA_HOME");
    c.home ? env.set("HOME", value(c.home)) : env.unset("HOME");
    auto dir = resolve();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, tmp / c.expected);
    // The chosen directory must also exist afterwards, so resolving creates it and does not just
    // compute the path.
    EXPECT_TRUE(fs::is_directory(*dir));
  }
}

TEST_F(DataDirectory, FailsWithoutAnyVariable) {
  // HOME is set but empty and the other two variables are unset by the fixture, so an empty HOME
  // must fail exactly as a missing one would.
  env.set("HOME", "");
  auto dir = resolve();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(),
            "Cannot resolve persistent desktop data directory: APPDATA or HOME is not set");
}

TEST_F(DataDirectory, GivesTheCanonicalPath) {
  fs::create_directories(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  // The value runs through a symlink and a dot segment into a subdirectory that does not exist
  // yet. fs::canonical on the expected side only works because resolve() has already created
  // real/sub.
  env.set("TARVENIK_DATA_DIR", (tmp / "link/./sub").string());
  auto dir = resolve();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, fs::canonical(tmp / "real/sub"));
}

TEST_F(DataDirectory, MovesTheLegacyDirectoryWhenTheCandidateIsFree) {
  // Runs twice, once with no candidate folder and once with an empty one. Both count as free, so
  // the legacy folder and its nested file are renamed into place with nothing written to standard
  // error. A fresh TempDir per round keeps the two rounds apart.
  for (const bool empty_candidate : {false, true}) {
    SCOPED_TRACE(empty_candidate ? "empty candidate" : "no candidate");
    TempDir base;
    env.set("XDG_DATA_HOME", base.path().string());
    fs::create_directories(base / "local.qor.gui/nested");
    write_file(base / "local.qor.gui/nested/file.txt", "kept");
    if (empty_candidate) fs::create_directory(base / "VestrelAI");
    std::string err;
    auto dir = resolve(&err);
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, base / "VestrelAI");
    EXPECT_EQ(read_file(base / "VestrelAI/nested/file.txt"), "kept");
    EXPECT_FALSE(fs::exists(base / "local.qor.gui"));
    EXPECT_EQ(err, "");
  }
}

TEST_F(DataDirectory, KeepsBothWhenTheCandidateHoldsData) {
  env.set("XDG_DATA_HOME", tmp.path().string());
  fs::create_directories(tmp / "local.qor.gui");
  fs::create_directories(tmp / "VestrelAI");
  write_file(tmp / "VestrelAI/backend-port", "1234");
  const std::string line = "#1143: keeping " + (tmp / "local.qor.gui").string() + " as is, " +
                           (tmp / "VestrelAI").string() + " already holds data\n";
  // Resolved twice to show the decision repeats. Each call leaves the legacy folder alone, keeps
  // the existing data, and writes the same single line again.
  for (int call = 0; call < 2; ++call) {
    std::string err;
    auto dir = resolve(&err);
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(err, line);
  }
  EXPECT_TRUE(fs::is_directory(tmp / "local.qor.gui"));
  EXPECT_EQ(read_file(tmp / "VestrelAI/backend-port"), "1234");
}

TEST_F(DataDirectory, CandidateThatIsAFileIsKeptAndCannotBeCreated) {
  env.set("XDG_DATA_HOME", tmp.path().string());
  fs::create_directories(tmp / "local.qor.gui");
  // A plain file in the candidate's place counts as holding data, so the legacy folder is kept.
  // Creating the directory then fails with the File exists error, while the keeping line still
  // appears on standard error.
  write_file(tmp / "VestrelAI", "not a directory");
  std::string err;
  auto dir = resolve(&err);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "Cannot create private desktop data directory " +
                             (tmp / "VestrelAI").string() + ": File exists (os error 17)");
  EXPECT_EQ(err, "#1143: keeping " + (tmp / "local.qor.gui").string() + " as is, " +
                     (tmp / "VestrelAI").string() + " already holds data\n");
  EXPECT_TRUE(fs::is_directory(tmp / "local.qor.gui"));
}

TEST_F(DataDirectory, FailedMoveIsReportedAndTheProcedureGoesOn) {
  // A dangling link counts as free (it cannot be listed and has no target),
  // but a directory cannot be renamed onto it.
  env.set("XDG_DATA_HOME", tmp.path().string());
  fs::create_directories(tmp / "local.qor.gui");
  fs::create_symlink(tmp / "nowhere", tmp / "VestrelAI");
  std::string err;
  auto dir = resolve(&err);
  // A failed move is only reported as a diagnostic. Resolution goes on to the create step, which
  // then fails on the dangling link itself.
  EXPECT_EQ(err, "#1143: cannot move " + (tmp / "local.qor.gui").string() + " to " +
                     (tmp / "VestrelAI").string() + ": Not a directory (os error 20)\n");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "Cannot create private desktop data directory " +
                             (tmp / "VestrelAI").string() + ": File exists (os error 17)");
  EXPECT_TRUE(fs::is_directory(tmp / "local.qor.gui"));
}

TEST_F(DataDirectory, ExplicitDirectoryNeverTouchesALegacyDirectoryBesideIt) {
  fs::create_directories(tmp / "local.qor.gui");
  // An explicit variable names the migration target's folder name right next to a legacy folder.
  // Even so, no move happens and nothing is written.
  env.set("TARVENIK_DATA_DIR", (tmp / "VestrelAI").string());
  std::string err;
  auto dir = resolve(&err);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_TRUE(fs::is_directory(tmp / "local.qor.gui"));
  EXPECT_EQ(err, "");
}

TEST_F(DataDirectory, MessagesShowPathsAsText) {
  // A byte that is not UTF-8 in the path shows as the replacement character.
  const fs::path odd = tmp / "bad\xff";
  // The parent is written as a regular file so that creating sub beneath it must fail, which is
  // what brings the path into an error message.
  write_file(tmp / "bad\xff", "file");
  env.set("TARVENIK_DATA_DIR", (odd / "sub").string());
  auto dir = resolve();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "Cannot create private desktop data directory " + tmp.path().string() +
                             "/bad\xEF\xBF\xBD/sub: Not a directory (os error 20)");
}

// The permission bits of `path` in octal, as `ls` users read them.
std::string mode_of(const fs::path& path) {
  // A path that stat cannot reach is reported as "missing" instead of failing inside the helper.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  char text[8];
  // Only the permission, setuid, setgid and sticky bits are kept. %04o pads to four digits, so
  // 0755 prints as "0755", which fits the eight-byte buffer with its terminator.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

// Clears the file-creation mask for one test, so that any narrowing of a
// mode is the shell's own doing.
class OpenUmask {
 public:
  // umask returns the previous mask, which the destructor puts back. Copying is deleted so that
  // two objects cannot both restore it.
  OpenUmask() : old_(::umask(0)) {}
  ~OpenUmask() { ::umask(old_); }
  OpenUmask(const OpenUmask&) = delete;
  OpenUmask& operator=(const OpenUmask&) = delete;

 private:
  mode_t old_;
};

TEST_F(DataDirectory, NewDirectoriesArePrivateExistingOnesKeepTheirMode) {
  OpenUmask umask;
  // The parent and the kept folder are given explicit modes here. With the mask cleared, any 0700
  // seen below must come from the resolver.
  fs::create_directories(tmp / "shared/kept");
  ::chmod((tmp / "shared").c_str(), 0755);
  ::chmod((tmp / "shared/kept").c_str(), 0750);
  struct Case {
    std::string data_dir;  // relative to tmp
    std::vector<std::pair<std::string, std::string>> modes;
  };
  // Traced: shared/kept already exists and keeps 0750. shared/new is created as 0700 while its
  // existing parent stays 0755. For made/by/shell every level is new, so each level is 0700, not
  // only the last one.
  const Case cases[] = {
      {"shared/kept", {{"shared", "0755"}, {"shared/kept", "0750"}}},
      {"shared/new", {{"shared", "0755"}, {"shared/new", "0700"}}},
      {"made/by/shell", {{"made", "0700"}, {"made/by", "0700"}, {"made/by/shell", "0700"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_dir);
    env.set("TARVENIK_DATA_DIR", (tmp / c.data_dir).string());
    auto dir = resolve();
    ASSERT_TRUE(dir) << dir.error();
    for (const auto& [path, mode] : c.modes) EXPECT_EQ(mode_of(tmp / path), mode) << path;
  }
}

TEST(RememberedBackendPort, ReadsOnlyAPlainPort) {
  TempDir dir;
  struct Case {
    std::string content;
    std::optional<std::uint16_t> port;
  };
  // White space at either end and a single plus sign are accepted, and leading zeros are dropped,
  // so 00080 reads as 80. The value must lie in 1..65535. Anything else, including an invalid byte
  // before the digits, gives no port.
  const Case cases[] = {
      {"8080\n", 8080},
      {"  +8080  ", 8080},
      {"65535", 65535},
      {"00080", 80},
      {"\xC2\xA0"
       "8080",
       8080},  // no-break space is white space too
      {"0", std::nullopt},
      {"65536", std::nullopt},
      {"-1", std::nullopt},
      {"80 80", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"8080a", std::nullopt},
      {"++80", std::nullopt},
      {"\xFF"
       "8080",
       std::nullopt},
  };
  for (const Case& c : cases) {
    write_file(dir / "backend-port", c.content);
    EXPECT_EQ(remembered_backend_port(dir.path()), c.port) << "content: " << c.content;
  }
  fs::remove(dir / "backend-port");
  // A missing file also gives no port rather than an error.
  EXPECT_EQ(remembered_backend_port(dir.path()), std::nullopt);
}

TEST(RememberBackendPort, WritesOnlyANewExplicitPort) {
  TempDir dir;
  const fs::path file = dir / "backend-port";

  // A URL without a port, one that does not parse, and one with port 80 all leave no file behind.
  remember_backend_port(dir.path(), "http://127.0.0.1/");
  remember_backend_port(dir.path(), "not a url");
  remember_backend_port(dir.path(), "http://127.0.0.1:80/");
  EXPECT_FALSE(fs::exists(file));

  // The same port already remembered: the file is not rewritten at all.
  write_file(file, " +52341\n");
  remember_backend_port(dir.path(), "http://127.0.0.1:52341/");
  EXPECT_EQ(read_file(file), " +52341\n");

  // A different remembered port is replaced by the bare digits, with no newline.
  write_file(file, "1234\n");
  remember_backend_port(dir.path(), "http://127.0.0.1:52341/");
  EXPECT_EQ(read_file(file), "52341");
}

TEST(RememberBackendPort, ANewFileIsPrivateAnExistingOneKeepsItsMode) {
  OpenUmask umask;
  TempDir dir;
  const fs::path file = dir / "backend-port";
  // Under a cleared mask, a new file comes out as 0600. After it is widened to 0644, the next
  // write keeps that mode instead of resetting it.
  remember_backend_port(dir.path(), "http://127.0.0.1:52341/");
  EXPECT_EQ(read_file(file), "52341");
  EXPECT_EQ(mode_of(file), "0600");

  ::chmod(file.c_str(), 0644);
  remember_backend_port(dir.path(), "http://127.0.0.1:52342/");
  EXPECT_EQ(read_file(file), "52342");
  EXPECT_EQ(mode_of(file), "0644");
}

TEST(RememberBackendPort, ReportsAFailedWriteOnly) {
  TempDir dir;
  ::testing::internal::CaptureStderr();
  // The directory does not exist, so the write fails. The only effect is one diagnostic line
  // naming the port and the system error text.
  remember_backend_port(dir / "missing", "http://127.0.0.1:52341/");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "#1205: cannot remember backend port 52341: No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace launcher
