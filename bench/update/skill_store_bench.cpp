// Skill publication against the work it cannot avoid, over a full skill
// set: 64 skills, about 30,000 files, 1 GiB. Subject and baseline take turns
// round by round (the order turned each round), so that a change in the
// machine's load falls on both alike, and each round's ratio is printed.
//
//   present   publishing when every package is already there, against one
//             verify_tree per package plus checking the document and reading
//             and checking the set file (present_baseline);
//   staged    publishing staged packages (renames; re-staged by renaming back
//             between iterations, outside the timing), against one
//             verification of the files (staged_baseline);
//   seed      seed publication (copies), against the same work done plainly:
//             `cp -r` of the tree, `sync -f` on the copy (every copied file is
//             on stable storage before its package is published), and the
//             verifications the store makes of a seed: each source file, the
//             staging folder and the package (seed_baseline).
//
// --skills=N publishes the first N skills only (the baselines follow), to
// see how a cost grows with the number of packages; --rounds=N sets the
// rounds; Google Benchmark's flags (--benchmark_filter=...) pick groups.
//
// The data lives under $QOR_SKILL_BENCH_DIR (default /tmp/qor-skill-store-bench)
// and is generated once; later runs reuse it. Everything is read from the
// page cache (the tree is read once before the first measurement).
//
// Run: build/bench/update/bench_skill_store

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/sha256.hpp"
#include "update/context.hpp"
#include "update/files.hpp"
#include "update/skills.hpp"
#include "update/tree.hpp"
#include "update/validate.hpp"
#include "bench_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t skill_count = 64;
constexpr std::size_t files_per_skill = 469;  // 30,016 files in all
constexpr std::uint64_t total_bytes = 1ull << 30;
const std::string tx = "0f8fad5b-d9cb-469f-a165-70867728950e";

fs::path base_dir() {
  const char* env = std::getenv("QOR_SKILL_BENCH_DIR");
  return env != nullptr && *env != '\0' ? fs::path(env) : fs::path("/tmp/qor-skill-store-bench");
}

const fs::path& dir() {
  static const fs::path d = base_dir();
  return d;
}
fs::path seed_dir() { return dir() / "seed"; }
fs::path document_path() { return dir() / "skills.json"; }

std::string skill_id(std::size_t i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "skill-%02zu", i);
  return buf;
}

std::string file_name(std::size_t k) {
  if (k == 0) return "SKILL.md";
  char buf[32];
  std::snprintf(buf, sizeof buf, "part%02zu/f%03zu.bin", k / 50, k);
  return buf;
}

bool run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The seed tree and its skills document, made once per data directory.
const json::Value& document() {
  static const json::Value value = [] {
    if (!fs::exists(document_path())) {
      fs::remove_all(dir());
      std::mt19937_64 rng(17);
      const std::uint64_t average = total_bytes / (skill_count * files_per_skill);
      json::Array skills;
      std::string buffer;
      for (std::size_t s = 0; s < skill_count; ++s) {
        json::Array entries;
        for (std::size_t k = 0; k < files_per_skill; ++k) {
          buffer.resize(1024 + rng() % (2 * average - 2048));
          for (std::size_t b = 0; b + 8 <= buffer.size(); b += 8) {
            std::uint64_t r = rng();
            std::memcpy(buffer.data() + b, &r, 8);
          }
          fs::path file = seed_dir() / skill_id(s) / file_name(k);
          fs::create_directories(file.parent_path());
          std::ofstream(file, std::ios::binary)
              .write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
          json::Object e;
          e["path"] = json::Value(file_name(k));
          e["size"] = json::Value(buffer.size());
          e["sha256"] = json::Value(support::sha256_hex(buffer));
          e["objectSize"] = json::Value(buffer.size());
          e["objectSha256"] = json::Value(support::sha256_hex(buffer));
          entries.emplace_back(std::move(e));
        }
        std::vector<const json::Value*> pointers;
        for (const auto& e : entries) pointers.push_back(&e);
        json::Object skill;
        skill["id"] = json::Value(skill_id(s));
        skill["revision"] = json::Value(update::revision(pointers));
        skill["files"] = json::Value(std::move(entries));
        skills.emplace_back(std::move(skill));
      }
      json::Object doc{{"schema", json::Value(1)}, {"skills", json::Value(std::move(skills))}};
      std::ofstream(document_path()) << json::write(json::Value(std::move(doc)));
    }
    std::ifstream in(document_path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    json::Value doc = json::read(text).value();
    if (auto id = update::validate_skills(doc); !id) throw std::runtime_error(id.error());
    run({"sh", "-c", "cat \"$0\"/*/SKILL.md \"$0\"/*/*/*.bin > /dev/null", seed_dir().string()});
    return doc;
  }();
  return value;
}

std::size_t skills_used = skill_count;

// The document restricted to the skills the run uses.
const json::Value& used() {
  static const json::Value value = [] {
    json::Value doc = document();
    json::Array* list = (*doc.as_object())["skills"].as_array();
    while (list->size() > skills_used) list->pop_back();
    return doc;
  }();
  return value;
}

const update::Context& context() {
  static const update::Context c;
  return c;
}

const json::Array& skills() { return *used().find("skills")->as_array(); }
std::string text_of(const json::Value& v, const char* key) { return *v.find(key)->as_string(); }

void fail_on(benchmark::State& state, const Status& st) {
  if (!st) state.SkipWithError(st.error().c_str());
}

// A data root whose store holds every package, made by one seed publication.
fs::path present_root() {
  static const fs::path root = [] {
    fs::path r = dir() / "present";
    if (!update::Context{}.check_skills(r, document())) {
      fs::remove_all(r);
      auto st = context().publish_skills(r, document(), "seed", seed_dir());
      if (!st) throw std::runtime_error(st.error());
    }
    return r;
  }();
  return root;
}

void BM_PublishPresent(benchmark::State& state) {
  const fs::path root = present_root();
  for (auto _ : state) fail_on(state, context().publish_skills(root, used(), tx, std::nullopt));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes));
}

void BM_PresentBaseline(benchmark::State& state) {
  const fs::path root = present_root();
  const fs::path set =
      root / "skill-store/sets" / (update::validate_skills(used()).value() + ".json");
  for (auto _ : state) {
    auto id = update::validate_skills(used());
    if (!id) state.SkipWithError(id.error().c_str());
    for (const json::Value& s : skills()) {
      fail_on(state, update::verify_tree(
                         root / "skill-store/packages" / text_of(s, "id") / text_of(s, "revision"),
                         *s.find("files")));
    }
    if (!fs::exists(set)) continue;  // the first publication of a partial set writes it
    auto existing = update::read_json<json::Value>(set);
    if (!existing || update::validate_skills(*existing) != id) state.SkipWithError("set file");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes));
}

// A data root whose staging folder holds every package for `tx`.
fs::path staged_root() {
  static const fs::path root = [] {
    document();  // the seed tree the staging area is copied from
    fs::path r = dir() / "staged";
    fs::path staging = r / "skill-store/staging" / tx;
    if (!fs::exists(staging / skill_id(skill_count - 1))) {
      fs::remove_all(r);
      fs::create_directories(staging.parent_path());
      if (!run({"cp", "-r", seed_dir().string(), staging.string()}))
        throw std::runtime_error("cp failed");
    }
    return r;
  }();
  return root;
}

// Packages a previous, interrupted run left published go back to staging.
void restage(const fs::path& store) {
  for (const json::Value& s : skills()) {
    const fs::path package = store / "packages" / text_of(s, "id") / text_of(s, "revision");
    if (fs::exists(package)) fs::rename(package, store / "staging" / tx / text_of(s, "id"));
  }
}

void BM_PublishStaged(benchmark::State& state) {
  const fs::path root = staged_root();
  const fs::path store = root / "skill-store";
  restage(store);
  for (auto _ : state) {
    fail_on(state, context().publish_skills(root, used(), tx, std::nullopt));
    state.PauseTiming();
    restage(store);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes));
}

void BM_StagedBaseline(benchmark::State& state) {
  const fs::path root = staged_root();
  restage(root / "skill-store");
  const fs::path staging = root / "skill-store/staging" / tx;
  for (auto _ : state) {
    for (const json::Value& s : skills())
      fail_on(state, update::verify_tree(staging / text_of(s, "id"), *s.find("files")));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes));
}

void BM_PublishSeed(benchmark::State& state) {
  const fs::path root = dir() / "seeded";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root);
    state.ResumeTiming();
    fail_on(state, context().publish_skills(root, used(), "seed", seed_dir()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes));
}

void BM_SeedBaseline(benchmark::State& state) {
  const fs::path copy = dir() / "copied";
  std::vector<std::string> cp{"cp", "-r"};
  for (const json::Value& s : skills()) cp.push_back((seed_dir() / text_of(s, "id")).string());
  cp.push_back(copy.string());
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(copy);
    fs::create_directories(copy);
    state.ResumeTiming();
    if (!run(cp)) state.SkipWithError("cp failed");
    if (!run({"sync", "-f", copy.string()})) state.SkipWithError("sync failed");
    for (const json::Value& s : skills()) {
      const fs::path source = seed_dir() / text_of(s, "id");
      for (const json::Value& e : *s.find("files")->as_array()) {
        fail_on(state, update::verify_file(source / text_of(e, "path"), e));
      }
      for (int twice = 0; twice < 2; ++twice)
        fail_on(state, update::verify_tree(copy / text_of(s, "id"), *s.find("files")));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--skills=")) {
      skills_used = std::clamp<std::size_t>(std::stoul(arg.substr(9)), 1, skill_count);
    } else {
      rest.push_back(argv[i]);
    }
  }
  const int rounds = bench::initialize(static_cast<int>(rest.size()), rest.data(), 5);
  document();
  std::printf("data: %s; %zu of %zu skills\n", dir().c_str(), skills_used, skill_count);
  const std::vector<std::vector<bench::Peer>> groups = {
      {{"publish_present", BM_PublishPresent}, {"present_baseline", BM_PresentBaseline}},
      {{"publish_staged", BM_PublishStaged}, {"staged_baseline", BM_StagedBaseline}},
      {{"publish_seed", BM_PublishSeed}, {"seed_baseline", BM_SeedBaseline}},
  };
  bench::run_groups(groups, {1, 1, 1}, rounds);
  return 0;
}
