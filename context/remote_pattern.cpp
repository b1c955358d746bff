/*
 * Compiles a URL pattern once and wraps it in a matcher that reports whether a text matches; a
 * pattern that fails to compile gives a failure naming it.
 */
#include "context/remote_pattern.hpp"

#include <memory>

#include "support/url/url_pattern.hpp"

namespace context {

Result<std::function<bool(std::string_view)>> compile_remote_pattern(std::string_view pattern) {
  auto compiled = url::UrlPattern::compile(pattern);
  if (!compiled)
    return fail("invalid URL pattern " + std::string(pattern) + ": " + compiled.error());
  // Held by shared pointer so every copy of the returned std::function uses one compiled pattern.
  auto shared = std::make_shared<const url::UrlPattern>(std::move(*compiled));
  return std::function<bool(std::string_view)>(
      [shared](std::string_view input) { return shared->exec(input).has_value(); });
}

}  // namespace context
