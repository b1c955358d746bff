// Hashing a staged tree is the engine's hot path: verify_tree over 20,000
// files and 2 GiB (held in the page cache) is compared with a plain loop in
// this process that reads each file and hashes it with OpenSSL's EVP SHA-256
// (what verify_tree cannot beat by much), with `openssl dgst -sha256` over
// the same files in one process, and with `sha256sum`. None of them is the
// ceiling: `openssl speed -evp sha256` hashes memory faster still, without
// any file to read. A 64 MiB state write is compared with `dd conv=fsync` of
// the same bytes.
//
// The peers of a group run one after the other, round after round, with the
// order turned by one each round, so that a change in the machine's load
// falls on all of them alike; the medians and best rounds close the run.
//
// Run: build/bench/update/bench_update_files [--rounds=N] [benchmark flags]

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "support/json.hpp"
#include "support/sha256.hpp"
#include "update/files.hpp"
#include "update/tree.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t file_count = 20000;
constexpr std::uint64_t total_bytes = 2ull << 30;
constexpr std::size_t state_bytes = 64u << 20;

const fs::path data_dir = QOR_BENCH_DATA_DIR;
const fs::path tree_root = data_dir / "tree";
const fs::path manifest_path = data_dir / "manifest.json";

// File sizes vary between 1 KiB and about 200 KiB and add up to 2 GiB; the
// tree is made once.
const json::Value& manifest() {
  static const json::Value value = [] {
    const auto sizes = bench::spread_sizes(file_count, total_bytes);
    return bench::generated_tree(
        tree_root, manifest_path, file_count,
        [&](std::size_t i, std::string& bytes) { bench::random_bytes(bytes, sizes[i], 11 + i); },
        [](const std::string& name, std::string_view bytes) { return bench::entry(name, bytes); });
  }();
  return value;
}

std::vector<std::string> relative_names() {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < file_count; ++i) out.push_back(bench::relative_name(i));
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

// Each file read whole in 1 MiB pieces and hashed, its digest compared with
// the manifest's: the least work that checks the same tree.
void BM_evp_read_loop(benchmark::State& state) {
  const json::Value& files = manifest();
  warm_cache();
  struct Entry {
    fs::path path;
    std::string sha256;
  };
  std::vector<Entry> entries;
  for (const json::Value& e : *files.as_array()) {
    entries.push_back(
        {tree_root / e.find("path")->as_string()->view(), *e.find("sha256")->as_string()});
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::vector<unsigned char> buffer(1u << 20);
  for (auto _ : state) {
    for (const Entry& e : entries) {
      const int fd = ::open(e.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0 || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        state.SkipWithError("cannot open or hash a file");
        if (fd >= 0) ::close(fd);
        return;
      }
      ssize_t n;
      while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
      }
      ::close(fd);
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      EVP_DigestFinal_ex(ctx.get(), digest, &length);
      char hex[2 * EVP_MAX_MD_SIZE + 1];
      for (unsigned int i = 0; i < length; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
      if (n < 0 || e.sha256 != std::string_view(hex, 2 * length)) {
        state.SkipWithError("a file does not match its digest");
        return;
      }
    }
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
    std::ofstream(source, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  run({"cat", source.string()}, data_dir);
  for (auto _ : state) {
    if (!run({"dd", "if=" + source.string(), "of=" + (data_dir / "state" / "dd.json").string(),
              "bs=4M", "conv=fsync", "status=none"},
             data_dir)) {
      state.SkipWithError("dd failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state_bytes));
}

// Each peer's median and best round, and its throughput at the median.
void summarize(const bench::Rounds& rounds, const std::vector<std::vector<std::string>>& groups) {
  std::printf("\n%-20s %6s %12s %12s %12s\n", "peer", "rounds", "median ms", "best ms",
              "median GB/s");
  for (const auto& group : groups) {
    for (const std::string& name : group) {
      const std::vector<double> ms = rounds.times(name);
      if (ms.empty()) continue;
      const double median = bench::median(ms);
      std::printf("%-20s %6zu %12.1f %12.1f %12.2f\n", name.c_str(), ms.size(), median,
                  *std::min_element(ms.begin(), ms.end()),
                  rounds.bytes_per_iteration(name) / (median * 1e-3) / 1e9);
    }
    std::printf("\n");
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = bench::initialize(argc, argv, 5);

  struct Group {
    std::vector<bench::Peer> peers;
    int iterations;  // per round: about a second of work each
  };
  const std::vector<Group> groups = {
      {{{"verify_tree", BM_verify_tree},
        {"evp_read_loop", BM_evp_read_loop},
        {"openssl_dgst", BM_openssl_dgst},
        {"sha256sum", BM_sha256sum}},
       1},
      {{{"write_state", BM_write_state}, {"dd_fsync", BM_dd_fsync}}, 4},
  };
  std::vector<std::vector<std::string>> names;
  for (const Group& group : groups) {
    names.emplace_back();
    for (const bench::Peer& peer : group.peers) names.back().emplace_back(peer.first);
    bench::register_rounds(group.peers, rounds, group.iterations);
  }
  bench::Rounds reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  summarize(reporter, names);
  return 0;
}
