/*
 * Tests for update::strict_json, which reads text under a byte limit and adds a duplicate-key rule
 * and a 64-level nesting rule on top of the JSON reader. Also tested are json::DepthCheck and
 * update::strict_json_depth, the same nesting rule applied to values built in code. Each case
 * gives the whole expected message, so the reader's wording and its line and column positions are
 * pinned. So is the order of checks: size first, then syntax and duplicate keys, then depth.
 * Update::Unique::read is shown to keep the duplicate-key rule without the depth rule.
 */
#include "update/strict_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using json::Value;

// Wraps inner in depth copies of open and close; nested(2, "[", "1", "]") gives "[[1]]".
std::string nested(int depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// Byte limit used unless a test passes its own.
constexpr std::uint64_t kLimit = 65536;

struct Case {
  std::string text;
  std::string outcome;  // "ok" or the exact message
};

// Runs each case through strict_json and compares "ok" or the error text. The trace shows at most
// 80 characters of the input, so deep cases stay readable.
void check(const std::vector<Case>& cases, std::uint64_t limit = kLimit) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size() > 80 ? c.text.substr(0, 80) + "..." : c.text);
    auto r = update::strict_json(c.text, limit);
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.outcome);
  }
}

TEST(StrictJson, SizeLimitComesFirst) {
  const std::string doc = R"({"a":[1,2,3]})";  // 13 bytes
  // A limit equal to the length is accepted and one less is refused, so only lengths above the
  // limit fail.
  check({{doc, "ok"}}, doc.size());
  check({{doc, "JSON size limit"}}, doc.size() - 1);
  // Not even looked at: garbage and bad nesting past the limit give the size
  // message, not the reader's.
  check({{"x" + std::string(20, '['), "JSON size limit"},
         {"", "EOF while parsing a value at line 1 column 0"}},
        20);
  // With a zero limit, one byte is refused for size, while empty input passes the size check and
  // reaches the reader, which reports EOF.
  check({{" ", "JSON size limit"}}, 0);
  check({{"", "EOF while parsing a value at line 1 column 0"}}, 0);
}

TEST(StrictJson, RepeatedKeys) {
  check({
      {R"({"a":1,"a":2})", "Duplicate JSON key at line 1 column 10"},
      {R"({"a":1,"a":1})", "Duplicate JSON key at line 1 column 10"},
      {R"({"a":{},"a":{}})", "Duplicate JSON key at line 1 column 11"},
      {"[0,[1,[{\"ok\":1},{\"x\":1,\n\"y\":2,\"x\":3}]]]", "Duplicate JSON key at line 2 column 9"},
      {R"({"key":1,"k\u0065y":2})", "Duplicate JSON key at line 1 column 19"},
      {R"({"\u00e9":1,"é":2})", "Duplicate JSON key at line 1 column 16"},
      {R"({"a":{"b":1},"c":{"b":1}})", "ok"},
      {R"([{"a":1},{"a":1}])", "ok"},
      {R"({"a":1,"A":2,"a ":3})", "ok"},
  });
}

TEST(StrictJson, DepthRule) {
  // A value may sit inside at most 64 containers. 64 arrays around 1 pass and 65 fail. Yet 65
  // empty arrays pass, because the innermost array itself has only 64 around it. The same count
  // holds for objects and for mixed nesting, where 32 array-object pairs put the scalar under 64
  // containers.
  check({
      {nested(64, "[", "1", "]"), "ok"},
      {nested(65, "[", "1", "]"), "JSON depth limit"},
      {nested(65, "[", "", "]"), "ok"},
      {nested(66, "[", "", "]"), "JSON depth limit"},
      {nested(64, "{\"k\":", "null", "}"), "ok"},
      {nested(65, "{\"k\":", "null", "}"), "JSON depth limit"},
      {nested(64, "{\"k\":", "{}", "}"), "ok"},
      {nested(65, "{\"k\":", "{}", "}"), "JSON depth limit"},
      {nested(32, "[{\"k\":", "1", "}]"), "ok"},
      {nested(33, "[{\"k\":", "1", "}]"), "JSON depth limit"},
      // Within the reader's bound but past the depth rule.
      {nested(127, "[", "", "]"), "JSON depth limit"},
      // Past the reader's bound: the reader stops on the 128th bracket.
      {nested(128, "[", "", "]"), "recursion limit exceeded at line 1 column 128"},
      {nested(200, "[", "", "]"), "recursion limit exceeded at line 1 column 128"},
      {"[\n" + nested(200, "[", "", "]") + "\n]", "recursion limit exceeded at line 2 column 127"},
  });
}

// Depth is counted while reading, but a fault anywhere in the document, even
// after the too-deep part, is what the caller hears.
TEST(StrictJson, SyntaxFaultsWinOverDepth) {
  // 65 arrays around 1, one past the depth rule, so each case below carries a depth fault plus
  // another one. In "[" + deep + ",]" the first '[' is column 1 and deep fills columns 2 to
  // deep.size()+1, so the ']' after the comma is at deep.size()+3.
  const std::string deep = nested(65, "[", "1", "]");
  check({
      {"[" + deep + ",]", "trailing comma at line 1 column " + std::to_string(deep.size() + 3)},
      {"[" + deep + "]x",
       "trailing characters at line 1 column " + std::to_string(deep.size() + 3)},
      {"{\"a\":" + deep + ",\"a\":1}",
       "Duplicate JSON key at line 1 column " + std::to_string(deep.size() + 9)},
      {"[" + deep + ",\"\xFF\"]",
       "invalid UTF-8 in string at line 1 column " + std::to_string(deep.size() + 4)},
      {"[" + deep + "," + nested(70, "{\"k\":", "1", "}") + "]", "JSON depth limit"},
      // Deep only in a sibling that comes later, after shallow members.
      {"[[],{},1,\"s\"," + nested(64, "[", "[]", "]") + "]", "JSON depth limit"},
      {"[[],{},1,\"s\"," + nested(62, "[", "[0]", "]") + "]", "ok"},
      {"[[],{},1,\"s\"," + nested(63, "[", "[0]", "]") + "]", "JSON depth limit"},
  });
  // DepthCheck records a depth fault in its exceeded flag rather than failing the read. A read
  // that fails on syntax leaves the flag false even though the text is too deep. A successful read
  // of deep text returns a value with the flag set.
  json::DepthCheck depth{64};
  EXPECT_FALSE(json::read_unique("[" + deep + ",]", depth).has_value());
  EXPECT_FALSE(depth.exceeded);
  EXPECT_TRUE(json::read_unique(deep, depth).has_value());
  EXPECT_TRUE(depth.exceeded);
}

TEST(StrictJson, DepthWalkOnBuiltValues) {
  // A value built in code may nest far deeper than any document; the walk
  // stops at the first value past the limit.
  Value deep = 1;
  // 5000 levels is far past the reader's bound of 128 brackets, a depth only a value built in code
  // can reach.
  for (int i = 0; i < 5000; ++i) {
    json::Array wrapper;
    wrapper.push_back(std::move(deep));
    deep = Value(std::move(wrapper));
  }
  Status walked = update::strict_json_depth(deep);
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(walked.error(), "JSON depth limit");

  Value wide = json::Array{};
  // Each level is an object with a scalar "a" and the previous value under "b". After 64 levels
  // the innermost empty array has 64 containers above it and passes.
  for (int i = 0; i < 64; ++i) wide = Value(json::Object{{"a", Value(1)}, {"b", std::move(wide)}});
  EXPECT_TRUE(update::strict_json_depth(wide).has_value());
  // One more array puts that empty array under 65 containers. The null placed first shows that a
  // shallow earlier sibling does not end the walk before the deep one.
  wide = Value(json::Array{Value(nullptr), std::move(wide)});
  walked = update::strict_json_depth(wide);
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(walked.error(), "JSON depth limit");
}

TEST(StrictJson, OnlyWhiteSpaceAfterTheValue) {
  // Only whitespace may follow the value. An embedded NUL counts as a character, and input of
  // nothing but whitespace is a missing value, not trailing text.
  check({
      {"{} {}", "trailing characters at line 1 column 4"},
      {"[1]2", "trailing characters at line 1 column 4"},
      {"{\"a\":1},", "trailing characters at line 1 column 8"},
      {"\"x\" \n x", "trailing characters at line 2 column 2"},
      {std::string("{}\0", 3), "trailing characters at line 1 column 3"},
      {"  {\"a\":[1, 2]} \r\n\t \n", "ok"},
      {" \t\r\n ", "EOF while parsing a value at line 2 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  });
}

TEST(StrictJson, SyntaxFaultsCarryTheReaderPosition) {
  // Messages come from the reader with its line and column appended. A 400-digit integer is
  // refused as out of range and is not kept as a double.
  check({
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"{\"a\":1,\n\"b\":[1,2,]}", "trailing comma at line 2 column 10"},
      {"[\"a\x01\"]",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"[\"\xC0\x80\"]", "invalid UTF-8 in string at line 1 column 3"},
      {"[\"\\ud83d\"]", "invalid unicode code point at line 1 column 9"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"[" + std::string(400, '1') + "]", "number out of range at line 1 column 401"},
  });
}

TEST(StrictJson, ReturnsTheValueInItsForm) {
  auto r = update::strict_json(R"({"z":[1,-1,1.0,-0,"\u0041\n"],"a":{"y":true,"x":null}})", kLimit);
  ASSERT_TRUE(r.has_value()) << r.error();
  // json::write prints object keys in sorted order and keeps 1.0 and -0 as doubles, so -0 comes
  // back as -0.0. Escapes are resolved when reading.
  EXPECT_EQ(json::write(*r), R"({"a":{"x":null,"y":true},"z":[1,-1,1.0,-0.0,"A\n"]})");
  const json::Array& z = *r->find("z")->as_array();
  // Integers without a sign are read as unsigned and negative ones as signed.
  EXPECT_TRUE(z[0].is_unsigned());
  EXPECT_TRUE(z[1].is_signed());
  EXPECT_TRUE(z[2].is_double());
  EXPECT_TRUE(z[3].is_double());
}

TEST(StrictJson, UniqueReaderAloneKeepsNoDepthRule) {
  // Unique::read applies the duplicate-key rule but not the 64-level rule, so 100 nested arrays,
  // still under the reader's bound of 128, are accepted.
  EXPECT_TRUE(update::Unique::read(nested(100, "[", "", "]")).has_value());
  EXPECT_EQ(update::Unique::read(R"({"a":1,"a":2})").error(),
            "Duplicate JSON key at line 1 column 10");
}

}  // namespace
