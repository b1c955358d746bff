// The WHATWG URL parser and the host parser. Input: the URL, optionally
// followed by NUL and a base URL. A parsed URL's serialisation must parse
// again to the same URL (the standard's idempotence), and its origin and
// component texts must be computable.

#include "fuzz/fuzz.hpp"
#include "support/url/url.hpp"

namespace {

void reparse(const url::Url& u) {
  const std::string href = u.href();
  auto again = url::Url::parse(href);
  fuzz::check(again.has_value(), "a serialised URL does not parse", href);
  fuzz::check(again->href() == href, "serialisation is not idempotent", href);
  fuzz::check(*again == u, "a serialised URL parses to another URL", href);
  fuzz::check(u.href(true).size() <= href.size(), "href without fragment is longer");
  (void)u.origin().serialize();
  const std::string parts =
      u.protocol() + u.host() + u.hostname() + u.port() + u.pathname() + u.search() + u.hash();
  (void)parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = fuzz::fields(fuzz::text(data, size), 2);
  auto parsed = url::Url::parse(parts[0]);
  if (parsed) reparse(*parsed);
  if (parts.size() == 2) {
    if (auto base = url::Url::parse(parts[1])) {
      auto relative = url::Url::parse(parts[0], *base);
      if (relative) reparse(*relative);
      // Whatever parses alone also parses against a base.
      fuzz::check(!parsed || relative.has_value(), "an absolute URL failed against a base",
                  parts[0]);
    }
  }
  auto host = url::parse_host(parts[0], false);
  if (host) {
    auto again = url::parse_host(host->serialize(), false);
    fuzz::check(again && *again == *host, "a serialised host parses to another host",
                host->serialize());
  }
  (void)url::parse_host(parts[0], true);
  (void)url::domain_to_ascii(parts[0]);
  return 0;
}
