/*
 * Tests the update file primitives against real files in a temporary directory: link refusal,
 * bounded reads, strict JSON reads, temporary names, atomic state and byte writes, renames, parent
 * pinning, directory identity, digest checks, tree verification and owned-tree removal. Each test
 * lays out files and links, calls one primitive, and compares either the result or the exact error
 * string, so any change to message text breaks these tests. Two tests run a second thread that
 * keeps exchanging a file or directory with a symbolic link through renameat2 with
 * RENAME_EXCHANGE. They pass only if no call ever returns the content behind the link. The Tree
 * fixture builds a staged tree together with a manifest that lists it exactly, and each inventory
 * case changes one thing in it.
 */
#include "update/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <regex>
#include <string>
#include <vector>

#include "../fixtures/temp_dir.hpp"
#include "../fixtures/update_material.hpp"
#include "support/json.hpp"
#include "support/sha256.hpp"
#include "update/pin_parents.hpp"
#include "update/tree.hpp"

namespace {

namespace fs = std::filesystem;
using fixtures::read_file;
using fixtures::TempDir;
using fixtures::write_file;

// Expected texts use the "(os error N)" form the primitives return and are compared byte for byte.
// Where a primitive prefixes the path, the tests add that prefix themselves.
const std::string enoent = "No such file or directory (os error 2)";
const std::string enotdir = "Not a directory (os error 20)";

// The fixture entry carries "size" and "sha256" keys, as the with and without cases in VerifyFile
// show by editing them. This wrapper only shortens the call.
json::Value entry(const std::string& path, std::string_view bytes) {
  return fixtures::file_entry(path, bytes);
}

// Sorted because directory iteration order is unspecified, and ElementsAre compares in order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Only links fail: missing components, even a relative path that does not exist, pass. A path that
// goes on below a regular file fails with ENOTDIR instead.
TEST(NoLinks, RefusesLinksOnThePathAndItsAncestors) {
  TempDir dir;
  write_file(dir / "real/file", "x");
  fs::create_directory_symlink(dir / "real", dir / "linked-dir");
  fs::create_symlink(dir / "real/file", dir / "linked-file");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  struct Case {
    fs::path path;
    std::string error;  // empty: passes
  } cases[] = {
      {dir / "real/file", ""},
      {dir / "missing/deeper/file", ""},
      {"relative-that-does-not-exist", ""},
      {dir / "linked-file", "Linked update path"},
      {dir / "linked-dir/file", "Linked update path"},
      {dir / "linked-dir/missing/file", "Linked update path"},
      {dir / "dangling", "Linked update path"},
      // The system follows a link named with a trailing "/" or "/." even
      // when asked not to, so those spellings must not hide one.
      {dir / "linked-dir/", "Linked update path"},
      {dir / "linked-dir/.", "Linked update path"},
      {dir / "linked-dir/./file", "Linked update path"},
      {dir / "linked-dir/.//missing/./", "Linked update path"},
      {dir / "real/./file/", ""},
      {dir / "real/file/below-a-file", enotdir},
  };
  // Expected errors are compared exactly, so "Linked update path" also carries no path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto st = update::no_links(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error();
    } else {
      // ASSERT rather than EXPECT, so error() is never read from a result that holds a value.
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error(), c.error);
    }
  }
}

// The limit is inclusive. The 100-byte file reads whole at 100 but fails at 99, and at 0. Both
// failures name the path after "File limit: ".
TEST(Read, IsBoundedByTheLimit) {
  TempDir dir;
  write_file(dir / "f", std::string(100, 'a'));
  auto whole = update::read(dir / "f", 100);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ(*whole, std::string(100, 'a'));
  auto over = update::read(dir / "f", 99);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "File limit: " + (dir / "f").string());
  auto empty = update::read(dir / "f", 0);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "File limit: " + (dir / "f").string());
}

// A missing intermediate directory gives the bare ENOENT text with no path, unlike verify_file's
// "path: error" form.
TEST(Read, ReportsMissingFilesAndLinks) {
  TempDir dir;
  write_file(dir / "f", "x");
  fs::create_symlink(dir / "f", dir / "l");
  auto missing = update::read(dir / "no/such/file", 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), enoent);
  auto linked = update::read(dir / "l", 10);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error(), "Linked update path");
}

// The file keeps trading places with a link to a file outside; what is read
// or verified must never be the outside file's content.
TEST(Read, NeverFollowsAFileSwappedForALinkAfterTheCheck) {
  // "f" holds "inside" and "outside" holds "OUTSIDE"; "swap" is a link to the outside file.
  TempDir dir;
  write_file(dir / "f", "inside");
  write_file(dir / "outside", "OUTSIDE");
  fs::create_symlink(dir / "outside", dir / "swap");
  std::atomic<bool> stop{false};
  // RENAME_EXCHANGE swaps the two names atomically, so at every instant "f" is either the regular
  // file or the link, never absent.
  std::thread swapper([&] {
    while (!stop.load())
      ::renameat2(AT_FDCWD, (dir / "f").c_str(), AT_FDCWD, (dir / "swap").c_str(), RENAME_EXCHANGE);
  });
  // A refused count above zero proves the race actually put the link in place during a call.
  // Without it, zero outside reads would prove nothing.
  int read_outside = 0, verified_outside = 0, refused = 0;
  for (int i = 0; i < 4000; ++i) {
    auto r = update::read(dir / "f", 100);
    if (r && *r == "OUTSIDE") ++read_outside;
    if (!r && r.error() == "Linked update path") ++refused;
    // The entry describes the outside content, so any success means the outside file was hashed.
    if (update::verify_file(dir / "f", entry("f", "OUTSIDE"))) ++verified_outside;
  }
  // Stop is set before join, or the swapper loop would never end.
  stop = true;
  swapper.join();
  EXPECT_EQ(read_outside, 0);
  EXPECT_EQ(verified_outside, 0);
  EXPECT_GT(refused, 0);
}

// The round trip puts keys in sorted order. A repeated key is refused even when both values are
// equal.
TEST(ReadJson, ReadsValuesAndCommittedStatesStrictly) {
  TempDir dir;
  write_file(dir / "v.json", R"({"b":[1,2],"a":null})");
  auto v = update::read_json<json::Value>(dir / "v.json");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(json::write(*v), R"({"a":null,"b":[1,2]})");

  write_file(dir / "dup.json", R"({"a":1,"a":1})");
  auto dup = update::read_json<json::Value>(dir / "dup.json");
  ASSERT_FALSE(dup.has_value());
  EXPECT_THAT(dup.error(), ::testing::StartsWith("Duplicate JSON key at line 1 column"));

  write_file(dir / "c.json", R"(["x"])");
  auto c = update::read_json<update::Committed>(dir / "c.json");
  ASSERT_FALSE(c.has_value());
  // The top-level array is not rejected as such: the error names the first field's expected type,
  // u32.
  EXPECT_EQ(c.error(), "invalid type: string \"x\", expected u32");

  write_file(dir / "n.json", "null");
  auto n = update::read_json<update::Committed>(dir / "n.json");
  ASSERT_FALSE(n.has_value());
  // Null is refused as a whole state rather than read as an empty Committed.
  EXPECT_EQ(n.error(), "invalid type: null, expected struct Committed");
}

// The final extension is replaced by "<second argument>-<nanos>.<suffix>". For archive.tar.gz only
// ".gz" goes. A name with no extension, a leading-dot name and a trailing dot just gain the new
// part.
TEST(TemporaryName, ReplacesTheExtension) {
  // 2^100 is past 64 bits; the name must hold the full decimal 1267650600228229401496703205376.
  const update::uint128 big = static_cast<update::uint128>(1) << 100;
  struct Case {
    fs::path target;
    update::uint128 nanos;
    const char* suffix;
    fs::path expected;
  } cases[] = {
      {"/d/committed.json", 5, "tmp", "/d/committed.42-5.tmp"},
      {"/d/distribution.json", 7, "updating", "/d/distribution.42-7.updating"},
      {"/d/archive.tar.gz", 1, "tmp", "/d/archive.tar.42-1.tmp"},
      {"/d/noext", 1, "tmp", "/d/noext.42-1.tmp"},
      {"/d/.hidden", 1, "tmp", "/d/.hidden.42-1.tmp"},
      {"/d/trailing.", 1, "tmp", "/d/trailing.42-1.tmp"},
      {"name.json", 3, "tmp", "name.42-3.tmp"},
      {"/d/x.json", big, "tmp", "/d/x.42-1267650600228229401496703205376.tmp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update::temporary_name(c.target, 42, c.nanos, c.suffix), c.expected) << c.target;
  }
}

// Three missing parents are created. The output is compact, with "a" before "z" even though "z"
// was inserted first.
TEST(WriteState, CreatesParentsAndWritesCompactJson) {
  TempDir dir;
  fs::path target = dir / "a/b/c/state.json";
  json::Object o;
  o["z"] = 1;
  o["a"] = json::Array{json::Value(true), json::Value("t")};
  ASSERT_TRUE(update::write_state(target, json::Value(o)).has_value());
  EXPECT_EQ(read_file(target), R"({"a":[true,"t"],"z":1})");
  // The umask can only be read by setting it, so the lambda sets 0, restores the old mask and
  // returns it. New directories must get 0777 less that mask.
  EXPECT_EQ(fs::status(dir / "a").permissions(), static_cast<fs::perms>(0777 & ~[] {
              mode_t m = ::umask(0);
              ::umask(m);
              return m;
            }()));
  // Only state.json remains, so the temporary was renamed into place, not left behind.
  EXPECT_THAT(names_in(dir / "a/b/c"), ::testing::ElementsAre("state.json"));
}

// The second write replaces the content whole. The file mode is the usual 0666 less the umask, for
// example 0644 under umask 022.
TEST(WriteState, SecondWriteReplacesTheFirstAndLeavesNoTemporary) {
  TempDir dir;
  fs::path target = dir / "committed.json";
  ASSERT_TRUE(update::write_state(target, json::Value("first")).has_value());
  ASSERT_TRUE(update::write_state(target, json::Value("second")).has_value());
  EXPECT_EQ(read_file(target), "\"second\"");
  EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre("committed.json"));
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// The boundary is exact: state_limit - 2 characters serialize to state_limit bytes and are
// accepted, and one more character is refused.
TEST(WriteState, SizeLimitLeavesTargetAndAnEmptyTemporary) {
  TempDir dir;
  fs::path target = dir / "committed.json";
  ASSERT_TRUE(update::write_state(target, json::Value("old")).has_value());
  // A JSON string of n bytes serializes to n + 2.
  std::string exact(update::state_limit - 2, 'x');
  fs::path other = dir / "big.json";
  // The boundary write goes to another path, so the target keeps "old" for the failure check.
  ASSERT_TRUE(update::write_state(other, json::Value(exact)).has_value());
  EXPECT_EQ(fs::file_size(other), update::state_limit);
  fs::remove(other);

  exact.push_back('x');
  auto st = update::write_state(target, json::Value(std::move(exact)));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), "State size limit");
  EXPECT_EQ(read_file(target), "\"old\"");
  auto names = names_in(dir.path());
  ASSERT_EQ(names.size(), 2u);
  // Names sort with "committed.<digits>..." before "committed.json" because digits sort before
  // 'j', so the leftover temporary is names[0]. It is empty because the refusal happens before any
  // byte is written.
  std::regex tmp(R"(committed\.[0-9]+-[0-9]+\.tmp)");
  EXPECT_TRUE(std::regex_match(names[0], tmp)) << names[0];
  EXPECT_EQ(fs::file_size(dir / names[0]), 0u);
}

// The three spellings cover a directory link, a final-name link, and a directory link followed by
// parents that do not exist yet.
TEST(WriteState, RefusesLinkedTargetsAndPaths) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "via");
  write_file(dir / "real/old.json", "\"keep\"");
  fs::create_symlink(dir / "real/old.json", dir / "link.json");
  for (fs::path p : {dir / "via/new.json", dir / "link.json", dir / "via/deeper/new.json"}) {
    auto st = update::write_state(p, json::Value(1));
    ASSERT_FALSE(st.has_value()) << p;
    EXPECT_EQ(st.error(), "Linked update path");
  }
  // Nothing was written through any link: the real directory holds only its original file.
  EXPECT_EQ(read_file(dir / "real/old.json"), "\"keep\"");
  EXPECT_THAT(names_in(dir / "real"), ::testing::ElementsAre("old.json"));
}

// "/" has no parent, and the two writers name that case differently. A parent below a regular file
// gives ENOTDIR and leaves that file unchanged.
TEST(WriteState, ReportsMissingParentsAndParentsThatAreFiles) {
  TempDir dir;
  write_file(dir / "file", "x");
  auto no_parent = update::write_state("/", json::Value(1));
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_EQ(no_parent.error(), "No metadata parent");
  auto bytes_no_parent = update::write_bytes("/", "x");
  ASSERT_FALSE(bytes_no_parent.has_value());
  EXPECT_EQ(bytes_no_parent.error(), "No file parent");
  auto under_file = update::write_state(dir / "file/sub/state.json", json::Value(1));
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error(), enotdir);
  EXPECT_EQ(read_file(dir / "file"), "x");
}

// Records serialize fields in declaration order with camelCase names, not sorted like a
// json::Object. Unset strings are "" and the unset envelope is null.
TEST(WriteState, WritesRecordsInDeclarationOrder) {
  TempDir dir;
  update::Committed c;
  c.schema = 1;
  c.data_root = "/data";
  c.receipt = json::Object{{"txId", json::Value("t")}};
  ASSERT_TRUE(update::write_state(dir / "committed.json", c).has_value());
  EXPECT_EQ(
      read_file(dir / "committed.json"),
      R"({"schema":1,"dataRoot":"/data","appReleaseId":"","skillSetId":"","envelope":null,)"
      R"("appBase64":"","skillsBase64":"","seedSkillsBase64":"","origin":"","receipt":{"txId":"t"}})");
  auto back = update::read_json<update::Committed>(dir / "committed.json");
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, c);

  // A complete signed state with a proof goes through the file unchanged.
  fixtures::Material m;
  // Material built with one primary proof gives a complete signed Committed. Equality after the
  // round trip shows nothing is lost or reordered.
  m.proofs = {m.primary_proof()};
  m.build();
  ASSERT_TRUE(update::write_state(dir / "signed.json", m.committed).has_value());
  EXPECT_EQ(update::read_json<update::Committed>(dir / "signed.json"), m.committed);

  update::Journal j;
  j.schema = 1;
  j.tx_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  j.old = c;
  j.target = m.committed;
  j.phase = "prepared";
  ASSERT_TRUE(update::write_state(dir / "journal.json", j).has_value());
  // The journal is read as a plain value and then converted, which checks that from_value accepts
  // what write_state produced.
  auto jv = update::read_json<json::Value>(dir / "journal.json");
  ASSERT_TRUE(jv.has_value());
  EXPECT_EQ(update::from_value<update::Journal>(*jv), j);
}

TEST(WriteBytes, ReplacesTheTargetWholeAndRefusesLinks) {
  TempDir dir;
  fs::path target = dir / "sub/distribution.json";
  // The literal is split so "b" is not taken into the \x01 hex escape. Its 9 characters plus the
  // terminating NUL make the 10 bytes copied, so bytes holds two NULs.
  std::string bytes(
      "\0\x01"
      "binary\xff",
      10);
  ASSERT_TRUE(update::write_bytes(target, bytes).has_value());
  EXPECT_EQ(read_file(target), bytes);
  // An empty write must truncate to zero bytes rather than keep the old content.
  ASSERT_TRUE(update::write_bytes(target, "").has_value());
  EXPECT_EQ(read_file(target), "");
  EXPECT_THAT(names_in(dir / "sub"), ::testing::ElementsAre("distribution.json"));
  fs::create_symlink(target, dir / "link");
  auto st = update::write_bytes(dir / "link", "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), "Linked update path");
}

// After the move, "a" is gone, so repeating it fails with bare ENOENT and leaves "b" holding
// "new".
TEST(Replace, RenamesAtomicallyOrReportsTheError) {
  TempDir dir;
  write_file(dir / "a", "new");
  write_file(dir / "b", "old");
  ASSERT_TRUE(update::replace(dir / "a", dir / "b").has_value());
  EXPECT_EQ(read_file(dir / "b"), "new");
  EXPECT_FALSE(fs::exists(dir / "a"));
  auto st = update::replace(dir / "a", dir / "b");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), enoent);
}

// An ancestor-free path yields an empty collection. A directory link among the ancestors is
// refused, including through a "/." step.
TEST(PinParents, ChecksAncestorsAndHoldsNothing) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "via");
  auto ok = update::recovery::pin_parents(dir / "real/x/file.json");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_TRUE(ok->empty());
  auto linked = update::recovery::pin_parents(dir / "via/file.json");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error(), "Linked update path");
  auto dotted = update::recovery::pin_parents(dir / "via/./file.json");
  ASSERT_FALSE(dotted.has_value());
  EXPECT_EQ(dotted.error(), "Linked update path");
  // The final component itself is not a parent.
  EXPECT_TRUE(update::recovery::pin_parents(dir / "via").has_value());
  // Neither "/" nor the empty path has a parent to pin.
  for (fs::path p : {fs::path("/"), fs::path("")}) {
    auto none = update::recovery::pin_parents(p);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "No recovery parent");
  }
}

// The identity is "st_dev:st_ino" of the directory and is stable across calls.
TEST(DirectoryIdentity, NamesDeviceAndInodeAndChangesWhenReplaced) {
  TempDir dir;
  fs::create_directory(dir / "d");
  auto first = update::directory_identity(dir / "d");
  ASSERT_TRUE(first.has_value()) << first.error();
  struct stat st;
  ASSERT_EQ(::stat((dir / "d").c_str(), &st), 0);
  EXPECT_EQ(*first, std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
  EXPECT_EQ(update::directory_identity(dir / "d"), first);
  // Keep the old directory alive so its inode cannot be handed out again.
  fs::rename(dir / "d", dir / "old");
  fs::create_directory(dir / "d");
  auto second = update::directory_identity(dir / "d");
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *first);

  write_file(dir / "f", "x");
  EXPECT_EQ(update::directory_identity(dir / "f").error(), "Update identity is not a directory");
  EXPECT_EQ(update::directory_identity(dir / "missing").error(), enoent);
  fs::create_directory_symlink(dir / "d", dir / "l");
  EXPECT_EQ(update::directory_identity(dir / "l").error(), "Linked update path");
}

// Each case checks the size before the digest, and both before success.
TEST(VerifyFile, ComparesSizeAndDigest) {
  TempDir dir;
  write_file(dir / "f", "content");
  write_file(dir / "empty", "");
  fs::create_symlink(dir / "f", dir / "link");
  // Both lambdas take the entry by value and return an edited copy, so good itself is never
  // changed.
  auto with = [](json::Value e, const char* key, json::Value v) {
    (*e.as_object())[key] = std::move(v);
    return e;
  };
  auto without = [](json::Value e, const char* key) {
    e.as_object()->erase(key);
    return e;
  };
  json::Value good = entry("f", "content");
  std::string upper = support::sha256_hex("content");
  // An uppercase form of the right digest is refused, so digest comparison is case-sensitive
  // against lowercase hex.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string f = (dir / "f").string();
  struct Case {
    const char* name;
    fs::path path;
    json::Value entry;
    std::string error;
  } cases[] = {
      {"matches", dir / "f", good, ""},
      {"empty file", dir / "empty", entry("empty", ""), ""},
      {"size differs", dir / "f", with(good, "size", 8),
       "Update size mismatch: " + f + " (expected 8 bytes, found 7)"},
      {"digest differs", dir / "f", entry("f", "contenT"),
       "Update size mismatch: " + f + " (expected 7 bytes, found 7)"},
      {"uppercase digest", dir / "f", with(good, "sha256", upper), "Update hash mismatch: " + f},
      {"other digest", dir / "f", with(good, "sha256", support::sha256_hex("x")),
       "Update hash mismatch: " + f},
      {"sha256 missing", dir / "f", without(good, "sha256"), "Missing string: sha256"},
      {"size missing", dir / "f", without(good, "size"), "Invalid number: size"},
      {"size negative", dir / "f", with(good, "size", -1), "Invalid number: size"},
      {"size fraction", dir / "f", with(good, "size", 7.0), "Invalid number: size"},
      {"size over 512 MiB", dir / "f", with(good, "size", 536870913), "Invalid number: size"},
      {"missing file", dir / "nope", good, (dir / "nope").string() + ": " + enoent},
      {"linked file", dir / "link", good, "Linked update path"},
  };
  // "contenT" has the same 7 bytes, so case 3 ("digest differs") passes the size check and must
  // fail on the hash. Its expected error is set here.
  cases[3].error = "Update hash mismatch: " + f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = update::verify_file(c.path, c.entry);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error(), c.error);
    }
  }
}

// Files whose content does not match the length the system reports stand in
// for files that change while they are hashed.
TEST(VerifyFile, RefusesFilesThatGrowOrShrinkWhileRead) {
  // A process status file reports length 0 but yields bytes when read.
  fs::path grows = "/proc/" + std::to_string(::getpid()) + "/status";
  auto grew = update::verify_file(grows, entry("status", ""));
  ASSERT_FALSE(grew.has_value());
  EXPECT_EQ(grew.error(), "Update file grew");

  // A sysfs attribute reports a whole page but yields only a few bytes.
  fs::path shrinks = "/sys/kernel/mm/transparent_hugepage/enabled";
  struct stat st;
  // Skipped where the attribute is absent or does not report exactly 4096 bytes.
  if (::lstat(shrinks.c_str(), &st) != 0 || st.st_size != 4096)
    GTEST_SKIP() << "no sysfs attribute";
  // The entry claims 4096 bytes, so the size matches the stat and the short read shows up as a
  // hash mismatch.
  json::Value e = entry("enabled", std::string(4096, 'x'));
  auto shrank = update::verify_file(shrinks, e);
  ASSERT_FALSE(shrank.has_value());
  EXPECT_EQ(shrank.error(), "Update hash mismatch: " + shrinks.string());
}

// A small staged tree and the manifest that lists it exactly.
struct Tree {
  // Members are initialized in declaration order, dir and then files, before this body runs, so
  // root() and files are ready here.
  Tree() {
    for (const auto& [p, bytes] : files) write_file(root() / p, bytes);
  }
  fs::path root() const { return dir / "root"; }
  // Built from the same files vector, so the manifest lists the tree exactly: one entry per file
  // and nothing else.
  json::Value list() const {
    json::Array a;
    for (const auto& [p, bytes] : files) a.push_back(entry(p, bytes));
    return json::Value(std::move(a));
  }
  // Folds the result into one string, "" on success, so cases compare a single value.
  std::string verify() const {
    auto st = update::verify_tree(root(), list());
    return st ? "" : st.error();
  }

  TempDir dir;
  // Includes an empty file and a hidden directory, both of which must verify like any other entry.
  std::vector<std::pair<std::string, std::string>> files{{"a.txt", "alpha"},
                                                         {"sub/b.bin", std::string("\0b", 2)},
                                                         {"sub/deep/c", ""},
                                                         {".git/config", "c"}};
};

TEST(VerifyTree, AcceptsTheExactTree) { EXPECT_EQ(Tree().verify(), ""); }

// Each case starts from a fresh Tree, makes one change, and expects one error. The error is a
// function because some messages embed the tree's root path.
TEST(VerifyTree, RefusesInventoryDifferences) {
  struct Case {
    const char* name;
    std::function<void(Tree&)> change;
    std::function<std::string(const Tree&)> error;
  };
  // Wraps a fixed message as a function that ignores the tree.
  auto is = [](std::string e) { return [e](const Tree&) { return e; }; };
  const Case cases[] = {
      {"extra file", [](Tree& t) { write_file(t.root() / "sub/extra", "e"); },
       is("Unexpected update inventory entry")},
      {"name in other case", [](Tree& t) { fs::rename(t.root() / "a.txt", t.root() / "A.txt"); },
       is("Unexpected update inventory entry")},
      {"missing file", [](Tree& t) { fs::remove(t.root() / "sub/b.bin"); },
       is("Incomplete update inventory")},
      {"empty directory that should hold a file",
       [](Tree& t) { fs::remove(t.root() / "sub/deep/c"); }, is("Incomplete update inventory")},
      {"empty unlisted directory", [](Tree& t) { fs::create_directory(t.root() / "empty"); },
       is("Unexpected update directory")},
      {"directory named like the start of a listed one",
       [](Tree& t) { fs::create_directories(t.root() / "sub/dee"); },
       is("Unexpected update directory")},
      {"directory where a file is listed",
       [](Tree& t) {
         fs::remove(t.root() / "a.txt");
         fs::create_directories(t.root() / "a.txt");
       },
       is("Unexpected update directory")},
      {"fifo", [](Tree& t) { ASSERT_EQ(::mkfifo((t.root() / "sub/pipe").c_str(), 0600), 0); },
       is("Unexpected update inventory entry")},
      {"link inside the tree",
       [](Tree& t) {
         fs::remove(t.root() / "a.txt");
         fs::create_symlink(t.root() / "sub/b.bin", t.root() / "a.txt");
       },
       is("Linked update path")},
      {"linked directory",
       [](Tree& t) {
         // The real directory moves outside and a link takes its place, so the contents match and
         // only the link is wrong.
         fs::rename(t.root() / "sub/deep", t.dir / "deep");
         fs::create_directory_symlink(t.dir / "deep", t.root() / "sub/deep");
       },
       is("Linked update path")},
      {"non-UTF-8 name", [](Tree& t) { write_file(t.root() / "bad\xff", "x"); },
       is("Non-Unicode path")},
      {"changed content", [](Tree& t) { write_file(t.root() / "a.txt", "alphA"); },
       [](const Tree& t) { return "Update hash mismatch: " + (t.root() / "a.txt").string(); }},
      {"changed length", [](Tree& t) { write_file(t.root() / "sub/deep/c", "!"); },
       [](const Tree& t) {
         // Size is checked before the digest, so a length change reports the sizes: 0 listed, 1
         // found.
         return "Update size mismatch: " + (t.root() / "sub/deep/c").string() +
                " (expected 0 bytes, found 1)";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    c.change(t);
    EXPECT_EQ(t.verify(), c.error(t));
  }
}

// An empty or null list fails on its count before the root is looked at. A linked root is refused,
// and a missing root gives bare ENOENT.
TEST(VerifyTree, ChecksTheListAndTheRootFirst) {
  Tree t;
  EXPECT_EQ(update::verify_tree(t.root(), json::Value(json::Array{})).error(), "File count limit");
  EXPECT_EQ(update::verify_tree(t.root(), json::Value()).error(), "File count limit");
  fs::create_directory_symlink(t.root(), t.dir / "via");
  EXPECT_EQ(update::verify_tree(t.dir / "via", t.list()).error(), "Linked update path");
  EXPECT_EQ(update::verify_tree(t.dir / "absent", t.list()).error(), enoent);
}

// A directory of the tree keeps trading places with a link to a look-alike
// directory outside it while the tree is verified. The manifest describes
// the look-alike's file, so a verification that ever succeeds has read
// through the link: every open must stay below directories already checked.
TEST(VerifyTree, NeverFollowsADirectorySwappedForALinkDuringTheCheck) {
  TempDir dir;
  // Both contents are 4096 bytes, so the size check cannot tell them apart and only the digest
  // can.
  const std::string inside(4096, 'A');
  const std::string outside(4096, 'B');
  write_file(dir / "root/sub/f", inside);
  write_file(dir / "root/other", "o");
  write_file(dir / "outside/f", outside);
  fs::create_directory_symlink(dir / "outside", dir / "swap");
  // The manifest describes the outside content, so a success can only come from reading through
  // the link.
  json::Value list(json::Array{entry("other", "o"), entry("sub/f", outside)});

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      if (::renameat2(AT_FDCWD, (dir / "root/sub").c_str(), AT_FDCWD, (dir / "swap").c_str(),
                      RENAME_EXCHANGE) == 0) {
        ++swaps;
      }
    }
  });
  std::map<std::string, int> outcomes;
  // The loop stops at the first success; operator[] inserts a zero count for "" the first time it
  // is read.
  for (int i = 0; i < 4000 && outcomes[""] == 0; ++i) {
    auto st = update::verify_tree(dir / "root", list);
    ++outcomes[st ? "" : st.error()];
  }
  stop = true;
  swapper.join();
  // At least one exchange must have happened, or the test proved nothing.
  EXPECT_GT(swaps.load(), 0);
  EXPECT_EQ(outcomes[""], 0) << "verified through a swapped-in link";
  // The check refused the link whenever it met one.
  EXPECT_GT(outcomes["Linked update path"], 0);
}

// An absent path succeeds with nothing to do, and a regular file is refused with ENOTDIR and kept.
TEST(RemoveOwned, RemovesLinkFreeTreesOnly) {
  TempDir dir;
  EXPECT_TRUE(update::remove_owned(dir / "absent").has_value());

  write_file(dir / "file", "x");
  auto on_file = update::remove_owned(dir / "file");
  ASSERT_FALSE(on_file.has_value());
  EXPECT_EQ(on_file.error(), enotdir);
  EXPECT_TRUE(fs::exists(dir / "file"));

  write_file(dir / "tree/a/b/c", "x");
  write_file(dir / "tree/d", "y");
  write_file(dir / "outside/keep", "k");
  fs::create_directory_symlink(dir / "outside", dir / "tree/a/b/link");
  // A link deep inside the tree causes a refusal before anything is deleted: both files are still
  // present afterwards.
  auto linked = update::remove_owned(dir / "tree");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error(), "Linked update path");
  EXPECT_TRUE(fs::exists(dir / "tree/a/b/c"));
  EXPECT_TRUE(fs::exists(dir / "tree/d"));

  fs::remove(dir / "tree/a/b/link");
  // With the link gone, the whole tree is removed, and the directory it once pointed at is
  // untouched.
  ASSERT_TRUE(update::remove_owned(dir / "tree").has_value());
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_TRUE(fs::exists(dir / "outside/keep"));

  fs::create_directory_symlink(dir / "outside", dir / "top-link");
  // The trailing "/" and "/." spellings would make the system follow the top link, so each must
  // still be refused and the outside file kept.
  for (const char* spelling : {"top-link", "top-link/", "top-link/."}) {
    SCOPED_TRACE(spelling);
    auto st = update::remove_owned(dir / spelling);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), "Linked update path");
    EXPECT_TRUE(fs::exists(dir / "outside/keep"));
  }
}

}  // namespace
