/*
 * Computes the canonical text of single URL components for URL patterns. Most functions copy a
 * throw-away parsed URL (or a bare Url record for ports), optionally force its scheme, preset the
 * target field through detail::Parser, run the parser with that component's state as the override,
 * and read the result back through the Url accessors. Empty input yields an empty string without
 * parsing. A parser failure becomes fail() with the value quoted. Username, password and IPv6
 * hostnames bypass the parser and are encoded or checked directly.
 */
#include "support/url/canonical.hpp"

#include <string>

#include "support/url/parser.hpp"
#include "support/url/text.hpp"
#include "support/url/url.hpp"

// Each canonical form runs the parser from one state on a throw-away URL,
// exactly as a component setter would.

namespace url {

namespace canonical {
namespace {

// Every call parses the same literal, giving a fresh https URL with host dummy.invalid and a path
// of one empty segment.
Url dummy_url() {
  auto dummy = Url::parse("https://dummy.invalid/");
  return *dummy;
}

}  // namespace

Result<std::string> protocol(std::string_view value) {
  // An empty protocol stays empty rather than failing, as every other component here does.
  if (value.empty()) return std::string();
  std::string input(value);
  // Appending "://dummy.invalid/" lets a full parse judge the scheme; the scheme state lower-cases
  // it, so "HTTP" yields "http".
  input += "://dummy.invalid/";
  auto parsed = Url::parse(input);
  if (!parsed) return fail("invalid protocol '" + std::string(value) + "'");
  return parsed->scheme();
}

// Never fails: each decoded code point is appended, percent-encoded if it is in the userinfo set,
// so "a b:c" becomes "a%20b%3Ac".
Result<std::string> username(std::string_view value) {
  std::string out;
  for (char32_t c : text::decode_utf8(value))
    text::percent_encode(out, c, text::EncodeSet::userinfo);
  return out;
}

// Passwords use the same userinfo encoding as usernames.
Result<std::string> password(std::string_view value) { return username(value); }

Result<std::string> hostname(std::string_view value, std::optional<std::string_view> protocol) {
  if (value.empty()) return std::string();
  Url dummy = dummy_url();
  // A given protocol replaces the dummy's https scheme, so special-ness and the file host rules
  // follow it; an empty one keeps https.
  if (protocol && !protocol->empty()) detail::Parser::set_scheme(dummy, std::string(*protocol));
  // From the hostname state a ':' outside brackets fails with "unexpected port"; the host ends at
  // '/', '?', '#' or the end, and any text after it is ignored.
  auto status = detail::Parser::run(value, nullptr, dummy, detail::State::hostname);
  if (!status) return fail("invalid hostname '" + std::string(value) + "': " + status.error());
  return dummy.hostname();
}

// Only the characters are checked, not the address structure; hex letters are lower-cased, so
// "[::ABCD]" gives "[::abcd]".
Result<std::string> ipv6_hostname(std::string_view value) {
  std::string out;
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (!text::is_hex_digit(u) && c != '[' && c != ']' && c != ':') {
      return fail("invalid IPv6 hostname '" + std::string(value) + "'");
    }
    out += text::ascii_lower(c);
  }
  return out;
}

Result<std::string> port(std::string_view value, std::optional<std::string_view> protocol) {
  if (value.empty()) return std::string();
  // A bare URL record: without a scheme no port counts as a default one.
  Url dummy;
  if (protocol && !protocol->empty()) detail::Parser::set_scheme(dummy, std::string(*protocol));
  // In override mode the port state stops at the first non-digit, so "8080abc" gives "8080". A
  // port equal to the protocol's default, such as "443" with "https", gives an empty string.
  auto status = detail::Parser::run(value, nullptr, dummy, detail::State::port);
  if (!status) return fail("invalid port '" + std::string(value) + "'");
  return dummy.port();
}

Result<std::string> pathname(std::string_view value) {
  if (value.empty()) return std::string();
  // Without a leading slash the value is parsed after "/-", so its first segment starts with '-'
  // and can never be a dot segment: "../x" keeps its "..". For "foo/./bar" the parse gives
  // "/-foo/bar", and erasing the two added characters yields "foo/bar".
  const bool leading_slash = value.front() == '/';
  std::string input = leading_slash ? std::string() : std::string("/-");
  input += value;
  Url dummy = dummy_url();
  // The dummy's own empty segment is removed first; otherwise it would prefix the result.
  detail::Parser::clear_path(dummy);
  auto status = detail::Parser::run(input, nullptr, dummy, detail::State::path_start);
  if (!status) return fail("invalid pathname '" + std::string(value) + "'");
  std::string result = dummy.pathname();
  if (!leading_slash) result.erase(0, 2);
  return result;
}

Result<std::string> opaque_pathname(std::string_view value) {
  if (value.empty()) return std::string();
  Url dummy = dummy_url();
  // The path is switched to opaque and emptied, so only the value's text is read back.
  detail::Parser::make_opaque_path(dummy);
  auto status = detail::Parser::run(value, nullptr, dummy, detail::State::opaque_path);
  if (!status) return fail("invalid pathname '" + std::string(value) + "'");
  return detail::Parser::opaque_path(dummy);
}

Result<std::string> search(std::string_view value) {
  if (value.empty()) return std::string();
  Url dummy = dummy_url();
  // The query is set to empty before parsing. In override mode '#' does not end the query, so
  // "a#b" comes back as "a%23b".
  detail::Parser::query(dummy);
  auto status = detail::Parser::run(value, nullptr, dummy, detail::State::query);
  if (!status) return fail("invalid search '" + std::string(value) + "'");
  return dummy.query().value_or("");
}

Result<std::string> hash(std::string_view value) {
  if (value.empty()) return std::string();
  Url dummy = dummy_url();
  // As for search, the fragment starts empty and each code point is appended with fragment
  // encoding.
  detail::Parser::fragment(dummy);
  auto status = detail::Parser::run(value, nullptr, dummy, detail::State::fragment);
  if (!status) return fail("invalid hash '" + std::string(value) + "'");
  return dummy.fragment().value_or("");
}

}  // namespace canonical

}  // namespace url
