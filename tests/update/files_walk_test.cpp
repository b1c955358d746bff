// The file primitives walk every path from a held directory handle, sync what
// they rename or create, and pass every step through the seam. These tests
// look at the steps themselves (a trace of the system calls through the
// seam), at directories swapped for links while calls run, and at entries
// that are not regular files.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../fixtures/temp_dir.hpp"
#include "../fixtures/update_material.hpp"
#include "support/json.hpp"
#include "update/files.hpp"
#include "update/seam.hpp"
#include "update/tree.hpp"
#include "../fixtures/seam_trace.hpp"

namespace {

namespace fs = std::filesystem;
using fixtures::count;
using fixtures::durability_breach;
using fixtures::read_file;
using fixtures::TempDir;
using fixtures::Trace;
using fixtures::write_file;
using update::seam::Op;

TEST(Durability, EveryRenameAndNewDirectoryIsSyncedInItsDirectory) {
  TempDir dir;
  write_file(dir / "from/moved", "m");
  fs::create_directories(dir / "to");
  write_file(dir / "tree/a/b", "x");
  struct Case {
    const char* name;
    std::function<Status()> call;
    Op expected;  // a step the call must make
  };
  const std::vector<Case> cases = {
      {"state write into new directories",
       [&] { return update::write_state(dir / "n1/n2/committed.json", json::Value("v")); },
       Op::mkdir},
      {"state write over an existing file",
       [&] { return update::write_state(dir / "n1/n2/committed.json", json::Value(1)); },
       Op::rename},
      {"byte write", [&] { return update::write_bytes(dir / "n1/distribution.json", "bytes"); },
       Op::rename},
      {"rename across directories",
       [&] { return update::replace(dir / "from/moved", dir / "to/moved"); }, Op::rename},
      {"rename of a directory", [&] { return update::replace(dir / "tree", dir / "to/tree"); },
       Op::rename},
      {"directories made", [&] { return update::create_directories(dir / "d1/d2/d3"); }, Op::mkdir},
      {"renames batched, their directories synced once",
       [&]() -> Status {
         write_file(dir / "b1/x/f", "x");
         write_file(dir / "b2/y/f", "y");
         update::RenameBatch batch;
         if (auto st = batch.rename(dir / "b1/x", dir / "to/bx"); !st) return st;
         if (auto st = batch.rename(dir / "b2/y", dir / "to/by"); !st) return st;
         return batch.sync();
       },
       Op::rename},
      {"tree removed", [&] { return update::remove_owned(dir / "to/tree"); }, Op::rmdir},
      {"file removed", [&] { return update::remove_file(dir / "n1/distribution.json"); },
       Op::unlink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trace trace;
    auto st = c.call();
    update::seam::set_hook({});
    ASSERT_TRUE(st.has_value()) << st.error();
    EXPECT_GT(count(trace.steps, c.expected), 0);
    EXPECT_EQ(durability_breach(trace.steps), "");
  }
  EXPECT_EQ(read_file(dir / "n1/n2/committed.json"), "1");
  EXPECT_EQ(read_file(dir / "to/moved"), "m");
  EXPECT_FALSE(fs::exists(dir / "to/tree"));
  EXPECT_FALSE(fs::exists(dir / "n1/distribution.json"));
  // The removal's own directory sync comes after the last removal step.
  Trace trace;
  fs::create_directories(dir / "gone/x");
  ASSERT_TRUE(update::remove_owned(dir / "gone").has_value());
  ASSERT_FALSE(trace.steps.empty());
  EXPECT_EQ(trace.steps.back().op, Op::sync);
  EXPECT_EQ(trace.steps.back().path, dir.path().string());
}

// The rule itself: what it must catch, and the batch of renames it admits.
TEST(Durability, TheRuleCatchesWhatIsNotSyncedBeforeTheNextChange) {
  TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  const std::string a = (dir / "a").string(), b = (dir / "b").string();
  auto step = [](Op op, std::string path, std::string to = "") {
    return fixtures::Traced{op, std::move(path), std::move(to), false};
  };
  auto dir_step = [](Op op, std::string path, std::string to) {
    return fixtures::Traced{op, std::move(path), std::move(to), true};
  };
  struct Case {
    const char* name;
    std::vector<fixtures::Traced> steps;
    bool breach;
  };
  const std::vector<Case> cases = {
      {"rename, both directories synced",
       {step(Op::rename, a + "/x", b + "/x"), step(Op::sync, a), step(Op::sync, b)},
       false},
      {"rename, one directory left",
       {step(Op::rename, a + "/x", b + "/x"), step(Op::sync, b)},
       true},
      {"directory renames in a row, synced after the last",
       {dir_step(Op::rename, a + "/x", b + "/x"), dir_step(Op::rename, a + "/y", b + "/y"),
        step(Op::sync, b), step(Op::sync, a)},
       false},
      {"a file's rename, then a directory's, synced after",
       {step(Op::rename, a + "/j.tmp", a + "/j"), dir_step(Op::rename, b + "/t", b + "/u"),
        step(Op::sync, a), step(Op::sync, b)},
       true},
      {"a chain of renames, synced after the last",
       {dir_step(Op::rename, a + "/x", b + "/x"), dir_step(Op::rename, b + "/x", a + "/z"),
        step(Op::sync, a), step(Op::sync, b)},
       true},
      {"a rename into the name another freed",
       {dir_step(Op::rename, a + "/p", b + "/q"), dir_step(Op::rename, a + "/s", a + "/p"),
        step(Op::sync, a), step(Op::sync, b)},
       true},
      {"a change between a rename and its sync",
       {step(Op::rename, a + "/x", b + "/x"), step(Op::create, b + "/z"), step(Op::sync, a),
        step(Op::sync, b)},
       true},
      {"a new directory, then a rename before its sync",
       {step(Op::mkdir, a + "/n"), step(Op::rename, b + "/x", b + "/y"), step(Op::sync, a),
        step(Op::sync, b)},
       true},
      {"a file renamed before its content was synced",
       {step(Op::create, a + "/t"), step(Op::rename, a + "/t", a + "/f"), step(Op::sync, a)},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(durability_breach(c.steps) != "", c.breach) << durability_breach(c.steps);
  }
  // A staged tree published by a rename: a directory made inside it after the
  // file system was synced is not on disk yet.
  const std::string staged = (dir / "skill-store/staging/t/s").string();
  fs::create_directories(staged);
  fs::create_directories(dir / "skill-store/packages/s");
  const std::string published = (dir / "skill-store/packages/s/r").string();
  std::vector<fixtures::Traced> late_mkdir = {
      step(Op::syncfs, (dir / "skill-store/staging/t").string()),
      step(Op::mkdir, staged + "/more"),
      step(Op::sync, staged),
      dir_step(Op::rename, staged, published),
      step(Op::sync, dir.path().string() + "/skill-store/staging/t"),
      step(Op::sync, dir.path().string() + "/skill-store/packages/s")};
  EXPECT_NE(durability_breach(late_mkdir, true), "");
  std::swap(late_mkdir[0], late_mkdir[1]);
  std::swap(late_mkdir[1], late_mkdir[2]);
  EXPECT_EQ(durability_breach(late_mkdir, true), "");
}

TEST(Durability, ASyncThatFailsAfterTheRenameReportsTheSystemsError) {
  TempDir dir;
  write_file(dir / "s/committed.json", "\"old\"");
  bool renamed = false;
  Trace trace([&](const update::seam::Step& s) {
    if (s.op == Op::rename) renamed = true;
    return renamed && s.op == Op::sync ? EIO : 0;
  });
  auto st = update::write_state(dir / "s/committed.json", json::Value("new"));
  update::seam::set_hook({});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), "Input/output error (os error 5)");
  // The rename took place: the target holds the new content whole, which
  // may not have reached the disk.
  EXPECT_EQ(read_file(dir / "s/committed.json"), "\"new\"");
}

TEST(Seam, AFailedStepIsNotDoneAndItsErrorIsTheMessage) {
  TempDir dir;
  write_file(dir / "a", "keep");
  Trace trace([](const update::seam::Step& s) { return s.op == Op::rename ? EXDEV : 0; });
  auto st = update::write_bytes(dir / "a", "new");
  update::seam::set_hook({});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), "Invalid cross-device link (os error 18)");
  EXPECT_EQ(read_file(dir / "a"), "keep");
}

// `x` keeps trading places with a link to a look-alike directory outside
// (`decoy`). Whatever each call does, it must act in the real directory or
// refuse; the decoy must never be read, written, moved or removed.
class Swapping : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir / "x/f", "real");
    write_file(dir / "decoy/f", "DECOY");
    write_file(dir / "decoy/a", "decoy-a");
    write_file(dir / "decoy/sub/keep", "k");
    fs::create_directory_symlink(dir / "decoy", dir / "alt");
    real_dir = ::open((dir / "x").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(real_dir, 0);
    swapper = std::thread([this] {
      while (!stop.load()) {
        if (::renameat2(AT_FDCWD, (dir / "x").c_str(), AT_FDCWD, (dir / "alt").c_str(),
                        RENAME_EXCHANGE) == 0) {
          ++swaps;
        }
      }
    });
  }
  void TearDown() override {
    stop = true;
    swapper.join();
    ::close(real_dir);
    EXPECT_GT(swaps.load(), 0);
    // The decoy is exactly as it was.
    EXPECT_EQ(read_file(dir / "decoy/f"), "DECOY");
    EXPECT_EQ(read_file(dir / "decoy/a"), "decoy-a");
    EXPECT_EQ(read_file(dir / "decoy/sub/keep"), "k");
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "decoy"))
      names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"a", "f", "sub"}));
  }

  TempDir dir;
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper;
  int real_dir = -1;  // follows the real directory wherever it is moved
  static constexpr int rounds = 3000;
};

TEST_F(Swapping, ReadAndVerifyNeverSeeTheLinksTarget) {
  int refused = 0;
  for (int i = 0; i < rounds; ++i) {
    auto r = update::read(dir / "x/f", 100);
    ASSERT_TRUE(!r || *r == "real") << "read through the link";
    if (!r) {
      EXPECT_EQ(r.error(), "Linked update path");
      ++refused;
    }
    EXPECT_FALSE(update::verify_file(dir / "x/f", fixtures::file_entry("f", "DECOY")).has_value());
  }
  EXPECT_GT(refused, 0);
}

TEST_F(Swapping, WritesLandInTheRealDirectoryOrNowhere) {
  for (int i = 0; i < rounds; ++i) {
    auto st =
        i % 2 ? update::write_state(dir / "x/s.json", json::Value(static_cast<std::uint64_t>(i)))
              : update::write_bytes(dir / "x/b.bin", "bytes");
    if (!st) {
      EXPECT_EQ(st.error(), "Linked update path");
    }
  }
}

TEST_F(Swapping, RenamesAndRemovalsNeverTouchTheLinksTarget) {
  for (int i = 0; i < rounds / 3; ++i) {
    // Fresh entries in the real directory, made through its handle while
    // it keeps moving.
    int a = ::openat(real_dir, "a", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(a, 0);
    ASSERT_EQ(::write(a, "real-a", 6), 6);
    ::close(a);
    ::mkdirat(real_dir, "sub", 0755);
    auto moved = update::replace(dir / "x/a", dir / "x/b");
    if (!moved) {
      EXPECT_EQ(moved.error(), "Linked update path");
    }
    auto removed = update::remove_owned(dir / "x/sub");
    if (!removed) {
      EXPECT_EQ(removed.error(), "Linked update path");
    }
  }
}

// The same swap placed at an exact step through the seam: once the walk
// holds the parent, the write goes on in that directory, wherever it has
// been moved, and never into what now stands at its path.
TEST(Seam, ASwapAtTheCreateStepDoesNotRedirectTheWrite) {
  TempDir dir;
  write_file(dir / "x/old", "o");
  write_file(dir / "decoy/keep", "k");
  Trace trace([&](const update::seam::Step& s) {
    if (s.op == Op::create) {
      fs::rename(dir / "x", dir / "moved");
      fs::create_directory_symlink(dir / "decoy", dir / "x");
    }
    return 0;
  });
  auto st = update::write_state(dir / "x/state.json", json::Value(true));
  update::seam::set_hook({});
  ASSERT_TRUE(st.has_value()) << st.error();
  EXPECT_EQ(read_file(dir / "moved/state.json"), "true");
  EXPECT_FALSE(fs::exists(dir / "decoy/state.json"));
}

// On disk a backslash is part of a name: "a\b" is never the listed "a/b".
TEST(VerifyTree, NamesWithBackslashesAreNotListedPaths) {
  TempDir dir;
  json::Value list(json::Array{fixtures::file_entry("a/b", "x")});
  write_file(dir / "file/a/b", "x");
  write_file(dir / "file/a\\b", "x");
  EXPECT_EQ(update::verify_tree(dir / "file", list).error(), "Unexpected update inventory entry");
  write_file(dir / "directory/a/b", "x");
  write_file(dir / "directory/a\\b/c", "x");
  EXPECT_EQ(update::verify_tree(dir / "directory", list).error(), "Unexpected update directory");
}

// A FIFO where a file belongs must neither stall a call nor pass as a file.
TEST(NonRegularFiles, AreRefusedWithoutBlocking) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directories(dir / "directory");
  for (const char* name : {"fifo", "directory"}) {
    SCOPED_TRACE(name);
    auto r = update::read(dir / name, 100);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Unexpected update inventory entry");
    auto v = update::verify_file(dir / name, fixtures::file_entry(name, ""));
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error(), "Unexpected update inventory entry");
  }
  auto c = update::copy_file(dir / "fifo", dir / "copy");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), "Unexpected update inventory entry");
  EXPECT_FALSE(fs::exists(dir / "copy"));
}

}  // namespace
