// The apply transaction and initialization on real installations.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../fixtures/installation.hpp"
#include "engine_fixture.hpp"
#include "../fixtures/temp_dir.hpp"
#include "update/context.hpp"
#include "update/engine/start_once.hpp"
#include "update/seam.hpp"
#include "../fixtures/crash_points.hpp"
#include "update/files.hpp"

namespace {

using namespace engine_test;

namespace fs = std::filesystem;
using fixtures::read_file;
using fixtures::TempDir;

TEST(Apply, SeedThenTwoUpdates) {
  TempDir dir;
  fixtures::Installation inst(v1(), dir.path());
  add_saved_dialogs(inst);
  auto context = inst.context();
  // The first initialize publishes the seed, so current() reports origin "app-seed" rather than an
  // update.
  ASSERT_EQ(message(context->initialize()), "");
  auto seeded = context->current();
  ASSERT_TRUE(seeded.has_value()) << seeded.error();
  EXPECT_EQ(seeded->origin, "app-seed");

  // stage gets true for v2 and false for v3. This is the same pairing the crash-point scenarios
  // call tree swapped and tree kept.
  inst.stage(v2(), tx2, true);
  ASSERT_EQ(message(context->apply(tx2, v2().digest(), {}, {}, healthy())), "");
  EXPECT_EQ(read_file(inst.install_root() / "resources/app/server.js"), "console.log('v2')");
  // The keys appear in sorted order here, as they do in every last-attempt record these tests
  // compare.
  EXPECT_EQ(read_file(inst.install_root() / ".updates/last-attempt.json"),
            R"({"ok":true,"txId":")" + tx2 + "\"}");
  ASSERT_EQ(message(context->initialize()), "");

  inst.stage(v3(), tx3, false);
  ASSERT_EQ(message(context->apply(tx3, v3().digest(), {}, {}, healthy())), "");
  auto at_v3 = context->current();
  ASSERT_TRUE(at_v3.has_value()) << at_v3.error();
  // After an update, the committed skill set is v3's skills document, not its seed document.
  EXPECT_EQ(at_v3->skill_set_id, fixtures::skill_set_id(v3().skills_doc()));
  // A successful apply with no postponed cleanup leaves no journal behind.
  EXPECT_FALSE(fs::exists(inst.install_root() / ".updates/journal.json"));
}

// An installation seeded from v1 with v2 staged.
struct Staged {
  TempDir dir;
  // The member order matters: dir must exist before inst is built in it, and inst before context
  // is taken from it.
  fixtures::Installation inst{v1(), dir.path()};
  std::shared_ptr<update::Context> context = inst.context();
  Staged() {
    add_saved_dialogs(inst);
    // initialize commits v1 before v2 is staged, because apply works from a committed state.
    EXPECT_EQ(message(context->initialize()), "");
    inst.stage(v2(), tx2, true);
  }
  // The defaults give a probe that always reports healthy and no cancellation probes. Note that
  // context->apply takes the probes in a different order: preparing, then committing, then health.
  Status apply(const update::Context::HealthProbe& health = healthy(),
               const update::Context::CancelProbe& preparing = {},
               const update::Context::CancelProbe& committing = {}) {
    return context->apply(tx2, v2().digest(), preparing, committing, health);
  }
  // Raw bytes are read so that tests can show a refusal rewrote nothing, not even with equal
  // content.
  std::string committed() const {
    return read_file(inst.install_root() / ".updates/committed.json");
  }
  std::string last_attempt() const {
    return read_file(inst.install_root() / ".updates/last-attempt.json");
  }
};

// Each case gets a fresh Staged, may damage it, and calls apply with possibly altered ids. It
// expects the exact refusal, unchanged committed.json bytes and v1's server.js still in place.
TEST(Apply, RefusalsBeforeTheJournalChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(Staged&)> arrange;
    std::string tx, digest;  // empty: the staged ones
    std::string expected;
  };
  // This is 64 hex characters in upper case, so only the case makes it invalid. Likewise, the
  // upper-cased tx2 below is refused as a transaction id.
  const std::string upper = "ABCDEF0000000000000000000000000000000000000000000000000000000000";
  const std::vector<Case> cases = {
      {"open journal",
       [](Staged& s) {
         // Any journal file, even "{}", makes apply refuse before it looks at anything else.
         fixtures::write_file(s.inst.install_root() / ".updates/journal.json", "{}");
       },
       "", "", "An update requires recovery"},
      {"bad transaction id",
       {},
       "0F8FAD5B-D9CB-469F-A165-70867728950E",
       "",
       "Invalid transaction id"},
      {"uppercase digest", {}, "", upper, "Invalid SHA256"},
      {"plan for another transaction",
       {},
       "11111111-2222-4333-8444-555555555555",
       "",
       "Transaction plan mismatch"},
      {"backup left over",
       [](Staged& s) {
         std::filesystem::create_directories(s.inst.install_root() / ".updates/tx/previous");
       },
       "", "", "Unknown previous release backup"},
      {"replayed catalog",
       [](Staged& s) {
         // Sequence 9 with a foreign digest lies above v2's catalog sequence, so v2's catalog
         // counts as a replay.
         fixtures::write_file(s.inst.install_root() / ".updates/highest.json",
                              R"({"digest":")" + std::string(64, 'a') + R"(","sequence":9})");
       },
       "", "", "Replayed signed catalog"},
      {"missing watermark",
       [](Staged& s) { std::filesystem::remove(s.inst.install_root() / ".updates/highest.json"); },
       "", "", "Missing accepted-sequence watermark"},
      {"missing staged skill",
       [](Staged& s) {
         // The operating system's error text passes through unchanged when a staged skill package
         // is gone.
         std::filesystem::remove_all(s.inst.data_root() / "skill-store/staging" / tx2 / "planner");
       },
       "", "", "No such file or directory (os error 2)"},
      {"cancelled", {}, "", "", "Update cancelled before commit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Staged s;
    if (c.arrange) c.arrange(s);
    const std::string before = s.committed();
    // Only the case named "cancelled" makes the preparing probe answer true, on its first call.
    const bool cancel = std::string(c.name) == "cancelled";
    auto st = s.context->apply(
        c.tx.empty() ? tx2 : c.tx, c.digest.empty() ? v2().digest() : c.digest,
        [&] { return cancel; }, {}, healthy());
    EXPECT_EQ(message(st), c.expected);
    EXPECT_EQ(s.committed(), before);
    EXPECT_EQ(read_file(s.inst.install_root() / "resources/app/server.js"), "console.log('v1')");
  }
}

TEST(Apply, WatermarkAcceptsOnlyTheSameCatalogOrAHigherSequence) {
  Staged s;
  auto release = s.context->binding(*s.context->current());
  ASSERT_TRUE(release.has_value());
  // Each call overwrites highest.json before asking floor, so the cases do not depend on each
  // other.
  auto floor = [&](std::uint64_t seq, const std::string& digest) {
    fixtures::write_file(
        s.inst.install_root() / ".updates/highest.json",
        R"({"digest":")" + digest + R"(","sequence":)" + std::to_string(seq) + "}");
    return message(update::Context::floor(s.inst.install_root(), *release));
  };
  // The release bound to Staged's current state is v1's catalog at sequence 1. The same sequence
  // passes only with the same digest, and any higher sequence is a replay whatever the digest.
  const std::string own = release->catalog_digest, other(64, 'b');
  EXPECT_EQ(floor(1, own), "");  // the same catalog again
  EXPECT_EQ(floor(1, other), "Replayed signed catalog");
  EXPECT_EQ(floor(2, own), "Replayed signed catalog");
  // Zero is not a valid sequence, so a real watermark is at least 1.
  EXPECT_EQ(floor(0, own), "Invalid number: sequence");
  EXPECT_EQ(floor(1, "XYZ"), "Invalid SHA256");
  // Accepted from a lower sequence: the watermark now names this catalog.
  std::filesystem::remove(s.inst.install_root() / ".updates/highest.json");
  // A missing watermark is refused, not read as zero.
  EXPECT_EQ(message(update::Context::floor(s.inst.install_root(), *release)),
            "Missing accepted-sequence watermark");
  EXPECT_EQ(floor(0 + 1, own), "");
  EXPECT_EQ(read_file(s.inst.install_root() / ".updates/highest.json"),
            R"({"digest":")" + own + R"(","sequence":1})");
}

TEST(Apply, AFailingHealthProbeBringsTheOldTreeBackAndIsRecorded) {
  // before is captured so the test can show the rollback restored committed.json byte for byte.
  Staged s;
  const std::string before = s.committed();
  auto st = s.apply([](const std::filesystem::path& root, const std::filesystem::path& work,
                       const json::Value& expected) -> Status {
    // The probe sees the candidate in place and its expectation written.
    EXPECT_EQ(read_file(root / "resources/app/server.js"), "console.log('v2')");
    EXPECT_TRUE(std::filesystem::exists(work / "expected.json"));
    EXPECT_NE(expected.find("skillStore"), nullptr);
    // The failure text comes back from apply and is also recorded in last-attempt.json.
    return fail("health: agent did not answer");
  });
  EXPECT_EQ(message(st), "health: agent did not answer");
  EXPECT_EQ(s.committed(), before);
  EXPECT_EQ(read_file(s.inst.install_root() / "resources/app/server.js"), "console.log('v1')");
  EXPECT_EQ(s.last_attempt(), R"({"error":"health: agent did not answer"})");
  // The rejected candidate tree is kept under .updates/failed/<tx>, not deleted.
  EXPECT_TRUE(std::filesystem::exists(s.inst.install_root() / ".updates/failed" / tx2 /
                                      "resources/app/server.js"));
  EXPECT_FALSE(std::filesystem::exists(s.inst.install_root() / ".updates/journal.json"));
  // The watermark raised by the refused attempt stays.
  EXPECT_NE(read_file(s.inst.install_root() / ".updates/highest.json").find("\"sequence\":2"),
            std::string::npos);
}

TEST(Apply, CancellationAtEachPointLeavesTheOldState) {
  // Point 1 cancels at the preparing probe's first call. Points 2 to 4 cancel at the committing
  // probe's first, second or third call. For example, point 3 answers true once asked reaches 2.
  // So the committing probe must be consulted at least three times before the commit.
  for (int point = 1; point <= 4; ++point) {
    SCOPED_TRACE(point);
    Staged s;
    const std::string before = s.committed();
    int asked = 0;
    auto probe = [&] { return ++asked == point; };
    auto st = point == 1 ? s.apply(healthy(), probe, {})
                         : s.apply(healthy(), {}, [&] { return ++asked == point - 1; });
    EXPECT_EQ(message(st), "Update cancelled before commit");
    EXPECT_EQ(s.committed(), before);
    EXPECT_EQ(read_file(s.inst.install_root() / "resources/app/server.js"), "console.log('v1')");
    EXPECT_FALSE(std::filesystem::exists(s.inst.install_root() / ".updates/journal.json"));
  }
}

TEST(Apply, ACleanupThatFailsAfterTheCommitIsPostponed) {
  Staged s;
  // A link in the health work area makes its removal refuse.
  std::filesystem::create_directories(s.inst.install_root() / ".updates/health" / tx2);
  // The link points at the filesystem root, so a cleanup that followed links would reach
  // everything. The engine refuses the path instead.
  std::filesystem::create_directory_symlink(
      "/", s.inst.install_root() / ".updates/health" / tx2 / "root");
  // The commit itself still succeeds; only the cleanup is postponed.
  EXPECT_EQ(message(s.apply()), "");
  // The record keeps ok and txId and adds cleanupPending. Its error holds the postponement text
  // followed by the cause, "Linked update path".
  EXPECT_EQ(
      s.last_attempt(),
      R"({"cleanupPending":true,"error":"Очистка обновления отложена: Linked update path","ok":true,"txId":")" +
          tx2 + "\"}");
  // The journal stays until recovery finishes the cleanup, so another apply is refused until then.
  EXPECT_TRUE(std::filesystem::exists(s.inst.install_root() / ".updates/journal.json"));
  EXPECT_EQ(message(s.context->apply(tx2, v2().digest(), {}, {}, healthy())),
            "An update requires recovery");
}

TEST(Initialize, AbandonsAStageThatWasNeverJournaled) {
  Staged s;
  EXPECT_EQ(message(s.context->initialize()), "");
  // A stage with no journal is not resumed. It is moved under abandoned with its plan.json.
  EXPECT_FALSE(std::filesystem::exists(s.inst.install_root() / ".updates/next"));
  auto abandoned = s.inst.install_root() / ".updates/abandoned";
  ASSERT_TRUE(std::filesystem::exists(abandoned));
  // Only the first entry is checked, because one abandoned stage is expected.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::directory_iterator(abandoned)->path() /
                                      "plan.json"));
}

// A first start cut short while it copied the seed skills: the next one
// clears what the copy left and publishes the seed whole. What is not the
// engine's own leftover, a link in the staging folder's place or below it, is
// refused and nothing it leads to is touched.
TEST(Initialize, LeftoversOfAnInterruptedSeedCopy) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& staging, const fs::path& decoy)> arrange;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a partial copy",
       [](const fs::path& staging, const fs::path&) {
         fixtures::write_file(staging / "starter/SKILL.md", "# Sta");
         fixtures::write_file(staging / "writer/templates/half.txt", "");
       },
       ""},
      {"an empty staging folder",
       [](const fs::path& staging, const fs::path&) { fs::create_directories(staging); }, ""},
      {"the staging folder is a link",
       [](const fs::path& staging, const fs::path& decoy) {
         fs::create_directories(staging.parent_path());
         fs::create_directory_symlink(decoy, staging);
       },
       "Linked update path"},
      {"a link inside the staging folder",
       [](const fs::path& staging, const fs::path& decoy) {
         fs::create_directories(staging / "starter");
         fixtures::write_file(staging / "starter/SKILL.md", "# Sta");
         fs::create_directory_symlink(decoy, staging / "starter/more");
       },
       "Linked update path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The installation sits in a subfolder so that the decoy lies outside both of its roots.
    fixtures::Installation inst(v1(), dir.path() / "w");
    const fs::path decoy = dir.path() / "decoy";
    fixtures::write_file(decoy / "SKILL.md", "keep me");
    const fs::path staging = inst.data_root() / "skill-store/staging/seed";
    c.arrange(staging, decoy);
    // Two starts must give the same answer, so a cleared leftover must not turn into a refusal the
    // second time.
    for (int start = 0; start < 2; ++start) {
      EXPECT_EQ(message(inst.context()->initialize()), c.expected);
    }
    // Whether or not the start refused, the folder the link points to keeps its single file
    // untouched.
    EXPECT_EQ(read_file(decoy / "SKILL.md"), "keep me");
    EXPECT_EQ(fixtures::snapshot(decoy).size(), 1u);
    if (!c.expected.empty()) continue;
    EXPECT_EQ(message(inst.context()->check_skills(inst.data_root(), v1().seed_doc())), "");
    // The first entry under packages/starter is taken as the published package.
    const fs::path package =
        *fs::directory_iterator(inst.data_root() / "skill-store/packages/starter");
    // The truncated "# Sta" from the partial copy was replaced by the seed's full SKILL.md.
    EXPECT_EQ(read_file(package / "SKILL.md"), "# Starter\n");
  }
}

// A reseed that finds a damaged package quarantines it under the seed's
// name; an earlier reseed's quarantine there is moved aside, not in the way.
TEST(Initialize, AReseedAfterAnEarlierQuarantineOfTheSameSkill) {
  TempDir dir;
  fixtures::Installation inst(v1(), dir.path() / "w");
  ASSERT_EQ(message(inst.context()->initialize()), "");
  const fs::path store = inst.data_root() / "skill-store";
  const fs::path package =
      *fs::directory_iterator(inst.data_root() / "skill-store/packages/starter");
  for (int reseed = 0; reseed < 2; ++reseed) {
    SCOPED_TRACE(reseed);
    // The marker differs each round so the test can tell which reseed quarantined which copy.
    fixtures::write_file(package / "SKILL.md", "damaged " + std::to_string(reseed));
    // With active.json and the saved-dialog index both removed, the next initialize reseeds the
    // store.
    fs::remove(store / "active.json");
    fs::remove(inst.data_root() / "conversations.json");
    EXPECT_EQ(message(inst.context()->initialize()), "");
    EXPECT_EQ(read_file(package / "SKILL.md"), "# Starter\n");
    EXPECT_EQ(read_file(store / "quarantine/seed/starter/SKILL.md"),
              "damaged " + std::to_string(reseed));
  }
  // Every quarantine entry other than seed must be an earlier round moved aside. Only round 0 ends
  // up there, because round 1 still sits under seed.
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(store / "quarantine")) {
    if (e.path().filename() != "seed") aside.push_back(read_file(e.path() / "starter/SKILL.md"));
  }
  EXPECT_EQ(aside, std::vector<std::string>{"damaged 0"});
}

TEST(Recover, RefusesJournalsItCannotTrust) {
  Staged s;
  auto journal_with = [&](const std::function<void(update::Journal&)>& edit) {
    auto old = s.context->current();
    // The journal is in phase "prepared", with both old and target set to the current state and
    // the identities of both roots recorded. Its target then gets a made-up release id, and each
    // call adds one edit.
    update::Journal j{1,
                      tx2,
                      *old,
                      *old,
                      "prepared",
                      *update::directory_identity(s.inst.install_root()),
                      *update::directory_identity(s.inst.data_root())};
    j.target.app_release_id = std::string(64, 'c');
    edit(j);
    ASSERT_EQ(message(update::write_state(s.inst.install_root() / ".updates/journal.json", j)), "");
  };
  journal_with([](update::Journal& j) { j.phase = "committed"; });
  EXPECT_EQ(message(s.context->recover()), "Unknown update journal");
  // The identity "1:2" differs from the recorded one for the install root, so recovery refuses
  // instead of acting on another directory.
  journal_with([](update::Journal& j) { j.install_identity = "1:2"; });
  EXPECT_EQ(message(s.context->recover()),
            "Pending update directory identity changed; restore the original profile");
  journal_with([](update::Journal& j) { j.old.receipt = json::Value("other"); });
  // A receipt that is a bare string, not an object, is refused; only that refusal is asserted, not
  // its text.
  EXPECT_NE(message(s.context->recover()), "");
  // Both records bind, and the committed state is neither of them.
  const std::string data = s.inst.data_root().string();
  journal_with([&](update::Journal& j) {
    j.old.receipt = json::Object{{"txId", json::Value("someone else's")}};
    // The target is v2 committed into this data root, with a receipt naming another transaction.
    // Both records can then match, and committed.json names neither.
    j.target = v2().committed(data, "update", tx2);
  });
  EXPECT_EQ(message(s.context->recover()), "Ambiguous commit/journal; repair required");
  // An ambiguous journal is left in place so that a repair can still read it.
  EXPECT_TRUE(std::filesystem::exists(s.inst.install_root() / ".updates/journal.json"));
  // A roll-back that would have to overwrite a tree an earlier transaction of
  // the same id left behind stops before any tree moves.
  journal_with([&](update::Journal& j) { j.target = v2().committed(data, "update", tx2); });
  for (const auto& [path, content] : v1().tree) {
    fixtures::write_file(s.inst.install_root() / ".updates/tx/previous/resources" / path, content);
  }
  // A failed/tx2/resources folder already exists, so rolling back would have to overwrite it.
  std::filesystem::create_directories(s.inst.install_root() / ".updates/failed" / tx2 /
                                      "resources");
  EXPECT_EQ(message(s.context->recover()), "Ambiguous rollback resources");
  // Nothing moved: the backup and the live v1 tree are both still where they were.
  EXPECT_TRUE(std::filesystem::exists(s.inst.install_root() /
                                      ".updates/tx/previous/resources/app/server.js"));
  EXPECT_EQ(read_file(s.inst.install_root() / "resources/app/server.js"), "console.log('v1')");
}

TEST(Initialize, RefusesWhatItCannotReconcile) {
  struct Case {
    const char* name;
    std::function<void(fixtures::Installation&)> arrange;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a watermark above the seed's catalog",
       [](fixtures::Installation& i) {
         // Sequence 5 with a foreign digest lies above the seed's catalog, which is at sequence 1.
         fixtures::write_file(i.install_root() / ".updates/highest.json",
                              R"({"digest":")" + std::string(64, 'a') + R"(","sequence":5})");
       },
       "Replayed signed catalog"},
      {"a committed state without watermark",
       [](fixtures::Installation& i) {
         ASSERT_EQ(message(i.context()->initialize()), "");
         std::filesystem::remove(i.install_root() / ".updates/highest.json");
       },
       "No such file or directory (os error 2)"},
      {"a malformed watermark",
       [](fixtures::Installation& i) {
         ASSERT_EQ(message(i.context()->initialize()), "");
         fixtures::write_file(i.install_root() / ".updates/highest.json",
                              R"({"digest":"x","sequence":1})");
       },
       "Invalid SHA256"},
      {"a saved-dialog index that is no index",
       [](fixtures::Installation& i) {
         // version 2 without a conversations array is not accepted as an index.
         fixtures::write_file(i.data_root() / "conversations.json", R"({"version":2})");
       },
       "Invalid conversations index"},
      {"a tampered tree",
       [](fixtures::Installation& i) {
         fixtures::write_file(i.install_root() / "resources/app/server.js", "evil");
       },
       "Update size mismatch: " +
           std::string("{root}/resources/app/server.js (expected 17 bytes, found 4)")},
      {"an installer intent without a schema",
       [](fixtures::Installation& i) {
         fixtures::write_file(i.install_root() / ".updates/installer.json", "{}");
       },
       "Unknown installer intent; repair required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fixtures::Installation inst(v1(), dir.path());
    c.arrange(inst);
    std::string expected = c.expected;
    if (auto at = expected.find("{root}"); at != std::string::npos) {
      // 6 is the length of "{root}", so the placeholder is replaced by the real install root.
      expected.replace(at, 6, inst.install_root().string());
    }
    EXPECT_EQ(message(inst.context()->initialize()), expected);
  }
}

// A commit that got as far as its committed state and no further: the next
// initialization rolls forward and says so.
TEST(Initialize, RollsForwardACommitThatWasCutShort) {
  Staged s;
  auto run = fixtures::run_in_child([&] {
    update::seam::set_hook([](const update::seam::Step& step) {
      // This flag lives only in the child, so the hook is armed only after the rename that
      // publishes committed.json.
      static bool committed = false;
      // Syncs are let through so the committed rename can still be made durable. The next step
      // that changes the disk exits the child as a crash.
      if (committed && update::seam::changes_disk(step.op) && step.op != update::seam::Op::sync)
        ::_exit(fixtures::crash_exit_code);
      if (step.op == update::seam::Op::rename && std::string_view(step.to_name) == "committed.json")
        committed = true;
      return 0;
    });
    return s.apply();
  });
  ASSERT_TRUE(run.crashed);
  // The child died after the commit but before cleanup, so the journal is still present.
  EXPECT_TRUE(std::filesystem::exists(s.inst.install_root() / ".updates/journal.json"));
  EXPECT_EQ(message(s.context->initialize()), "");
  // The roll-forward is recorded as a success marked recovered.
  EXPECT_EQ(s.last_attempt(), R"({"ok":true,"recovered":true,"txId":")" + tx2 + "\"}");
  EXPECT_EQ(s.context->current()->app_release_id, fixtures::sha(v2().material.app_bytes));
  EXPECT_FALSE(std::filesystem::exists(s.inst.install_root() / ".updates/journal.json"));
  // Finishing the commit also removes the backup of the previous tree.
  EXPECT_FALSE(std::filesystem::exists(s.inst.install_root() / ".updates/tx/previous"));
}

TEST(Engine, ChildContextAndNoteFailure) {
  Staged s;
  EXPECT_EQ(
      *s.context->child_context(),
      R"({"dataRoot":")" + s.inst.data_root().string() + R"(","installRoot":")" +
          s.inst.install_root().string() +
          R"(","trust":{"allowInsecure":false,"baseUrl":"https://updates.example.test/","channel":"stable","keyId":"release-key-1","platform":"windows-x64","publicKey":")" +
          s.context->trust.public_key + "\"}}");
  // With no earlier record, note_failure writes only the error.
  EXPECT_EQ(message(s.context->note_failure("first")), "");
  EXPECT_EQ(s.last_attempt(), R"({"error":"first"})");
  fixtures::write_file(s.inst.install_root() / ".updates/journal.json", "{}");
  fixtures::write_file(s.inst.install_root() / ".updates/last-attempt.json",
                       R"({"cleanupPending":true,"ok":false})");
  // An existing record keeps its fields and gets the new error added, so cleanupPending is not
  // lost.
  EXPECT_EQ(message(s.context->note_failure("second")), "");
  EXPECT_EQ(s.last_attempt(), R"({"cleanupPending":true,"error":"second","ok":false})");
}

TEST(Engine, StartOnceForgetsTheRememberedPortOnlyWhenTheStartFails) {
  TempDir dir;
  const auto port = dir / "backend-port";
  std::function<Result<int>()> fails = [] { return Result<int>(fail("backend did not start")); };
  std::function<Result<int>()> starts = [] { return Result<int>(7); };
  fixtures::write_file(port, "4123");
  // A successful start leaves the remembered port file in place.
  EXPECT_EQ(update::start_once(port, starts), Result<int>(7));
  EXPECT_TRUE(std::filesystem::exists(port));
  const std::function<bool(const std::string&)> abandoned = [](const std::string& message) {
    return message == "backend did not start";
  };
  // When the predicate says the start was abandoned, the failure leaves the port file alone.
  EXPECT_EQ(update::start_once(port, fails, abandoned).error(), "backend did not start");
  EXPECT_EQ(read_file(port), "4123") << "an abandoned start keeps the port";
  // Without that predicate, a failed start deletes the port file.
  EXPECT_EQ(update::start_once(port, fails).error(), "backend did not start");
  EXPECT_FALSE(std::filesystem::exists(port));
  // Failing again with the file already gone adds nothing to the error.
  EXPECT_EQ(update::start_once(port, fails).error(), "backend did not start");
  std::filesystem::create_directories(port);
  // A port path that cannot be removed appends that error to the start failure.
  EXPECT_EQ(update::start_once(port, fails).error(),
            "backend did not start; cannot invalidate backend port: Is a directory (os error 21)");
}

}  // namespace
