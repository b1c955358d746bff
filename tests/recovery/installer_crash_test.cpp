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
#include <string>

#include "../fixtures/crash_points.hpp"
#include "../fixtures/installation.hpp"
#include "../fixtures/installer_simulator.hpp"
#include "../fixtures/temp_dir.hpp"
#include "update/context.hpp"
#include "update/files.hpp"
#include "update/recovery/bound.hpp"
#include "update/seam.hpp"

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

fs::path scratch_base() { return fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path(); }

// The files recovery may write on its own: its journal rewrite, the
// migration receipt and the projection. A refusal leaves everything else as
// the installer left it.
fixtures::Snapshot outside_recovery_writes(fixtures::Snapshot s) {
  std::erase_if(s, [](const auto& entry) {
    const std::string& p = entry.first;
    return p == "data/legacy-skill-migration.json" || p == "data/skill-store/active.json" ||
           p.find(".tmp") != std::string::npos;
  });
  return s;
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
    fs::copy(dir_.path() / "template", root(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  // The installation as the installer left it after `k` steps.
  fixtures::InstallerSimulator stop_after(std::size_t k) {
    restore();
    fixtures::InstallerSimulator sim(inst_, target_release());
    sim.run(k);
    return sim;
  }

  Status initialize() const { return inst_.context()->initialize(); }

  void judge(const std::string& what, const fixtures::InstallerSimulator& sim, const fixtures::Snapshot& stopped,
             const std::optional<std::string>& journal, Tally& tally) {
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
      return failed("second initialize said \"" + second.message + "\" after \"" + first.message + "\"");
    }
    if (after_first != after_second) return failed("second initialize changed the installation");
    if (read_file(data() / "dialogs/c1.json") != R"({"messages":["hello"]})") return failed("user data changed");
    const fs::path intent = install() / ".updates/installer.json";
    if (!first.message.empty()) {
      if (!journal) return failed("refused without an installer journal: " + first.message);
      if (!fs::exists(intent) || read_file(intent) != *journal) return failed("installer.json changed by a refusal");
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
    if (read_file(install() / "distribution.json") != m.distribution_bytes) return failed("distribution.json");
    auto active = update::read_json<json::Value>(data() / "skill-store/active.json");
    if (!active || member(*active, "skillSetId") != json::Value(fixtures::skill_set_id(skills))) {
      return failed("active.json does not name the committed state");
    }
    if (auto st = inst_.context()->check_skills(data(), skills); !st) return failed("skills: " + st.error());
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
        auto crash = run_in_child([&] { return runner.initialize(); }, fixtures::Interruption::crash, j);
        if (!crash.crashed) continue;
      }
      runner.judge(j == 0 ? stop : stop + ", recovery ended at step " + std::to_string(j), sim, stopped, journal,
                   tally);
    }
  }
  for (const auto& [text, count] : tally.refusals) std::printf("  refused %ld x: %s\n", count, text.c_str());
  for (const auto& f : tally.failures) std::printf("  FAILED %s\n", f.c_str());
  std::printf("installer crash points: %ld, finished: %ld, old kept: %ld, refused-kept: %ld, failed: %ld\n",
              tally.points, tally.finished, tally.old_kept, tally.refused, tally.failed);
  std::fflush(stdout);
  EXPECT_EQ(tally.failed, 0);
  EXPECT_GT(tally.finished, 0);
  EXPECT_GT(tally.old_kept, 0);
  EXPECT_GT(tally.refused, 0);
}

// A data root swapped for a fresh directory before any step of a finishing
// recovery is refused (unless the work is already done and only the
// journal's removal remains), and the fresh directory receives nothing.
TEST(installer_crash, data_root_swapped_at_any_step_is_refused_and_not_written) {
  Runner runner;
  std::size_t commit_point = 0;
  {
    auto sim = runner.stop_after(0);
    while (sim.step_name(commit_point) != "committed.json names the target") ++commit_point;
  }
  long steps = 0;
  {
    runner.stop_after(commit_point + 1);
    update::seam::set_hook([&](const update::seam::Step&) { return ++steps, 0; });
    Status st = runner.inst_.context()->installer_recover();
    update::seam::set_hook({});
    ASSERT_TRUE(st) << st.error();
  }
  const fs::path data = runner.data();
  const fs::path moved = data.parent_path() / "data.swapped";
  long refused = 0;
  for (long s = 1; s <= steps; ++s) {
    SCOPED_TRACE("swapped before step " + std::to_string(s));
    runner.stop_after(commit_point + 1);
    auto run = fixtures::run_in_child([&]() -> Status {
      long n = 0;
      bool removing = false;
      update::seam::set_hook([&](const update::seam::Step& step) {
        if (step.op == update::seam::Op::unlink && step.name != nullptr && std::string_view(step.name) == "installer.json") {
          removing = true;
        }
        if (++n == s) {
          fs::rename(data, moved);
          fs::create_directory(data);
        }
        return 0;
      });
      Status st = runner.inst_.context()->installer_recover();
      update::seam::set_hook({});
      if (st) return removing || n < s ? Status{} : fail("swap accepted");
      return fail("refused: " + st.error());
    });
    EXPECT_NE(run.message, "swap accepted");
    if (run.message.starts_with("refused: ")) ++refused;
    if (fs::exists(moved)) {
      EXPECT_TRUE(fs::is_empty(data)) << "written into the swapped-in data root";
    }
  }
  EXPECT_GT(refused, 0);
}

}  // namespace
