#pragma once

// WHATWG URL patterns, as far as the access rule needs them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"
#include "support/url/url.hpp"

// URL patterns (the WHATWG URL Pattern Standard), as far as the access rule
// needs them.
//
// Supported in every component: literal text (escapes with "\" included) and
// the full wildcard "*", which matches any text and captures it as a numbered
// group. Components that a pattern leaves out follow the standard: taken from
// the base URL where one is given, otherwise "*"; a default port written out
// for a special scheme counts as no port.
//
// Refused when a pattern is compiled, with a message that starts with
// `kUnsupportedPatternFeature`: named groups (":name"), regular-expression
// groups ("(...)"), group braces ("{...}") and modifiers ("?", "+" or "*"
// after a group or wildcard).
namespace url {

inline constexpr std::string_view kUnsupportedPatternFeature = "unsupported URL pattern feature: ";

enum class Component { protocol, username, password, hostname, port, pathname, search, hash };
inline constexpr std::size_t kComponentCount = 8;
inline constexpr std::array<std::string_view, kComponentCount> kComponentNames = {
    "protocol", "username", "password", "hostname", "port", "pathname", "search", "hash"};

// A pattern or an input given component by component.
struct UrlPatternInit {
  std::array<std::optional<std::string>, kComponentCount> values;
  std::optional<std::string> base_url;

  std::optional<std::string>& operator[](Component c) {
    return values[static_cast<std::size_t>(c)];
  }
  const std::optional<std::string>& operator[](Component c) const {
    return values[static_cast<std::size_t>(c)];
  }
};

struct UrlPatternOptions {
  // Applies to pathname, search and hash, as in the standard.
  bool ignore_case = false;
};

struct ComponentMatch {
  std::string input;
  // Captured groups in order; wildcards are named "0", "1", ...
  std::vector<std::pair<std::string, std::string>> groups;
};

struct UrlPatternMatch {
  std::array<ComponentMatch, kComponentCount> components;
  const ComponentMatch& operator[](Component c) const {
    return components[static_cast<std::size_t>(c)];
  }
};

class UrlPattern {
 public:
  // From a constructor string such as "http://127.0.0.1:*"; a relative
  // string needs `base_url`.
  static Result<UrlPattern> compile(std::string_view pattern,
                                    std::optional<std::string_view> base_url = std::nullopt,
                                    UrlPatternOptions options = {});
  static Result<UrlPattern> compile(const UrlPatternInit& init, UrlPatternOptions options = {});

  // The normalised pattern text of a component ("http", "127.0.0.1", "*").
  const std::string& pattern(Component c) const {
    return components_[static_cast<std::size_t>(c)].pattern;
  }

  bool test(const Url& url) const { return exec(url).has_value(); }
  std::optional<UrlPatternMatch> exec(const Url& url) const;
  // A text that is not a URL (alone or against `base_url`) matches nothing.
  std::optional<UrlPatternMatch> exec(
      std::string_view input, std::optional<std::string_view> base_url = std::nullopt) const;
  // Component inputs are canonicalized first; one that cannot be matches
  // nothing. An init input with a separate base URL is an error.
  Result<std::optional<UrlPatternMatch>> exec(
      const UrlPatternInit& input, std::optional<std::string_view> base_url = std::nullopt) const;

  struct Part {
    enum class Type { fixed, full_wildcard };
    Type type = Type::fixed;
    std::string value;  // fixed text, canonicalized
    std::string prefix;
    std::string suffix;
    std::string name;
  };
  struct CompiledComponent {
    std::string pattern;
    std::vector<Part> parts;
    bool ignore_case = false;
  };

 private:
  std::optional<UrlPatternMatch> match(
      const std::array<std::string, kComponentCount>& values) const;

  std::array<CompiledComponent, kComponentCount> components_;
};

// Work done by pattern matching on the calling thread so far: one step for
// each look at an input code point (compared with a literal, scanned or tried
// as the end of a wildcard). Lets a test bound the matcher's cost without a
// clock.
std::uint64_t pattern_match_steps();

}  // namespace url
