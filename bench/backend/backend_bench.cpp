// Time from a backend writing its ready record to spawn_backend handing the
// started backend back, and the whole start for comparison.
//
//   build-backend/bench/backend/backend_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "main/backend.hpp"

namespace {

namespace fs = std::filesystem;

// Nanoseconds on CLOCK_MONOTONIC, the same clock and units as the number read back from the stamp
// file, so the two subtract directly.
long long monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

// One temporary directory and environment shared by both benchmarks: the data dir, the node
// executable and the script all point at the ready-stamp helper, and BENCH_STAMP names the file it
// writes.
struct Setup {
  fs::path dir;
  launcher::AppHandle app;

  Setup() {
    std::string pattern = (fs::temp_directory_path() / "qor-backend-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    fs::create_directories(dir / "data");
    ::setenv("TARVENIK_DATA_DIR", (dir / "data").c_str(), 1);
    ::setenv("TARVENIK_NODE_EXE", QOR_READY_STAMP, 1);
    // Any regular file does as the script: the helper never reads it.
    ::setenv("TARVENIK_SERVER_JS", QOR_READY_STAMP, 1);
    ::setenv("BENCH_STAMP", (dir / "stamp").c_str(), 1);
    app.state = std::make_shared<launcher::LauncherState>(true);
    app.resource_dir = [] { return std::optional<fs::path>(); };
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The function-local static builds the setup on first use and removes the directory at exit.
Setup& setup() {
  static Setup s;
  return s;
}

void ready_to_return(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    auto backend = launcher::spawn_backend(s.app);
    // Taken before the error check, right after spawn_backend returns, so nothing else is counted.
    const long long returned = monotonic_ns();
    if (!backend) {
      state.SkipWithError(backend.error().c_str());
      return;
    }
    // The stamp is read only after the child is stopped, since the helper stores it after writing
    // its ready record.
    launcher::terminate_child(backend->child, std::move(backend->stdin_fd));
    long long ready = 0;
    std::ifstream(s.dir / "stamp") >> ready;
    // For example, stamp 1000 ns and returned 1250 ns give 250e-9 s; a missing stamp leaves ready
    // at 0.
    state.SetIterationTime(static_cast<double>(returned - ready) / 1e9);
  }
}

void whole_start(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    const long long before = monotonic_ns();
    auto backend = launcher::spawn_backend(s.app);
    const long long returned = monotonic_ns();
    if (!backend) {
      state.SkipWithError(backend.error().c_str());
      return;
    }
    launcher::terminate_child(backend->child, std::move(backend->stdin_fd));
    state.SetIterationTime(static_cast<double>(returned - before) / 1e9);
  }
}

// One start per repetition, 60 repetitions, only the aggregates reported.
BENCHMARK(ready_to_return)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(60)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(whole_start)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(60)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
