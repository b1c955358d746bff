// The access rule's loopback pattern and the pattern compiler's refusals.

#include "support/url/url_pattern.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

url::UrlPattern compile(std::string_view text) {
  auto pattern = url::UrlPattern::compile(text);
  EXPECT_TRUE(pattern.has_value()) << text << ": " << (pattern ? "" : pattern.error());
  return pattern ? *pattern : url::UrlPattern();
}

TEST(UrlPattern, LoopbackPatternLeavesEverythingButSchemeAndHostOpen) {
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
    EXPECT_EQ(p.test(*u), c.matches) << c.url;
    EXPECT_EQ(p.exec(c.url).has_value(), c.matches) << c.url;
  }
  EXPECT_FALSE(p.exec("not a url").has_value());
}

TEST(UrlPattern, WildcardsCaptureWhatTheyMatch) {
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
  EXPECT_FALSE(p.exec("https://example.com:8443/x").has_value());
  EXPECT_FALSE(p.exec("https://example.org/x").has_value());

  // Greedy from the left, as the equivalent regular expression would be.
  url::UrlPattern two = compile("https://*.example.com/a*b*");
  auto m2 = two.exec("https://x.y.example.com/a1b2b3");
  ASSERT_TRUE(m2.has_value());
  EXPECT_EQ((*m2)[url::Component::hostname].groups[0].second, "x.y");
  const auto& groups = (*m2)[url::Component::pathname].groups;
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0], (std::pair<std::string, std::string>{"0", "1b2"}));
  EXPECT_EQ(groups[1], (std::pair<std::string, std::string>{"1", "3"}));
}

TEST(UrlPattern, LiteralsAreCanonicalizedLikeUrls) {
  url::UrlPattern p = compile("HTTP://127.1:*");
  EXPECT_EQ(p.pattern(url::Component::protocol), "http");
  EXPECT_EQ(p.pattern(url::Component::hostname), "127.0.0.1");
  EXPECT_TRUE(p.exec("http://127.0.0.1:9/").has_value());
  // A default port written out is no port.
  EXPECT_EQ(compile("https://example.com:443/").pattern(url::Component::port), "");
}

TEST(UrlPattern, RelativePatternsTakeTheRestFromTheBase) {
  auto p = url::UrlPattern::compile("/api/*", "http://127.0.0.1:5000/app?x#y");
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->pattern(url::Component::port), "5000");
  EXPECT_EQ(p->pattern(url::Component::search), "*");
  EXPECT_TRUE(p->exec("http://127.0.0.1:5000/api/v1").has_value());
  EXPECT_FALSE(p->exec("http://127.0.0.1:5001/api/v1").has_value());
  EXPECT_FALSE(url::UrlPattern::compile("/api/*").has_value());
}

TEST(UrlPattern, IgnoreCaseAppliesToPathSearchAndHash) {
  auto p = url::UrlPattern::compile("https://example.com/Foo", std::nullopt, {.ignore_case = true});
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->exec("https://EXAMPLE.com/fOO").has_value());
  EXPECT_FALSE(compile("https://example.com/Foo").exec("https://example.com/foo").has_value());
}

TEST(UrlPattern, UnsupportedFeaturesAreRefusedByName) {
  const char* patterns[] = {
      "http://127.0.0.1::port",   "https://example.com/:id",   "https://example.com/(\\d+)",
      "https://example.com/{a}?", "https://example.com/*?",    "https://example.com/*+",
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
