#pragma once

// Shared pieces of the libFuzzer targets: the input as text, splitting it
// into fields, and a check that stops the run with a readable line (an
// abort is what libFuzzer records as a crash and saves the input for).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Fields separated by NUL, which none of the parsed formats needs inside a
// field the targets care about, so one input can carry a pattern, a URL and
// a base.
inline std::vector<std::string_view> fields(std::string_view input, std::size_t at_most) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < at_most) {
    std::size_t nul = input.find('\0');
    if (nul == std::string_view::npos) break;
    out.push_back(input.substr(0, nul));
    input.remove_prefix(nul + 1);
  }
  out.push_back(input);
  return out;
}

[[noreturn]] inline void broken(const char* what, std::string_view detail = {}) {
  std::string line = std::string("fuzz invariant broken: ") + what;
  if (!detail.empty()) line += ": " + std::string(detail);
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::abort();
}

inline void check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) broken(what, detail);
}

}  // namespace fuzz
