// URL patterns. Input fields, separated by NUL: the pattern (a constructor
// string, or a JSON object of component patterns), an input to match (a URL
// text, or a JSON object of components), and a base URL for both. A leading
// "~" on the pattern asks for ignore-case matching.

#include <optional>

#include "fuzz/fuzz.hpp"
#include "support/json.hpp"
#include "support/url/url_pattern.hpp"

namespace {

std::optional<url::UrlPatternInit> init_of(std::string_view text) {
  if (!text.starts_with('{')) return std::nullopt;
  auto value = json::read(text);
  if (!value || !value->is_object()) return std::nullopt;
  url::UrlPatternInit init;
  for (std::size_t i = 0; i < url::kComponentCount; ++i) {
    if (const json::Value* v = value->find(url::kComponentNames[i]); v && v->as_string()) {
      init.values[i] = *v->as_string();
    }
  }
  if (const json::Value* v = value->find("baseURL"); v && v->as_string())
    init.base_url = *v->as_string();
  return init;
}

// The standard's "hostname pattern is an IPv6 address": a hostname pattern
// whose first two code points are "[", "{[" or "\[" has its fixed text
// canonicalized as an IPv6 address, any other as a host. A pattern that
// starts with an ASCII "[" and has a second byte has a second code point, so
// counting bytes is enough here.
bool treated_as_ipv6(std::string_view hostname) {
  if (hostname.size() < 2) return false;
  return hostname[0] == '[' || ((hostname[0] == '{' || hostname[0] == '\\') && hostname[1] == '[');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = fuzz::fields(fuzz::text(data, size), 3);
  std::string_view pattern_text = parts[0];
  url::UrlPatternOptions options;
  if (pattern_text.starts_with('~')) {
    options.ignore_case = true;
    pattern_text.remove_prefix(1);
  }
  std::optional<std::string_view> base;
  if (parts.size() == 3) base = parts[2];

  auto init = init_of(pattern_text);
  auto pattern = init ? url::UrlPattern::compile(*init, options)
                      : url::UrlPattern::compile(pattern_text, base, options);
  if (!pattern) {
    fuzz::check(!pattern.error().empty(), "empty failure message");
    return 0;
  }

  // The normalised component patterns compile to themselves. The standard
  // writes a wildcard right after a literal "/" as "{*}", which is refused
  // here as an unsupported group: that refusal is expected, no other. A
  // default port is dropped only when written exactly as the scheme's
  // default (" 80" stays "80" for http, as the standard's tests expect), so
  // compiling again may drop it then.
  // An init strips one trailing ":" from the protocol and one leading "?"
  // or "#" from search and hash, so those are written back with them.
  url::UrlPatternInit normalised;
  for (std::size_t i = 0; i < url::kComponentCount; ++i) {
    normalised.values[i] = pattern->pattern(static_cast<url::Component>(i));
  }
  *normalised[url::Component::protocol] += ":";
  normalised[url::Component::search] = "?" + *normalised[url::Component::search];
  normalised[url::Component::hash] = "#" + *normalised[url::Component::hash];
  auto again = url::UrlPattern::compile(normalised, options);
  // The one pattern the standard itself does not give back in a form that
  // compiles: a hostname "\[" is treated as IPv6 by its first two code
  // points, so its fixed text "[" passes "canonicalize an IPv6 hostname".
  // "Generate a pattern string" writes that text through "escape a pattern
  // string", which leaves "[" as it is, so the hostname getter gives "[":
  // one code point, no longer treated as IPv6, and "canonicalize a hostname"
  // refuses it, as the host parser refuses an unclosed IPv6 address. A
  // normalised hostname that starts with "[" but is not treated as IPv6 can
  // only come from such a pattern (the host parser lets a "[" through only
  // as a whole bracketed address, which normalises to more than one code
  // point). It must be refused for that reason and no other, and spelled
  // "\[" again it is treated as IPv6 once more and the whole pattern must
  // compile to itself.
  std::string& hostname = *normalised[url::Component::hostname];
  if (hostname.starts_with('[') && !treated_as_ipv6(hostname)) {
    fuzz::check(!again && again.error().starts_with("hostname: ") &&
                    again.error().find("IPv6") != std::string::npos,
                "a lone '[' hostname is not refused as an unclosed IPv6 address",
                again ? std::string_view(hostname) : std::string_view(again.error()));
    hostname.insert(0, 1, '\\');
    again = url::UrlPattern::compile(normalised, options);
  }
  if (again) {
    for (std::size_t i = 0; i < url::kComponentCount; ++i) {
      const auto c = static_cast<url::Component>(i);
      if (c == url::Component::port && again->pattern(c).empty()) {
        auto port = url::default_port(pattern->pattern(url::Component::protocol));
        if (port && std::to_string(*port) == pattern->pattern(c)) continue;
      }
      fuzz::check(again->pattern(c) == pattern->pattern(c), "normalising a pattern is not stable",
                  pattern->pattern(c));
    }
  } else {
    fuzz::check(again.error().find(url::kUnsupportedPatternFeature) != std::string::npos,
                "a normalised pattern does not compile", again.error());
  }

  if (parts.size() < 2) return 0;
  if (auto input = init_of(parts[1])) {
    auto matched = pattern->exec(*input, base);
    if (base) fuzz::check(!matched.has_value(), "an init input with a base URL was accepted");
    return 0;
  }
  auto by_text = pattern->exec(parts[1], base);
  auto parsed = base ? [&]() -> Result<url::Url> {
    auto b = url::Url::parse(*base);
    if (!b) return fail(b.error());
    return url::Url::parse(parts[1], *b);
  }()
      : url::Url::parse(parts[1]);
  if (!parsed) {
    fuzz::check(!by_text.has_value(), "a text that is not a URL matched");
    return 0;
  }
  auto by_url = pattern->exec(*parsed);
  fuzz::check(by_text.has_value() == by_url.has_value(),
              "matching a text and its parsed URL disagree", parts[1]);
  fuzz::check(pattern->test(*parsed) == by_url.has_value(), "test and exec disagree");
  return 0;
}
