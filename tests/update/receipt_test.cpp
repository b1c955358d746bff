/*
 * Tests how an update context builds the target record for a release, and how update::changes
 * lists what differs between two releases' app and skills documents. Releases come from a fixture
 * chain built once in chain(). list_of verifies both releases against the same data root and
 * renders either the change list or the error as a string, so each expectation is one text
 * comparison. The change tests cover component entries, skill additions, changes and removals, a
 * catalog-only release, and skills documents without a skills list.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../fixtures/installation.hpp"
#include "update/context.hpp"
#include "update/receipt.hpp"

namespace {

using fixtures::component;
using fixtures::Release;

// Transaction id passed to target and expected back as the receipt's txId.
const std::string tx = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// Data root used to verify every release and expected back as the record's data_root.
const std::string root = "/data/qor-agent";

// The function-local static builds the release chain on first call and shares it across all tests.
const std::vector<Release>& chain() {
  static const std::vector<Release> releases = fixtures::release_chain();
  return releases;
}

// Returns the revision of the skill with the given id, or an empty string if none matches; it
// dereferences the skills array and each entry's id and revision without checking that they exist.
std::string rev(const Release& r, const std::string& id) {
  for (const json::Value& s : *r.skills_doc().find("skills")->as_array()) {
    if (*s.find("id")->as_string() == id) return *s.find("revision")->as_string();
  }
  return "";
}

// Joins success and failure into one string so a test can compare either against expected text.
std::string list_of(const Release& from, const Release& to) {
  auto r = update::changes(from.verified(root), to.verified(root));
  return r ? json::write(*r) : r.error();
}

TEST(Target, BuildsTheRecordAnUpdateWillCommit) {
  const Release& r = chain()[1];
  const auto& m = r.material;
  auto context = fixtures::Material{}.context();
  // One pass uses the material's seed document and one reuses the skills bytes as seed, so
  // seed_skills_base64 must follow whichever was passed.
  for (bool own_seed : {true, false}) {
    SCOPED_TRACE(own_seed);
    const std::string& seed = own_seed ? m.seed_bytes : m.skills_bytes;
    // The clock readings on either side of the call bound installedAt; to_time_t truncates them to
    // whole seconds to match its unit.
    auto before = std::chrono::system_clock::now();
    auto t = context->target(root, m.app_bytes, m.skills_bytes, seed,
                             fixtures::skill_set_id(m.skills_doc), m.envelope, tx);
    auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->schema, 1u);
    EXPECT_EQ(t->data_root, root);
    EXPECT_EQ(t->app_release_id, fixtures::sha(m.app_bytes));
    EXPECT_EQ(t->skill_set_id, fixtures::skill_set_id(m.skills_doc));
    EXPECT_EQ(t->envelope, m.envelope);
    EXPECT_EQ(t->app_base64, fixtures::b64(m.app_bytes));
    EXPECT_EQ(t->skills_base64, fixtures::b64(m.skills_bytes));
    EXPECT_EQ(t->seed_skills_base64, fixtures::b64(seed));
    EXPECT_EQ(t->origin, "update");
    EXPECT_TRUE(t->legacy_provenance.empty());
    // installedAt is read as an unsigned integer, so it must be stored as a non-negative number.
    const std::uint64_t at = *t->receipt.find("installedAt")->as_unsigned();
    EXPECT_GE(at, static_cast<std::uint64_t>(std::chrono::system_clock::to_time_t(before)));
    EXPECT_LE(at, static_cast<std::uint64_t>(std::chrono::system_clock::to_time_t(after)));
    // The written record holds the receipt's members in key order.
    std::string written = update::to_json(*t);
    // A freshly built target carries an empty changes list, and txId is the transaction id passed
    // in.
    EXPECT_NE(written.find("\"receipt\":{\"changes\":[],\"installedAt\":" + std::to_string(at) +
                           ",\"txId\":\"" + tx + "\"}"),
              std::string::npos)
        << written;
    // With the seed document the app names, a record the release verifier
    // accepts.
    if (own_seed) {
      EXPECT_TRUE(update::verify_release(*t, m.trust).has_value());
    }
  }
}

TEST(Changes, AlongTheReleaseChain) {
  const Release &v1 = chain()[0], &v2 = chain()[1], &v3 = chain()[2];
  // v1 -> v2: component core changed, ui kept; writer changed, reviewer
  // kept, planner new.
  EXPECT_EQ(list_of(v1, v2),
            "[{\"id\":\"core\",\"previousRevision\":\"c1\",\"previousVersion\":\"1.0.0\","
            "\"revision\":\"c2\","
            "\"type\":\"component\",\"version\":\"2.0.0\"},"
            "{\"id\":\"writer\",\"previousRevision\":\"" +
                rev(v1, "writer") + "\",\"revision\":\"" + rev(v2, "writer") +
                "\",\"type\":\"skill\"},"
                "{\"id\":\"planner\",\"previousRevision\":null,\"revision\":\"" +
                rev(v2, "planner") + "\",\"type\":\"skill\"}]");
  // v2 -> v3: the same app; planner changed, reviewer dropped.
  EXPECT_EQ(list_of(v2, v3), "[{\"id\":\"planner\",\"previousRevision\":\"" + rev(v2, "planner") +
                                 "\",\"revision\":\"" + rev(v3, "planner") +
                                 "\",\"type\":\"skill\"},"
                                 "{\"action\":\"removed\",\"id\":\"reviewer\",\"revision\":\"" +
                                 rev(v2, "reviewer") + "\",\"type\":\"skill\"}]");
  // A release that changes only the catalog.
  fixtures::ReleaseSpec same = v3.spec;
  same.sequence = 4;
  Release catalog_only = fixtures::make_release(same);
  // Raising only the sequence must still yield a different digest, or the empty change list below
  // would prove nothing.
  ASSERT_NE(catalog_only.digest(), v3.digest());
  EXPECT_EQ(list_of(v3, catalog_only), "[]");
}

TEST(Changes, ComponentEntries) {
  // Builds an app document as an empty object and adds components only when the argument is not
  // null, so a null argument models an app without components.
  auto app = [](json::Value components) {
    json::Value a = json::Object{};
    if (!components.is_null()) fixtures::at(a, "components") = std::move(components);
    return a;
  };
  const json::Value skills = chain()[0].skills_doc();
  struct Case {
    const char* name;
    json::Value old_components;
    json::Value new_components;
    std::string expected;
  };
  // Expected text has keys in sorted order. A component gets an entry when no old component shares
  // its id, with the previous fields null, or when the first old match has a different version or
  // revision. Dropped components get none. Members set by changes overwrite the new component's
  // own, other members such as label carry over, and a missing new revision stays absent. A null
  // element counts as an empty component; any other non-object is refused.
  const std::vector<Case> cases = {
      {"new component", json::Array{}, json::Array{component("ui", "1", "a")},
       R"([{"id":"ui","previousRevision":null,"previousVersion":null,"revision":"a","type":"component","version":"1"}])"},
      {"version changed, revision kept", json::Array{component("ui", "1", "a")},
       json::Array{component("ui", "2", "a")},
       R"([{"id":"ui","previousRevision":"a","previousVersion":"1","revision":"a","type":"component","version":"2"}])"},
      {"unchanged", json::Array{component("ui", "1", "a")}, json::Array{component("ui", "1", "a")},
       "[]"},
      {"dropped component gets no entry",
       json::Array{component("ui", "1", "a"), component("core", "1", "c")},
       json::Array{component("ui", "1", "a")}, "[]"},
      {"old app without components", json::Value(), json::Array{component("ui", "1", "a")},
       R"([{"id":"ui","previousRevision":null,"previousVersion":null,"revision":"a","type":"component","version":"1"}])"},
      {"new app without components", json::Array{component("ui", "1", "a")}, json::Value(), "[]"},
      {"other members kept, set members replaced", json::Array{component("ui", "1", "a")},
       *json::read(
           R"([{"id":"ui","version":"2","revision":"b","type":"x","previousVersion":"0","label":"UI"}])"),
       R"([{"id":"ui","label":"UI","previousRevision":"a","previousVersion":"1","revision":"b","type":"component","version":"2"}])"},
      {"first old match counts",
       *json::read(R"([{"id":"ui","version":"1"},{"id":"ui","version":"2"}])"),
       *json::read(R"([{"id":"ui","version":"2"}])"),
       R"([{"id":"ui","previousRevision":null,"previousVersion":"1","type":"component","version":"2"}])"},
      {"null element", json::Array{}, json::Array{json::Value()},
       R"([{"previousRevision":null,"previousVersion":null,"type":"component"}])"},
      {"element that is neither object nor null", json::Array{}, json::Array{json::Value("ui")},
       "Invalid app component"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides get the same skills document, so any entry must come from the components alone.
    update::Release before{"", "", {}, app(c.old_components), skills, skills};
    update::Release after{"", "", {}, app(c.new_components), skills, skills};
    auto r = update::changes(before, after);
    EXPECT_EQ(r ? json::write(*r) : r.error(), c.expected);
  }
}

TEST(Changes, SkillListsThatAreNotArrays) {
  const json::Value skills = chain()[0].skills_doc();
  // An object with a schema but no skills member, so it has no skills list to compare.
  json::Value none = json::Object{{"schema", json::Value(1)}};
  update::Release good{"", "", {}, json::Object{}, skills, skills};
  update::Release bad{"", "", {}, json::Object{}, none, none};
  auto message = [](const update::Release& a, const update::Release& b) {
    auto r = update::changes(a, b);
    return r ? json::write(*r) : r.error();
  };
  // A bad new side gives "Missing skills" even when the old side is also bad, so the new side is
  // checked first and "Missing old skills" only shows when the new side is good.
  EXPECT_EQ(message(good, bad), "Missing skills");
  EXPECT_EQ(message(bad, bad), "Missing skills");
  EXPECT_EQ(message(bad, good), "Missing old skills");
}

}  // namespace
