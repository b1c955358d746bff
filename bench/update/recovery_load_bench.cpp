// Proving an installer's recovery journal reads and hashes every file of the
// seeds it names, and little else: the cost of recovery_load on a journal
// whose target seed holds 1 GiB is compared with a plain loop in this
// process that reads each file of the same seeds in 1 MiB pieces and hashes
// it with the project's SHA-256 (support::Sha256), the least work that looks
// at the same bytes.
//
// The target seed is a signed release (the test fixtures' v2, signed afresh
// each run through their Node.js signer) whose catalog also publishes a
// repair files document: 3,600 small files (512 bytes to 256 KiB, spread
// over the orders of magnitude) and 120 large ones (1 MiB and up), 1 GiB in
// all, generated once under $QOR_RECOVERY_BENCH_DIR (default
// /tmp/qor-recovery-load-bench, on the disk, not in memory) and hard-linked
// into each seed folder, so they are written once and held once in the page
// cache. The installation (v1 initialized, then the simulated installer
// stopped at its commit point) is built afresh each run beside them; its old
// seed is v1's small one. Both peers run once unmeasured first, so both are
// measured warm; nothing is dropped from the page cache.
//
// The peers take turns, round after round, the order turned each round; the
// medians and the ratio close the run. The bytes each peer read (the
// process's rchar) are shown once.
//
// Run: build/bench/update/bench_recovery_load [--rounds=N] [benchmark flags]

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../tests/fixtures/installation.hpp"
#include "../../tests/fixtures/installer_simulator.hpp"
#include "bench_support.hpp"
#include "support/json.hpp"
#include "support/sha256.hpp"
#include "update/context.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t small_files = 3600;
constexpr std::size_t large_files = 120;
constexpr std::uint64_t total_bytes = 1ull << 30;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "recovery load bench: %s\n", what.c_str());
  std::exit(1);
}

const fs::path& dir() {
  static const fs::path d = [] {
    const char* env = std::getenv("QOR_RECOVERY_BENCH_DIR");
    return env != nullptr && *env != '\0' ? fs::path(env)
                                          : fs::path("/tmp/qor-recovery-load-bench");
  }();
  return d;
}

fs::path pool() { return dir() / "repair-files"; }

// The repair files, made once: their manifest, paths relative to the seed's
// "repair-files" folder.
const json::Value& repair_files() {
  static const json::Value files = [] {
    const auto sizes = bench::mixed_sizes(small_files, large_files, total_bytes);
    return bench::generated_tree(
        pool(), dir() / "repair-files.json", sizes.size(),
        [&](std::size_t i, std::string& bytes) {
          bench::random_bytes(bytes, sizes[i], 0x5eed0000u + i);
        },
        [](const std::string& name, std::string_view bytes) { return bench::entry(name, bytes); });
  }();
  return files;
}

std::uint64_t rchar() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

class Scenario {
 public:
  void build() {
    chain_ = fixtures::release_chain();
    const std::string document = json::write(
        json::Value(json::Object{{"files", repair_files()}, {"schema", json::Value(1)}}));
    fixtures::ReleaseSpec spec = chain_[1].spec;
    spec.edit_catalog = [document](json::Value& catalog) {
      fixtures::at(catalog, "repairFiles") = fixtures::reference(document);
    };
    target_ = fixtures::make_release(spec);

    const fs::path root = dir() / "installation";
    fs::remove_all(root);
    installation_.emplace(chain_[0], root);
    if (auto st = installation_->context()->initialize(); !st) die("initialize: " + st.error());
    auto write_seed = [this, document](const fs::path& folder) {
      fixtures::write_file(folder / "envelope.json", json::write(target_.material.envelope));
      fixtures::write_file(folder / "app.json", target_.material.app_bytes);
      fixtures::write_file(folder / "skills.json", target_.material.seed_bytes);
      fixtures::write_file(folder / "repair-files.json", document);
      for (const json::Value& e : *repair_files().as_array()) {
        const std::string& name = *e.find("path")->as_string();
        const fs::path to = folder / "repair-files" / name;
        fs::create_directories(to.parent_path());
        fs::create_hard_link(pool() / name, to);
      }
    };
    simulator_.emplace(*installation_, target_, write_seed);
    std::size_t k = 0;
    while (k < simulator_->steps() && simulator_->step_name(k) != "schema-2 journal, committed")
      ++k;
    simulator_->run(k + 1);
    context_ = installation_->context();

    // The files recovery_load reads whole: the target seed and the old seed.
    for (const fs::path& seed :
         {simulator_->work() / "target-seed", simulator_->work() / "old/update-seed"}) {
      for (const auto& e : fs::recursive_directory_iterator(seed)) {
        if (e.is_regular_file()) files_.push_back({e.path(), ""});
      }
    }
    std::sort(files_.begin(), files_.end(),
              [](const File& a, const File& b) { return a.path < b.path; });
    for (File& f : files_) {
      bytes_ += fs::file_size(f.path);
      f.sha256 = support::sha256_hex(fixtures::read_file(f.path));
    }
  }

  Status load() const {
    auto r = context_->recovery_load();
    if (!r) return fail(std::move(r.error()));
    return {};
  }

  // Each file read whole in 1 MiB pieces and hashed, its digest compared.
  Status read_hash() const {
    support::Sha256 hash;
    std::vector<char> buffer(1u << 20);
    for (const File& f : files_) {
      const int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) return fail("cannot open " + f.path.string());
      ssize_t n;
      while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
        hash.update(buffer.data(), static_cast<std::size_t>(n));
      ::close(fd);
      if (n < 0 || hash.finish_hex() != f.sha256) return fail("digest differs: " + f.path.string());
    }
    return {};
  }

  std::size_t file_count() const { return files_.size(); }
  std::uint64_t bytes() const { return bytes_; }

 private:
  struct File {
    fs::path path;
    std::string sha256;
  };
  std::vector<fixtures::Release> chain_;
  fixtures::Release target_;
  std::optional<fixtures::Installation> installation_;
  std::optional<fixtures::InstallerSimulator> simulator_;
  std::shared_ptr<update::Context> context_;
  std::vector<File> files_;
  std::uint64_t bytes_ = 0;
};

Scenario& scenario() {
  static Scenario s;
  return s;
}

void run_peer(benchmark::State& state, Status (Scenario::*peer)() const) {
  for (auto _ : state) {
    if (auto st = (scenario().*peer)(); !st) state.SkipWithError(st.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * scenario().bytes()));
}

void BM_recovery_load(benchmark::State& state) { run_peer(state, &Scenario::load); }
void BM_read_hash(benchmark::State& state) { run_peer(state, &Scenario::read_hash); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = bench::initialize(argc, argv, 7);

  fs::create_directories(dir());
  repair_files();
  scenario().build();
  std::printf("data: %s (%s); seeds %zu files, %.3f GiB\n", dir().c_str(),
              "repair files generated once, hard-linked into each seed", scenario().file_count(),
              static_cast<double>(scenario().bytes()) / (1u << 30));
  // One unmeasured pass of each, so that both are measured warm, with the
  // bytes each read.
  for (const auto& [name, peer] :
       {std::pair{"recovery_load", &Scenario::load}, {"read_hash", &Scenario::read_hash}}) {
    const std::uint64_t before = rchar();
    if (auto st = (scenario().*peer)(); !st) die(std::string(name) + ": " + st.error());
    std::printf("%s: read %.3f GiB in its unmeasured pass\n", name,
                static_cast<double>(rchar() - before) / (1u << 30));
  }
  std::fflush(stdout);

  const std::vector<bench::Peer> peers = {{"recovery_load", BM_recovery_load},
                                          {"read_hash", BM_read_hash}};
  bench::register_rounds(peers, rounds, 1);
  bench::Rounds reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n%-16s %6s %12s %12s %12s\n", "peer", "rounds", "median ms", "best ms",
              "median GB/s");
  for (const auto& [name, fn] : peers) {
    const auto ms = reporter.times(name);
    if (ms.empty()) continue;
    std::printf("%-16s %6zu %12.1f %12.1f %12.2f\n", name, ms.size(), bench::median(ms),
                *std::min_element(ms.begin(), ms.end()),
                static_cast<double>(scenario().bytes()) / (bench::median(ms) * 1e-3) / 1e9);
  }
  std::vector<double> ratios;
  for (const auto& [round, t] : reporter.by_round("recovery_load")) {
    const auto& base = reporter.by_round("read_hash");
    if (auto it = base.find(round); it != base.end()) ratios.push_back(t / it->second);
  }
  const double ratio =
      bench::median(reporter.times("recovery_load")) / bench::median(reporter.times("read_hash"));
  std::printf(
      "recovery_load / read_hash: %.3f from the medians, %.3f median of the rounds' ratios (goal "
      "<= 1.3)\n",
      ratio, bench::median(ratios));
  std::fflush(stdout);
  return 0;
}
