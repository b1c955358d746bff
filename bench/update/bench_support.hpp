#pragma once

// What the update benchmarks share: trees of generated files, written once
// on disk with their manifest and reused by later runs, and the rounds in
// which peers take turns so that a change in the machine's load falls on
// all of them alike, with each peer's times by round and their medians.
//
//   auto sizes = bench::spread_sizes(20000, 2ull << 30);   // 1 KiB .. ~2x mean
//   json::Value files = bench::generated_tree(root, root_manifest, sizes.size(),
//       [&](std::size_t i, std::string& bytes) { bench::random_bytes(bytes, sizes[i], i); },
//       [](const std::string& name, std::string_view bytes) { return bench::entry(name, bytes); });
//   int rounds = bench::initialize(argc, argv, 5);            // --rounds=N, benchmark flags
//   bench::register_rounds(peers, rounds, iterations);     // peer/round:N, order turned each round
//   bench::Rounds reporter;  benchmark::RunSpecifiedBenchmarks(&reporter);
//   reporter.times("peer"), bench::median(...)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json.hpp"
#include "support/sha256.hpp"

namespace bench {

namespace fs = std::filesystem;

// "dNNN/fNNNNN.bin", 200 files a folder.
inline std::string relative_name(std::size_t i) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "d%03zu/f%05zu.bin", i / 200, i);
  return buf;
}

// `count` sizes between 1 KiB and about twice the mean, adding up to
// `total` exactly.
inline std::vector<std::uint64_t> spread_sizes(std::size_t count, std::uint64_t total,
                                               std::uint64_t seed = 7) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> out(count);
  std::uint64_t sum = 0;
  for (auto& s : out) {
    s = 1024 + rng() % (2 * (total / count) - 2048);
    sum += s;
  }
  // Spread the difference so the total is exact.
  std::int64_t diff = static_cast<std::int64_t>(total) - static_cast<std::int64_t>(sum);
  std::int64_t each = diff / static_cast<std::int64_t>(count);
  for (auto& s : out) s = static_cast<std::uint64_t>(static_cast<std::int64_t>(s) + each);
  out[0] += static_cast<std::uint64_t>(diff - each * static_cast<std::int64_t>(count));
  return out;
}

// Sizes as an application tree has them: `small` files spread evenly over
// the orders of magnitude from 512 bytes to 256 KiB, then `large` files of
// 1 MiB and up that carry the rest of `total` (at least 1 MiB each), in a
// shuffled order.
inline std::vector<std::uint64_t> mixed_sizes(std::size_t small, std::size_t large,
                                              std::uint64_t total, std::uint64_t seed = 7) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> exponent(9.0, 18.0);  // 2^9 .. 2^18 bytes
  std::vector<std::uint64_t> out;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < small; ++i) {
    out.push_back(static_cast<std::uint64_t>(std::exp2(exponent(rng))));
    sum += out.back();
  }
  constexpr std::uint64_t mib = 1u << 20;
  if (large == 0 || total < sum + large * mib)
    throw std::invalid_argument("mixed_sizes: total too small");
  // Weights between 1 and 8 share what the small files leave.
  std::vector<double> weights(large);
  double weight_sum = 0;
  for (auto& w : weights) weight_sum += (w = 1.0 + static_cast<double>(rng() % 7000) / 1000.0);
  const std::uint64_t rest = total - sum - large * mib;
  std::uint64_t given = 0;
  for (std::size_t i = 0; i < large; ++i) {
    const auto extra =
        static_cast<std::uint64_t>(static_cast<double>(rest) * weights[i] / weight_sum);
    out.push_back(mib + extra);
    given += extra;
  }
  out.back() += rest - given;
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

// `size` bytes that depend only on `seed`.
inline void random_bytes(std::string& buffer, std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(0x9e3779b97f4a7c15ull ^ seed);
  buffer.resize(size);
  for (std::size_t k = 0; k < buffer.size(); k += 8) {
    std::uint64_t r = rng();
    std::memcpy(buffer.data() + k, &r, std::min<std::size_t>(8, buffer.size() - k));
  }
}

// A file manifest entry for the bytes; the object size is the file's size
// plus `object_extra`.
inline json::Value entry(const std::string& path, std::string_view bytes,
                         std::uint64_t object_extra = 0) {
  const std::string sha = support::sha256_hex(bytes);
  json::Object e;
  e["path"] = json::Value(path);
  e["size"] = json::Value(bytes.size());
  e["sha256"] = json::Value(sha);
  e["objectSize"] = json::Value(bytes.size() + object_extra);
  e["objectSha256"] = json::Value(sha);
  return json::Value(std::move(e));
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A tree of `count` files named by relative_name() under `root`, and its
// manifest (a JSON array of `make_entry` results), made once: a manifest on
// disk means its tree was written completely (it is renamed into place
// last), and is read back instead. Files are generated, written and hashed
// one at a time in the order of their numbers, so no more than one file's
// bytes is ever held.
inline json::Value generated_tree(
    const fs::path& root, const fs::path& manifest, std::size_t count,
    const std::function<void(std::size_t, std::string&)>& content,
    const std::function<json::Value(const std::string&, std::string_view)>& make_entry) {
  if (!fs::exists(manifest)) {
    std::fprintf(stderr, "generating %s ...\n", root.c_str());
    fs::remove_all(root);
    json::Array entries;
    std::string buffer;
    for (std::size_t i = 0; i < count; ++i) {
      content(i, buffer);
      const std::string name = relative_name(i);
      write_bytes(root / name, buffer);
      entries.push_back(make_entry(name, buffer));
    }
    fs::path partial = manifest;
    partial += ".partial";
    write_bytes(partial, json::write(json::Value(std::move(entries))));
    fs::rename(partial, manifest);
  }
  auto value = json::read(read_text(manifest));
  if (!value) throw std::runtime_error("unreadable manifest " + manifest.string());
  return *value;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t k = v.size();
  return k % 2 ? v[k / 2] : (v[k / 2 - 1] + v[k / 2]) / 2;
}

// Takes --rounds=N, and each flag named in `own` (which it then sets), out
// of the command line and gives the rest to Google Benchmark; returns the
// number of rounds.
inline int initialize(int argc, char** argv, int default_rounds,
                      const std::map<std::string, bool*>& own = {}) {
  int rounds = default_rounds;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--rounds=")) {
      rounds = std::max(1, std::stoi(arg.substr(9)));
    } else if (auto flag = own.find(arg); flag != own.end()) {
      *flag->second = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  return rounds;
}

using Peer = std::pair<const char*, void (*)(benchmark::State&)>;

// Registers "peer/round:N" for every peer and round, the peers of a round in
// their order turned by one each round.
inline void register_rounds(const std::vector<Peer>& peers, int rounds, int iterations) {
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < peers.size(); ++k) {
      const Peer& peer = peers[(k + static_cast<std::size_t>(round)) % peers.size()];
      benchmark::RegisterBenchmark(
          (std::string(peer.first) + "/round:" + std::to_string(round)).c_str(), peer.second)
          ->Iterations(iterations)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
}

// Collects every round's wall time per iteration per peer ("peer/round:2"
// is round 2 of "peer"), and the bytes an iteration processed, while the
// console shows the rounds as they end.
class Rounds : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.benchmark_name();
      const auto cut = name.find("/round:");
      if (cut == std::string::npos) continue;
      Peer& peer = peers_[name.substr(0, cut)];
      const double iterations = static_cast<double>(run.iterations);
      peer.ms[std::stoi(name.substr(cut + 7))] = run.real_accumulated_time * 1e3 / iterations;
      auto bytes = run.counters.find("bytes_per_second");
      if (bytes != run.counters.end()) {
        peer.bytes_per_iteration = bytes->second.value * run.real_accumulated_time / iterations;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Milliseconds an iteration, by round.
  const std::map<int, double>& by_round(const std::string& peer) const {
    static const std::map<int, double> none;
    auto it = peers_.find(peer);
    return it == peers_.end() ? none : it->second.ms;
  }
  std::vector<double> times(const std::string& peer) const {
    std::vector<double> ms;
    for (const auto& [round, t] : by_round(peer)) ms.push_back(t);
    return ms;
  }
  double bytes_per_iteration(const std::string& peer) const {
    auto it = peers_.find(peer);
    return it == peers_.end() ? 0 : it->second.bytes_per_iteration;
  }

 private:
  struct Peer {
    std::map<int, double> ms;
    double bytes_per_iteration = 0;
  };
  std::map<std::string, Peer> peers_;
};

// The subject of each group (its first peer) against the sum of the
// `summed` peers that follow it, from the medians and round by round,
// after each peer's median and best. Peers after those are shown, not
// summed.
inline void summarize(const bench::Rounds& rounds,
                      const std::vector<std::vector<std::string>>& groups,
                      const std::vector<std::size_t>& summed) {
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto& group = groups[g];
    std::printf("\n%-16s %6s %12s %12s\n", "peer", "rounds", "median ms", "best ms");
    for (std::size_t i = 0; i < group.size(); ++i) {
      const auto ms = rounds.times(group[i]);
      if (ms.empty()) continue;
      std::printf("%-16s %6zu %12.1f %12.1f%s\n", group[i].c_str(), ms.size(), median(ms),
                  *std::min_element(ms.begin(), ms.end()), i > summed[g] ? "   (not summed)" : "");
    }
    const auto& apply = rounds.by_round(group.front());
    if (apply.empty()) continue;
    double sum = 0;
    for (std::size_t i = 1; i <= summed[g]; ++i) sum += median(rounds.times(group[i]));
    std::vector<double> ratios;
    for (const auto& [round, t] : apply) {
      double round_sum = 0;
      bool complete = true;
      for (std::size_t i = 1; i <= summed[g]; ++i) {
        const auto& peer = rounds.by_round(group[i]);
        if (!peer.contains(round)) {
          complete = false;
        } else {
          round_sum += peer.at(round);
        }
      }
      if (complete) ratios.push_back(t / round_sum);
    }
    std::printf("%-16s %6s %12.1f\n", "sum of summed", "", sum);
    std::printf("%s / sum by round:", group.front().c_str());
    for (double r : ratios) std::printf(" %.3f", r);
    std::printf("\n");
    std::printf("%s / sum: %.3f from the medians, %.3f median of the rounds' ratios\n",
                group.front().c_str(), median(rounds.times(group.front())) / sum, median(ratios));
  }
  std::fflush(stdout);
}

// Registers every group's peers for `rounds` rounds, runs them, and
// summarizes each group's subject against its first `summed[g]` peers.
inline void run_groups(const std::vector<std::vector<Peer>>& groups,
                       const std::vector<std::size_t>& summed, int rounds) {
  std::vector<std::vector<std::string>> names;
  for (const auto& group : groups) {
    names.emplace_back();
    for (const Peer& peer : group) names.back().emplace_back(peer.first);
    register_rounds(group, rounds, 1);
  }
  Rounds reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  summarize(reporter, names, summed);
}

}  // namespace bench
