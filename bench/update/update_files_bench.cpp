// Hashing a staged tree is the engine's hot path: verify_tree over 20,000
// files and 2 GiB (held in the page cache) is compared with `openssl dgst
// -sha256` over the same files in one process, which is as fast as SHA-256
// gets on this CPU, and with `sha256sum`. A 64 MiB state write is compared
// with `dd conv=fsync` of the same bytes.
//
// Run: build-engine/bench/update/bench_update_files --benchmark_repetitions=3

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/sha256.hpp"
#include "update/files.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t file_count = 20000;
constexpr std::uint64_t total_bytes = 2ull << 30;
constexpr std::size_t state_bytes = 64u << 20;

const fs::path data_dir = QOR_BENCH_DATA_DIR;
const fs::path tree_root = data_dir / "tree";
const fs::path manifest_path = data_dir / "manifest.json";
const fs::path relative_list_path = data_dir / "files.txt";

std::string relative_name(std::size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "d%03zu/f%05zu.bin", i / 200, i);
  return buf;
}

// File sizes vary between 1 KiB and about 200 KiB and add up to 2 GiB.
std::vector<std::uint64_t> sizes() {
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> out(file_count);
  std::uint64_t sum = 0;
  for (auto& s : out) {
    s = 1024 + rng() % (2 * (total_bytes / file_count) - 2048);
    sum += s;
  }
  // Spread the difference so the total is exact.
  std::int64_t diff = static_cast<std::int64_t>(total_bytes) - static_cast<std::int64_t>(sum);
  std::int64_t each = diff / static_cast<std::int64_t>(file_count);
  for (auto& s : out) s = static_cast<std::uint64_t>(static_cast<std::int64_t>(s) + each);
  out[0] += static_cast<std::uint64_t>(diff - each * static_cast<std::int64_t>(file_count));
  return out;
}

const json::Value& manifest() {
  static const json::Value value = [] {
    if (!fs::exists(manifest_path)) {
      fs::remove_all(tree_root);
      std::mt19937_64 rng(11);
      json::Array entries;
      std::string list;
      std::string buffer;
      auto all = sizes();
      for (std::size_t i = 0; i < file_count; ++i) {
        buffer.resize(all[i]);
        for (std::size_t k = 0; k + 8 <= buffer.size(); k += 8) {
          std::uint64_t r = rng();
          std::memcpy(buffer.data() + k, &r, 8);
        }
        std::string name = relative_name(i);
        fs::create_directories((tree_root / name).parent_path());
        std::ofstream(tree_root / name, std::ios::binary).write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        json::Object e;
        e["path"] = json::Value(name);
        e["size"] = json::Value(buffer.size());
        e["sha256"] = json::Value(support::sha256_hex(buffer));
        e["objectSize"] = json::Value(buffer.size());
        e["objectSha256"] = json::Value(support::sha256_hex(buffer));
        entries.emplace_back(std::move(e));
        list += name + "\n";
      }
      std::ofstream(relative_list_path) << list;
      json::Value all_entries(std::move(entries));
    std::ofstream(manifest_path) << json::write(all_entries);
    }
    std::ifstream in(manifest_path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return json::read(text).value();
  }();
  return value;
}

std::vector<std::string> relative_names() {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < file_count; ++i) out.push_back(relative_name(i));
  return out;
}

// Runs a program in `dir` with its output thrown away; true when it exited 0.
bool run(const std::vector<std::string>& args, const fs::path& dir) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void warm_cache() {
  static bool warm = [] {
    manifest();
    return run({"cat", "--", "d000/f00000.bin"}, tree_root) &&
           run({"sh", "-c", "cat */*.bin > /dev/null"}, tree_root);
  }();
  (void)warm;
}

void BM_verify_tree(benchmark::State& state) {
  const json::Value& files = manifest();
  warm_cache();
  for (auto _ : state) {
    auto st = update::verify_tree(tree_root, files);
    if (!st) state.SkipWithError(st.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes));
}

void BM_openssl_dgst(benchmark::State& state) {
  manifest();
  warm_cache();
  std::vector<std::string> args{"openssl", "dgst", "-sha256"};
  for (auto& n : relative_names()) args.push_back(n);
  for (auto _ : state) {
    if (!run(args, tree_root)) state.SkipWithError("openssl dgst failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes));
}

void BM_sha256sum(benchmark::State& state) {
  manifest();
  warm_cache();
  std::vector<std::string> args{"sha256sum", "--"};
  for (auto& n : relative_names()) args.push_back(n);
  for (auto _ : state) {
    if (!run(args, tree_root)) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes));
}

// A JSON string of 64 MiB - 2 bytes: a 64 MiB state document.
const json::Value& state_record() {
  static const json::Value v(std::string(state_bytes - 2, 's'));
  return v;
}

void BM_write_state(benchmark::State& state) {
  fs::create_directories(data_dir / "state");
  fs::path target = data_dir / "state" / "committed.json";
  for (auto _ : state) {
    auto st = update::write_state(target, state_record());
    if (!st) state.SkipWithError(st.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state_bytes));
}

void BM_dd_fsync(benchmark::State& state) {
  fs::create_directories(data_dir / "state");
  fs::path source = data_dir / "state" / "source.json";
  {
    std::string bytes = json::write(state_record());
    std::ofstream(source, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  run({"cat", source.string()}, data_dir);
  for (auto _ : state) {
    if (!run({"dd", "if=" + source.string(), "of=" + (data_dir / "state" / "dd.json").string(), "bs=4M",
              "conv=fsync", "status=none"},
             data_dir)) {
      state.SkipWithError("dd failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state_bytes));
}

BENCHMARK(BM_verify_tree)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK(BM_openssl_dgst)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK(BM_sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK(BM_write_state)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_dd_fsync)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
