/*
 * Tests for BoundDirectory, which holds a directory by its recorded identity and reads and writes
 * relative paths inside it. It refuses when the directory, or a parent on the path, has been
 * replaced, turned into a link or removed. The fixture builds parent/bound with one file and a
 * subdirectory. swaps() gives four such changes, each with its expected error text and a directory
 * that must stay empty. Swaps are applied before each operation, and through fixtures::Trace's
 * per-step callback at every file-system step inside a write. move_new, recovery_identity and
 * check_publication are covered as well.
 */
#include "update/recovery/bound.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../fixtures/seam_trace.hpp"
#include "../fixtures/temp_dir.hpp"
#include "../fixtures/update_material.hpp"
#include "update/files.hpp"
#include "update/tree.hpp"
#include "update/validate.hpp"

namespace {

namespace fs = std::filesystem;
using fixtures::read_file;
using fixtures::TempDir;
using fixtures::write_file;
using update::recovery::BoundDirectory;

// These messages must match the code under test exactly; the last is the OS text for error 2.
constexpr const char* changed = "Recovery bound root identity changed";
constexpr const char* linked = "Linked update path";
constexpr const char* missing = "No such file or directory (os error 2)";

// value() assumes the directory exists; every caller passes one the test has just made.
std::string identity(const fs::path& dir) { return update::directory_identity(dir).value(); }

// Every regular file below `dir`, as relative paths.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // Errors end the walk quietly, so a missing directory lists no files.
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).string());
  }
  return out;
}

// The ways the bound directory's place can change behind recovery's back.
// Each leaves a directory that must stay empty: the one that a write by
// path would land in.
struct Swap {
  const char* name;
  std::function<void(const fs::path& root)> apply;
  const char* message;
  // Names, relative to the root, the directory the swap leaves where a path-following write would
  // land; files_below of it must stay empty.
  const char* attacker;
};

const std::vector<Swap>& swaps() {
  // Built once and shared by both swap tests.
  static const std::vector<Swap> all{
      {"replaced by another directory",
       [](const fs::path& root) {
         fs::rename(root / "parent/bound", root / "parent/moved");
         // The same path now leads to a different directory, so the identity check fails with
         // changed.
         fs::create_directory(root / "parent/bound");
       },
       changed, "parent/bound"},
      {"swapped for a link",
       [](const fs::path& root) {
         fs::rename(root / "parent/bound", root / "parent/moved");
         fs::create_directories(root / "attacker");
         // The bound path itself is now a link, so the error is linked, not changed.
         fs::create_directory_symlink(root / "attacker", root / "parent/bound");
       },
       linked, "attacker"},
      {"parent swapped for a link",
       [](const fs::path& root) {
         fs::rename(root / "parent", root / "parent-moved");
         fs::create_directories(root / "attacker");
         fs::create_directory(root / "attacker/bound");
         // The parent path is now a link to a directory that also contains a "bound", so only the
         // link on the way shows the change.
         fs::create_directory_symlink(root / "attacker", root / "parent");
       },
       linked, "attacker"},
      {"removed",
       [](const fs::path& root) {
         fs::remove_all(root / "parent/bound");
         // The directory is gone, so the error is the missing-file text. An empty directory is
         // made at the listed place so that its listing is checked.
         fs::create_directories(root / "attacker");
       },
       missing, "attacker"},
  };
  return all;
}

// A bound directory at <root>/parent/bound holding one file and a
// subdirectory.
struct Bound : ::testing::Test {
  TempDir tmp;
  // tmp is declared first, so it is built before dir's initializer uses it.
  fs::path dir = tmp / "parent/bound";
  void SetUp() override {
    write_file(dir / "state.json", "old");
    fs::create_directories(dir / "sub");
  }
  BoundDirectory bind() { return BoundDirectory::bind(dir, identity(dir)).value(); }
  std::vector<std::string> attacker_files() { return files_below(tmp / "attacker"); }
};

TEST_F(Bound, BindRefusesWhatIsNotTheRecordedDirectory) {
  write_file(tmp / "file", "x");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  fs::create_directory_symlink(tmp / "parent", tmp / "link");
  std::string id = identity(dir);
  std::string off_by_one = id;
  // Changes only the last character, to another digit: a final '9' becomes '8' and any other digit
  // goes up by one, so ...:1234 becomes ...:1235.
  off_by_one.back() = off_by_one.back() == '9' ? '8' : static_cast<char>(off_by_one.back() + 1);
  struct Case {
    fs::path path;
    std::string identity;
    std::string message;
  } cases[] = {
      {tmp / "file", id, changed},
      {tmp / "fifo", id, changed},  // opened without blocking, then
                                    // refused
      {tmp / "absent", id, missing},
      {tmp / "link", id, linked},
      {tmp / "link/bound", id, linked},
      {dir, off_by_one, changed},
  };
  for (const Case& c : cases) {
    auto bound = BoundDirectory::bind(c.path, c.identity);
    ASSERT_FALSE(bound) << c.path;
    EXPECT_EQ(bound.error(), c.message) << c.path;
  }
  // The real directory with its own identity binds and reports that same identity.
  auto bound = BoundDirectory::bind(dir, id);
  ASSERT_TRUE(bound) << bound.error();
  EXPECT_EQ(bound->identity(), id);
}

// A swap between bind and each operation is refused with the swap's text,
// and nothing is written into what took the directory's place.
TEST_F(Bound, EverySwapBeforeAnOperationIsRefused) {
  using Op = std::function<::Status(const BoundDirectory&)>;
  const std::vector<std::pair<const char*, Op>> ops{
      {"check", [](const BoundDirectory& b) { return b.check(); }},
      {"read_optional",
       [](const BoundDirectory& b) -> ::Status {
         // A successful read returns no error whether or not the file exists; only a refusal
         // matters here.
         auto r = b.read_optional("state.json", 1024);
         if (!r) return fail(r.error());
         return {};
       }},
      {"read_optional below",
       [](const BoundDirectory& b) -> ::Status {
         auto r = b.read_optional("sub/state.json", 1024);
         if (!r) return fail(r.error());
         return {};
       }},
      {"write replace", [](const BoundDirectory& b) { return b.write("state.json", "new", true); }},
      {"write create-new",
       [](const BoundDirectory& b) { return b.write("fresh.json", "new", false); }},
      {"write below",
       [](const BoundDirectory& b) { return b.write("sub/fresh.json", "new", false); }},
  };
  for (const Swap& swap : swaps()) {
    for (const auto& [op_name, op] : ops) {
      SCOPED_TRACE(std::string(swap.name) + " / " + op_name);
      // Each pair gets a new root, because every swap changes the tree for good.
      TempDir root;
      write_file(root / "parent/bound/state.json", "old");
      fs::create_directories(root / "parent/bound/sub");
      auto bound =
          BoundDirectory::bind(root / "parent/bound", identity(root / "parent/bound")).value();
      swap.apply(root.path());
      auto result = op(bound);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), swap.message);
      // Nothing may appear in the directory the swap put in place; that would show a path-based
      // write.
      EXPECT_EQ(files_below(root / swap.attacker), std::vector<std::string>{});
    }
  }
}

// The same swaps placed at every file-system step inside a write: up to the
// write's last step that changes the disk each one is refused; a swap during
// the closing look comes after the bytes are in place, so it may go unseen
// there. Either way the bytes never land outside the directory that was bound.
TEST_F(Bound, EverySwapInsideAWriteIsRefused) {
  // A first, unswapped write counts its steps and finds the last step that changes the disk. A
  // swap at or before that step must fail with the swap's message. A later swap may succeed, but
  // if it fails it must still carry that message.
  for (bool replace : {true, false}) {
    const char* target = replace ? "state.json" : "fresh.json";
    int steps = 0;
    int last_change = -1;
    {
      TempDir root;
      write_file(root / "parent/bound/state.json", "old");
      auto bound =
          BoundDirectory::bind(root / "parent/bound", identity(root / "parent/bound")).value();
      // Returning 0 lets each step go ahead; the move_new test below shows that a non-zero return
      // makes a step fail with that error.
      fixtures::Trace trace([&](const update::seam::Step& s) {
        if (update::seam::changes_disk(s.op)) last_change = steps;
        ++steps;
        return 0;
      });
      ASSERT_TRUE(bound.write(target, "new", replace));
    }
    ASSERT_GT(steps, 10);
    ASSERT_GT(last_change, 0);
    for (const Swap& swap : swaps()) {
      for (int k = 0; k < steps; ++k) {
        SCOPED_TRACE(std::string(swap.name) + (replace ? " / replace" : " / create-new") +
                     " at step " + std::to_string(k) + " of " + std::to_string(steps));
        TempDir root;
        write_file(root / "parent/bound/state.json", "old");
        struct stat bound_st;
        // The bound directory's inode is recorded before any swap moves it, to find where the new
        // bytes ended up.
        ASSERT_EQ(::stat((root / "parent/bound").c_str(), &bound_st), 0);
        auto bound =
            BoundDirectory::bind(root / "parent/bound", identity(root / "parent/bound")).value();
        int step = 0;
        ::Status result;
        {
          fixtures::Trace trace([&](const update::seam::Step&) {
            // The swap is applied once, when the k-th step is reported.
            if (step++ == k) swap.apply(root.path());
            return 0;
          });
          result = bound.write(target, "new", replace);
        }
        if (k <= last_change) {
          ASSERT_FALSE(result);
          EXPECT_EQ(result.error(), swap.message);
        } else if (!result) {
          EXPECT_EQ(result.error(), swap.message);
        }
        EXPECT_EQ(files_below(root / swap.attacker), std::vector<std::string>{});
        // The new bytes, if written at all, are in the bound directory,
        // wherever it has been moved.
        for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
          if (!entry.is_regular_file() || read_file(entry.path()) != "new") continue;
          struct stat st;
          ASSERT_EQ(::stat(entry.path().parent_path().c_str(), &st), 0);
          EXPECT_EQ(st.st_ino, bound_st.st_ino) << entry.path();
        }
      }
    }
  }
}

// check() looks along the path: once the parent is moved, the path is missing. When the same
// directory comes back, check passes again, and a new directory at that path gives changed.
TEST_F(Bound, CheckFollowsTheDirectoryNotThePath) {
  auto bound = bind();
  EXPECT_TRUE(bound.check());
  fs::rename(tmp / "parent", tmp / "elsewhere");
  EXPECT_EQ(bound.check().error(), missing);
  fs::rename(tmp / "elsewhere", tmp / "parent");
  EXPECT_TRUE(bound.check()) << "the same directory back at its path";
  fs::remove(dir / "state.json");
  fs::rename(dir, tmp / "parent/old");
  fs::create_directory(dir);
  EXPECT_EQ(bound.check().error(), changed);
}

TEST_F(Bound, ReadOptional) {
  auto bound = bind();
  write_file(dir / "limit.bin", std::string(16, 'x'));
  write_file(dir / "sub/nested.json", "nested");
  write_file(tmp / "outside.json", "outside");
  fs::create_symlink(tmp / "outside.json", dir / "link.json");
  fs::create_directory_symlink(tmp.path(), dir / "linkdir");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string relative;
    std::uint64_t limit;
    std::optional<std::string> bytes;
    std::string message;  // empty: succeeds with `bytes`
  } cases[] = {
      {"state.json", 1024, "old", ""},
      {"sub/nested.json", 1024, "nested", ""},
      {"absent.json", 1024, std::nullopt, ""},
      {"no-such-dir/file.json", 1024, std::nullopt, ""},
      {"limit.bin", 16, std::string(16, 'x'), ""},
      {"limit.bin", 15, std::nullopt, "Bound metadata size limit"},
      {"sub", 1024, std::nullopt, "Bound metadata is not a regular file"},
      {"fifo", 1024, std::nullopt, "Bound metadata is not a regular file"},
      {"state.json/inner", 1024, std::nullopt, "Bound parent is not a directory"},
      {"link.json", 1024, std::nullopt, linked},
      {"linkdir/outside.json", 1024, std::nullopt, linked},
      {"a/\xff", 1024, std::nullopt, update::safe_path("a/\xff").error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    auto r = bound.read_optional(c.relative, c.limit);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.bytes);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.message);
    }
  }
  // Paths that leave the directory never reach the file system.
  auto up = bound.read_optional("../outside.json", 1024);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error(), update::safe_path("../outside.json").error());
}

TEST_F(Bound, EachReachedParentStaysHeldUntilDropped) {
  auto bound = bind();
  ASSERT_TRUE(bound.read_optional("state.json", 100));
  ASSERT_TRUE(bound.read_optional("sub/absent", 100));
  ASSERT_TRUE(bound.read_optional("absent-dir/absent", 100));  // no parent: nothing held
  ASSERT_TRUE(bound.write("sub/new.json", "x", false));
  EXPECT_EQ(bound.held_parents(), 3u);
  // /proc/self/fd lists this process's open descriptors, so the count shows handles that other
  // opens and releases.
  auto open_handles = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  auto before = open_handles();
  {
    auto other = bind();
    ASSERT_TRUE(other.read_optional("state.json", 100));
    ASSERT_TRUE(other.read_optional("sub/x", 100));
    EXPECT_EQ(open_handles(), before + 3);  // the directory and two parents
  }
  // Dropping other closes its directory handle and both parents it held.
  EXPECT_EQ(open_handles(), before);
}

TEST_F(Bound, WriteReplacesOrCreatesInsideTheDirectoryOnly) {
  auto bound = bind();
  ASSERT_TRUE(bound.write("state.json", "replaced", true));
  EXPECT_EQ(read_file(dir / "state.json"), "replaced");
  ASSERT_TRUE(bound.write("sub/created.json", "created", false));
  EXPECT_EQ(read_file(dir / "sub/created.json"), "created");
  // Exactly two regular files remain, state.json and sub/created.json, so the replace and the
  // create-new each left no temporary file.
  EXPECT_EQ(files_below(dir).size(), 2u) << "no temporary file is left after a write";

  // An existing destination is never replaced; the temporary file with the
  // full bytes stays beside it.
  auto again = bound.write("sub/created.json", "second", false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Recovery destination is occupied");
  EXPECT_EQ(read_file(dir / "sub/created.json"), "created");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir / "sub"))
    left.push_back(e.path().filename().string());
  ASSERT_EQ(left.size(), 2u);
  // sub holds exactly two entries, so the one that is not created.json is the temporary file.
  fs::path temporary = dir / "sub" / (left[0] == "created.json" ? left[1] : left[0]);
  EXPECT_TRUE(temporary.filename().string().starts_with("created."));
  EXPECT_TRUE(temporary.filename().string().ends_with(".new"));
  EXPECT_EQ(read_file(temporary), "second");

  // A missing parent is not made, a linked one is not followed.
  auto absent = bound.write("absent/file.json", "x", true);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "Bound parent is absent");
  EXPECT_FALSE(fs::exists(dir / "absent"));
  fs::create_directories(tmp / "attacker");
  fs::create_directory_symlink(tmp / "attacker", dir / "linked");
  fs::create_symlink(tmp / "attacker/target", dir / "dangling.json");
  // A linked subdirectory and a dangling file link are both refused in replace and create-new
  // mode, and nothing is created where they point.
  for (const char* relative : {"linked/file.json", "dangling.json"}) {
    for (bool replace : {true, false}) {
      auto r = bound.write(relative, "x", replace);
      ASSERT_FALSE(r) << relative;
      EXPECT_EQ(r.error(), linked) << relative;
    }
  }
  EXPECT_EQ(attacker_files(), std::vector<std::string>{});
}

// move_new renames, then syncs the destination directory before the source directory, and the
// durability check finds no gap. An occupied name, even a dangling link, is refused and both files
// are left as they were. An injected EINVAL on rename comes back as the OS text.
TEST_F(Bound, MoveNewNeverReplacesAndSyncsBothDirectories) {
  write_file(tmp / "a/source", "bytes");
  fs::create_directories(tmp / "b");
  {
    fixtures::Trace trace;
    ASSERT_TRUE(update::recovery::move_new(tmp / "a/source", tmp / "b/destination"));
    EXPECT_EQ(fixtures::durability_breach(trace.steps), "");
    EXPECT_EQ(fixtures::rename_report(trace.steps),
              std::vector<std::string>{
                  (tmp / "a/source").string() + " -> " + (tmp / "b/destination").string() +
                  "; synced after: " + (tmp / "b").string() + " " + (tmp / "a").string()});
  }
  EXPECT_EQ(read_file(tmp / "b/destination"), "bytes");
  EXPECT_FALSE(fs::exists(tmp / "a/source"));

  write_file(tmp / "a/source", "other");
  auto occupied = update::recovery::move_new(tmp / "a/source", tmp / "b/destination");
  ASSERT_FALSE(occupied);
  EXPECT_EQ(occupied.error(), "Recovery destination is occupied");
  EXPECT_EQ(read_file(tmp / "b/destination"), "bytes");
  EXPECT_EQ(read_file(tmp / "a/source"), "other");

  // Even a link that leads nowhere occupies the name, and is not followed.
  fs::create_symlink(tmp / "nowhere", tmp / "b/dangling");
  auto onto_link = update::recovery::move_new(tmp / "a/source", tmp / "b/dangling");
  ASSERT_FALSE(onto_link);
  EXPECT_EQ(onto_link.error(), linked);
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));

  // A file system without the create-new move answers in its own words.
  fixtures::Trace unsupported(
      [](const update::seam::Step& s) { return s.op == update::seam::Op::rename ? EINVAL : 0; });
  auto refused = update::recovery::move_new(tmp / "a/source", tmp / "b/new");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Invalid argument (os error 22)");
}

// recovery_identity accepts a directory or a FIFO without blocking. For the FIFO it returns
// "st_dev:st_ino" as decimal numbers. A link is refused as linked, and a missing entry gives the
// OS text.
TEST_F(Bound, RecoveryIdentityOpensAnyEntryWithoutBlocking) {
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "state.json", dir / "link");
  EXPECT_EQ(update::recovery::recovery_identity(dir).value(), identity(dir));
  struct stat st;
  ASSERT_EQ(::stat((dir / "fifo").c_str(), &st), 0);
  EXPECT_EQ(update::recovery::recovery_identity(dir / "fifo").value(),
            std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
  EXPECT_EQ(update::recovery::recovery_identity(dir / "link").error(), linked);
  EXPECT_EQ(update::recovery::recovery_identity(dir / "absent").error(), missing);
}

TEST_F(Bound, CheckPublication) {
  write_file(dir / "sub/a.txt", "alpha");
  json::Value tree = json::Array{fixtures::file_entry("a.txt", "alpha")};
  // The last field is true for this directory record and false for the file record below.
  update::recovery::Publication directory{"skill-store/x", identity(dir / "sub"), "1:1", tree,
                                          true};
  EXPECT_TRUE(update::recovery::check_publication(dir / "sub", directory));

  update::recovery::Publication file{"skill-store/f",
                                     update::recovery::recovery_identity(dir / "sub/a.txt").value(),
                                     "1:1", tree, false};
  EXPECT_TRUE(update::recovery::check_publication(dir / "sub/a.txt", file));

  auto other = directory;
  other.identity = identity(dir);
  EXPECT_EQ(update::recovery::check_publication(dir / "sub", other).error(),
            "Published immutable root changed identity");

  // Changing one byte of a.txt makes the check fail with the same error that verify_tree reports
  // for the recorded tree.
  write_file(dir / "sub/a.txt", "alphA");
  auto altered = update::recovery::check_publication(dir / "sub", directory);
  ASSERT_FALSE(altered);
  EXPECT_EQ(altered.error(), update::verify_tree(dir / "sub", tree).error());

  // With an empty files array, the file check fails with the same error verify_file gives for a
  // default-constructed Value.
  file.files = json::Array{};
  auto empty = update::recovery::check_publication(dir / "sub/a.txt", file);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), update::verify_file(dir / "sub/a.txt", json::Value()).error());
}

}  // namespace
