/*
 * Decides whether a page may call a command. A command on the denied list is refused first, and
 * one with no entry in the command map next. Otherwise its grants are tried in order, and the
 * first whose source kind fits and whose web view or window label patterns match the caller admits
 * the call.
 */
#include "desktop/access.hpp"

#include <algorithm>

namespace desktop {

namespace {

// Label patterns may carry '*' wildcards (any run of characters); the
// shell's own rule only uses plain labels.
bool label_matches(std::string_view pattern, std::string_view label) {
  // star and mark remember the last '*' and the label position it began at, so a mismatch retries
  // with that star taking one more character: "a*c" against "abc" fails 'b' against 'c', then
  // resumes at l=2 and matches.
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool any_matches(const std::vector<std::string>& patterns, std::string_view label) {
  return std::ranges::any_of(patterns,
                             [&](const std::string& p) { return label_matches(p, label); });
}

}  // namespace

bool AccessRule::admits(std::string_view command, const CallSource& source) const {
  if (std::ranges::find(denied, command) != denied.end()) return false;
  auto entry = commands.find(command);
  if (entry == commands.end()) return false;
  for (const Grant& grant : entry->second) {
    // A remote grant with an empty matcher admits nothing.
    bool source_ok = grant.source == Grant::Source::local ? source.local
                                                          : !source.local && grant.remote_matches &&
                                                                grant.remote_matches(source.url);
    if (!source_ok) continue;
    if (any_matches(grant.webviews, source.webview) || any_matches(grant.windows, source.window))
      return true;
  }
  return false;
}

}  // namespace desktop
