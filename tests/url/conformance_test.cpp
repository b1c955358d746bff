// The WHATWG URL conformance suites: every case of urltestdata.json and
// toascii.json must pass, and every case of IdnaTestV2.json whose characters
// the system's Unicode data knows.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unicode/uchar.h>

#include "support/json.hpp"
#include "support/url/text.hpp"
#include "testdata.hpp"
#include "support/url/url.hpp"

namespace {

std::string str(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v != nullptr && v->as_string() != nullptr ? *v->as_string() : std::string();
}

// Parses as `new URL(input, base)` does: a base that does not parse fails.
Result<url::Url> construct(const std::string& input, const json::Value* base) {
  if (base == nullptr || base->is_null()) return url::Url::parse(input);
  auto parsed_base = url::Url::parse(*base->as_string());
  if (!parsed_base) return fail("base: " + parsed_base.error());
  return url::Url::parse(input, *parsed_base);
}

TEST(UrlConformance, UrlTestData) {
  json::Value data = testdata::load("urltestdata.json");
  ASSERT_TRUE(data.is_array());
  int total = 0;
  std::vector<std::string> failures;
  for (const json::Value& test : *data.as_array()) {
    if (!test.is_object()) continue;
    ++total;
    const std::string input = str(test, "input");
    const json::Value* base = test.find("base");
    std::string where = "input '" + input + "' base '" +
                        (base && base->as_string() ? base->as_string()->str() : "") + "'";
    auto parsed = construct(input, base);
    const json::Value* failure = test.find("failure");
    if (failure != nullptr && failure->as_bool() != nullptr && *failure->as_bool()) {
      if (parsed)
        failures.push_back(where + ": parsed as " + parsed->href() + ", expected failure");
      continue;
    }
    if (!parsed) {
      failures.push_back(where + ": failed (" + parsed.error() + ")");
      continue;
    }
    const url::Url& u = *parsed;
    std::vector<std::pair<std::string, std::string>> got = {
        {"href", u.href()},         {"protocol", u.protocol()}, {"username", u.username()},
        {"password", u.password()}, {"host", u.host()},         {"hostname", u.hostname()},
        {"port", u.port()},         {"pathname", u.pathname()}, {"search", u.search()},
        {"hash", u.hash()}};
    if (test.find("origin") != nullptr) got.emplace_back("origin", u.origin().serialize());
    for (const auto& [key, value] : got) {
      std::string expected = str(test, key);
      if (value != expected) {
        failures.push_back(where + ": " + key + " '" + value + "', expected '" + expected + "'");
      }
    }
  }
  for (const auto& f : failures) ADD_FAILURE() << f;
  std::cout << "urltestdata.json: " << (total - static_cast<int>(failures.size())) << " of "
            << total << " cases pass\n";
  EXPECT_GT(total, 800);
}

// Each toascii case is run as a browser runs it: as the host of an https URL,
// and through the host setter of a valid URL.
TEST(UrlConformance, ToAscii) {
  json::Value data = testdata::load("toascii.json");
  ASSERT_TRUE(data.is_array());
  int total = 0;
  int failed = 0;
  for (const json::Value& test : *data.as_array()) {
    if (!test.is_object()) continue;
    ++total;
    const std::string input = str(test, "input");
    const json::Value* output = test.find("output");
    auto parsed = url::Url::parse("https://" + input + "/x");
    bool ok;
    if (output->is_null()) {
      ok = !parsed;
      EXPECT_FALSE(parsed) << input << " parsed as " << parsed->href();
    } else {
      const std::string& expected = *output->as_string();
      ok = parsed && parsed->host() == expected && parsed->hostname() == expected &&
           parsed->pathname() == "/x" && parsed->href() == "https://" + expected + "/x";
      EXPECT_TRUE(ok) << input << ": " << (parsed ? parsed->href() : parsed.error())
                      << ", expected host " << expected;
    }
    if (!ok) ++failed;
  }
  std::cout << "toascii.json: " << (total - failed) << " of " << total << " cases pass\n";
  EXPECT_GT(total, 80);
}

// The UTS #46 cases, run as browsers run them: through the host of an https
// URL. Characters assigned after the system ICU's Unicode version are
// unknown to it and refused; cases that expect such a character to be
// accepted are counted apart.
TEST(UrlConformance, IdnaTestV2) {
  json::Value data = testdata::load("IdnaTestV2.json");
  ASSERT_TRUE(data.is_array());
  int total = 0;
  int passed = 0;
  int newer_unicode = 0;
  for (const json::Value& test : *data.as_array()) {
    if (!test.is_object()) continue;
    const std::string input = str(test, "input");
    // An empty host cannot be written into a URL.
    if (input.empty()) continue;
    ++total;
    const json::Value* output = test.find("output");
    auto parsed = url::Url::parse("https://" + input + "/x");
    bool ok = output->is_null() ? !parsed.has_value()
                                : parsed.has_value() && parsed->host() == *output->as_string();
    if (ok) {
      ++passed;
      continue;
    }
    bool unknown_character = false;
    for (char32_t c : url::text::decode_utf8(input)) {
      if (u_charType(static_cast<UChar32>(c)) == U_UNASSIGNED) unknown_character = true;
    }
    if (unknown_character && !output->is_null()) {
      ++newer_unicode;
      continue;
    }
    ADD_FAILURE() << "input '" << input << "': " << (parsed ? parsed->host() : parsed.error())
                  << ", expected "
                  << (output->is_null() ? std::string("failure") : output->as_string()->str());
  }
  std::cout << "IdnaTestV2.json: " << passed << " of " << total << " cases pass, " << newer_unicode
            << " need characters newer than the system's Unicode data\n";
  EXPECT_GT(total, 2000);
  EXPECT_LT(newer_unicode, 10);
}

}  // namespace
