/*
 * Parses a version text from the back. The build after the first "+" is split off and checked
 * first, then the pre-release after the first "-" of what remains, and only then the three
 * dot-separated numbers, so a hyphen inside the build is never taken for a pre-release. Every
 * failure gives the same message quoting the whole text. to_string writes the parts back, adding
 * each separator only for a non-empty part.
 */
#include "desktop/semver.hpp"

#include <charconv>

namespace desktop {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

Result<std::uint64_t> numeric(std::string_view part, std::string_view text) {
  // An empty field or a leading zero is refused: "01" fails, while "0" and "10" pass.
  if (part.empty() || (part.size() > 1 && part[0] == '0'))
    return fail("invalid semantic version: " + std::string(text));
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // from_chars fails on a value above the 64-bit range, and the end check refuses trailing
  // characters, as in "1a".
  if (ec != std::errc() || end != part.data() + part.size())
    return fail("invalid semantic version: " + std::string(text));
  return value;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones in a pre-release
// carry no leading zero.
bool identifiers_ok(std::string_view s, bool pre_release) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (id.empty()) return false;
    bool all_digits = true;
    for (char c : id) {
      bool alnum = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!alnum) return false;
      all_digits = all_digits && is_digit(c);
    }
    // Only pre-release numerics refuse leading zeros: "alpha.01" fails, while a build of "001"
    // passes.
    if (pre_release && all_digits && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  if (auto plus = core.find('+'); plus != core.npos) {
    v.build = core.substr(plus + 1);
    if (!identifiers_ok(v.build, false))
      return fail("invalid semantic version: " + std::string(text));
    core = core.substr(0, plus);
  }
  if (auto hyphen = core.find('-'); hyphen != core.npos) {
    v.pre_release = core.substr(hyphen + 1);
    if (!identifiers_ok(v.pre_release, true))
      return fail("invalid semantic version: " + std::string(text));
    core = core.substr(0, hyphen);
  }
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    if ((i < 2) == (dot == core.npos))
      return fail("invalid semantic version: " + std::string(text));
    auto n = numeric(core.substr(0, dot), text);
    if (!n) return fail(n.error());
    *fields[i] = *n;
    core = dot == core.npos ? std::string_view() : core.substr(dot + 1);
  }
  return v;
}

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) s += "-" + pre_release;
  if (!build.empty()) s += "+" + build;
  return s;
}

}  // namespace desktop
