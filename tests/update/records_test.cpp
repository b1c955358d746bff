/*
 * Tests the record types in update/records: Committed state, LegacyProvenance proofs, Journal,
 * installer Intent and Trust. to_json and to_value write records as keyed objects with members in
 * declaration order. from_value<R> reads them from either a keyed object or a positional array,
 * and its error text follows one fixed style that these tests pin word for word. Input text is
 * first parsed by the strict reader through parse(), and read_error reduces each read to "read" or
 * the error message so cases fit in tables.
 */
#include "update/records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "update/strict_json.hpp"

namespace {

// Parses with a limit of 1 << 20 (1048576); a parse failure is logged as a non-fatal test failure
// and a null Value is returned, so the caller's own expectation still runs and reports.
json::Value parse(std::string_view text) {
  auto v = update::strict_json(text, 1 << 20);
  if (!v) ADD_FAILURE() << v.error() << " in " << text;
  return v.value_or(json::Value());
}

// Builds a proof with a one-member envelope, the given reference and a fixed baseline; only the
// reference varies, which lets ordering tests tell proofs apart.
update::LegacyProvenance proof(std::string reference) {
  return {json::Value(json::Object{{"keyId", json::Value("k")}}), std::move(reference), "YQ=="};
}

// Sets every Committed field except legacy_provenance and seed_skills_base64; the backslashes in
// data_root must come out escaped in the written text.
update::Committed committed() {
  update::Committed c;
  c.schema = 1;
  c.data_root = "C:\\Users\\u\\data";
  c.app_release_id = std::string(64, 'a');
  c.skill_set_id = std::string(64, 'b');
  c.envelope = json::Object{{"payloadBase64", json::Value("e30=")}, {"keyId", json::Value("k")}};
  c.app_base64 = "YXBw";
  c.skills_base64 = "c2tpbGxz";
  c.origin = "update";
  c.receipt = json::Object{{"txId", json::Value("t")}};
  return c;
}

// The first seven positional members of a Committed: schema, data root, app release id, skill set
// id, envelope, app and skills base64. An array of just these reads, so the last four of eleven
// are optional in positional form.
const char* const seven = R"(1,"/d","a","s",{},"YQ==","Yg==")";

template <class R>
std::string read_error(std::string_view text, update::record::Options options = {}) {
  auto r = update::from_value<R>(parse(text), options);
  return r ? "read" : r.error();
}

TEST(Committed, WritesMembersInDeclarationOrderAndLeavesOutAnEmptyProofList) {
  update::Committed c = committed();
  EXPECT_EQ(
      update::to_json(c),
      R"({"schema":1,"dataRoot":"C:\\Users\\u\\data","appReleaseId":")" + std::string(64, 'a') +
          R"(","skillSetId":")" + std::string(64, 'b') +
          R"(","envelope":{"keyId":"k","payloadBase64":"e30="},"appBase64":"YXBw","skillsBase64":"c2tpbGxz",)"
          R"("seedSkillsBase64":"","origin":"update","receipt":{"txId":"t"}})");
  // Reading the written text back must give an equal record, including the empty seed string.
  auto back = update::from_value<update::Committed>(parse(update::to_json(c)));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, c);

  // Once a proof exists, legacyProvenance is written last, with each proof's members in
  // declaration order.
  c.legacy_provenance.push_back(proof("legacyBaseline"));
  std::string text = update::to_json(c);
  EXPECT_THAT(text, ::testing::EndsWith(
                        R"("receipt":{"txId":"t"},"legacyProvenance":[{"envelope":{"keyId":"k"},)"
                        R"("reference":"legacyBaseline","baselineBase64":"YQ=="}]})"));
  EXPECT_EQ(update::from_value<update::Committed>(parse(text)), c);
}

TEST(Committed, ConvertsToAValueWithTheSameMembers) {
  update::Committed c = committed();
  json::Value v = update::to_value(c);
  ASSERT_TRUE(v.is_object());
  // Ten members: all eleven fields except the empty proof list, which is left out rather than
  // written as an empty array.
  EXPECT_EQ(v.as_object()->size(), 10u);
  EXPECT_EQ(v.find("legacyProvenance"), nullptr);
  // to_value must equal the parsed to_json text, with and without proofs.
  EXPECT_EQ(v, parse(update::to_json(c)));
  c.legacy_provenance = {proof("a"), proof("b")};
  EXPECT_EQ(update::to_value(c), parse(update::to_json(c)));
  EXPECT_EQ(update::to_value(c).find("legacyProvenance")->as_array()->size(), 2u);
}

TEST(Committed, DropsUnknownMembersAndFillsDefaults) {
  // Committed ignores unknown keys, unlike LegacyProvenance; schema is not limited to 1, and null
  // is taken as an envelope value.
  auto c = update::from_value<update::Committed>(parse(
      R"({"future":[1],"schema":2,"dataRoot":"/d","appReleaseId":"a","skillSetId":"s","envelope":null,)"
      R"("appBase64":"YQ==","skillsBase64":"Yg=="})"));
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->schema, 2u);
  EXPECT_EQ(c->seed_skills_base64, "");
  EXPECT_EQ(c->origin, "");
  EXPECT_TRUE(c->receipt.is_null());
  EXPECT_TRUE(c->legacy_provenance.empty());
  // An ignored member is not kept, so it does not come back out on write.
  EXPECT_EQ(update::to_json(*c).find("future"), std::string::npos);
}

TEST(Committed, ReaderMessages) {
  // The remaining required members; each case below puts schema and at most one optional member
  // before them.
  const std::string keyed_base =
      R"("dataRoot":"/d","appReleaseId":"a","skillSetId":"s","envelope":{},)"
      R"("appBase64":"YQ==","skillsBase64":"Yg==")";
  // Positional arrays take 7 to 11 elements: too few names the count of 11, and too many asks for
  // fewer. In keyed form a missing schema is reported before a missing envelope. schema is read as
  // u32, so 4294967295 reads while -1, 4294967296, 1.0 and "1" fail. Optional strings and the
  // proof list refuse null, while receipt accepts it. A top-level value that is neither object nor
  // array is described in the reader's words.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"[" + std::string(seven) + "]", "read"},
      {R"([1,"/d","a","s",{},"YQ=="])",
       "invalid length 6, expected struct Committed with 11 elements"},
      {"[" + std::string(seven) + R"(,"","update",null,[],"extra"])",
       "invalid length 12, expected fewer elements in array"},
      {"[" + std::string(seven) + R"(,"","app-seed",{"type":"installer"},[]])", "read"},
      {R"({"dataRoot":"/d","appReleaseId":"a","skillSetId":"s","appBase64":"","skillsBase64":""})",
       "missing field `schema`"},
      {R"({"schema":1,"dataRoot":"/d","appReleaseId":"a","skillSetId":"s","appBase64":"","skillsBase64":""})",
       "missing field `envelope`"},
      {R"({"schema":1.0,)" + keyed_base + "}", "invalid type: floating point `1.0`, expected u32"},
      {R"({"schema":-1,)" + keyed_base + "}", "invalid value: integer `-1`, expected u32"},
      {R"({"schema":4294967296,)" + keyed_base + "}",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"schema":4294967295,)" + keyed_base + "}", "read"},
      {R"({"schema":"1",)" + keyed_base + "}", "invalid type: string \"1\", expected u32"},
      {R"({"schema":1,"origin":null,)" + keyed_base + "}", "invalid type: null, expected a string"},
      {R"({"schema":1,"seedSkillsBase64":null,)" + keyed_base + "}",
       "invalid type: null, expected a string"},
      {R"({"schema":1,"legacyProvenance":null,)" + keyed_base + "}",
       "invalid type: null, expected a sequence"},
      {R"({"schema":1,"legacyProvenance":{},)" + keyed_base + "}",
       "invalid type: map, expected a sequence"},
      {R"({"schema":1,"legacyProvenance":[7],)" + keyed_base + "}",
       "invalid type: integer `7`, expected struct LegacyProvenance"},
      {R"({"schema":1,"receipt":null,)" + keyed_base + "}", "read"},
      {R"({"schema":1,"dataRoot":true,"appReleaseId":"a"})",
       "invalid type: boolean `true`, expected a string"},
      {"null", "invalid type: null, expected struct Committed"},
      {"5", "invalid type: integer `5`, expected struct Committed"},
      {"-2.5e0", "invalid type: floating point `-2.5`, expected struct Committed"},
      {R"("a\"b\n")", R"(invalid type: string "a\"b\n", expected struct Committed)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error<update::Committed>(c.text), c.error) << c.text;
  }
}

TEST(LegacyProvenance, RefusesUnknownKeysAndReadsBothForms) {
  // Proofs refuse unknown keys, even a case variant of a known one, and list all three accepted
  // names; the positional form needs exactly three elements.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"envelope":{},"reference":"legacyBaseline","baselineBase64":"YQ=="})", "read"},
      {R"([{},"legacyBaseline","YQ=="])", "read"},
      {R"({"envelope":{},"reference":"r","baselineBase64":"","note":1})",
       "unknown field `note`, expected one of `envelope`, `reference`, `baselineBase64`"},
      {R"({"envelope":{},"reference":"r"})", "missing field `baselineBase64`"},
      {R"([{},"r"])", "invalid length 2, expected struct LegacyProvenance with 3 elements"},
      {R"([{},"r","",""])", "invalid length 4, expected fewer elements in array"},
      {R"({"Envelope":{},"envelope":{},"reference":"r","baselineBase64":""})",
       "unknown field `Envelope`, expected one of `envelope`, `reference`, `baselineBase64`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error<update::LegacyProvenance>(c.text), c.error) << c.text;
  }
  // A fault in a proof passes up through the committed state unchanged.
  EXPECT_EQ(read_error<update::Committed>("[" + std::string(seven) + R"(,"","",null,[{"x":1}]])"),
            "unknown field `x`, expected one of `envelope`, `reference`, `baselineBase64`");
}

TEST(Journal, ReadsNestedStatesInEitherFormAndPassesOverUnknownKeys) {
  update::Committed keyed = committed();
  // old is given positionally and target as keyed text, with an unknown trailing member, to show
  // both forms nest inside a Journal and unknown keys are dropped.
  std::string text =
      R"({"schema":1,"txId":"t","old":[)" + std::string(seven) + R"(],"target":)" +
      update::to_json(keyed) +
      R"(,"phase":"prepared","installIdentity":"1:2","dataIdentity":"1:3","later":true})";
  auto j = update::from_value<update::Journal>(parse(text));
  ASSERT_TRUE(j.has_value()) << j.error();
  EXPECT_EQ(j->old.data_root, "/d");
  EXPECT_EQ(j->old.skills_base64, "Yg==");
  EXPECT_EQ(j->target, keyed);
  EXPECT_EQ(j->install_identity, "1:2");
  // Writing back puts old in keyed form and leaves the unknown member out.
  EXPECT_EQ(update::to_json(*j),
            R"({"schema":1,"txId":"t","old":)" + update::to_json(j->old) + R"(,"target":)" +
                update::to_json(keyed) +
                R"(,"phase":"prepared","installIdentity":"1:2","dataIdentity":"1:3"})");

  // A fault inside the nested positional old record surfaces with Committed's own message.
  EXPECT_EQ(read_error<update::Journal>(R"({"schema":1,"txId":"t","old":[1],"target":{}})"),
            "invalid length 1, expected struct Committed with 11 elements");
  EXPECT_EQ(read_error<update::Journal>(R"([1,"t"])"),
            "invalid length 2, expected struct Journal with 7 elements");
  // With schema present, the next missing required member reported is txId.
  EXPECT_EQ(read_error<update::Journal>(R"({"schema":1})"), "missing field `txId`");
  EXPECT_EQ(read_error<update::Journal>("[]"),
            "invalid length 0, expected struct Journal with 7 elements");
  EXPECT_EQ(read_error<update::Journal>("true"),
            "invalid type: boolean `true`, expected struct Journal");
}

TEST(Intent, ReadsTheFirstSchema) {
  std::string target = update::to_json(committed());
  // Intent, like Journal and Committed, passes over an unknown member; its positional form needs
  // five elements.
  auto i = update::from_value<update::installer::Intent>(parse(
      R"({"schema":1,"phase":"copying","installIdentity":"1:2","dataIdentity":"1:3","target":)" +
      target + R"(,"extra":{}})"));
  ASSERT_TRUE(i.has_value()) << i.error();
  EXPECT_EQ(i->phase, "copying");
  EXPECT_EQ(i->target, committed());
  EXPECT_EQ(read_error<update::installer::Intent>(R"([1,"p","a","b"])"),
            "invalid length 4, expected struct Intent with 5 elements");
  EXPECT_EQ(read_error<update::installer::Intent>("{}"), "missing field `schema`");
  EXPECT_EQ(read_error<update::installer::Intent>("[]"),
            "invalid length 0, expected struct Intent with 5 elements");
  EXPECT_EQ(read_error<update::installer::Intent>(R"("x")"),
            R"(invalid type: string "x", expected struct Intent)");
}

TEST(RecordReader, BufferedContentNamesTheFieldCountWhenTooLong) {
  // With buffered set, an overlong array names the exact expected count instead of asking for
  // fewer elements, while an array within range still reads.
  update::record::Options buffered{.buffered = true};
  EXPECT_EQ(
      read_error<update::Committed>("[" + std::string(seven) + R"(,"","",null,[],1])", buffered),
      "invalid length 12, expected 11 elements in sequence");
  EXPECT_EQ(read_error<update::Committed>("[" + std::string(seven) + "]", buffered), "read");
  EXPECT_EQ(read_error<update::LegacyProvenance>(R"([{},"r","",1])", buffered),
            "invalid length 4, expected 3 elements in sequence");
  // With a single expected name the message says "expected" followed by that name, with no "one
  // of".
  std::string_view one[] = {"only"};
  EXPECT_EQ(update::record::unknown_field("x", one), "unknown field `x`, expected `only`");
}

TEST(RecordReader, DescribesFoundValuesInTheReadersWords) {
  // Integers up to the uint64 maximum and down to the int64 minimum stay integers; -0 and numbers
  // with a fraction or exponent are floats, printed in full decimal with at least one fractional
  // digit. Control characters in strings print as braced Unicode escapes, arrays as "sequence" and
  // objects as "map".
  struct Case {
    const char* text;
    const char* described;
  } cases[] = {
      {"null", "null"},
      {"false", "boolean `false`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"1.5e-7", "floating point `0.00000015`"},
      {"123.25", "floating point `123.25`"},
      {"-0", "floating point `-0.0`"},
      {"0.1", "floating point `0.1`"},
      {R"("tab\there\u0001")", R"(string "tab\there\u{1}")"},
      {"[]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(update::record::unexpected(parse(c.text)), c.described) << c.text;
  // 1e300 prints as every digit with a trailing ".0", never in exponent form.
  EXPECT_EQ(update::record::unexpected(parse("1e300")),
            "floating point `1" + std::string(300, '0') + ".0`");
}

TEST(Proofs, GatherFromAMapInKeyOrder) {
  // std::less<> on std::string compares bytes, so "B" sorts before "b" and "c"; gather_proofs must
  // keep that map order, not insertion order.
  std::map<std::string, update::LegacyProvenance, std::less<>> m{
      {"b", proof("second")}, {"B", proof("first")}, {"c", proof("third")}};
  auto list = update::gather_proofs(m);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].reference, "first");
  EXPECT_EQ(list[1].reference, "second");
  EXPECT_EQ(list[2].reference, "third");
}

TEST(Trust, ConvertsToAnObjectOfSixMembers) {
  update::Trust t{"key-1", "MCow", "stable", "windows-x64", "https://u.example/", true};
  // Trust is written with its six fields in declaration order, the last as a JSON boolean, and
  // to_value must equal the parsed text.
  EXPECT_EQ(update::to_json(t),
            R"({"keyId":"key-1","publicKey":"MCow","channel":"stable","platform":"windows-x64",)"
            R"("baseUrl":"https://u.example/","allowInsecure":true})");
  EXPECT_EQ(update::to_value(t), parse(update::to_json(t)));
}

}  // namespace
