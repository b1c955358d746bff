// The WHATWG URL pattern suite: every case whose patterns use only the
// supported features (literal text and "*" wildcards) must pass; the others
// must be refused as unsupported when compiled, and are counted as skipped.

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "support/json.hpp"
#include "testdata.hpp"
#include "support/url/url_pattern.hpp"

namespace {

// Copies every component key whose value is a JSON string into init.values, at the same index as
// its name in kComponentNames, and copies baseURL the same way. A key that is missing, null or not
// a string leaves its slot untouched.
url::UrlPatternInit to_init(const json::Value& object) {
  url::UrlPatternInit init;
  for (std::size_t i = 0; i < url::kComponentCount; ++i) {
    if (const json::Value* v = object.find(url::kComponentNames[i]); v && v->as_string()) {
      init.values[i] = *v->as_string();
    }
  }
  if (const json::Value* v = object.find("baseURL"); v && v->as_string())
    init.base_url = *v->as_string();
  return init;
}

// Builds the pattern as the constructor's overloads would.
Result<url::UrlPattern> construct(const json::Array& args) {
  url::UrlPatternOptions options;
  // Only a boolean ignoreCase is read. Any other option key, or an ignoreCase of another type,
  // leaves the default options in place.
  auto read_options = [&](const json::Value& v) {
    if (const json::Value* ic = v.find("ignoreCase"); ic && ic->as_bool())
      options.ignore_case = *ic->as_bool();
  };
  // With no arguments, an empty init is compiled with default options.
  if (args.empty()) return url::UrlPattern::compile(url::UrlPatternInit{}, options);
  const json::Value& input = args[0];
  if (input.is_string()) {
    std::optional<std::string> base;
    // A string pattern takes a string second argument as its base URL, and an object third
    // argument as its options. A lone object second argument is taken as the options.
    if (args.size() >= 2) {
      if (args[1].is_string()) {
        base = *args[1].as_string();
        if (args.size() >= 3) read_options(args[2]);
      } else if (args.size() >= 3) {
        return fail("options before the base URL");  // the base is then "[object Object]"
      } else {
        read_options(args[1]);
      }
    }
    return url::UrlPattern::compile(*input.as_string(), base, options);
  }
  // An init pattern carries any base inside itself as baseURL, so a string second argument is
  // refused. An object second argument is read as the options.
  if (args.size() >= 2) {
    if (args[1].is_string()) return fail("an init pattern takes no separate base URL");
    read_options(args[1]);
  }
  return url::UrlPattern::compile(to_init(input), options);
}

// A substring search, so the error may carry more text around the marker.
bool is_unsupported(const std::string& error) {
  return error.find(url::kUnsupportedPatternFeature) != std::string::npos;
}

// Serializes JSON for failure messages only.
std::string dump(const json::Value& v) { return json::write(v); }

TEST(UrlPatternConformance, SupportedCasesPass) {
  json::Value data = testdata::load("urlpatterntestdata.json");
  ASSERT_TRUE(data.is_array());
  int total = 0, passed = 0, skipped = 0;
  for (const json::Value& entry : *data.as_array()) {
    if (!entry.is_object()) continue;
    ++total;
    const json::Array& args = *entry.find("pattern")->as_array();
    const json::Value* expected_obj = entry.find("expected_obj");
    const bool expect_error =
        expected_obj && expected_obj->as_string() && *expected_obj->as_string() == "error";
    std::string where = "pattern " + dump(*entry.find("pattern"));
    auto pattern = construct(args);
    // Checked before expect_error, so a case that expects an error but is refused as unsupported
    // counts as skipped, not passed.
    if (!pattern && is_unsupported(pattern.error())) {
      ++skipped;
      continue;
    }
    if (expect_error) {
      if (pattern) {
        ADD_FAILURE() << where << ": compiled, expected an error";
      } else {
        ++passed;
      }
      continue;
    }
    if (!pattern) {
      ADD_FAILURE() << where << ": " << pattern.error();
      continue;
    }
    bool ok = true;
    // True only when the case's exactly_empty_components array holds this component name as a
    // string. The array is looked up again on each call.
    auto empty_listed = [&](std::string_view component) {
      const json::Value* list = entry.find("exactly_empty_components");
      if (!list || !list->as_array()) return false;
      for (const auto& v : *list->as_array()) {
        if (v.as_string() && *v.as_string() == component) return true;
      }
      return false;
    };

    // The compiled pattern text of each component, defaulted as the suite's
    // own harness does.
    std::optional<url::Url> base;
    // The base that defaults components comes from the init's baseURL, or from a string second
    // argument. With neither, base stays empty.
    if (!args.empty() && args[0].is_object()) {
      if (const json::Value* b = args[0].find("baseURL"); b && b->as_string())
        base = *url::Url::parse(*b->as_string());
    } else if (args.size() > 1 && args[1].is_string()) {
      base = *url::Url::parse(*args[1].as_string());
    }
    const std::map<std::string, std::vector<std::string>> earlier = {
        {"protocol", {}},
        {"hostname", {"protocol"}},
        {"port", {"protocol", "hostname"}},
        {"username", {}},
        {"password", {}},
        {"pathname", {"protocol", "hostname", "port"}},
        {"search", {"protocol", "hostname", "port", "pathname"}},
        {"hash", {"protocol", "hostname", "port", "pathname", "search"}},
    };
    // The expected pattern is chosen in this order: an explicit string in expected_obj, a listed
    // empty component, a non-empty init value, "*" after an earlier named component, the base's
    // value, and "*" otherwise.
    for (std::size_t i = 0; i < url::kComponentCount; ++i) {
      const std::string name(url::kComponentNames[i]);
      std::string expected;
      const json::Value* explicit_value = expected_obj ? expected_obj->find(name) : nullptr;
      if (explicit_value && explicit_value->as_string()) {
        expected = *explicit_value->as_string();
      } else if (empty_listed(name)) {
        expected = "";
      } else if (!args.empty() && args[0].is_object() && args[0].find(name) &&
                 args[0].find(name)->as_string() && !args[0].find(name)->as_string()->empty()) {
        expected = *args[0].find(name)->as_string();
      } else if (!args.empty() && args[0].is_object() &&
                 std::any_of(earlier.at(name).begin(), earlier.at(name).end(),
                             [&](const std::string& e) { return args[0].find(e) != nullptr; })) {
        expected = "*";
      } else if (base && name != "username" && name != "password") {
        const url::Url& b = *base;
        if (name == "protocol") expected = b.scheme();
        if (name == "hostname") expected = b.hostname();
        if (name == "port") expected = b.port();
        if (name == "pathname") expected = b.pathname();
        // The base's search and hash drop their leading "?" or "#". For example, "?x" gives "x",
        // and an empty search stays "".
        if (name == "search") expected = b.search().empty() ? "" : b.search().substr(1);
        if (name == "hash") expected = b.hash().empty() ? "" : b.hash().substr(1);
      } else {
        expected = "*";
      }
      // The loop index is cast to Component, so kComponentNames must list the components in
      // Component order.
      const std::string& got = pattern->pattern(static_cast<url::Component>(i));
      if (got != expected) {
        ADD_FAILURE() << where << ": " << name << " pattern '" << got << "', expected '" << expected
                      << "'";
        ok = false;
      }
    }

    // Cases with no expected_match check only the compiled patterns.
    const json::Value* expected_match = entry.find("expected_match");
    if (expected_match != nullptr) {
      const json::Value* inputs_value = entry.find("inputs");
      const json::Array empty;
      const json::Array& inputs =
          inputs_value && inputs_value->as_array() ? *inputs_value->as_array() : empty;
      Result<std::optional<url::UrlPatternMatch>> result = std::optional<url::UrlPatternMatch>();
      // The inputs pick the exec overload. No inputs gives an empty init. A string first input
      // runs as a URL string, and anything else runs as an init. A string second input is passed
      // as the base in both of the last two.
      if (inputs.empty()) {
        result = pattern->exec(url::UrlPatternInit{});
      } else if (inputs[0].is_string()) {
        std::optional<std::string> input_base;
        if (inputs.size() > 1 && inputs[1].as_string()) input_base = *inputs[1].as_string();
        result = pattern->exec(*inputs[0].as_string(), input_base);
      } else {
        std::optional<std::string> input_base;
        if (inputs.size() > 1 && inputs[1].as_string()) input_base = *inputs[1].as_string();
        result = pattern->exec(to_init(inputs[0]), input_base);
      }
      where += " input " + dump(inputs_value ? *inputs_value : json::Value());
      // An expected_match of "error" requires exec to fail. Null requires success with no match.
      // Otherwise every component is compared.
      if (expected_match->as_string() && *expected_match->as_string() == "error") {
        if (result) {
          ADD_FAILURE() << where << ": matched without error, expected an error";
          ok = false;
        }
      } else if (!result) {
        ADD_FAILURE() << where << ": " << result.error();
        ok = false;
      } else if (expected_match->is_null()) {
        if (result->has_value()) {
          ADD_FAILURE() << where << ": matched, expected no match";
          ok = false;
        }
      } else if (!result->has_value()) {
        ADD_FAILURE() << where << ": no match, expected " << dump(*expected_match);
        ok = false;
      } else {
        for (std::size_t i = 0; i < url::kComponentCount; ++i) {
          const std::string name(url::kComponentNames[i]);
          std::string expected_input;
          std::map<std::string, std::string> expected_groups;
          // A listed component gives its input and groups, and null group values become
          // "<undefined>". An unlisted component that is not listed as empty expects an empty
          // input and a single empty group "0", which is what a "*" gives on empty text.
          if (const json::Value* e = expected_match->find(name)) {
            expected_input = *e->find("input")->as_string();
            for (const auto& [k, v] : *e->find("groups")->as_object()) {
              expected_groups[k] = v.as_string() ? v.as_string()->str() : "<undefined>";
            }
          } else if (!empty_listed(name)) {
            expected_groups["0"] = "";
          }
          // result holds an optional match, so it is dereferenced twice.
          const url::ComponentMatch& got = (**result)[static_cast<url::Component>(i)];
          // Copied into a map so that groups compare regardless of order.
          std::map<std::string, std::string> got_groups(got.groups.begin(), got.groups.end());
          if (got.input != expected_input || got_groups != expected_groups) {
            std::string groups;
            for (const auto& [k, v] : got.groups) groups += k + "=" + v + " ";
            ADD_FAILURE() << where << ": " << name << " matched '" << got.input << "' groups {"
                          << groups << "}, expected "
                          << (expected_match->find(name) ? dump(*expected_match->find(name))
                                                         : "default");
            ok = false;
          }
        }
      }
    }
    // A case passes only if every pattern check and every match check above held.
    if (ok) ++passed;
  }
  std::cout << "urlpatterntestdata.json: " << total << " cases, " << (total - skipped)
            << " use only supported features, " << passed << " of them pass, " << skipped
            << " skipped as unsupported\n";
  // Every case that was not skipped must pass.
  EXPECT_EQ(passed, total - skipped);
  // The cases refused as unsupported when this bound was set: a change that
  // refuses more has taken a supported feature away.
  constexpr int unsupported_bound = 190;
  // Checks that no more cases are refused than the recorded bound.
  EXPECT_LE(skipped, unsupported_bound) << "more cases are refused as unsupported than before";
}

}  // namespace
