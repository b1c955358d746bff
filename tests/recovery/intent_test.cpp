/*
 * Tests how the recovery journal's records are written and read back through encode_record,
 * decode_record, record_value and shape_of. The helpers build a RecoveryIntent with every field
 * set, mixing present and absent optionals, and round_trip checks that text → record → text gives
 * the same bytes and the same value form. Further tests fix the keyed text in declaration order,
 * show that an absent optional reads as null and is written as null, and show that the positional
 * array form holds every field. They also pin the exact refusal message for each bad member, list
 * every accepted spelling of Previous, and set which nested records reject unknown members.
 */
#include "update/recovery/intent.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "update/files.hpp"
#include "update/strict_json.hpp"

namespace {

using namespace update::recovery;

// Test literals are expected to be valid; the parsed value is taken without a check, so a
// malformed literal here is an error in the test, not a case under test.
json::Value parse(std::string_view text) {
  return update::strict_json(text, update::state_limit).value();
}

// Every Committed field is set. Callers vary only `origin`, so the target ("app-seed") and a
// committed Previous ("update") compare unequal.
update::Committed committed(std::string origin) {
  update::Committed c;
  c.schema = 1;
  c.data_root = "C:\\Users\\tester\\AppData\\Roaming\\qor-agent";
  c.app_release_id = std::string(64, 'a');
  c.skill_set_id = std::string(64, 'b');
  c.envelope =
      parse(R"({"signatureBase64":"c2ln","keyId":"release-key-1","payloadBase64":"e30="})");
  c.app_base64 = "YXBw";
  c.skills_base64 = "c2tpbGxz";
  c.seed_skills_base64 = "c2tpbGxz";
  c.origin = std::move(origin);
  c.receipt = parse(R"({"type":"installer","installedAt":1700000000})");
  return c;
}

// Built positionally as descriptor, reference, skills path and raw base64. Unlike the other
// records, its encoded keys are snake_case (`skills_path`, `raw_base64`), as the expected text and
// the refusals below show.
Baseline baseline() {
  return Baseline{parse(R"({"schema":1,"installerSha256":"11","files":[]})"),
                  parse(R"({"size":42,"sha256":"ab"})"), "legacy-skills", "eyJzY2hlbWEiOjF9"};
}

// A fully populated intent that the other tests reuse. Each optional appears both set and absent
// somewhere, so a codec that dropped or misplaced nulls would show up.
RecoveryIntent intent(Previous previous) {
  RecoveryIntent r;
  r.schema = 2;
  r.phase = "copying";
  r.work_id = std::string(64, 'f');
  r.work_identity = "66306:1001";
  r.install_identity = "66306:1000";
  r.data_before = "66306:9";
  r.data_identity = "66306:2000";
  r.legacy_identity = std::nullopt;
  r.data_stage_identity = "66306:2001";
  r.target = committed("app-seed");
  r.previous = std::move(previous);
  r.old_seed = true;
  r.profile =
      ProfilePlan{std::nullopt, parse(R"({"version":1,"migrated":["a"]})"), {"set-1", "set-2"}};
  // 18446744073709551615 is the largest u64, so the round trip proves the full range is written
  // and read exactly.
  r.at = 18446744073709551615ull;
  // The four entries cover bytes present or null and parentIdentity present or null, across both
  // scopes.
  r.metadata = {
      {"install", "committed.json", "e30=", "66306:1000"},
      {"install", "last-health-timings.json", std::nullopt, "66306:1000"},
      {"data", "legacy-skill-migration.json", std::nullopt, std::nullopt},
      {"data", "skill-store/active.json", "W10=", "66306:2002"},
  };
  r.publications = {
      {"skill-store", "66306:2002", "66306:2000", parse(R"([{"path":"a","size":1}])"), true}};
  // The roots cover each original/candidate/backup mix: original absent, backup absent, both
  // absent and all three present.
  r.roots = {{"resources", "66306:3", "66306:4", std::nullopt},
             {"qor-agent.exe", std::nullopt, "66306:5", "66306:6"},
             {"distribution.json", std::nullopt, "66306:7", std::nullopt},
             {"update-seed", "66306:8", "66306:10", "66306:11"}};
  r.receipt_identity = "66306:12";
  r.writer = InstallerWriter{4242, 133000000000000000ull};
  return r;
}

// Re-encoding the decoded record must match the first text byte for byte, so decoding loses
// nothing and encoding is deterministic. record_value of the result must also equal the parsed
// text, which ties the value form to the text form.
template <class R>
R round_trip(const R& record) {
  std::string text = encode_record(record);
  auto back = decode_record<R>(parse(text));
  EXPECT_TRUE(back) << back.error() << "\n" << text;
  // On a failed decode this returns a default record, so the caller's equality check fails visibly
  // instead of dereferencing an empty result.
  if (!back) return R{};
  EXPECT_EQ(encode_record(*back), text);
  EXPECT_EQ(record_value(*back), parse(text)) << "the value form holds the same members";
  return *back;
}

TEST(RecoveryIntentRecord, EveryRecordSurvivesItsKeyedForm) {
  // Each of the three Previous variants (empty, committed, legacy) goes through the whole intent.
  for (const Previous& previous :
       {Previous{}, Previous{committed("update")}, Previous{baseline()}}) {
    RecoveryIntent r = intent(previous);
    EXPECT_EQ(round_trip(r), r);
  }
  EXPECT_EQ(round_trip(baseline()), baseline());
  // The nested records are also round-tripped alone, with their optionals absent and lists empty.
  MetadataSnapshot empty{"data", "p", std::nullopt, std::nullopt};
  EXPECT_EQ(round_trip(empty), empty);
  Publication file{"skill-store/sets/x.json", "1:2", "1:3", json::Array{}, false};
  EXPECT_EQ(round_trip(file), file);
  RecoveryRoot root{"update-seed", std::nullopt, "1:4", std::nullopt};
  EXPECT_EQ(round_trip(root), root);
  ProfilePlan plan{"abc", std::nullopt, {}};
  EXPECT_EQ(round_trip(plan), plan);
  InstallerWriter writer{1, 2};
  EXPECT_EQ(round_trip(writer), writer);
}

// Record fields come out in declaration order. Nested json::Value objects come out sorted by key:
// the receipt given as version-then-migrated is written `{"migrated":["a"],"version":1}`, and the
// descriptor is written files, installerSha256, schema.
TEST(RecoveryIntentRecord, WrittenInDeclarationOrderWithNullForNoValue) {
  RecoveryIntent r = intent(Previous{});
  // The target is spliced in with update::to_json, so this expectation does not fix the Committed
  // layout itself.
  std::string expected =
      R"({"schema":2,"phase":"copying","workId":")" + std::string(64, 'f') +
      R"(","workIdentity":"66306:1001","installIdentity":"66306:1000","dataBefore":"66306:9",)"
      R"("dataIdentity":"66306:2000","legacyIdentity":null,"dataStageIdentity":"66306:2001","target":)" +
      update::to_json(r.target) +
      R"(,"previous":{"kind":"empty"},"oldSeed":true,)"
      R"("profile":{"indexSha":null,"receipt":{"migrated":["a"],"version":1},"requiredSets":["set-1","set-2"]},)"
      R"("at":18446744073709551615,"metadata":[)"
      R"({"scope":"install","path":"committed.json","bytes":"e30=","parentIdentity":"66306:1000"},)"
      R"({"scope":"install","path":"last-health-timings.json","bytes":null,"parentIdentity":"66306:1000"},)"
      R"({"scope":"data","path":"legacy-skill-migration.json","bytes":null,"parentIdentity":null},)"
      R"({"scope":"data","path":"skill-store/active.json","bytes":"W10=","parentIdentity":"66306:2002"}],)"
      R"("publications":[{"path":"skill-store","identity":"66306:2002","parentIdentity":"66306:2000",)"
      R"("files":[{"path":"a","size":1}],"directory":true}],)"
      R"("roots":[{"name":"resources","original":"66306:3","candidate":"66306:4","backup":null},)"
      R"({"name":"qor-agent.exe","original":null,"candidate":"66306:5","backup":"66306:6"},)"
      R"({"name":"distribution.json","original":null,"candidate":"66306:7","backup":null},)"
      R"({"name":"update-seed","original":"66306:8","candidate":"66306:10","backup":"66306:11"}],)"
      R"("receiptIdentity":"66306:12","writer":{"pid":4242,"created":133000000000000000}})";
  EXPECT_EQ(encode_record(r), expected);
  // Previous is written with a `kind` tag and a `value` member. The empty variant carries no
  // `value` at all, as the intent's text above shows.
  EXPECT_EQ(
      encode_record(Previous{baseline()}),
      R"({"kind":"legacy","value":{"descriptor":{"files":[],"installerSha256":"11","schema":1},)"
      R"("reference":{"sha256":"ab","size":42},"skills_path":"legacy-skills","raw_base64":"eyJzY2hlbWEiOjF9"}})");
}

// Removing the three keys must decode to nullopt, and re-encoding must write them back as explicit
// nulls. A reader therefore treats absent and null alike for these members.
TEST(RecoveryIntentRecord, MissingOptionalMembersComeBackAsNull) {
  json::Value v = record_value(intent(Previous{}));
  for (const char* key : {"dataBefore", "legacyIdentity", "receiptIdentity"})
    v.as_object()->erase(key);
  auto r = decode_record<RecoveryIntent>(v);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->data_before, std::nullopt);
  EXPECT_EQ(r->legacy_identity, std::nullopt);
  EXPECT_EQ(r->receipt_identity, std::nullopt);
  std::string text = encode_record(*r);
  EXPECT_NE(text.find(R"("dataBefore":null,)"), std::string::npos);
  EXPECT_NE(text.find(R"("legacyIdentity":null,)"), std::string::npos);
  EXPECT_NE(text.find(R"("receiptIdentity":null,)"), std::string::npos);
}

// The positional array is assembled by taking each keyed member in shape_of's field order. That
// order is the one the array decoder must follow, so the test tracks the declared layout by
// itself.
TEST(RecoveryIntentRecord, PositionalFormHoldsEveryField) {
  json::Array positional;
  RecoveryIntent r = intent(Previous{committed("update")});
  json::Value keyed = record_value(r);
  for (const auto& f : shape_of(std::type_identity<RecoveryIntent>{}).fields) {
    positional.push_back(*keyed.find(f.key));
  }
  auto back = decode_record<RecoveryIntent>(json::Value(positional));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, r);
  // Positions map in order: `[7, 9]` gives pid 7 and created 9. Previous takes a two-element
  // tag/value pair.
  EXPECT_EQ(decode_record<InstallerWriter>(parse("[7, 9]")).value(), (InstallerWriter{7, 9}));
  EXPECT_EQ(decode_record<Previous>(parse(R"(["empty", null])")).value(), Previous{});
}

// One refusal per case: the record read, its JSON, the reader's text.
struct Refusal {
  // A key into refusal_of's reader table; a name not in the table makes map::at throw.
  const char* record;
  std::string json;
  std::string message;
};

// Each reader returns "" on success and the error text otherwise. A case that is wrongly accepted
// therefore fails as "" against the expected message. The table is built once.
std::string refusal_of(const std::string& record, const json::Value& v) {
  static const std::map<std::string, std::function<std::string(const json::Value&)>> readers{
      {"RecoveryIntent",
       [](const json::Value& x) {
         auto r = decode_record<RecoveryIntent>(x);
         return r ? "" : r.error();
       }},
      {"Baseline",
       [](const json::Value& x) {
         auto r = decode_record<Baseline>(x);
         return r ? "" : r.error();
       }},
      {"MetadataSnapshot",
       [](const json::Value& x) {
         auto r = decode_record<MetadataSnapshot>(x);
         return r ? "" : r.error();
       }},
      {"Publication",
       [](const json::Value& x) {
         auto r = decode_record<Publication>(x);
         return r ? "" : r.error();
       }},
      {"RecoveryRoot",
       [](const json::Value& x) {
         auto r = decode_record<RecoveryRoot>(x);
         return r ? "" : r.error();
       }},
      {"ProfilePlan",
       [](const json::Value& x) {
         auto r = decode_record<ProfilePlan>(x);
         return r ? "" : r.error();
       }},
      {"InstallerWriter",
       [](const json::Value& x) {
         auto r = decode_record<InstallerWriter>(x);
         return r ? "" : r.error();
       }},
      {"Previous",
       [](const json::Value& x) {
         auto r = decode_record<Previous>(x);
         return r ? "" : r.error();
       }},
  };
  return readers.at(record)(v);
}

// The intent's JSON with one member replaced (or, with "", removed).
std::string intent_with(const std::string& key, const std::string& member_json) {
  // Starts from the empty-Previous intent. An empty `member_json` erases the key; otherwise the
  // parsed JSON replaces or adds it.
  json::Value v = record_value(intent(Previous{}));
  if (member_json.empty())
    v.as_object()->erase(key);
  else
    (*v.as_object())[key] = parse(member_json);
  // Returned as text, which the caller parses again through the strict parser.
  return json::write(v);
}

// Messages are compared exactly, so any rewording in the reader breaks this table.
TEST(RecoveryIntentRecord, RefusalsOfEveryMember) {
  // The 19 accepted keys in declaration order. The count matches the "with 19 elements" length
  // message below.
  const std::string intent_keys =
      "one of `schema`, `phase`, `workId`, `workIdentity`, `installIdentity`, `dataBefore`, "
      "`dataIdentity`, "
      "`legacyIdentity`, `dataStageIdentity`, `target`, `previous`, `oldSeed`, `profile`, `at`, "
      "`metadata`, "
      "`publications`, `roots`, `receiptIdentity`, `writer`";
  // With both `phase` and `workId` gone, only `phase` is reported: the first missing field in
  // declaration order wins.
  json::Value no_phase_no_work = record_value(intent(Previous{}));
  no_phase_no_work.as_object()->erase("phase");
  no_phase_no_work.as_object()->erase("workId");
  // Notable bounds: 4294967296 is one past the u32 maximum, and -1 fails u64. In `["2"]` the
  // element type is refused before the short length is. Too few elements name the expected count,
  // while too many say "fewer elements in array".
  const std::vector<Refusal> cases{
      {"RecoveryIntent", intent_with("extra", "1"),
       "unknown field `extra`, expected " + intent_keys},
      {"RecoveryIntent", intent_with("phase", ""), "missing field `phase`"},
      {"RecoveryIntent", json::write(no_phase_no_work), "missing field `phase`"},
      {"RecoveryIntent", intent_with("schema", "2.0"),
       "invalid type: floating point `2.0`, expected u32"},
      {"RecoveryIntent", intent_with("schema", "4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {"RecoveryIntent", intent_with("phase", "1"), "invalid type: integer `1`, expected a string"},
      {"RecoveryIntent", intent_with("dataBefore", "false"),
       "invalid type: boolean `false`, expected a string"},
      {"RecoveryIntent", intent_with("oldSeed", "\"true\""),
       "invalid type: string \"true\", expected a boolean"},
      {"RecoveryIntent", intent_with("at", "-1"), "invalid value: integer `-1`, expected u64"},
      {"RecoveryIntent", intent_with("at", "1.5"),
       "invalid type: floating point `1.5`, expected u64"},
      {"RecoveryIntent", intent_with("metadata", "{}"), "invalid type: map, expected a sequence"},
      {"RecoveryIntent", intent_with("roots", "[7]"),
       "invalid type: integer `7`, expected struct RecoveryRoot"},
      {"RecoveryIntent", intent_with("target", "{}"), "missing field `schema`"},
      {"RecoveryIntent", intent_with("writer", R"({"pid":0,"created":1,"host":"x"})"),
       "unknown field `host`, expected `pid` or `created`"},
      {"RecoveryIntent", "\"installer\"",
       "invalid type: string \"installer\", expected struct RecoveryIntent"},
      {"RecoveryIntent", "[2, \"copying\", \"w\"]",
       "invalid length 3, expected struct RecoveryIntent with 19 elements"},
      {"RecoveryIntent", "[\"2\"]", "invalid type: string \"2\", expected u32"},
      {"InstallerWriter", "[7]",
       "invalid length 1, expected struct InstallerWriter with 2 elements"},
      {"InstallerWriter", "[7, 1, 2]", "invalid length 3, expected fewer elements in array"},
      {"InstallerWriter", R"({"pid":-1,"created":1})", "invalid value: integer `-1`, expected u32"},
      {"InstallerWriter", R"({"pid":4294967296,"created":1})",
       "invalid value: integer `4294967296`, expected u32"},
      {"InstallerWriter", R"({"created":1})", "missing field `pid`"},
      {"InstallerWriter", "null", "invalid type: null, expected struct InstallerWriter"},
      {"Baseline", R"({"descriptor":{},"reference":{},"skillsPath":"x","rawBase64":"y"})",
       "unknown field `rawBase64`, expected one of `descriptor`, `reference`, `skills_path`, "
       "`raw_base64`"},
      {"Baseline", R"({"descriptor":{},"reference":{},"skills_path":"x"})",
       "missing field `raw_base64`"},
      {"Baseline", "[{}, {}, \"x\"]", "invalid length 3, expected struct Baseline with 4 elements"},
      {"MetadataSnapshot", R"({"scope":"data","path":"p","bytes":5,"parentIdentity":null})",
       "invalid type: integer `5`, expected a string"},
      // Optional fields still take their place in the positional form.
      {"MetadataSnapshot", R"(["data","p",null])",
       "invalid length 3, expected struct MetadataSnapshot with 4 elements"},
      {"MetadataSnapshot", R"([1])", "invalid type: integer `1`, expected a string"},
      {"Publication",
       R"({"path":"p","identity":"i","parentIdentity":"q","files":[],"directory":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {"Publication", R"(["p","i","q",[]])",
       "invalid length 4, expected struct Publication with 5 elements"},
      {"Publication", R"(["p","i","q",[],true,1])",
       "invalid length 6, expected fewer elements in array"},
      {"RecoveryRoot", R"(["resources",null,"c"])",
       "invalid length 3, expected struct RecoveryRoot with 4 elements"},
      {"RecoveryRoot", R"({"name":"n","candidate":"c","spare":null})",
       "unknown field `spare`, expected one of `name`, `original`, `candidate`, `backup`"},
      {"ProfilePlan", R"({"requiredSets":["a",1]})",
       "invalid type: integer `1`, expected a string"},
      {"ProfilePlan", R"({"indexSha":"x"})", "missing field `requiredSets`"},
      {"ProfilePlan", "[null, null]",
       "invalid length 2, expected struct ProfilePlan with 3 elements"},
      {"Previous", R"({"kind":"empty","value":1})",
       "invalid type: integer `1`, expected unit variant Previous::Empty"},
      {"Previous", R"({"kind":"other"})",
       "unknown variant `other`, expected one of `empty`, `committed`, `legacy`"},
      {"Previous", R"({"kind":{"other":null}})",
       "unknown variant `other`, expected one of `empty`, `committed`, `legacy`"},
      {"Previous", R"({"kind":5})", "invalid type: integer `5`, expected string or map"},
      {"Previous", R"({"value":null})", "missing field `kind`"},
      {"Previous", R"({"kind":"committed"})", "missing field `value`"},
      {"Previous", R"({"kind":"empty","extra":1})",
       "invalid value: string \"extra\", expected `kind` or `value`"},
      {"Previous", R"({"kind":"legacy","value":[{},{},"x"]})",
       "invalid length 3, expected struct Baseline with 4 elements"},
      {"Previous", R"({"kind":"committed","value":{}})", "missing field `schema`"},
      {"Previous", "[]", "invalid length 0, expected adjacently tagged enum Previous"},
      {"Previous", R"(["legacy"])", "invalid length 1, expected adjacently tagged enum Previous"},
      {"Previous", "[5, null]", "invalid type: integer `5`, expected variant identifier"},
      {"Previous", R"(["empty", 0])",
       "invalid type: integer `0`, expected unit variant Previous::Empty"},
      {"Previous", R"(["empty", null, 1])", "invalid length 3, expected fewer elements in array"},
      {"Previous", "7", "invalid type: integer `7`, expected adjacently tagged enum Previous"},
      // Not named by the record's rules, so refused in the reader's words.
      {"Previous", R"({"kind":{"empty":null,"legacy":null}})",
       "invalid value: map, expected map with a single key"},
      {"Previous", R"({"kind":{"empty":1}})", "invalid type: integer `1`, expected unit"},
  };
  // Streaming the record name and its JSON identifies which case failed.
  for (const Refusal& c : cases) {
    EXPECT_EQ(refusal_of(c.record, parse(c.json)), c.message) << c.record << " " << c.json;
  }
}

// An empty Previous is accepted with `value` null or omitted, with members in either order, with
// `kind` as a single-key map, or as a positional pair.
TEST(RecoveryIntentRecord, PreviousReadsEveryAcceptedForm) {
  for (const char* text :
       {R"({"kind":"empty"})", R"({"kind":"empty","value":null})",
        R"({"value":null,"kind":"empty"})", R"({"kind":{"empty":null}})", R"(["empty",null])"}) {
    auto p = decode_record<Previous>(parse(text));
    ASSERT_TRUE(p) << text << ": " << p.error();
    EXPECT_EQ(*p, Previous{}) << text;
  }
  // A legacy value must decode the same whether it comes before or after `kind`.
  std::string value = encode_record(baseline());
  auto before = decode_record<Previous>(parse(R"({"value":)" + value + R"(,"kind":"legacy"})"));
  auto after = decode_record<Previous>(parse(R"({"kind":"legacy","value":)" + value + "}"));
  ASSERT_TRUE(before && after);
  EXPECT_EQ(*before, Previous{baseline()});
  EXPECT_EQ(*after, *before);
}

// The journal's own records refuse members they do not name; the committed
// state inside it keeps its own rule and passes over them.
TEST(RecoveryIntentRecord, UnknownMembers) {
  // An unknown member inside the target is passed over. The decoded target still equals the plain
  // intent's target, which does not depend on Previous.
  json::Value v = record_value(intent(Previous{baseline()}));
  (*(*v.as_object())["target"].as_object())["futureMember"] = json::Value(1);
  auto r = decode_record<RecoveryIntent>(v);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->target, intent(Previous{}).target);

  // Each path leads to a nested record that rejects the extra `x` and lists its own keys. Two keys
  // read "`pid` or `created`", and more read "one of …".
  const std::vector<std::pair<std::vector<std::string>, std::string>> nested{
      {{"profile"}, "unknown field `x`, expected one of `indexSha`, `receipt`, `requiredSets`"},
      {{"writer"}, "unknown field `x`, expected `pid` or `created`"},
      {{"previous", "value"},
       "unknown field `x`, expected one of `descriptor`, `reference`, `skills_path`, `raw_base64`"},
  };
  for (const auto& [path, message] : nested) {
    json::Value copy = record_value(intent(Previous{baseline()}));
    json::Value* at = &copy;
    // Walks the path with object indexing; ["previous", "value"] reaches the Baseline inside the
    // legacy variant.
    for (const std::string& key : path) at = &(*at->as_object())[key];
    (*at->as_object())["x"] = json::Value(true);
    EXPECT_EQ(refusal_of("RecoveryIntent", copy), message) << path.back();
  }
  // The list element types each name their own keys, so only the message prefix is checked.
  for (const char* list : {"metadata", "publications", "roots"}) {
    json::Value copy = record_value(intent(Previous{}));
    (*(*copy.as_object())[list].as_array())[0].as_object()->emplace("x", json::Value());
    std::string error = refusal_of("RecoveryIntent", copy);
    EXPECT_TRUE(error.starts_with("unknown field `x`, expected ")) << list << ": " << error;
  }
}

}  // namespace
