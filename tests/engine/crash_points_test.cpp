// Whatever step the process dies at, the next start must find the old or the
// new installation whole, and the user's saved data untouched. For every
// disk-changing step k of an operation (through the engine's seam) the
// operation runs in a child that ends itself at k (or whose step k fails);
// then `initialize` runs in a fresh process, twice, and the outcome is
// classified. A second crash, during the recovery after a crash, is covered
// the same way.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "../fixtures/crash_points.hpp"
#include "../fixtures/installation.hpp"
#include "engine_fixture.hpp"
#include "../fixtures/seam_trace.hpp"
#include "../fixtures/temp_dir.hpp"
#include "update/context.hpp"
#include "update/files.hpp"
#include "update/tree.hpp"

namespace {

using namespace engine_test;

namespace fs = std::filesystem;
using fixtures::Interruption;
using fixtures::read_file;
using fixtures::run_in_child;

const json::Value& member(const json::Value& v, std::string_view key) {
  static const json::Value null;
  const json::Value* found = v.find(key);
  return found ? *found : null;
}

std::uint64_t watermark(const fs::path& install) {
  auto v = update::read_json<json::Value>(install / ".updates/highest.json");
  if (!v) return 0;
  const std::uint64_t* n = member(*v, "sequence").as_unsigned();
  return n ? *n : 0;
}

// The user's own files in the data root: everything but the skill store.
fixtures::Snapshot user_data(const fs::path& data) {
  fixtures::Snapshot all = fixtures::snapshot(data), out;
  for (auto& [path, hash] : all) {
    if (!path.starts_with("skill-store")) out[path] = hash;
  }
  return out;
}

// One scenario: a base installation (made once, copied for every run), the
// operation that is interrupted, and the releases that count as "old" and
// "new" (null: nothing committed).
struct Scenario {
  std::string name;
  std::function<void(fixtures::Installation&)> make_base;
  std::function<Status(const update::Context&)> operation;
  const fixtures::Release* old_release;
  const fixtures::Release* new_release;
};

struct Tally {
  long points = 0, old_state = 0, new_state = 0, refused = 0, failed = 0;
  std::map<std::string, long> refusals;
  std::vector<std::string> failures;
};

fs::path scratch_base() {
  return fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
}

class Runner {
 public:
  // Memory-backed when the machine has it: the proof is about the order of
  // steps, not about the disk, and syncs there cost nothing.
  explicit Runner(const Scenario& scenario)
      : dir_(scratch_base()), scenario_(scenario), inst_(v1(), dir_.path() / "w") {
    add_saved_dialogs(inst_);
    scenario_.make_base(inst_);
    fs::rename(dir_.path() / "w", dir_.path() / "template");
    restore();
    if (scenario_.old_release) old_bytes_ = read_file(install() / ".updates/committed.json");
    base_watermark_ = watermark(install());
    base_user_ = user_data(data());
  }

  const fs::path& install() const { return inst_.install_root(); }
  const fs::path& data() const { return inst_.data_root(); }

  // The work installation back to the base state, at the same paths (the
  // committed state names its data root).
  void restore() { copy_to_work(dir_.path() / "template"); }
  void copy_to_work(const fs::path& from) {
    fs::remove_all(dir_.path() / "w");
    fs::copy(from, dir_.path() / "w",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  long steps_of(const std::function<Status()>& op) { return run_in_child(op).steps; }

  Status operation() const { return scenario_.operation(*inst_.context()); }
  Status initialize() const { return inst_.context()->initialize(); }

  // Runs initialize twice in fresh processes and classifies what it finds.
  void judge(const std::string& what, Tally& tally) {
    ++tally.points;
    auto first = run_in_child([&] { return initialize(); });
    auto after_first = fixtures::snapshot(dir_.path() / "w");
    auto second = run_in_child([&] { return initialize(); });
    auto after_second = fixtures::snapshot(dir_.path() / "w");
    auto failed = [&](const std::string& why) {
      ++tally.failed;
      if (tally.failures.size() < 20) tally.failures.push_back(what + ": " + why);
    };
    if (first.message != second.message) {
      return failed("second initialize said \"" + second.message + "\" after \"" + first.message +
                    "\"");
    }
    if (after_first != after_second) return failed("second initialize changed the installation");
    if (user_data(data()) != base_user_) return failed("saved dialogs changed");
    if (watermark(install()) < base_watermark_) return failed("watermark went down");
    if (!first.message.empty()) {
      ++tally.refused;
      ++tally.refusals[first.message];
      return;
    }
    const std::string committed = read_file(install() / ".updates/committed.json");
    auto record = update::read_json<update::Committed>(install() / ".updates/committed.json");
    if (!record) return failed("committed.json: " + record.error());
    const fixtures::Release* release = nullptr;
    if (!old_bytes_.empty() && committed == old_bytes_) {
      release = scenario_.old_release;
      ++tally.old_state;
    } else if (record->app_release_id == fixtures::sha(scenario_.new_release->material.app_bytes)) {
      release = scenario_.new_release;
      ++tally.new_state;
    } else {
      return failed("committed state is neither the old nor the new one");
    }
    const auto& m = release->material;
    // A seed state's skills are the seed document; an update's its skills.json.
    const json::Value& skills = record->origin == "app-seed" ? m.seed_doc : m.skills_doc;
    if (record->skill_set_id != fixtures::skill_set_id(skills))
      return failed("committed skill set");
    if (auto st = update::verify_tree(install() / "resources", member(m.built_app, "files")); !st) {
      return failed("resources: " + st.error());
    }
    if (read_file(install() / "distribution.json") != m.distribution_bytes)
      return failed("distribution.json");
    auto active = update::read_json<json::Value>(data() / "skill-store/active.json");
    if (!active || member(*active, "skillSetId") != json::Value(record->skill_set_id) ||
        member(*active, "appReleaseId") != json::Value(record->app_release_id)) {
      return failed("active.json does not name the committed state");
    }
    if (auto st = inst_.context()->check_skills(data(), skills); !st)
      return failed("skills: " + st.error());
    for (const char* leftover : {".updates/journal.json", ".updates/tx", ".updates/health"}) {
      const fs::path p = install() / leftover;
      if (fs::exists(p) && !(fs::is_directory(p) && fs::is_empty(p))) {
        return failed(std::string("left behind: ") + leftover);
      }
    }
  }

  fixtures::TempDir dir_;
  const Scenario& scenario_;
  fixtures::Installation inst_;
  std::string old_bytes_;
  std::uint64_t base_watermark_ = 0;
  fixtures::Snapshot base_user_;
};

void report(const std::string& name, const Tally& t) {
  std::string line =
      "crash points: " + std::to_string(t.points) + ", old state: " + std::to_string(t.old_state) +
      ", new state: " + std::to_string(t.new_state) + ", refused: " + std::to_string(t.refused) +
      ", failed: " + std::to_string(t.failed);
  std::printf("%s\n", name.c_str());
  for (const auto& [text, count] : t.refusals)
    std::printf("  refused %ld x: %s\n", count, text.c_str());
  for (const auto& f : t.failures) std::printf("  FAILED %s\n", f.c_str());
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Crash at every step, fail at every step, and crash during the recovery
// after a crash at every step.
Tally prove(const Scenario& scenario) {
  Runner runner(scenario);
  Tally tally;
  const long steps = runner.steps_of([&] { return runner.operation(); });
  EXPECT_GT(steps, 0);
  runner.restore();
  {
    // Every rename that a later step relies on is synced in its
    // directories, and every tree published by a rename is on disk first.
    fixtures::Trace trace;
    Status st = runner.operation();
    update::seam::set_hook({});
    EXPECT_EQ(message(st), "");
    for (const auto& line : fixtures::rename_report(trace.steps))
      std::printf("  rename %s\n", line.c_str());
    EXPECT_EQ(fixtures::durability_breach(trace.steps, true), "");
    runner.restore();
  }
  for (long k = 1; k <= steps; ++k) {
    for (Interruption mode : {Interruption::crash, Interruption::fail}) {
      runner.restore();
      auto run = run_in_child([&] { return runner.operation(); }, mode, k);
      if (mode == Interruption::crash && !run.crashed)
        ADD_FAILURE() << "step " << k << " was never reached";
      runner.judge(
          std::string(mode == Interruption::crash ? "crash" : "fail") + " at " + std::to_string(k),
          tally);
    }
    // A second crash: the recovery that follows a crash at k is itself cut
    // short at each of its own steps.
    runner.restore();
    run_in_child([&] { return runner.operation(); }, Interruption::crash, k);
    fs::rename(runner.dir_.path() / "w", runner.dir_.path() / "crashed");
    auto restore_crashed = [&] { runner.copy_to_work(runner.dir_.path() / "crashed"); };
    restore_crashed();
    const long recovery_steps = runner.steps_of([&] { return runner.initialize(); });
    for (long j = 1; j <= recovery_steps; ++j) {
      restore_crashed();
      run_in_child([&] { return runner.initialize(); }, Interruption::crash, j);
      runner.judge("crash at " + std::to_string(k) + ", then at recovery step " + std::to_string(j),
                   tally);
    }
    fs::remove_all(runner.dir_.path() / "crashed");
  }
  report(scenario.name, tally);
  return tally;
}

void seeded(fixtures::Installation& inst) { ASSERT_EQ(message(inst.context()->initialize()), ""); }

void at_v2(fixtures::Installation& inst) {
  seeded(inst);
  inst.stage(v2(), tx2, true);
  ASSERT_EQ(message(inst.context()->apply(tx2, v2().digest(), {}, {}, healthy())), "");
  ASSERT_EQ(message(inst.context()->initialize()), "");
}

TEST(crash_points, ApplyThatSwapsTheTree) {
  Scenario s{
      "apply v1 -> v2 (tree swapped)",
      [](fixtures::Installation& inst) {
        seeded(inst);
        inst.stage(v2(), tx2, true);
      },
      [](const update::Context& c) { return c.apply(tx2, v2().digest(), {}, {}, healthy()); },
      &v1(), &v2()};
  Tally t = prove(s);
  EXPECT_EQ(t.failed, 0);
  // Nothing an interruption leaves may need a person before the next start.
  EXPECT_EQ(t.refused, 0);
}

TEST(crash_points, ApplyThatKeepsTheTree) {
  Scenario s{
      "apply v2 -> v3 (tree kept)",
      [](fixtures::Installation& inst) {
        at_v2(inst);
        inst.stage(v3(), tx3, false);
      },
      [](const update::Context& c) { return c.apply(tx3, v3().digest(), {}, {}, healthy()); },
      &v2(), &v3()};
  Tally t = prove(s);
  EXPECT_EQ(t.failed, 0);
  // Nothing an interruption leaves may need a person before the next start.
  EXPECT_EQ(t.refused, 0);
}

TEST(crash_points, FirstInitializationFromTheSeed) {
  Scenario s{"first initialization from the seed", [](fixtures::Installation&) {},
             [](const update::Context& c) { return c.initialize(); }, nullptr, &v1()};
  Tally t = prove(s);
  EXPECT_EQ(t.failed, 0);
  // Nothing an interruption leaves may need a person before the next start.
  EXPECT_EQ(t.refused, 0);
}

// No saved dialogs and no projection: initialization republishes the seed
// skills and, as v2's seed set differs from its skills, rewrites the
// committed state to the seed set.
TEST(crash_points, ReseedOfTheSkillStore) {
  Scenario s{"reseed of an emptied skill store",
             [](fixtures::Installation& inst) {
               at_v2(inst);
               fs::remove_all(inst.data_root() / "skill-store");
               fs::remove(inst.data_root() / "conversations.json");
             },
             [](const update::Context& c) { return c.initialize(); }, &v2(), &v2()};
  Tally t = prove(s);
  EXPECT_EQ(t.failed, 0);
  // Nothing an interruption leaves may need a person before the next start.
  EXPECT_EQ(t.refused, 0);
}

}  // namespace
