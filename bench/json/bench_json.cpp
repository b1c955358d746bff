// Throughput of the strict update reader against a widely used DOM reader on
// the same large document.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "support/json.hpp"
#include "update/strict_json.hpp"

namespace {

constexpr std::size_t kMinBytes = std::size_t{64} << 20;

// A fixed pseudo-random sequence so every run parses the same bytes.
struct Rng {
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
};

const char* const kWords[] = {
    "update",  "catalog", "release", "manifest",   "skill",        "journal", "commit",
    "rollback", "probe",  "health",  "\xD0\xB0\xD0\xB3\xD0\xB5\xD0\xBD\xD1\x82",
    "\xD0\xBE\xD0\xB1\xD0\xBD\xD0\xBE\xD0\xB2\xD0\xBB\xD0\xB5\xD0\xBD\xD0\xB8\xD0\xB5",
    "caf\xC3\xA9", "\xE2\x82\xAC" "5", "\xF0\x9F\x93\xA6",
};
constexpr std::size_t kWordCount = sizeof kWords / sizeof kWords[0];

void append_text(Rng& rng, std::string& out, int words) {
  out.push_back('"');
  for (int i = 0; i < words; ++i) {
    if (i != 0) out.push_back(' ');
    out += kWords[rng.below(kWordCount)];
    switch (rng.below(16)) {
      case 0: out += "\\n"; break;
      case 1: out += "\\\"quoted\\\""; break;
      case 2: out += "\\u00e9"; break;
      case 3: out += "\\ud83d\\ude80"; break;
      case 4: out += "C:\\\\Program Files\\\\qor"; break;
      case 5: out += "\\t\\/"; break;
      default: break;
    }
  }
  out.push_back('"');
}

void append_record(Rng& rng, std::string& out, std::uint64_t id) {
  out += "{\"id\":";
  out += std::to_string(id);
  out += ",\"path\":\"skills/";
  out += std::to_string(rng.below(1000));
  out += "/lib/module-";
  out += std::to_string(rng.next() & 0xFFFF);
  out += ".js\",\"size\":";
  out += std::to_string(rng.below(536870912));
  out += ",\"sha256\":\"";
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 64; ++i) out.push_back(hex[rng.below(16)]);
  out += "\",\"delta\":-";
  out += std::to_string(rng.next() >> 2);
  out += ",\"score\":";
  out += std::to_string(rng.below(100000));
  out += '.';
  out += std::to_string(rng.below(1000));
  out += ",\"scale\":";
  out += std::to_string(1 + rng.below(9));
  out += '.';
  out += std::to_string(rng.below(100000));
  out += "e-";
  out += std::to_string(rng.below(300));
  out += ",\"title\":";
  append_text(rng, out, 3 + static_cast<int>(rng.below(8)));
  out += ",\"tags\":[";
  int tags = static_cast<int>(rng.below(5));
  for (int i = 0; i < tags; ++i) {
    if (i != 0) out.push_back(',');
    append_text(rng, out, 1);
  }
  out += "],\"flags\":{\"enabled\":";
  out += rng.below(2) ? "true" : "false";
  out += ",\"pinned\":null,\"weights\":[";
  int weights = 1 + static_cast<int>(rng.below(6));
  for (int i = 0; i < weights; ++i) {
    if (i != 0) out.push_back(',');
    if (rng.below(2)) {
      out += std::to_string(rng.below(1000));
    } else {
      out += '-';
      out += std::to_string(rng.below(100));
      out += ".5E+";
      out += std::to_string(rng.below(20));
    }
  }
  out += "]}}";
}

const std::string& document() {
  static const std::string doc = [] {
    Rng rng;
    std::string out;
    out.reserve(kMinBytes + (1 << 20));
    out += "{\"format\":1,\"generator\":\"bench\",\"records\":[\n";
    for (std::uint64_t id = 0; out.size() < kMinBytes; ++id) {
      if (id != 0) out += ",\n";
      append_record(rng, out, id);
    }
    out += "\n]}\n";
    return out;
  }();
  return doc;
}

// Parsing alone is timed: the value is freed after the clock stops, so
// allocator clean-up of the previous document does not count against either
// reader. The *AndFree variants time the whole round trip.
template <class Parse>
void run_parse(benchmark::State& state, Parse parse, bool time_free) {
  const std::string& doc = document();
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    auto start = Clock::now();
    {
      auto value = parse(doc);
      benchmark::DoNotOptimize(value);
      if (!time_free) {
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        continue;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

auto strict = [](const std::string& doc) {
  auto value = update::strict_json(doc, doc.size());
  if (!value) std::abort();
  return value;
};
auto nlohmann_parse = [](const std::string& doc) { return nlohmann::json::parse(doc); };

void BM_StrictJson(benchmark::State& state) { run_parse(state, strict, false); }
void BM_Nlohmann(benchmark::State& state) { run_parse(state, nlohmann_parse, false); }
void BM_StrictJsonAndFree(benchmark::State& state) { run_parse(state, strict, true); }
void BM_NlohmannAndFree(benchmark::State& state) { run_parse(state, nlohmann_parse, true); }

// Both readers in turn within one benchmark, alternating which goes first,
// so that load on the machine falls on both alike; the ratios are the
// figures to compare.
void BM_Interleaved(benchmark::State& state) {
  const std::string& doc = document();
  using Clock = std::chrono::steady_clock;
  double strict_parse = 0, strict_free = 0, theirs_parse = 0, theirs_free = 0;
  auto timed = [](auto parse, const std::string& text, double& parse_s, double& free_s) {
    auto start = Clock::now();
    auto value = std::make_unique<decltype(parse(text))>(parse(text));
    auto parsed = Clock::now();
    benchmark::DoNotOptimize(value);
    value.reset();
    auto freed = Clock::now();
    parse_s += std::chrono::duration<double>(parsed - start).count();
    free_s += std::chrono::duration<double>(freed - parsed).count();
  };
  bool strict_first = true;
  for (auto _ : state) {
    double before = strict_parse + strict_free + theirs_parse + theirs_free;
    if (strict_first) {
      timed(strict, doc, strict_parse, strict_free);
      timed(nlohmann_parse, doc, theirs_parse, theirs_free);
    } else {
      timed(nlohmann_parse, doc, theirs_parse, theirs_free);
      timed(strict, doc, strict_parse, strict_free);
    }
    strict_first = !strict_first;
    state.SetIterationTime(strict_parse + strict_free + theirs_parse + theirs_free - before);
  }
  const double mb = static_cast<double>(doc.size()) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["strict_MBps"] = mb / strict_parse;
  state.counters["nlohmann_MBps"] = mb / theirs_parse;
  state.counters["parse_ratio"] = theirs_parse / strict_parse;
  state.counters["strict_with_free_MBps"] = mb / (strict_parse + strict_free);
  state.counters["nlohmann_with_free_MBps"] = mb / (theirs_parse + theirs_free);
  state.counters["with_free_ratio"] = (theirs_parse + theirs_free) / (strict_parse + strict_free);
}

// The same document must mean the same to both readers, or the comparison
// says nothing.
void BM_CheckSameDocument(benchmark::State& state) {
  const std::string& doc = document();
  auto ours = update::strict_json(doc, doc.size());
  auto theirs = nlohmann::json::parse(doc);
  if (!ours) {
    state.SkipWithError(ours.error().c_str());
    return;
  }
  const auto& records = *ours->find("records")->as_array();
  if (records.size() != theirs["records"].size() ||
      json::read(theirs.dump()).value_or(json::Value()) != *ours) {
    state.SkipWithError("readers disagree on the benchmark document");
    return;
  }
  for (auto _ : state) {
  }
  state.counters["bytes"] = static_cast<double>(doc.size());
  state.counters["records"] = static_cast<double>(records.size());
}

BENCHMARK(BM_CheckSameDocument)->Iterations(1);
BENCHMARK(BM_StrictJson)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseManualTime();
BENCHMARK(BM_Nlohmann)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseManualTime();
BENCHMARK(BM_StrictJsonAndFree)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseManualTime();
BENCHMARK(BM_NlohmannAndFree)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseManualTime();
BENCHMARK(BM_Interleaved)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
