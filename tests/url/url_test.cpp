// The parser behaviour that the launcher's checks rely on: the backend URL's
// host and port forms, its normalised text, origins for the OAuth redirect
// and query handling when the callback is rebuilt on the backend's origin.

#include "support/url/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Parse failures are recorded as non-fatal with the parser's own message, and a default Url comes
// back so the test keeps running; the error text is read only on the failure branch, where it
// exists.
url::Url parse(const std::string& text) {
  auto parsed = url::Url::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << (parsed ? "" : parsed.error());
  return parsed ? *parsed : url::Url();
}

// Each parameter is one spelling of the loopback address that the parser must fold to the same
// host.
class LoopbackHostForms : public ::testing::TestWithParam<const char*> {};

// All three checks must hold for every spelling, so any later check that compares hrefs or
// hostnames sees one form.
TEST_P(LoopbackHostForms, AreTheAddress127001) {
  url::Url u = parse(GetParam());
  ASSERT_TRUE(u.host_record().has_value());
  EXPECT_EQ(u.host_record()->kind(), url::Host::Kind::ipv4);
  EXPECT_EQ(u.hostname(), "127.0.0.1");
  EXPECT_EQ(u.href(), "http://127.0.0.1:5000/");
}

// 127.1 lets the last part fill the remaining three bytes, 2130706433 is 127·2^24+1, 0177 is octal
// 127 and 0x7f is hex 127. Percent-encoded digits, a trailing dot, an upper-case scheme,
// surrounding whitespace and backslashes are accepted too.
INSTANTIATE_TEST_SUITE_P(Url, LoopbackHostForms,
                         ::testing::Values("http://127.1:5000/", "http://0x7f.0.0.1:5000/",
                                           "http://%31%32%37.0.0.1:5000/",
                                           "http://0177.0.0.1:5000/", "http://2130706433:5000/",
                                           "http://127.0.1:5000", "http://0x7F000001:5000",
                                           "http://127.0.0.1.:5000/", "HTTP://127.0.0.1:5000",
                                           "  http://127.0.0.1:5000/\n",
                                           "http:\\\\127.0.0.1:5000"));

// An empty path on an http URL is serialised as "/", and the scheme is lower-cased.
TEST(Url, NormalisesSchemeAndAddsRootPath) {
  url::Url u = parse("HTTP://127.0.0.1:5000");
  EXPECT_EQ(u.href(), "http://127.0.0.1:5000/");
  EXPECT_EQ(u.scheme(), "http");
  EXPECT_EQ(u.port_number(), 5000);
  EXPECT_EQ(u.pathname(), "/");
}

// A port equal to the scheme's default is dropped: 0080 counts as 80. https keeps 80 because its
// default is 443, the unknown scheme foo has no default, and a bare ":" means no port. Both ends
// of the 16-bit range, 0 and 65535, survive.
TEST(Url, DefaultPortIsNoPort) {
  struct Case {
    const char* input;
    std::optional<std::uint16_t> port;
    const char* href;
  };
  const Case cases[] = {
      {"http://127.0.0.1:80/", std::nullopt, "http://127.0.0.1/"},
      {"http://127.0.0.1:0080/", std::nullopt, "http://127.0.0.1/"},
      {"https://127.0.0.1:443/", std::nullopt, "https://127.0.0.1/"},
      {"https://127.0.0.1:80/", 80, "https://127.0.0.1:80/"},
      {"ws://h:80/", std::nullopt, "ws://h/"},
      {"foo://h:80/", 80, "foo://h:80/"},
      {"http://127.0.0.1:0/", 0, "http://127.0.0.1:0/"},
      {"http://127.0.0.1:65535/", 65535, "http://127.0.0.1:65535/"},
      {"http://127.0.0.1:/", std::nullopt, "http://127.0.0.1/"},
  };
  for (const auto& c : cases) {
    url::Url u = parse(c.input);
    EXPECT_EQ(u.port_number(), c.port) << c.input;
    EXPECT_EQ(u.href(), c.href) << c.input;
  }
}

// query() separates "no '?'" (nullopt) from "bare '?'" (""), and href keeps the bare '?', so
// checks must test has_value and not emptiness.
TEST(Url, ComponentsThatTheBackendCheckLooksAt) {
  url::Url plain = parse("http://127.0.0.1:5000/");
  EXPECT_FALSE(plain.query().has_value());
  EXPECT_FALSE(plain.fragment().has_value());
  EXPECT_FALSE(plain.has_credentials());

  url::Url empty_query = parse("http://127.0.0.1:5000/?");
  EXPECT_EQ(empty_query.query(), "");
  EXPECT_EQ(empty_query.search(), "");
  EXPECT_EQ(empty_query.href(), "http://127.0.0.1:5000/?");

  url::Url empty_fragment = parse("http://127.0.0.1:5000/#");
  EXPECT_EQ(empty_fragment.fragment(), "");
  EXPECT_EQ(empty_fragment.href(), "http://127.0.0.1:5000/#");

  url::Url user = parse("http://user@127.0.0.1:5000/");
  EXPECT_EQ(user.username(), "user");
  url::Url password = parse("http://:secret@127.0.0.1:5000/");
  EXPECT_EQ(password.username(), "");
  EXPECT_EQ(password.password(), "secret");
  // A password with an empty username still counts as credentials.
  EXPECT_TRUE(password.has_credentials());

  EXPECT_EQ(parse("http://localhost:5000/").hostname(), "localhost");
  EXPECT_EQ(parse("http://127.0.0.1:5000/a/../b/./c").pathname(), "/b/c");
  // Dot segments are removed even when percent-encoded, in either letter case.
  EXPECT_EQ(parse("http://127.0.0.1:5000/%2e%2E/x").pathname(), "/x");
}

// Each input fails for a different reason: 65536 overflows 16 bits, 256 overflows an octet, five
// IPv4 parts, an unclosed bracket, nine IPv6 pieces, a space, credentials with an empty host, an
// encoded zero byte in a host, and a forbidden character in a non-special host.
TEST(Url, FailuresCarryADescription) {
  const char* inputs[] = {
      "",
      "not a url",
      "http://",
      "http://127.0.0.1:65536/",
      "http://127.0.0.1:5x/",
      "http://1.2.3.256/",
      "http://1.2.3.4.5/",
      "http://[::1/",
      "http://[1:2:3:4:5:6:7:8:9]/",
      "http://a b/",
      "http://user@/",
      "http://ex%00ample/",
      "sc://a^b/",
      "http://\xE2\x80\x8D.example/",
  };
  for (const char* input : inputs) {
    auto parsed = url::Url::parse(input);
    // The streamed message is evaluated only when the assertion fails, that is when parsed holds a
    // value, so parsed->href() is valid there.
    ASSERT_FALSE(parsed.has_value()) << input << " parsed as " << parsed->href();
    EXPECT_FALSE(parsed.error().empty()) << input;
  }
  // These two inputs must yield these exact messages, not just any non-empty text.
  EXPECT_EQ(url::Url::parse("http://127.0.0.1:65536/").error(), "port out of range");
  EXPECT_EQ(url::Url::parse("relative/path").error(), "missing scheme");
}

TEST(Url, Ipv6IsCompressedAndLowerCase) {
  EXPECT_EQ(parse("http://[0:0:0:0:0:0:0:1]:5000/").host(), "[::1]:5000");
  // 1:0:0:2::3:0 expands to 1:0:0:2:0:0:3:0; its two zero runs are equally long, and only the
  // first is compressed.
  EXPECT_EQ(parse("http://[1:0:0:2::3:0]/").hostname(), "[1::2:0:0:3:0]");
  EXPECT_EQ(parse("http://[::FFFF:127.0.0.1]/").hostname(), "[::ffff:7f00:1]");
  EXPECT_EQ(parse("http://[1:2:3:4:5:6:7:8]/").hostname(), "[1:2:3:4:5:6:7:8]");
}

TEST(Url, InternationalDomainsBecomePunycode) {
  EXPECT_EQ(parse("http://B\xC3\xBC"
                  "cher.example/")
                .hostname(),
            "xn--bcher-kva.example");
  EXPECT_EQ(parse("http://EXAMPLE.com/").hostname(), "example.com");
  // ß is not folded to "ss"; the label becomes its own xn-- form.
  EXPECT_EQ(parse("http://faß.de/").hostname(), "xn--fa-hia.de");
}

// The base has a query and a fragment so each case shows which parts of the base it keeps.
TEST(Url, ResolvesAgainstABase) {
  url::Url base = parse("http://127.0.0.1:5000/some/page?x=1#top");
  struct Case {
    const char* input;
    const char* href;
  };
  const Case cases[] = {
      {"/workspace-api/api/auth/oauth/yandex/callback",
       "http://127.0.0.1:5000/workspace-api/api/auth/oauth/yandex/callback"},
      {"other", "http://127.0.0.1:5000/some/other"},
      {"../up", "http://127.0.0.1:5000/up"},
      {"?y=2", "http://127.0.0.1:5000/some/page?y=2"},
      {"#frag", "http://127.0.0.1:5000/some/page?x=1#frag"},
      {"", "http://127.0.0.1:5000/some/page?x=1"},
      {"//example.com/x", "http://example.com/x"},
      {"https://example.com", "https://example.com/"},
  };
  for (const auto& c : cases) {
    auto resolved = url::Url::parse(c.input, base);
    ASSERT_TRUE(resolved.has_value()) << c.input;
    EXPECT_EQ(resolved->href(), c.href) << c.input;
  }
}

// set_query("") leaves a '?' while nullopt removes it. '#' in the text becomes %23 and starts no
// fragment.
TEST(Url, SetQueryKeepsAnEmptyQuery) {
  url::Url u = parse("http://127.0.0.1:5000/workspace-api/api/auth/oauth/yandex/callback");
  u.set_query("");
  EXPECT_EQ(u.href(), "http://127.0.0.1:5000/workspace-api/api/auth/oauth/yandex/callback?");
  u.set_query("code=a b&state='x'#not-a-fragment");
  EXPECT_EQ(u.query(), "code=a%20b&state=%27x%27%23not-a-fragment");
  EXPECT_FALSE(u.fragment().has_value());
  u.set_query(std::nullopt);
  EXPECT_EQ(u.href(), "http://127.0.0.1:5000/workspace-api/api/auth/oauth/yandex/callback");

  // Text taken from another URL's query is already encoded and stays as it is.
  url::Url foreign =
      parse("https://id.example/api/auth/oauth/yandex/callback?code=%41b&state=s'1#f");
  // Percent escapes are not encoded again, so one Url's query passed to another keeps every byte.
  u.set_query(foreign.query());
  EXPECT_EQ(u.query(), foreign.query());
}

// Unlike set_query, set_search("") and set_hash("") remove the part entirely, and a leading '?' or
// '#' is stripped.
TEST(Url, SearchAndHashSettersFollowTheBrowsers) {
  url::Url u = parse("http://h/p?a#b");
  u.set_search("");
  EXPECT_EQ(u.href(), "http://h/p#b");
  u.set_search("?x y");
  EXPECT_EQ(u.href(), "http://h/p?x%20y#b");
  u.set_hash("");
  EXPECT_EQ(u.href(), "http://h/p?x%20y");
  u.set_hash("#<z>");
  EXPECT_EQ(u.href(), "http://h/p?x%20y#%3Cz%3E");
}

// Origins ignore path, query, fragment and credentials but compare the normalised scheme, host and
// port; a blob URL takes the origin of the URL it wraps.
TEST(Origin, SameOriginComparesSchemeHostAndPort) {
  auto origin = [](const char* text) { return parse(text).origin(); };
  EXPECT_EQ(origin("http://127.0.0.1:5000/a"), origin("http://127.0.0.1:5000/b?q#f"));
  EXPECT_EQ(origin("HTTP://127.1:5000"), origin("http://127.0.0.1:5000/"));
  EXPECT_EQ(origin("http://127.0.0.1:80/"), origin("http://127.0.0.1/"));
  EXPECT_EQ(origin("http://u:p@127.0.0.1:5000/"), origin("http://127.0.0.1:5000/"));
  EXPECT_NE(origin("http://127.0.0.1:5000/"), origin("http://127.0.0.1:5001/"));
  EXPECT_NE(origin("http://127.0.0.1:5000/"), origin("https://127.0.0.1:5000/"));
  EXPECT_NE(origin("http://127.0.0.1:5000/"), origin("http://localhost:5000/"));
  EXPECT_EQ(origin("http://127.0.0.1:5000/").serialize(), "http://127.0.0.1:5000");
  EXPECT_EQ(origin("blob:http://127.0.0.1:5000/uuid"), origin("http://127.0.0.1:5000/"));
}

TEST(Origin, OpaqueOriginsAreEqualOnlyToThemselves) {
  url::Url data = parse("data:text/plain,hi");
  url::Origin first = data.origin();
  url::Origin copy = first;
  EXPECT_TRUE(first.is_opaque());
  EXPECT_EQ(first.serialize(), "null");
  EXPECT_EQ(first, copy);
  // Each origin() call on an opaque URL makes a new origin, equal only to its own copies.
  EXPECT_NE(first, data.origin());
  EXPECT_NE(parse("file:///tmp/x").origin(), parse("file:///tmp/x").origin());
  EXPECT_NE(first, parse("http://127.0.0.1:5000/").origin());
}

}  // namespace
