#include "main/backend_url.hpp"

#include "support/url/url.hpp"

namespace launcher {

std::optional<std::uint16_t> explicit_url_port(std::string_view text) {
  auto parsed = url::Url::parse(text);
  if (!parsed) return std::nullopt;
  return parsed->port_number();
}

Result<std::string> validate_backend_url(std::string_view text) {
  auto parsed = url::Url::parse(text);
  if (!parsed) return fail("backend returned an invalid startup URL: " + parsed.error());
  const url::Url& u = *parsed;
  // The parser already dropped a port that equals the scheme's default, so
  // an http URL with :80 written out has no port here.
  const bool loopback_http = u.scheme() == "http" && u.host_record() &&
                             u.host_record()->serialize() == "127.0.0.1" &&
                             u.port_number().has_value() && u.username().empty() &&
                             u.password().empty() && !u.query() && !u.fragment();
  if (!loopback_http) {
    return fail(
        "backend startup URL must be an unauthenticated http://127.0.0.1:<ephemeral-port>/ URL");
  }
  if (*u.port_number() == 0 || u.has_opaque_path() || u.pathname() != "/") {
    return fail("backend startup URL must use a non-zero ephemeral port and root path");
  }
  return u.href();
}

}  // namespace launcher
