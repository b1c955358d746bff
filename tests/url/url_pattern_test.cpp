// The access rule's loopback pattern and the pattern compiler's refusals.

#include "support/url/url_pattern.hpp"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

// A compile failure is recorded as a test failure. A default UrlPattern is then returned so that
// the test can keep running.
url::UrlPattern compile(std::string_view text) {
  auto pattern = url::UrlPattern::compile(text);
  EXPECT_TRUE(pattern.has_value()) << text << ": " << (pattern ? "" : pattern.error());
  return pattern ? *pattern : url::UrlPattern();
}

TEST(UrlPattern, LoopbackPatternLeavesEverythingButSchemeAndHostOpen) {
  // The port is written as "*". Username, password, path, search and hash are not written at all,
  // and the checks below expect them all to compile to "*".
  url::UrlPattern p = compile("http://127.0.0.1:*");
  using C = url::Component;
  EXPECT_EQ(p.pattern(C::protocol), "http");
  EXPECT_EQ(p.pattern(C::hostname), "127.0.0.1");
  EXPECT_EQ(p.pattern(C::port), "*");
  EXPECT_EQ(p.pattern(C::pathname), "*");
  EXPECT_EQ(p.pattern(C::search), "*");
  EXPECT_EQ(p.pattern(C::hash), "*");
  EXPECT_EQ(p.pattern(C::username), "*");
  EXPECT_EQ(p.pattern(C::password), "*");
}

TEST(UrlPattern, LoopbackPatternMatchesOnlyPlainHttpOn127001) {
  url::UrlPattern p = compile("http://127.0.0.1:*");
  struct Case {
    const char* url;
    bool matches;
  };
  const Case cases[] = {
      {"http://127.0.0.1:5000/x", true},
      {"http://127.0.0.1:5000/", true},
      {"http://127.0.0.1:52341/workspace/chat?id=1#end", true},
      {"http://127.0.0.1/", true},
      {"http://127.0.0.1:80/", true},
      {"http://127.1:5000/", true},
      {"http://localhost:5000/", false},
      {"https://127.0.0.1:5000/", false},
      {"http://127.0.0.2:5000/", false},
      {"http://127.0.0.1.example.com:5000/", false},
      {"ws://127.0.0.1:5000/", false},
      {"http://[::1]:5000/", false},
  };
  for (const auto& c : cases) {
    auto u = url::Url::parse(c.url);
    ASSERT_TRUE(u.has_value()) << c.url;
    // test() on a parsed Url and exec() on the string must agree.
    EXPECT_EQ(p.test(*u), c.matches) << c.url;
    EXPECT_EQ(p.exec(c.url).has_value(), c.matches) << c.url;
  }
  // Text that does not parse as a URL gives no match.
  EXPECT_FALSE(p.exec("not a url").has_value());
}

TEST(UrlPattern, WildcardsCaptureWhatTheyMatch) {
  // Only the pathname has a wildcard. Its single capture is named "0" and leaves out the literal
  // leading "/".
  url::UrlPattern p = compile("https://example.com/*");
  auto m = p.exec("https://example.com/path/with/x");
  ASSERT_TRUE(m.has_value());
  const url::ComponentMatch& path = (*m)[url::Component::pathname];
  EXPECT_EQ(path.input, "/path/with/x");
  ASSERT_EQ(path.groups.size(), 1u);
  EXPECT_EQ(path.groups[0], (std::pair<std::string, std::string>{"0", "path/with/x"}));
  // The root path is "/" and leaves the wildcard an empty capture.
  auto root = p.exec("https://example.com");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ((*root)[url::Component::pathname].groups[0].second, "");
  // With a host written and no port, the port pattern is empty rather than "*", so an explicit
  // port such as 8443 fails.
  EXPECT_FALSE(p.exec("https://example.com:8443/x").has_value());
  EXPECT_FALSE(p.exec("https://example.org/x").has_value());

  // Greedy from the left, as the equivalent regular expression would be.
  url::UrlPattern two = compile("https://*.example.com/a*b*");
  auto m2 = two.exec("https://x.y.example.com/a1b2b3");
  ASSERT_TRUE(m2.has_value());
  EXPECT_EQ((*m2)[url::Component::hostname].groups[0].second, "x.y");
  const auto& groups = (*m2)[url::Component::pathname].groups;
  ASSERT_EQ(groups.size(), 2u);
  // On "/a1b2b3", the first "*" grows as far as it can while "b*" can still match the rest. It
  // takes "1b2" and leaves "3" for the second.
  EXPECT_EQ(groups[0], (std::pair<std::string, std::string>{"0", "1b2"}));
  EXPECT_EQ(groups[1], (std::pair<std::string, std::string>{"1", "3"}));
}

TEST(UrlPattern, LiteralsAreCanonicalizedLikeUrls) {
  // An uppercase scheme and the short IPv4 form compile to their canonical spellings, so matching
  // compares canonical text.
  url::UrlPattern p = compile("HTTP://127.1:*");
  EXPECT_EQ(p.pattern(url::Component::protocol), "http");
  EXPECT_EQ(p.pattern(url::Component::hostname), "127.0.0.1");
  EXPECT_TRUE(p.exec("http://127.0.0.1:9/").has_value());
  // A default port written out is no port.
  EXPECT_EQ(compile("https://example.com:443/").pattern(url::Component::port), "");
}

// Leading zeros are dropped before the port is compared with the scheme's default. For http,
// "0080" is 80 and so no port, while "0081" stays "81". For https, "080" is 80, which is not
// https's default, so it is kept.
TEST(UrlPattern, AWrittenOutDefaultPortIsNoPortHoweverItIsSpelt) {
  struct Case {
    const char* pattern;
    const char* port;  // compiled
    const char* matching;
    const char* other;  // a URL on another port
  } cases[] = {
      {"http://127.0.0.1:0080/", "", "http://127.0.0.1:0080/", "http://127.0.0.1:8080/"},
      {"http://127.0.0.1:80/", "", "http://127.0.0.1/", "http://127.0.0.1:81/"},
      {"https://example.com:00443/x", "", "https://example.com/x", "https://example.com:8443/x"},
      {"ws://h:080/", "", "ws://h/", "ws://h:8080/"},
      {"http://127.0.0.1:0081/", "81", "http://127.0.0.1:81/", "http://127.0.0.1/"},
      {"https://example.com:080/", "80", "https://example.com:80/", "https://example.com/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    url::UrlPattern p = compile(c.pattern);
    EXPECT_EQ(p.pattern(url::Component::port), c.port);
    EXPECT_TRUE(p.exec(c.matching).has_value());
    EXPECT_FALSE(p.exec(c.other).has_value());
  }
  url::UrlPatternInit init;
  init[url::Component::protocol] = "http";
  init[url::Component::port] = "0080";
  auto from_init = url::UrlPattern::compile(init);
  ASSERT_TRUE(from_init.has_value()) << from_init.error();
  EXPECT_EQ(from_init->pattern(url::Component::port), "");
  EXPECT_TRUE(from_init->exec("http://h/").has_value());
}

// The captures of greedy "(.*)" groups, as a regular expression gives them.
std::optional<std::vector<std::string>> regex_captures(const std::string& pattern,
                                                       const std::string& input) {
  // Each "*" becomes a greedy "(.*)" and every other character is copied verbatim. This holds only
  // because the alphabets below contain no regex metacharacters. For example, "/a*b" becomes
  // "^/a(.*)b$".
  std::string expression = "^";
  for (char ch : pattern) expression += ch == '*' ? std::string("(.*)") : std::string(1, ch);
  std::smatch m;
  if (!std::regex_match(input, m, std::regex(expression + "$"))) return std::nullopt;
  std::vector<std::string> out;
  for (std::size_t i = 1; i < m.size(); ++i) out.push_back(m[i].str());
  return out;
}

TEST(UrlPattern, WildcardsCaptureWhatAGreedyRegularExpressionWould) {
  // Short paths over a small alphabet hit every overlap of literals and
  // wildcards many times over.
  std::mt19937 rng(2102);
  // "*" appears twice to weight patterns toward wildcards.
  const std::string pattern_alphabet = "ab/**";
  const std::string input_alphabet = "ab/";
  int matched = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string path = "/";
    // A pattern path has up to six characters after "/", and an input path has up to nine.
    for (int i = static_cast<int>(rng() % 7); i > 0; --i) {
      char ch = pattern_alphabet[rng() % pattern_alphabet.size()];
      if (ch == '*' && path.back() == '*') continue;  // "**" is a modifier
      path += ch;
    }
    std::string input = "/";
    for (int i = static_cast<int>(rng() % 10); i > 0; --i)
      input += input_alphabet[rng() % input_alphabet.size()];
    SCOPED_TRACE("pattern " + path + " input " + input);
    url::UrlPattern p = compile("https://h" + path);
    auto m = p.exec("https://h" + input);
    auto expected = regex_captures(path, input);
    // Whether a match exists must agree with the regex before any captures are compared.
    ASSERT_EQ(m.has_value(), expected.has_value());
    if (!m) continue;
    ++matched;
    std::vector<std::string> got;
    for (const auto& [name, text] : (*m)[url::Component::pathname].groups) got.push_back(text);
    EXPECT_EQ(got, *expected);
  }
  // Keeps the random cases from passing with too few real matches to compare.
  EXPECT_GT(matched, 300);
}

TEST(UrlPattern, MatchingWorkGrowsLinearlyWithThePath) {
  // Three literals between four wildcards, so failing inputs give many ways to split the path.
  url::UrlPattern p = compile("https://h/*a*b*c");
  constexpr std::size_t length = 16000;
  struct Case {
    const char* name;
    std::string path;
    bool matches;
  } cases[] = {
      {"no b between the a and the c", "/" + std::string(length, 'a') + "c", false},
      {"no c after the a and the b",
       "/" + std::string(length / 2, 'a') + std::string(length / 2, 'b'), false},
      {"every literal, repeated",
       "/" +
           [] {
             std::string s;
             while (s.size() < length) s += "abc";
             return s;
           }(),
       true},
      {"every literal once, far apart",
       "/a" + std::string(length, 'x') + "b" + std::string(length, 'x') + "c", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // pattern_match_steps is a running counter, so each exec is measured as the difference around
    // it.
    const std::uint64_t before = url::pattern_match_steps();
    EXPECT_EQ(p.exec("https://h" + c.path).has_value(), c.matches);
    const std::uint64_t steps = url::pattern_match_steps() - before;
    // A matcher that tries every split of the path takes about
    // length * length / 2 steps here.
    EXPECT_LE(steps, 4 * c.path.size())
        << steps << " steps for " << c.path.size() << " code points";
  }
}

TEST(UrlPattern, RelativePatternsTakeTheRestFromTheBase) {
  // Protocol, hostname and port come from the base. Search and hash follow a written pathname, so
  // they become "*" rather than the base's "x" and "y".
  auto p = url::UrlPattern::compile("/api/*", "http://127.0.0.1:5000/app?x#y");
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->pattern(url::Component::port), "5000");
  EXPECT_EQ(p->pattern(url::Component::search), "*");
  EXPECT_TRUE(p->exec("http://127.0.0.1:5000/api/v1").has_value());
  EXPECT_FALSE(p->exec("http://127.0.0.1:5001/api/v1").has_value());
  // A relative pattern with no base has no protocol to take and is refused.
  EXPECT_FALSE(url::UrlPattern::compile("/api/*").has_value());
}

TEST(UrlPattern, IgnoreCaseAppliesToPathSearchAndHash) {
  // The hostname matches even when written in uppercase, because URL parsing lowercases it. The
  // path "/fOO" matches only because ignore_case is set, as the second check shows.
  auto p = url::UrlPattern::compile("https://example.com/Foo", std::nullopt, {.ignore_case = true});
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->exec("https://EXAMPLE.com/fOO").has_value());
  EXPECT_FALSE(compile("https://example.com/Foo").exec("https://example.com/foo").has_value());
}

TEST(UrlPattern, UnsupportedFeaturesAreRefusedByName) {
  // Named groups, regex groups, braces, modifiers on wildcards, and "**" are each refused with the
  // unsupported-feature marker.
  const char* patterns[] = {
      "http://127.0.0.1::port",   "https://example.com/:id",  "https://example.com/(\\d+)",
      "https://example.com/{a}?", "https://example.com/*?",   "https://example.com/*+",
      "http{s}://example.com",    "https://*.example.com/**",
  };
  for (const char* text : patterns) {
    auto p = url::UrlPattern::compile(text);
    ASSERT_FALSE(p.has_value()) << text;
    EXPECT_NE(p.error().find(url::kUnsupportedPatternFeature), std::string::npos)
        << text << ": " << p.error();
  }
}

TEST(UrlPattern, SyntaxErrorsAreNotReportedAsUnsupported) {
  // These fail as syntax errors, so their messages must not carry the unsupported-feature marker.
  const char* patterns[] = {"https://example.com/foo?bar?baz+", "https://example.com/\\",
                            "data:foobar", "http://ex ample.com/"};
  for (const char* text : patterns) {
    auto p = url::UrlPattern::compile(text);
    ASSERT_FALSE(p.has_value()) << text;
    EXPECT_EQ(p.error().find(url::kUnsupportedPatternFeature), std::string::npos)
        << text << ": " << p.error();
  }
}

}  // namespace
