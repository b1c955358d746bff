// The apply transaction against the verifications it has to make, side by
// side in one run, with a small skill set (64 skills, about 20 MB) so that
// the application tree (20,000 files, 2 GiB) dominates.
//
//   tree    an update whose app release changes: the staged tree is verified,
//           synced and swapped in, then verified twice more. Its peers are
//           three verify_tree of the tree (tree_x3) and five verifications of
//           every skill (skills_x5): one in preparation, two in publication
//           (the staging folder, then the package after the rename) and one
//           in each of the commit's two check_skills.
//   same    an update that keeps the app document byte for byte (only the
//           catalog and the skills change, nothing under next/resources):
//           against two verify_tree of the installed tree (tree_x2) and the
//           same five skill verifications.
//
// Apply runs without a health probe. Between iterations, outside the timing,
// the installation is put back as it was before the apply: the new tree is
// renamed back into .updates/next, the old tree is relinked from a pool of
// its files, packages are renamed back to staging, the state files are
// rewritten, and the file system is synced so that none of this is left for
// the apply's own syncs to flush. Every tree is made of hard links to files
// generated once under $QOR_APPLY_BENCH_DIR (default /tmp/qor-apply-bench),
// so the 2 GiB are written once and held once in the page cache.
//
// One apply of each kind runs first through the engine's seam, untimed: it
// warms the cache, counts the file-system steps by kind with the wall time
// that follows each kind, and checks at every hundredth step and around the
// call that the process has the same threads as before (the engine starts
// none). Every timed apply checks the thread count before and after too.
//
// Signatures are made afresh each run (through the test fixtures' Node.js
// signer), so the small signed documents and state files are rewritten every
// run; only the trees and skill files are reused.
//
// Run: build/bench/update/bench_update_apply [--rounds=N] [benchmark flags]
//      build/bench/update/bench_update_apply --counted-only   (setup and the
//      two counted applies, e.g. under strace)

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../tests/fixtures/temp_dir.hpp"
#include "../../tests/fixtures/update_material.hpp"
#include "bench_support.hpp"
#include "support/json.hpp"
#include "support/sha256.hpp"
#include "update/context.hpp"
#include "update/files.hpp"
#include "update/seam.hpp"
#include "update/tree.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t file_count = 20000;  // the most an app document may list
constexpr std::uint64_t total_bytes = 2ull << 30;
constexpr std::size_t old_file_bytes = 256;
constexpr std::size_t skill_count = 64;
constexpr std::size_t files_per_skill = 16;
const std::string tx = "6f1c2a4e-93b0-4d2f-8a51-0c7e9b3d5a21";

fs::path base_dir() {
  const char* env = std::getenv("QOR_APPLY_BENCH_DIR");
  return env != nullptr && *env != '\0' ? fs::path(env) : fs::path("/tmp/qor-apply-bench");
}

const fs::path& dir() {
  static const fs::path d = base_dir();
  return d;
}

std::string skill_id(std::size_t i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "skill-%02zu", i);
  return buf;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "apply bench: %s\n", what.c_str());
  std::exit(1);
}

void check(const Status& st, const char* what) {
  if (!st) die(std::string(what) + ": " + st.error());
}

// A tree of `file_count` files under `root` and its manifest (the app
// document's `files`), made once.
json::Value tree(const fs::path& root, const fs::path& manifest, bool big) {
  const auto all = bench::spread_sizes(file_count, total_bytes);
  return bench::generated_tree(
      root, manifest, file_count,
      [&](std::size_t i, std::string& buffer) {
        if (big) {
          bench::random_bytes(buffer, all[i], i);
        } else {
          buffer = "previous release, file " + std::to_string(i) + "\n";
          buffer.resize(old_file_bytes, '.');
        }
      },
      [](const std::string& name, std::string_view bytes) { return bench::entry(name, bytes, 7); });
}

const json::Value& new_files() {
  static const json::Value v = tree(dir() / "tree", dir() / "tree.json", true);
  return v;
}
const json::Value& old_files() {
  static const json::Value v = tree(dir() / "old-tree", dir() / "old-tree.json", false);
  return v;
}

// The 64 skills of the new set (about 20 MB), deterministic so that their
// files on disk, written once, match what is built in memory every run.
const std::vector<std::pair<std::string, fixtures::Files>>& new_skills() {
  static const auto skills = [] {
    std::vector<std::pair<std::string, fixtures::Files>> out;
    for (std::size_t s = 0; s < skill_count; ++s) {
      std::mt19937_64 rng(1000 + s);
      fixtures::Files files;
      files.emplace_back("SKILL.md", "# " + skill_id(s) + "\n" + std::string(900, 'x') + "\n");
      for (std::size_t k = 1; k < files_per_skill; ++k) {
        std::string bytes(2048 + rng() % 36864, '\0');
        for (std::size_t b = 0; b < bytes.size(); b += 8) {
          std::uint64_t r = rng();
          std::memcpy(bytes.data() + b, &r, std::min<std::size_t>(8, bytes.size() - b));
        }
        char name[32];
        std::snprintf(name, sizeof name, "assets/a%02zu.bin", k);
        files.emplace_back(name, std::move(bytes));
      }
      out.emplace_back(skill_id(s), std::move(files));
    }
    const fs::path root = dir() / "skills";
    if (!fs::exists(dir() / "skills.done")) {
      fs::remove_all(root);
      for (const auto& [id, files] : out) {
        for (const auto& [path, bytes] : files) fixtures::write_file(root / id / path, bytes);
      }
      fixtures::write_file(dir() / "skills.done", "");
    }
    return out;
  }();
  return skills;
}

std::uint64_t skill_bytes() {
  std::uint64_t sum = 0;
  for (const auto& [id, files] : new_skills()) {
    for (const auto& [path, bytes] : files) sum += bytes.size();
  }
  return sum;
}

json::Value new_skills_document() {
  std::vector<json::Value> list;
  for (const auto& [id, files] : new_skills()) list.push_back(fixtures::skill(id, files));
  return fixtures::skills_document(std::move(list));
}

// The skills before the update: one small file each, a different revision.
json::Value old_skills_document() {
  std::vector<json::Value> list;
  for (std::size_t s = 0; s < skill_count; ++s) {
    list.push_back(
        fixtures::skill(skill_id(s), {{"SKILL.md", "# " + skill_id(s) + " (previous)\n"}}));
  }
  return fixtures::skills_document(std::move(list));
}

// A signed release of the given tree and skills; the seed document is the
// old skill set in every release, so that two releases with the same tree
// and version have the same app document byte for byte.
fixtures::Material release(const std::string& data_root, const std::string& version,
                           std::uint64_t sequence, const json::Value& files,
                           const json::Value& skills) {
  fixtures::Material m;
  m.data_root = data_root;
  m.skills_doc = skills;
  m.seed_doc = old_skills_document();
  fixtures::at(m.distribution_doc, "version") = json::Value(version);
  fixtures::at(m.app, "appVersion") = json::Value(version);
  fixtures::at(m.app, "files") = files;
  fixtures::at(m.catalog, "sequence") = json::Value(sequence);
  fixtures::at(m.catalog, "notes") = json::Value("Release " + version);
  m.build();
  // As an earlier update would have committed it.
  m.committed.seed_skills_base64 = fixtures::b64(m.seed_bytes);
  m.committed.receipt = json::Object{{"changes", json::Value(json::Array{})},
                                     {"installedAt", json::Value(1700000000)},
                                     {"txId", json::Value("0f8fad5b-d9cb-469f-a165-70867728950e")}};
  return m;
}

std::string digest_of(const fixtures::Material& m) { return fixtures::sha(m.payload); }

void link_tree(const fs::path& from, const fs::path& to, const json::Value& files) {
  for (const json::Value& e : *files.as_array()) {
    const std::string& name = *e.find("path")->as_string();
    fs::create_directories((to / name).parent_path());
    if (::link((from / name).c_str(), (to / name).c_str()) != 0)
      die("link " + (to / name).string());
  }
}

void sync_all() {
  const int fd = ::open(dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::syncfs(fd) != 0) die("syncfs");
  ::close(fd);
}

std::size_t thread_count() {
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) die("/proc/self/task");
  std::size_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// One installation with an update staged, and what puts it back.
class Scenario {
 public:
  Scenario(std::string name, bool swaps) : name_(std::move(name)), swaps_(swaps) {}

  void build() {
    root_ = dir() / ("installation-" + name_);
    install_ = root_ / "install";
    data_ = root_ / "data";
    fs::remove_all(root_);
    fs::create_directories(data_);
    const json::Value skills = new_skills_document();
    target_ = release(data_.string(), "2.0.0", 2, new_files(), skills);
    old_ = swaps_ ? release(data_.string(), "1.0.0", 1, old_files(), old_skills_document())
                  : release(data_.string(), "2.0.0", 1, new_files(), old_skills_document());
    if (!swaps_ && old_.app_bytes != target_.app_bytes) die("the same app document was expected");

    context_.install_root = install_;
    context_.data_root = data_;
    context_.trust = target_.trust;
    context_.bootstrap_hash = target_.bootstrap_hash;

    fixtures::write_file(install_ / "qor-agent.exe", "qor-agent.exe bytes");
    if (swaps_) {
      link_tree(dir() / "tree", next() / "resources", new_files());
      link_tree(dir() / "old-tree", install_ / "resources", old_files());
    } else {
      link_tree(dir() / "tree", install_ / "resources", new_files());
    }
    // The old packages, as the store holds them before the update.
    for (const json::Value& s : *old_.skills_doc.find("skills")->as_array()) {
      fixtures::write_file(store() / "packages" / s.find("id")->as_string()->view() /
                               s.find("revision")->as_string()->view() / "SKILL.md",
                           "# " + *s.find("id")->as_string() + " (previous)\n");
    }
    for (const auto& [id, files] : new_skills())
      link_tree(dir() / "skills" / id, staging() / id, skill_files(id));
    set_file_ = store() / "sets" / (fixtures::skill_set_id(skills) + ".json");
    restore_state();
    if (auto c = context_.current(); !c)
      die(name_ + ": the installation does not verify: " + c.error());
  }

  Status apply() const { return context_.apply(tx, digest_of(target_), {}, {}, {}); }

  // Reading and verifying the committed state: one of the three bindings of
  // a release with 20,000 file entries that apply makes.
  Status current() const {
    auto c = context_.current();
    if (!c) return fail(std::move(c.error()));
    return {};
  }

  // Puts everything the apply changed back, by renames and small writes.
  void restore() {
    if (fs::exists(install_ / ".updates/journal.json")) die(name_ + ": an apply left its journal");
    if (swaps_) {
      fs::create_directories(next());
      fs::rename(install_ / "resources", next() / "resources");
      link_tree(dir() / "old-tree", install_ / "resources", old_files());
    }
    fs::create_directories(staging());
    for (const json::Value& s : *target_.skills_doc.find("skills")->as_array()) {
      const std::string& id = *s.find("id")->as_string();
      fs::rename(store() / "packages" / id / s.find("revision")->as_string()->view(),
                 staging() / id);
    }
    restore_state();
  }

  // The peers: the verifications that apply makes, on their own.
  Status verify_tree_times(int times) const {
    const fs::path tree = swaps_ ? next() / "resources" : install_ / "resources";
    for (int i = 0; i < times; ++i) {
      if (auto st = update::verify_tree(tree, new_files()); !st) return st;
    }
    return {};
  }

  Status verify_skills_times(int times) const {
    for (int i = 0; i < times; ++i) {
      for (const json::Value& s : *target_.skills_doc.find("skills")->as_array()) {
        if (auto st = update::verify_tree(staging() / s.find("id")->as_string()->view(),
                                          *s.find("files"));
            !st)
          return st;
      }
    }
    return {};
  }

  // What the commit makes durable besides its state files: the staged tree
  // before its rename, and each staged skill before its rename.
  Status sync_staged() const {
    if (swaps_) {
      if (auto st = update::sync_tree(next() / "resources"); !st) return st;
    }
    for (const auto& [id, files] : new_skills()) {
      if (auto st = update::sync_tree(staging() / id); !st) return st;
    }
    return {};
  }

  const std::string& name() const { return name_; }

 private:
  fs::path next() const { return install_ / ".updates/next"; }
  fs::path store() const { return data_ / "skill-store"; }
  fs::path staging() const { return store() / "staging" / tx; }

  json::Value skill_files(const std::string& id) const {
    for (const json::Value& s : *target_.skills_doc.find("skills")->as_array()) {
      if (*s.find("id")->as_string() == id) return *s.find("files");
    }
    die("no skill " + id);
  }

  // The staged documents, the committed state and watermark of the old
  // release, and a store without the new set file; then everything synced.
  void restore_state() {
    json::Object plan{{"schema", json::Value(1)},
                      {"txId", json::Value(tx)},
                      {"digest", json::Value(digest_of(target_))}};
    fixtures::write_file(next() / "plan.json", json::write(json::Value(std::move(plan))));
    fixtures::write_file(next() / "envelope.json", json::write(target_.envelope));
    fixtures::write_file(next() / "app.json", target_.app_bytes);
    fixtures::write_file(next() / "skills.json", target_.skills_bytes);
    fixtures::write_file(next() / "seed-skills.json", target_.seed_bytes);
    fixtures::write_file(install_ / "distribution.json", old_.distribution_bytes);
    check(update::write_state(install_ / ".updates/committed.json", old_.committed),
          "committed.json");
    json::Object highest{{"digest", json::Value(digest_of(old_))}, {"sequence", json::Value(1)}};
    check(update::write_state(install_ / ".updates/highest.json", json::Value(std::move(highest))),
          "highest.json");
    fs::remove(install_ / ".updates/last-attempt.json");
    fs::remove(set_file_);
    for (const auto& [id, files] : new_skills()) {
      std::error_code ignored;
      fs::remove(store() / "packages" / id, ignored);  // only when empty: the old package is inside
    }
    sync_all();
  }

  std::string name_;
  bool swaps_;
  fs::path root_, install_, data_, set_file_;
  fixtures::Material target_, old_;
  update::Context context_;
};

Scenario& tree_scenario() {
  static Scenario s("tree", true);
  return s;
}
Scenario& same_scenario() {
  static Scenario s("same", false);
  return s;
}

// One apply through the seam: the steps by kind, the wall time that follows
// each kind until the next step (for a sync, an unlink or a rename, mostly
// the call itself; after a file's stat during verification, its hashing),
// and the thread count at every hundredth step.
void counted_apply(Scenario& scenario) {
  using clock = std::chrono::steady_clock;
  struct Kind {
    std::uint64_t count = 0;
    double seconds = 0;
  };
  std::map<std::string, Kind> kinds;
  const std::size_t threads = thread_count();
  std::size_t steps = 0, sampled_max = threads;
  std::string previous;
  auto last = clock::now();
  const auto start = last;
  update::seam::set_hook([&](const update::seam::Step& step) {
    const auto now = clock::now();
    if (!previous.empty())
      kinds[previous].seconds += std::chrono::duration<double>(now - last).count();
    previous = std::string(update::seam::name(step.op));
    ++kinds[previous].count;
    if (++steps % 100 == 0) sampled_max = std::max(sampled_max, thread_count());
    last = clock::now();
    return 0;
  });
  const Status st = scenario.apply();
  const auto end = clock::now();
  update::seam::set_hook({});
  if (!previous.empty())
    kinds[previous].seconds += std::chrono::duration<double>(end - last).count();
  check(st, (scenario.name() + ": counted apply").c_str());
  const std::size_t after = thread_count();
  if (after != threads || sampled_max != threads) {
    die(scenario.name() + ": the thread count changed during apply (" + std::to_string(threads) +
        " -> " + std::to_string(sampled_max) + " -> " + std::to_string(after) + ")");
  }
  std::printf(
      "%s: apply through the seam, %zu steps, %.1f ms, threads %zu before, during and after\n",
      scenario.name().c_str(), steps, std::chrono::duration<double>(end - start).count() * 1e3,
      threads);
  std::printf("  %-8s %10s %12s\n", "step", "count", "ms after");
  for (const auto& [kind, k] : kinds)
    std::printf("  %-8s %10llu %12.1f\n", kind.c_str(), static_cast<unsigned long long>(k.count),
                k.seconds * 1e3);
  std::fflush(stdout);
  scenario.restore();
}

void fail_on(benchmark::State& state, const Status& st) {
  if (!st) state.SkipWithError(st.error().c_str());
}

void apply_peer(benchmark::State& state, Scenario& scenario) {
  for (auto _ : state) {
    const std::size_t before = thread_count();
    const Status st = scenario.apply();
    const std::size_t after = thread_count();
    state.PauseTiming();
    fail_on(state, st);
    if (after != before) state.SkipWithError("apply left a thread behind");
    scenario.restore();
    state.ResumeTiming();
  }
}

void BM_apply_tree(benchmark::State& state) { apply_peer(state, tree_scenario()); }
void BM_tree_x3(benchmark::State& state) {
  for (auto _ : state) fail_on(state, tree_scenario().verify_tree_times(3));
}
void BM_skills_x5_tree(benchmark::State& state) {
  for (auto _ : state) fail_on(state, tree_scenario().verify_skills_times(5));
}
void BM_sync_tree(benchmark::State& state) {
  for (auto _ : state) fail_on(state, tree_scenario().sync_staged());
}
void BM_apply_same(benchmark::State& state) { apply_peer(state, same_scenario()); }
void BM_sync_same(benchmark::State& state) {
  for (auto _ : state) fail_on(state, same_scenario().sync_staged());
}
void BM_current_same(benchmark::State& state) {
  for (auto _ : state) fail_on(state, same_scenario().current());
}
void BM_tree_x2(benchmark::State& state) {
  for (auto _ : state) fail_on(state, same_scenario().verify_tree_times(2));
}
void BM_skills_x5_same(benchmark::State& state) {
  for (auto _ : state) fail_on(state, same_scenario().verify_skills_times(5));
}

}  // namespace

int main(int argc, char** argv) {
  bool counted_only = false;
  const int rounds = bench::initialize(argc, argv, 5, {{"--counted-only", &counted_only}});

  fs::create_directories(dir());
  new_files();
  old_files();
  std::printf("data: %s; tree %zu files, %.2f GiB; skills %zu, %.1f MB\n", dir().c_str(),
              file_count, static_cast<double>(total_bytes) / (1u << 30), skill_count,
              static_cast<double>(skill_bytes()) / 1e6);
  tree_scenario().build();
  same_scenario().build();
  counted_apply(tree_scenario());
  counted_apply(same_scenario());
  if (counted_only) return 0;

  // The apply, its verification peers (summed), then, shown beside them, the
  // syncs it makes of the staged trees and one reading of the committed state.
  const std::vector<std::vector<bench::Peer>> groups = {
      {{"apply_tree", BM_apply_tree},
       {"tree_x3", BM_tree_x3},
       {"skills_x5_tree", BM_skills_x5_tree},
       {"sync_tree", BM_sync_tree}},
      {{"apply_same", BM_apply_same},
       {"tree_x2", BM_tree_x2},
       {"skills_x5_same", BM_skills_x5_same},
       {"sync_same", BM_sync_same},
       {"current_same", BM_current_same}},
  };
  const std::vector<std::size_t> summed = {2, 2};
  bench::run_groups(groups, summed, rounds);
  return 0;
}
