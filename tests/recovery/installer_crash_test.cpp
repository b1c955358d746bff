// Wherever the installer stops, and wherever recovery itself dies, the next
// starts must agree on one of three endings: the installer's work finished,
// the old state kept, or a refusal that asks for the installer again with
// its journal untouched. For every step k of the simulated installer the
// installation is stopped after k and initialized (twice, in fresh
// processes); for every disk-changing step j of that initialization the
// process ends at j and initialization runs twice again.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>

#include "../fixtures/crash_points.hpp"
#include "../fixtures/installation.hpp"
#include "../fixtures/installer_simulator.hpp"
#include "../fixtures/seam_trace.hpp"
#include "../fixtures/temp_dir.hpp"
#include "update/context.hpp"
#include "update/files.hpp"
#include "update/recovery/bound.hpp"
#include "update/seam.hpp"
#include "update/tree.hpp"

namespace {

namespace fs = std::filesystem;
using fixtures::read_file;
using fixtures::run_in_child;

const std::vector<fixtures::Release>& chain() {
  static const std::vector<fixtures::Release> releases = fixtures::release_chain();
  return releases;
}

const json::Value& member(const json::Value& v, std::string_view key) {
  static const json::Value null;
  const json::Value* found = v.find(key);
  return found ? *found : null;
}

fs::path scratch_base() {
  return fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
}

// The files recovery may write on its own: its journal rewrite, the
// migration receipt and the projection. A refusal leaves everything else as
// the installer left it.
// Snapshots are taken of the runner's root, which holds the installation in
// its folder "root".
fixtures::Snapshot outside_recovery_writes(fixtures::Snapshot s) {
  std::erase_if(s, [](const auto& entry) {
    const std::string& p = entry.first;
    return p == "root/data/legacy-skill-migration.json" ||
           p == "root/data/skill-store/active.json" || p.find(".tmp") != std::string::npos;
  });
  return s;
}

// The entries in which two snapshots differ, one a line; "" when none.
std::string difference(const fixtures::Snapshot& a, const fixtures::Snapshot& b) {
  std::string out;
  for (const auto& [key, value] : a) {
    auto it = b.find(key);
    if (it == b.end()) {
      out += "only before: " + key + "\n";
    } else if (it->second != value) {
      out += "changed: " + key + "\n";
    }
  }
  for (const auto& [key, value] : b) {
    if (!a.contains(key)) out += "only after: " + key + "\n";
  }
  return out;
}

struct Tally {
  long points = 0, finished = 0, old_kept = 0, refused = 0, failed = 0;
  std::map<std::string, long> refusals;
  std::vector<std::string> failures;
};

class Runner {
 public:
  Runner() : dir_(scratch_base()), inst_(old_release(), dir_.path() / "w" / "root") {
    fixtures::write_file(inst_.data_root() / "dialogs/c1.json", R"({"messages":["hello"]})");
    Status st = inst_.context()->initialize();
    if (!st) throw std::runtime_error("base initialize: " + st.error());
    old_committed_ = read_file(inst_.install_root() / ".updates/committed.json");
    fs::rename(dir_.path() / "w", dir_.path() / "template");
    restore();
    steps_ = fixtures::InstallerSimulator(inst_, target_release()).steps();
  }

  static const fixtures::Release& old_release() { return chain()[0]; }
  static const fixtures::Release& target_release() { return chain()[1]; }

  const fs::path& install() const { return inst_.install_root(); }
  const fs::path& data() const { return inst_.data_root(); }
  fs::path root() const { return dir_.path() / "w"; }
  std::size_t installer_steps() const { return steps_; }

  void restore() {
    fs::remove_all(root());
    fs::copy(dir_.path() / "template", root(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  // The installation as the installer left it after `k` steps.
  fixtures::InstallerSimulator stop_after(std::size_t k) {
    restore();
    fixtures::InstallerSimulator sim(inst_, target_release());
    sim.run(k);
    return sim;
  }

  Status initialize() const { return inst_.context()->initialize(); }

  void judge(const std::string& what, const fixtures::InstallerSimulator& sim,
             const fixtures::Snapshot& stopped, const std::optional<std::string>& journal,
             Tally& tally) {
    ++tally.points;
    auto first = run_in_child([&] { return initialize(); });
    auto after_first = fixtures::snapshot(root());
    auto second = run_in_child([&] { return initialize(); });
    auto after_second = fixtures::snapshot(root());
    auto failed = [&](const std::string& why) {
      ++tally.failed;
      if (tally.failures.size() < 20) tally.failures.push_back(what + ": " + why);
    };
    if (first.message != second.message) {
      return failed("second initialize said \"" + second.message + "\" after \"" + first.message +
                    "\"");
    }
    if (after_first != after_second) return failed("second initialize changed the installation");
    if (read_file(data() / "dialogs/c1.json") != R"({"messages":["hello"]})")
      return failed("user data changed");
    const fs::path intent = install() / ".updates/installer.json";
    if (!first.message.empty()) {
      if (!journal) return failed("refused without an installer journal: " + first.message);
      if (!fs::exists(intent) || read_file(intent) != *journal)
        return failed("installer.json changed by a refusal");
      if (outside_recovery_writes(after_first) != outside_recovery_writes(stopped)) {
        return failed("a refusal changed the installation");
      }
      ++tally.refused;
      ++tally.refusals[first.message];
      return;
    }
    if (fs::exists(intent)) return failed("initialize succeeded with installer.json left");
    const std::string committed = read_file(install() / ".updates/committed.json");
    const fixtures::Release* release = nullptr;
    json::Value skills;
    if (committed == old_committed_) {
      release = &old_release();
      skills = release->seed_doc();
      ++tally.old_kept;
    } else {
      auto record = update::read_json<update::Committed>(install() / ".updates/committed.json");
      if (!record || update::to_value(*record) != update::to_value(sim.target())) {
        return failed("committed state is neither the old one nor the installer's target");
      }
      release = &target_release();
      skills = release->seed_doc();
      ++tally.finished;
      auto receipt = update::read_json<json::Value>(data() / "legacy-skill-migration.json");
      if (!receipt || *receipt != sim.receipt()) return failed("migration receipt");
    }
    const auto& m = release->material;
    if (auto st = update::verify_tree(install() / "resources", member(m.built_app, "files")); !st) {
      return failed("resources: " + st.error());
    }
    if (read_file(install() / "distribution.json") != m.distribution_bytes)
      return failed("distribution.json");
    auto active = update::read_json<json::Value>(data() / "skill-store/active.json");
    if (!active || member(*active, "skillSetId") != json::Value(fixtures::skill_set_id(skills))) {
      return failed("active.json does not name the committed state");
    }
    if (auto st = inst_.context()->check_skills(data(), skills); !st)
      return failed("skills: " + st.error());
  }

  fixtures::TempDir dir_;
  fixtures::Installation inst_;
  std::string old_committed_;
  std::size_t steps_ = 0;
};

std::optional<std::string> journal_bytes(const fs::path& install) {
  const fs::path p = install / ".updates/installer.json";
  if (!fs::exists(p)) return std::nullopt;
  return read_file(p);
}

TEST(installer_crash, every_installer_step_and_every_recovery_step) {
  Runner runner;
  Tally tally;
  const std::size_t steps = runner.installer_steps();
  ASSERT_GT(steps, 15u);
  for (std::size_t k = 0; k <= steps; ++k) {
    const std::string stop = "after " + std::to_string(k) + " installer steps";
    runner.stop_after(k);
    const long recovery_steps = run_in_child([&] { return runner.initialize(); }).steps;
    // Identities differ between runs, so what the refusal must keep is taken
    // from the very run it judges.
    for (long j = 0; j <= recovery_steps; ++j) {
      auto sim = runner.stop_after(k);
      auto stopped = fixtures::snapshot(runner.root());
      auto journal = journal_bytes(runner.install());
      if (j > 0) {
        auto crash =
            run_in_child([&] { return runner.initialize(); }, fixtures::Interruption::crash, j);
        if (!crash.crashed) continue;
      }
      runner.judge(j == 0 ? stop : stop + ", recovery ended at step " + std::to_string(j), sim,
                   stopped, journal, tally);
    }
  }
  for (const auto& [text, count] : tally.refusals)
    std::printf("  refused %ld x: %s\n", count, text.c_str());
  for (const auto& f : tally.failures) std::printf("  FAILED %s\n", f.c_str());
  std::printf(
      "installer crash points: %ld, finished: %ld, old kept: %ld, refused-kept: %ld, failed: %ld\n",
      tally.points, tally.finished, tally.old_kept, tally.refused, tally.failed);
  std::fflush(stdout);
  EXPECT_EQ(tally.failed, 0);
  EXPECT_GT(tally.finished, 0);
  EXPECT_GT(tally.old_kept, 0);
  EXPECT_GT(tally.refused, 0);
}

// The directories a finishing recovery holds bound: the install
// root, its recovery work directory, the data root and the skill store. The
// data stage is proven by identity while the journal is read but recovery
// never binds it or writes into it, so it is not among them.
struct Swapped {
  const char* name;
  fs::path (*path)(const Runner&, const fixtures::InstallerSimulator&);
};

const Swapped swapped_directories[] = {
    {"install_root",
     [](const Runner& r, const fixtures::InstallerSimulator&) { return r.install(); }},
    {"work_directory",
     [](const Runner&, const fixtures::InstallerSimulator& sim) { return sim.work(); }},
    {"data_root", [](const Runner& r, const fixtures::InstallerSimulator&) { return r.data(); }},
    {"skill_store",
     [](const Runner& r, const fixtures::InstallerSimulator&) { return r.data() / "skill-store"; }},
};

// The full path a seam step looks at: the entry it names, or the handle it
// acts on.
std::string step_path(const update::seam::Step& step) {
  if (step.name != nullptr && step.name[0] == '/')
    return fs::path(step.name).lexically_normal().string();
  return fs::path(fixtures::joined(step.dir, step.name)).lexically_normal().string();
}

// `prefix` itself and everything below it, taken out of a snapshot keyed by
// paths relative to the same root; with `rename_to`, put back under that
// name instead of dropped.
fixtures::Snapshot cut(fixtures::Snapshot s, const std::string& prefix,
                       const std::string& rename_to = "") {
  fixtures::Snapshot out;
  for (auto& [key, value] : s) {
    const bool below = key == prefix || key.starts_with(prefix + "/");
    if (!below) {
      out.emplace(key, value);
    } else if (!rename_to.empty()) {
      out.emplace(rename_to + key.substr(prefix.size()), value);
    }
  }
  return out;
}

void PrintTo(const Swapped& swapped, std::ostream* out) { *out << swapped.name; }

class installer_swap : public ::testing::TestWithParam<Swapped> {};

// Recovery finishing an installer's work from its commit point, with one of
// its bound directories swapped before one step through the engine's seam:
// the directory is moved aside and a copy of it (the same names and bytes,
// other inodes) takes its place. Up to the last step that looks the
// directory up by its name the swap must be refused; after it recovery may
// finish, since the path is not used any more. Either way the decoy
// receives nothing, and the moved-away original and every other file of the
// installation hold only what recovery itself writes through the
// directories it bound.
//
// A swap before a step that has nothing to do with the directory (an
// ancestor opened on a walk, another directory's files) meets the program
// exactly where a swap before the next step would, so the swap is made once
// right after each step that concerns the directory (its path, a path below
// it, or a handle on either) and once before the first step: every step is
// covered, each distinct position once.
TEST_P(installer_swap, refused_at_every_guarded_step_and_nothing_written_outside) {
  const Swapped& bound = GetParam();
  Runner runner;
  std::size_t commit_point = 0;
  {
    auto sim = runner.stop_after(0);
    while (sim.step_name(commit_point) != "committed.json names the target") ++commit_point;
  }
  const fs::path root = runner.root();
  // One recovery without a swap: the steps that concern the directory, and
  // the last one that looks it up by its name (a step on a handle already
  // open is past the look-up, so a swap before it cannot be seen).
  long steps = 0, last_look = 0;
  std::vector<long> positions{1};
  {
    auto sim = runner.stop_after(commit_point + 1);
    const std::string target = bound.path(runner, sim).lexically_normal().string();
    auto concerns = [&](const std::string& p) {
      return p == target || p.starts_with(target + "/");
    };
    update::seam::set_hook([&](const update::seam::Step& step) {
      ++steps;
      const std::string p = step_path(step);
      if (step.name != nullptr && p == target) last_look = steps;
      if (concerns(p) ||
          (step.to_name != nullptr && concerns(fixtures::joined(step.to_dir, step.to_name)))) {
        positions.push_back(steps + 1);
      }
      return 0;
    });
    Status st = runner.inst_.context()->installer_recover();
    update::seam::set_hook({});
    ASSERT_TRUE(st) << st.error();
    ASSERT_GT(last_look, 0);
    // After the last step there is nothing to swap before.
    std::erase_if(positions, [&](long s) { return s > steps; });
  }

  long refused = 0, finished = 0;
  for (long s : positions) {
    SCOPED_TRACE(std::string(bound.name) + " swapped before step " + std::to_string(s) + " of " +
                 std::to_string(steps) + " (last look at step " + std::to_string(last_look) + ")");
    auto sim = runner.stop_after(commit_point + 1);
    const fs::path target = bound.path(runner, sim);
    const fs::path moved = target.parent_path() / (target.filename().string() + ".swapped");
    const auto stopped = fixtures::snapshot(root);
    auto run = fixtures::run_in_child([&]() -> Status {
      long n = 0;
      std::optional<fixtures::Snapshot> decoy;
      update::seam::set_hook([&](const update::seam::Step&) {
        if (++n == s) {
          fs::rename(target, moved);
          fs::copy(moved, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
          decoy = fixtures::snapshot(target);
        }
        return 0;
      });
      Status st = runner.inst_.context()->installer_recover();
      update::seam::set_hook({});
      if (!decoy) return fail("never swapped");
      if (auto written = difference(*decoy, fixtures::snapshot(target)); !written.empty()) {
        return fail("written into the decoy: " + written);
      }
      if (st) return fail("finished");
      return fail("refused: " + st.error());
    });
    ASSERT_NE(run.message, "never swapped");
    EXPECT_FALSE(run.message.starts_with("written into the decoy")) << run.message;
    if (s <= last_look) {
      EXPECT_TRUE(run.message.starts_with("refused: ")) << run.message;
    }
    refused += run.message.starts_with("refused: ");
    finished += run.message == "finished";

    // The original stands where the decoy is in the snapshot taken before.
    const std::string rel = fs::relative(target, root).string();
    const auto after = cut(cut(fixtures::snapshot(root), rel), rel + ".swapped", rel);
    auto recovery_own = [](fixtures::Snapshot snap) {
      snap.erase("root/install/.updates/installer.json");
      return outside_recovery_writes(std::move(snap));
    };
    EXPECT_EQ(difference(recovery_own(stopped), recovery_own(after)), "")
        << "written outside what recovery writes";
  }
  std::printf(
      "%s: %ld steps, %zu swap positions, last look at step %ld, refused %ld, finished %ld\n",
      bound.name, steps, positions.size(), last_look, refused, finished);
  std::fflush(stdout);
  EXPECT_GT(refused, 0);
}

INSTANTIATE_TEST_SUITE_P(bound, installer_swap, ::testing::ValuesIn(swapped_directories),
                         [](const ::testing::TestParamInfo<Swapped>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
