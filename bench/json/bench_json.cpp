// Throughput and tree memory of the project's two JSON readers (the strict
// update reader and json::read) beside RapidJSON's DOM (with the flags that
// keep the same rules, and with its defaults) and simdjson's DOM, on three
// kinds of document: mixed records, mostly numbers, mostly long strings with
// escapes.
//
//   bench_json --table [--mb N] [--rounds R]   warm loop, all readers alternating
//   bench_json --fresh [--mb N] [--rounds R]   one parse per fresh process
//   bench_json --fresh --keep DIR ...          the documents left in DIR, for
//                                              bench_json --once READER DIR/NAME
//   bench_json --table --only READER ...       one reader alone (for profiling)
//   bench_json [Google Benchmark flags]        the same readers as benchmarks
//
// Memory is what the allocator holds for the finished tree (mallinfo2, heap
// and mapped blocks) plus the blocks our reader maps itself, measured while
// the tree is alive.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <optional>
#include <random>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#define RAPIDJSON_SSE2
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include "support/json.hpp"
#include "update/strict_json.hpp"

namespace {

std::size_t g_min_bytes = std::size_t{64} << 20;
// With --only, the one reader the table runs.
std::string g_only;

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
    "update",
    "catalog",
    "release",
    "manifest",
    "skill",
    "journal",
    "commit",
    "rollback",
    "probe",
    "health",
    "\xD0\xB0\xD0\xB3\xD0\xB5\xD0\xBD\xD1\x82",
    "\xD0\xBE\xD0\xB1\xD0\xBD\xD0\xBE\xD0\xB2\xD0\xBB\xD0\xB5\xD0\xBD\xD0\xB8\xD0\xB5",
    "caf\xC3\xA9",
    "\xE2\x82\xAC"
    "5",
    "\xF0\x9F\x93\xA6",
};
constexpr std::size_t kWordCount = sizeof kWords / sizeof kWords[0];

// `escape_in` picks how often a word is followed by an escape (1 in n).
void append_text(Rng& rng, std::string& out, int words, std::uint64_t escape_in = 16) {
  out.push_back('"');
  for (int i = 0; i < words; ++i) {
    if (i != 0) out.push_back(' ');
    out += kWords[rng.below(kWordCount)];
    std::uint64_t pick = rng.below(escape_in);
    if (pick >= 6) continue;
    switch (pick) {
      case 0: out += "\\n"; break;
      case 1: out += "\\\"quoted\\\""; break;
      case 2: out += "\\u00e9"; break;
      case 3: out += "\\ud83d\\ude80"; break;
      case 4: out += "C:\\\\Program Files\\\\qor"; break;
      default: out += "\\t\\/"; break;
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

std::string mixed_document() {
  Rng rng;
  std::string out;
  out.reserve(g_min_bytes + (1 << 20));
  out += "{\"format\":1,\"generator\":\"bench\",\"records\":[\n";
  for (std::uint64_t id = 0; out.size() < g_min_bytes; ++id) {
    if (id != 0) out += ",\n";
    append_record(rng, out, id);
  }
  out += "\n]}\n";
  return out;
}

// Rows of numbers of every kind: small and large whole numbers, negative
// ones, decimals, exponents, minus zero.
std::string numbers_document() {
  Rng rng;
  std::string out;
  out.reserve(g_min_bytes + (1 << 20));
  out += "[\n";
  for (std::uint64_t row = 0; out.size() < g_min_bytes; ++row) {
    if (row != 0) out += ",\n";
    out += '[';
    for (int i = 0; i < 12; ++i) {
      if (i != 0) out += ',';
      switch (rng.below(8)) {
        case 0: out += std::to_string(rng.below(1000)); break;
        case 1: out += std::to_string(rng.next()); break;
        case 2:
          out += '-';
          out += std::to_string(rng.next() >> 1);
          break;
        case 3:
          out += std::to_string(rng.below(100000));
          out += '.';
          out += std::to_string(rng.below(1000000));
          break;
        case 4:
          out += '-';
          out += std::to_string(rng.below(10));
          out += '.';
          out += std::to_string(rng.next() >> 12);
          out += "e-";
          out += std::to_string(rng.below(300));
          break;
        case 5:
          out += std::to_string(1 + rng.below(9));
          out += ".5E+";
          out += std::to_string(rng.below(300));
          break;
        case 6: out += rng.below(64) == 0 ? "-0" : "-1"; break;
        default: out += std::to_string(rng.below(4294967296)); break;
      }
    }
    out += ']';
  }
  out += "\n]\n";
  return out;
}

// Long texts (a few hundred bytes to a few kilobytes) with an escape every
// few words and some multi-byte characters.
std::string strings_document() {
  Rng rng;
  std::string out;
  out.reserve(g_min_bytes + (1 << 20));
  out += "[\n";
  for (std::uint64_t id = 0; out.size() < g_min_bytes; ++id) {
    if (id != 0) out += ",\n";
    out += "{\"id\":";
    out += std::to_string(id);
    out += ",\"text\":";
    append_text(rng, out, 40 + static_cast<int>(rng.below(400)), 8);
    out += '}';
  }
  out += "\n]\n";
  return out;
}

struct DocKind {
  const char* name;
  std::string (*make)();
};
const DocKind kDocs[] = {
    {"mixed", mixed_document},
    {"numbers", numbers_document},
    {"strings", strings_document},
};

const std::string& document(std::size_t which) {
  static std::unique_ptr<std::string> docs[3];
  if (!docs[which]) docs[which] = std::make_unique<std::string>(kDocs[which].make());
  return *docs[which];
}

// ---------------------------------------------------------------------------
// Readers. Each parses `text` (with SIMDJSON_PADDING readable bytes after it)
// into a tree it returns; a refused document aborts the run.

struct Tree {
  virtual ~Tree() = default;
};
template <class T>
struct Held : Tree {
  T value;
  explicit Held(T v) : value(std::move(v)) {}
};

std::unique_ptr<Tree> parse_strict(std::string_view text) {
  auto v = update::strict_json(text, text.size());
  if (!v) {
    std::fprintf(stderr, "strict_json: %s\n", v.error().c_str());
    std::abort();
  }
  return std::make_unique<Held<json::Value>>(std::move(*v));
}

std::unique_ptr<Tree> parse_read(std::string_view text) {
  auto v = json::read(text);
  if (!v) {
    std::fprintf(stderr, "json::read: %s\n", v.error().c_str());
    std::abort();
  }
  return std::make_unique<Held<json::Value>>(std::move(*v));
}

template <unsigned Flags>
std::unique_ptr<Tree> parse_rapid(std::string_view text) {
  auto held = std::make_unique<Held<rapidjson::Document>>(rapidjson::Document());
  held->value.Parse<Flags>(text.data(), text.size());
  if (held->value.HasParseError()) {
    std::fprintf(stderr, "rapidjson: error %d at %zu\n", held->value.GetParseError(),
                 held->value.GetErrorOffset());
    std::abort();
  }
  return held;
}

struct SimdTree : Tree {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
};

std::unique_ptr<Tree> parse_simd(std::string_view text) {
  auto tree = std::make_unique<SimdTree>();
  auto error = tree->parser.parse(text.data(), text.size(), false).get(tree->root);
  if (error) {
    std::fprintf(stderr, "simdjson: %s\n", simdjson::error_message(error));
    std::abort();
  }
  return tree;
}

// simdjson's own advice: one parser kept across documents, its buffers reused.
// The tree is then the parser's, so this reader shows no memory of its own.
struct SimdReused : Tree {
  simdjson::dom::element root;
};
std::unique_ptr<Tree> parse_simd_reused(std::string_view text) {
  static simdjson::dom::parser parser;
  auto tree = std::make_unique<SimdReused>();
  auto error = parser.parse(text.data(), text.size(), false).get(tree->root);
  if (error) {
    std::fprintf(stderr, "simdjson: %s\n", simdjson::error_message(error));
    std::abort();
  }
  return tree;
}

constexpr unsigned kRapidStrict =
    rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag;

struct Reader {
  const char* name;
  std::unique_ptr<Tree> (*parse)(std::string_view);
};
const Reader kReaders[] = {
    {"strict_json", parse_strict},
    {"json::read", parse_read},
    {"rapidjson_strict", parse_rapid<kRapidStrict>},
    {"rapidjson_default", parse_rapid<rapidjson::kParseDefaultFlags>},
    {"simdjson_dom", parse_simd},
    {"simdjson_reused", parse_simd_reused},
};
constexpr std::size_t kReaderCount = sizeof kReaders / sizeof kReaders[0];

// The documents padded once for simdjson, which reads a little past the end.
std::string padded(const std::string& doc) {
  std::string out = doc;
  out.append(simdjson::SIMDJSON_PADDING, ' ');
  return out;
}
std::string_view unpadded(const std::string& buf) {
  return std::string_view(buf).substr(0, buf.size() - simdjson::SIMDJSON_PADDING);
}

std::size_t heap_in_use() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd + json::mapped_tree_bytes();
}

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The peers read -0 as the whole number 0; we keep it a double. Only that
// difference is forgiven when the trees are compared.
json::Value without_minus_zero(const json::Value& v) {
  if (const double* d = v.as_double(); d != nullptr && *d == 0 && std::signbit(*d)) {
    return json::Value(0u);
  }
  if (const json::Array* a = v.as_array()) {
    json::Array out;
    out.reserve(a->size());
    for (const json::Value& e : *a) out.push_back(without_minus_zero(e));
    return json::Value(std::move(out));
  }
  if (const json::Object* o = v.as_object()) {
    json::Object out;
    for (const auto& [k, e] : *o) out.emplace(k, without_minus_zero(e));
    return json::Value(std::move(out));
  }
  return v;
}

// The same document must mean the same to every reader, or the comparison
// says nothing: each peer's text of the document read back equals our tree.
bool same_meaning(const std::string& doc) {
  auto strict = update::strict_json(doc, doc.size());
  if (!strict) return false;
  auto ours = std::make_optional(without_minus_zero(*strict));
  rapidjson::Document theirs;
  theirs.Parse<kRapidStrict>(doc.data(), doc.size());
  if (theirs.HasParseError()) return false;
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  theirs.Accept(writer);
  auto back = json::read(std::string_view(buffer.GetString(), buffer.GetSize()));
  if (!back || *back != *ours) return false;
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  std::string buf = padded(doc);
  if (parser.parse(buf.data(), doc.size(), false).get(root)) return false;
  auto simd_back = json::read(simdjson::to_string(root));
  return simd_back && *simd_back == *ours;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void print_header() {
  std::printf("%-9s %-18s %10s %10s %12s %9s %9s\n", "document", "reader", "MB/s", "ms", "tree MiB",
              "tree/doc", "vs rj_str");
}

struct Row {
  double seconds;
  std::size_t tree;
};

void print_rows(const char* doc_name, std::size_t doc_size, const std::vector<Row>& rows) {
  const double rapid_strict = rows[2].seconds;
  for (std::size_t r = 0; r < kReaderCount; ++r) {
    if (std::isnan(rows[r].seconds)) continue;
    std::printf("%-9s %-18s %10.0f %10.1f %12.1f %9.2f %9.2f\n", doc_name, kReaders[r].name,
                static_cast<double>(doc_size) / 1e6 / rows[r].seconds, rows[r].seconds * 1e3,
                static_cast<double>(rows[r].tree) / (1 << 20),
                static_cast<double>(rows[r].tree) / static_cast<double>(doc_size),
                rapid_strict / rows[r].seconds);
  }
}

// The readers in a new order each round, so that none always runs after
// the same one: a reader that leaves a large heap behind (simdjson's parser
// holds nearly 900 MiB) makes the next one's first touch of memory dearer on
// a virtual machine that hands freed memory back to its host.
std::array<std::size_t, kReaderCount> round_order() {
  static std::mt19937 rng(2026);
  std::array<std::size_t, kReaderCount> order;
  for (std::size_t r = 0; r < kReaderCount; ++r) order[r] = r;
  std::shuffle(order.begin(), order.end(), rng);
  return order;
}

// Warm loop: every reader in turn on the same document, in a new order each
// round so that load on the machine falls on all alike. The tree is
// freed after the clock stops.
int run_table(int rounds) {
  print_header();
  for (std::size_t d = 0; d < 3; ++d) {
    const std::string buf = padded(document(d));
    const std::string_view text = unpadded(buf);
    if (!same_meaning(document(d))) {
      std::fprintf(stderr, "readers disagree on the %s document\n", kDocs[d].name);
      return 1;
    }
    std::vector<std::vector<double>> times(kReaderCount);
    std::vector<Row> rows(kReaderCount);
    for (int round = 0; round < rounds + 1; ++round) {
      const auto order = round_order();
      for (std::size_t k = 0; k < kReaderCount; ++k) {
        const std::size_t r = order[k];
        if (!g_only.empty() && g_only != kReaders[r].name) continue;
        // Timed is the second of two parses in a row, so every reader finds
        // the heap as its own previous tree left it, as in a loop of its own.
        double s = 0;
        for (int twice = 0; twice < 2; ++twice) {
          const std::size_t before = heap_in_use();
          auto start = Clock::now();
          auto tree = kReaders[r].parse(text);
          s = seconds_since(start);
          rows[r].tree = heap_in_use() - before;
          benchmark::DoNotOptimize(tree);
        }
        // The first round warms the caches.
        if (round > 0) times[r].push_back(s);
      }
    }
    for (std::size_t r = 0; r < kReaderCount; ++r)
      rows[r].seconds = times[r].empty() ? NAN : median(times[r]);
    print_rows(kDocs[d].name, text.size(), rows);
  }
  return 0;
}

// One parse in this process, which has done nothing else but read the file:
// prints the seconds the parse took and the tree's bytes, and leaves without
// freeing the tree.
int run_once(const char* reader, const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string buf = padded(bytes.str());
  for (const Reader& r : kReaders) {
    if (std::strcmp(r.name, reader) != 0) continue;
    const std::size_t before = heap_in_use();
    auto start = Clock::now();
    auto tree = r.parse(unpadded(buf));
    const double s = seconds_since(start);
    const std::size_t tree_bytes = heap_in_use() - before;
    benchmark::DoNotOptimize(tree);
    std::printf("%.6f %zu\n", s, tree_bytes);
    std::fflush(stdout);
    std::_Exit(0);
  }
  std::fprintf(stderr, "no reader %s\n", reader);
  return 2;
}

// Runs `self --once reader path` and reads its two figures.
bool fresh_run(const std::string& self, const char* reader, const std::string& path, Row& row) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execl(self.c_str(), self.c_str(), "--once", reader, path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  char out[128] = {};
  std::size_t got = 0;
  for (ssize_t n; got < sizeof out - 1 && (n = read(fds[0], out + got, sizeof out - 1 - got)) > 0;)
    got += static_cast<std::size_t>(n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  return std::sscanf(out, "%lf %zu", &row.seconds, &row.tree) == 2;
}

int run_fresh(int rounds, const std::string& keep) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::filesystem::path dir = !keep.empty() ? std::filesystem::path(keep)
                                                  : std::filesystem::temp_directory_path() /
                                                        ("bench_json." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  print_header();
  for (std::size_t d = 0; d < 3; ++d) {
    const std::string path = (dir / kDocs[d].name).string();
    {
      std::ofstream out(path, std::ios::binary);
      out << document(d);
    }
    const std::size_t size = document(d).size();
    std::vector<std::vector<double>> times(kReaderCount);
    std::vector<Row> rows(kReaderCount);
    for (int round = 0; round < rounds; ++round) {
      const auto order = round_order();
      for (std::size_t k = 0; k < kReaderCount; ++k) {
        const std::size_t r = order[k];
        if (!g_only.empty() && g_only != kReaders[r].name) continue;
        if (!fresh_run(self, kReaders[r].name, path, rows[r])) {
          std::fprintf(stderr, "fresh run of %s failed\n", kReaders[r].name);
          return 1;
        }
        times[r].push_back(rows[r].seconds);
      }
    }
    for (std::size_t r = 0; r < kReaderCount; ++r)
      rows[r].seconds = times[r].empty() ? NAN : median(times[r]);
    print_rows(kDocs[d].name, size, rows);
    if (keep.empty()) std::filesystem::remove(path);
  }
  if (keep.empty()) std::filesystem::remove_all(dir);
  return 0;
}

// Google Benchmark form: parse alone is timed, the tree freed after the clock.
void BM_Parse(benchmark::State& state, std::size_t doc, std::size_t reader) {
  const std::string buf = padded(document(doc));
  const std::string_view text = unpadded(buf);
  for (auto _ : state) {
    auto start = Clock::now();
    auto tree = kReaders[reader].parse(text);
    state.SetIterationTime(seconds_since(start));
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 0;
  std::string mode;
  std::string keep;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--once" && i + 2 < argc) return run_once(argv[i + 1], argv[i + 2]);
    if (a == "--table" || a == "--fresh") {
      mode = a;
    } else if (a == "--mb" && i + 1 < argc) {
      g_min_bytes = std::strtoull(argv[++i], nullptr, 10) << 20;
    } else if (a == "--only" && i + 1 < argc) {
      g_only = argv[++i];
    } else if (a == "--keep" && i + 1 < argc) {
      keep = argv[++i];
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (mode == "--table") return run_table(rounds > 0 ? rounds : 7);
  if (mode == "--fresh") return run_fresh(rounds > 0 ? rounds : 5, keep);

  for (std::size_t d = 0; d < 3; ++d) {
    for (std::size_t r = 0; r < kReaderCount; ++r) {
      std::string name = std::string("Parse/") + kDocs[d].name + "/" + kReaders[r].name;
      benchmark::RegisterBenchmark(name.c_str(), BM_Parse, d, r)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(2.0)
          ->UseManualTime();
    }
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
