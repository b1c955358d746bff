/*
 * Tests for the update validation helpers. These cover base64 decoding, SHA-256 digests and the
 * hex check, typed member lookup, the transaction-id and path checks, and the file-list, root and
 * descriptor checks built from them. Most tests are tables of inputs with the exact message
 * expected. When a case breaks two rules, the message shows which check runs first. Outcome and
 * expect_outcome give every table one way to say "accepted" or "refused with this message". The
 * entry, with and file_list helpers build file-list entries that are valid except for one edited
 * member.
 */
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/json.hpp"
#include "update/validate.hpp"

namespace {

using namespace std::string_literals;
using json::Array;
using json::Object;
using json::Value;

// Two well-formed lowercase digests; validate_files checks only their form here, so they need not
// match any content.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

// Either the value a call should give or the message it should fail with.
struct Outcome {
  std::optional<std::string> message;
  static Outcome ok() { return {}; }
  static Outcome refused(std::string text) { return {std::move(text)}; }
};

// On an expected refusal, the result must fail with exactly that message. On an expected success,
// a failure prints its message beside the label.
template <class T>
void expect_outcome(const Result<T>& result, const Outcome& expected, const std::string& label) {
  if (expected.message) {
    ASSERT_FALSE(result.has_value()) << label << " was accepted";
    EXPECT_EQ(result.error(), *expected.message) << label;
  } else {
    EXPECT_TRUE(result.has_value()) << label << ": " << result.error();
  }
}

// ---------------------------------------------------------------- decode

TEST(Decode, RefusesAnythingButCanonicalPaddedStandardBase64) {
  // Only canonical, padded base64 in the standard alphabet passes. Missing padding, line breaks,
  // the '-' and '_' symbols, and a final symbol with set bits beyond the data are all refused.
  // Messages give the offending byte's value and offset; the line break in "Zm9v\nYmFy" is byte 10
  // at offset 4.
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9vYg", "Invalid padding"},  // pads left out
      {"Zm9vYmE", "Invalid padding"},
      {"Zm9v\nYmFy", "Invalid symbol 10, offset 4."},  // line break
      {"Zm9vYmFy\r\n", "Invalid symbol 13, offset 8."},
      {"+/-_", "Invalid symbol 45, offset 2."},  // URL-safe alphabet
      {"__8=", "Invalid symbol 95, offset 0."},
      {"Zm9vYh==", "Invalid last symbol 104, offset 5."},  // spare bits set: not canonical
      {"Zm9vYmF=", "Invalid last symbol 70, offset 6."},
      {"Q", "Invalid input length: 1"},
      {"Q=Q=", "Invalid symbol 61, offset 1."},
      {"QQ===", "Invalid padding"},
      {"Zm\0v"s, "Invalid symbol 0, offset 2."},
  };
  for (const auto& [text, message] : cases) {
    expect_outcome(update::decode(text), Outcome::refused(message), testing::PrintToString(text));
  }
}

TEST(Decode, GivesTheBytes) {
  // Empty input decodes to empty output. The last case uses a std::string literal, so the NUL byte
  // is part of the expected value.
  EXPECT_EQ(update::decode("").value(), "");
  EXPECT_EQ(update::decode("Zm9vYg==").value(), "foob");
  EXPECT_EQ(update::decode("+/8=").value(), "\xfb\xff");
  EXPECT_EQ(update::decode("AAECAw==").value(), "\x00\x01\x02\x03"s);
}

// ---------------------------------------------------------------- digest and hex

TEST(Digest, IsLowercaseHexOfSha256) {
  // digest gives the 64-character lowercase hex form of the SHA-256 of the bytes, as the
  // well-known results for "" and "abc" show.
  EXPECT_EQ(update::digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(update::digest("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Hex, AcceptsOnlySixtyFourLowercaseDigits) {
  const std::string upper(64, 'A');
  const std::string mixed = std::string(63, 'a') + "F";
  // Only exactly 64 characters from 0-9 and a-f pass. Uppercase or mixed case, one character short
  // or long, a non-hex letter and a trailing NUL all fail with the same message.
  const std::pair<std::string, bool> cases[] = {
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
      {upper, false},
      {mixed, false},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {std::string(63, 'a') + '\0', false},
      {"", false},
  };
  for (const auto& [text, valid] : cases) {
    auto result = update::hex(text);
    expect_outcome(result, valid ? Outcome::ok() : Outcome::refused("Invalid SHA256"), text);
    // The caller's own text comes back, not a copy.
    if (result) {
      // Comparing data pointers shows that hex returns a view of the caller's string.
      EXPECT_EQ(result->data(), text.data());
    }
  }
}

// ---------------------------------------------------------------- text and number

TEST(Text, GivesAStringMemberInPlace) {
  const Value object(
      Object{{"name", "value"}, {"count", 3}, {"none", nullptr}, {"list", Array{"x"}}});
  // text returns a view into the object's own string, as the pointer comparison below confirms.
  auto name = update::text(object, "name");
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, "value");
  EXPECT_EQ(name->data(), object.find("name")->as_string()->data());

  // A member of another type, a missing key, or a key differing only in case all give "Missing
  // string: " followed by the key.
  const std::pair<const Value*, std::string_view> refused[] = {
      {&object, "count"},  {&object, "none"}, {&object, "list"},
      {&object, "absent"}, {&object, "Name"},
  };
  for (const auto& [value, key] : refused) {
    expect_outcome(update::text(*value, key),
                   Outcome::refused("Missing string: " + std::string(key)), std::string(key));
  }
  // A non-object is refused even when it holds an object with the key, so lookup does not descend.
  expect_outcome(update::text(Value(Array{Value(Object{{"name", "x"}})}), "name"),
                 Outcome::refused("Missing string: name"), "array");
  expect_outcome(update::text(Value("name"), "name"), Outcome::refused("Missing string: name"),
                 "string");
}

TEST(Number, TakesWholeNumbersFromOneToTheMaximum) {
  // 536870912 bytes is 512 MiB; eight of them make the 4 GiB total tested further down.
  constexpr std::uint64_t kMax = 536870912;
  struct Case {
    Value member;
    std::uint64_t maximum;
    std::optional<std::uint64_t> expected;
  };
  // Only whole unsigned values from 1 to maximum inclusive pass; 0, 1.0, -0.0, negatives, strings,
  // booleans and null fail. The last case sets maximum to the largest uint64 value and is
  // accepted, so the inclusive bound holds at the very top of the range.
  const Case cases[] = {
      {Value(1), kMax, 1},
      {Value(kMax), kMax, kMax},
      {Value(0), kMax, std::nullopt},
      {Value(1.0), kMax, std::nullopt},
      {Value(kMax + 1), kMax, std::nullopt},
      {Value(-1), kMax, std::nullopt},
      {Value(-0.0), kMax, std::nullopt},
      {Value("1"), kMax, std::nullopt},
      {Value(true), kMax, std::nullopt},
      {Value(nullptr), kMax, std::nullopt},
      {Value(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::uint64_t>::max(),
       std::numeric_limits<std::uint64_t>::max()},
  };
  for (const Case& c : cases) {
    const Value object(Object{{"size", c.member}});
    auto result = update::number(object, "size", c.maximum);
    const std::string label = json::write(object);
    if (c.expected) {
      ASSERT_TRUE(result.has_value()) << label << ": " << result.error();
      EXPECT_EQ(*result, *c.expected) << label;
    } else {
      expect_outcome(result, Outcome::refused("Invalid number: size"), label);
    }
  }
  // An absent member and a non-object value both give the same "Invalid number: size" message.
  expect_outcome(update::number(Value(Object{}), "size", kMax),
                 Outcome::refused("Invalid number: size"), "absent");
  expect_outcome(update::number(Value(Array{Value(1)}), "size", kMax),
                 Outcome::refused("Invalid number: size"), "not an object");
}

// ---------------------------------------------------------------- tx_id

TEST(TxId, RecognisesOnlyLowercaseEightFourFourFourTwelve) {
  // A transaction id is 36 characters: lowercase hex in groups of 8-4-4-4-12, with hyphens at
  // fixed places. No version or variant digit is checked. Braces, uppercase, moved hyphens, a
  // non-hex letter and a trailing NUL are refused.
  const std::pair<std::string, bool> cases[] = {
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", true},
      {"00000000-0000-0000-0000-000000000000", true},  // any version and variant digits
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", true},
      {"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", false},
      {"{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}", false},
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", false},
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f00", false},
      {"0f1e2d3c4-b5a-6978-8796-a5b4c3d2e1f0", false},
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fg", false},
      {"0f1e2d3c-4b5a-6978-8796a-5b4c3d2e1f0", false},
      {"0f1e2d3c04b5a06978087960a5b4c3d2e1f0", false},
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f\0"s, false},
      {"", false},
  };
  for (const auto& [text, valid] : cases)
    EXPECT_EQ(update::tx_id(text), valid) << testing::PrintToString(text);
}

// ---------------------------------------------------------------- safe_path

TEST(SafePath, RefusesWithTheMessageOfTheFirstBrokenRule) {
  // Two messages split the rules. "Unsafe update path" covers faults in characters: empty text,
  // invalid UTF-8, decomposed accents, backslash, colon, control characters and ?*"<>|. "Unsafe
  // Windows update path" covers faults in components: empty ones from leading, trailing or doubled
  // slashes, "." and "..", a trailing dot or space, and reserved device names in any case and with
  // any extension. "a//b:" breaks both kinds and gets the first message.
  const std::pair<std::string, std::string_view> cases[] = {
      {"", "Unsafe update path"},
      {"cafe\xcc\x81.txt", "Unsafe update path"},  // decomposed: e + combining acute
      {"\xff.txt", "Unsafe update path"},          // not UTF-8
      {"dir/\xc3", "Unsafe update path"},
      {"a\\b", "Unsafe update path"},
      {"c:/x", "Unsafe update path"},
      {"dir/name:stream", "Unsafe update path"},
      {"a\tb", "Unsafe update path"},
      {"a\0b"s, "Unsafe update path"},
      {"a\x1f", "Unsafe update path"},
      {"what?", "Unsafe update path"},
      {"a*b", "Unsafe update path"},
      {"say\"hi\"", "Unsafe update path"},
      {"<a>", "Unsafe update path"},
      {"a|b", "Unsafe update path"},
      {"a//b:", "Unsafe update path"},  // characters are checked before components
      {"/a", "Unsafe Windows update path"},
      {"a/", "Unsafe Windows update path"},
      {"a//b", "Unsafe Windows update path"},
      {"/", "Unsafe Windows update path"},
      {".", "Unsafe Windows update path"},
      {"a/./b", "Unsafe Windows update path"},
      {"a/../b", "Unsafe Windows update path"},
      {"..", "Unsafe Windows update path"},
      {"name.", "Unsafe Windows update path"},
      {"dir./file", "Unsafe Windows update path"},
      {"name ", "Unsafe Windows update path"},
      {"dir /file", "Unsafe Windows update path"},
      {"CON.txt", "Unsafe Windows update path"},
      {"dir/aux.tar.gz", "Unsafe Windows update path"},
      {"Com1", "Unsafe Windows update path"},
      {"nul", "Unsafe Windows update path"},
      {"PRN.", "Unsafe Windows update path"},
      {"Lpt3.log", "Unsafe Windows update path"},
      {"lpt9", "Unsafe Windows update path"},
      {"com\xc2\xb9", "Unsafe Windows update path"},      // com + superscript one
      {"LPT\xc2\xb2.txt", "Unsafe Windows update path"},  // lpt + superscript two
      {"com\xc2\xb3", "Unsafe Windows update path"},
      {"ok/con", "Unsafe Windows update path"},
  };
  for (const auto& [text, message] : cases) {
    expect_outcome(update::safe_path(text), Outcome::refused(std::string(message)),
                   testing::PrintToString(text));
  }
}

TEST(SafePath, GivesTheComponentsInOrder) {
  // Near misses of reserved names pass: com0, com10, names that only begin with con, aux or nul,
  // and lpt followed by superscript four. Inner spaces, leading dots, DEL and non-ASCII letters
  // also pass.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {".git/config", {".git", "config"}},
      {"com0", {"com0"}},
      {"com10", {"com10"}},
      {"console.log", {"console.log"}},
      {"nul1", {"nul1"}},
      {"lpt\xe2\x81\xb4", {"lpt\xe2\x81\xb4"}},  // superscript four is not one of them
      {"con_x/aux1", {"con_x", "aux1"}},
      {"my file.txt", {"my file.txt"}},
      {"a..b/.c", {"a..b", ".c"}},
      {"del\x7f"
       "ete",
       {"del\x7f"
        "ete"}},
      {"caf\xc3\xa9/\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb",
       {"caf\xc3\xa9", "\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb"}},
      {"app/resources/server/index.js", {"app", "resources", "server", "index.js"}},
  };
  for (const auto& [text, components] : cases) {
    auto result = update::safe_path(text);
    ASSERT_TRUE(result.has_value()) << text << ": " << result.error();
    // The result is a relative std::filesystem::path whose iteration gives one element per
    // component.
    EXPECT_TRUE(result->is_relative()) << text;
    std::vector<std::string> got;
    for (const auto& part : *result) got.push_back(part.string());
    EXPECT_EQ(got, components) << text;
  }
}

// ---------------------------------------------------------------- validate_files

Value entry(std::string path, Value size = 1) {
  // A valid entry with the given path and size; objectSize is 1 and both digests are the
  // well-formed constants.
  return Value(Object{{"path", std::move(path)},
                      {"size", std::move(size)},
                      {"objectSize", 1},
                      {"sha256", kDigestA},
                      {"objectSha256", kDigestB}});
}

// Returns base with key set to member, or with key removed when member is nullopt. Base is taken
// by value, so the caller's copy stays as it was.
Value with(Value base, std::string_view key, std::optional<Value> member) {
  Object& object = *base.as_object();
  if (member) {
    object.insert_or_assign(std::string(key), std::move(*member));
  } else {
    object.erase(std::string(key));
  }
  return base;
}

TEST(ValidateFiles, RefusesWithTheFirstFailingCheck) {
  // kMax is the largest size one entry may declare. Eight entries at kMax reach the total exactly,
  // so one more byte goes over.
  constexpr std::uint64_t kMax = 536870912;
  struct Case {
    std::string label;
    Value files;
    std::string message;
  };
  // Entries are checked one at a time, in this order: path present, path safe, path not a
  // duplicate, size, running total, objectSize, sha256, then objectSha256. "earlier entry first"
  // shows that a bad first entry wins over a bad path in the second. Duplicates are found after
  // lowercasing that also covers non-ASCII letters. A file whose path is a directory of another
  // entry's path conflicts in either order and across case.
  const Case cases[] = {
      {"null", Value(nullptr), "File count limit"},
      {"empty", Value(Array{}), "File count limit"},
      {"object", Value(Object{{"path", "a"}}), "File count limit"},
      {"too many", Value(Array(10, entry("a"))), "File count limit"},
      {"entry not an object", Value(Array{Value("a")}), "Missing string: path"},
      {"path missing", Value(Array{with(entry("a"), "path", std::nullopt)}),
       "Missing string: path"},
      {"path a number", Value(Array{with(entry("a"), "path", Value(1))}), "Missing string: path"},
      {"unsafe path", Value(Array{entry("a"), entry("b\\c")}), "Unsafe update path"},
      {"windows path", Value(Array{entry("aux.json")}), "Unsafe Windows update path"},
      {"case duplicate", Value(Array{entry("A.txt"), entry("a.txt")}), "Duplicate update path"},
      {"full lower-case duplicate",  // final sigma lowers to the final form
       Value(Array{entry("\xce\x9f\xce\x94\xce\x9f\xce\xa3"),
                   entry("\xce\xbf\xce\xb4\xce\xbf\xcf\x82")}),
       "Duplicate update path"},
      {"non-ASCII duplicate", Value(Array{entry("\xc3\x89t\xc3\xa9"), entry("\xc3\xa9t\xc3\xa9")}),
       "Duplicate update path"},
      {"duplicate before a bad digest",
       Value(Array{entry("dir/A"), with(entry("dir/a"), "sha256", Value("XYZ"))}),
       "Duplicate update path"},
      {"size too large", Value(Array{entry("a", kMax + 1)}), "Invalid number: size"},
      {"size of 2^64 - 1", Value(Array{entry("a", std::numeric_limits<std::uint64_t>::max())}),
       "Invalid number: size"},
      {"path not UTF-8", Value(Array{entry("ok"), entry("bad\xc0\xafname")}), "Unsafe update path"},
      {"size negative", Value(Array{entry("a", -1)}), "Invalid number: size"},
      {"size as double", Value(Array{entry("a", 1.0)}), "Invalid number: size"},
      {"size missing", Value(Array{with(entry("a"), "size", std::nullopt)}),
       "Invalid number: size"},
      {"total one byte over",
       Value(Array{entry("1", kMax), entry("2", kMax), entry("3", kMax), entry("4", kMax),
                   entry("5", kMax), entry("6", kMax), entry("7", kMax), entry("8", kMax),
                   entry("9", 1)}),
       "Total size limit"},
      {"total before objectSize",
       Value(Array{entry("1", kMax), entry("2", kMax), entry("3", kMax), entry("4", kMax),
                   entry("5", kMax), entry("6", kMax), entry("7", kMax), entry("8", kMax),
                   with(entry("9", 1), "objectSize", Value(0))}),
       "Total size limit"},
      {"objectSize zero", Value(Array{with(entry("a"), "objectSize", Value(0))}),
       "Invalid number: objectSize"},
      {"objectSize too large", Value(Array{with(entry("a"), "objectSize", Value(kMax + 1))}),
       "Invalid number: objectSize"},
      {"size before objectSize", Value(Array{with(entry("a", kMax + 1), "objectSize", Value(0))}),
       "Invalid number: size"},
      {"sha256 missing", Value(Array{with(entry("a"), "sha256", std::nullopt)}),
       "Missing string: sha256"},
      {"sha256 uppercase", Value(Array{with(entry("a"), "sha256", Value(std::string(64, 'A')))}),
       "Invalid SHA256"},
      {"objectSize before sha256",
       Value(Array{with(with(entry("a"), "sha256", Value(1)), "objectSize", Value(0))}),
       "Invalid number: objectSize"},
      {"objectSha256 missing", Value(Array{with(entry("a"), "objectSha256", std::nullopt)}),
       "Missing string: objectSha256"},
      {"objectSha256 short",
       Value(Array{with(entry("a"), "objectSha256", Value(std::string(63, 'a')))}),
       "Invalid SHA256"},
      {"earlier entry first", Value(Array{with(entry("a"), "sha256", Value(1)), entry("a/")}),
       "Missing string: sha256"},
      {"file then directory", Value(Array{entry("a"), entry("a/b")}), "File/directory conflict"},
      {"directory then file", Value(Array{entry("a/b/c"), entry("a/b")}),
       "File/directory conflict"},
      {"conflict across case", Value(Array{entry("a"), entry("A/b")}), "File/directory conflict"},
      {"deep conflict", Value(Array{entry("x/y/z/w"), entry("q"), entry("X/y")}),
       "File/directory conflict"},
  };
  for (const Case& c : cases) {
    // Every list is checked with room for 9 entries, so the ten-entry list fails the count and the
    // others reach the per-entry checks.
    expect_outcome(update::validate_files(c.files, 9), Outcome::refused(c.message), c.label);
  }
}

TEST(ValidateFiles, GivesTheEntriesInListOrder) {
  constexpr std::uint64_t kMax = 536870912;
  // Sizes 0 and kMax are both valid, and the extra member is ignored. "b/z.txt" and "B/y.txt"
  // share a directory without conflict, since neither names a file there. The count equals the
  // limit of 6.
  const Value files(Array{entry("b/z.txt", 0), entry("a", kMax), entry("B/y.txt"), entry("ab"),
                          entry("a.b"), with(entry("c"), "extra", Value(Array{}))});
  auto result = update::validate_files(files, 6);
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_EQ(result->size(), 6u);
  // The result holds pointers to the input's own entries, in list order, neither sorted nor
  // copied.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ((*result)[i], &(*files.as_array())[i]);
}

TEST(ValidateFiles, AcceptsATotalOfExactlyFourGibibytes) {
  constexpr std::uint64_t kMax = 536870912;
  Array list;
  // Eight entries of 536870912 bytes total 4294967296, exactly 4 GiB, and a zero-size entry adds
  // nothing. The count limit grows with the list, so only the total is tested.
  for (int i = 0; i < 8; ++i) list.push_back(entry("part" + std::to_string(i), kMax));
  list.push_back(entry("empty", 0));
  auto result = update::validate_files(Value(list), 9);
  EXPECT_TRUE(result.has_value()) << result.error();
  list.push_back(entry("one", 1));
  expect_outcome(update::validate_files(Value(list), 10), Outcome::refused("Total size limit"),
                 "4 GiB + 1");
}

// ---------------------------------------------------------------- admit

Value file_list(std::vector<std::string> paths) {
  Array list;
  for (auto& path : paths) list.push_back(entry(std::move(path)));
  return Value(std::move(list));
}

TEST(Admit, CountsTheJoinedPathInUtf16Units) {
  const std::filesystem::path root = "/opt/qor";  // 8 units, plus one separator
  const std::string emoji = "\xf0\x9f\x98\x80";   // U+1F600: two units, four bytes
  const std::string e_acute = "\xc3\xa9";         // one unit, two bytes
  struct Case {
    std::string label;
    std::filesystem::path root;
    std::vector<std::string> paths;
    bool admitted;
  };
  // The limit applies to the root, one separator and the entry path together, counted in UTF-16
  // units: 8 + 1 + 250 = 259 is admitted, while 251 characters gives 260 and is refused. A root
  // already ending in a separator gives the same counts, so the separator is counted once. The
  // two-byte é counts as one unit, so 250 of them are 500 bytes but still 259 units.
  const Case cases[] = {
      {"259 units", root, {std::string(250, 'a')}, true},
      {"260 units", root, {std::string(251, 'a')}, false},
      {"root with separator, 259", "/opt/qor/", {std::string(250, 'a')}, true},
      {"root with separator, 260", "/opt/qor/", {std::string(251, 'a')}, false},
      {"nested, 259", root, {std::string(100, 'd') + "/" + std::string(149, 'f')}, true},
      {"astral counts two, 259", root, {std::string(248, 'a') + emoji}, true},
      {"astral counts two, 260", root, {std::string(249, 'a') + emoji}, false},
      {"two-byte character counts one",
       root,
       {[&] {
         std::string s;
         for (int i = 0; i < 250; ++i) s += e_acute;
         return s;
       }()},
       true},
      {"only the second entry too long", root, {"short", std::string(251, 'b')}, false},
  };
  for (const Case& c : cases) {
    // One entry over the limit refuses the whole list, and the message names the root.
    auto result = update::admit(c.root, file_list(c.paths));
    if (c.admitted) {
      EXPECT_TRUE(result.has_value()) << c.label << ": " << result.error();
    } else {
      expect_outcome(result,
                     Outcome::refused("Unsupported MAX_PATH update root: " + c.root.string()),
                     c.label);
    }
  }
}

TEST(Admit, PassesOnListRefusalsAndRefusesNonUnicodeRoots) {
  // admit runs the file-list checks itself and passes their messages on unchanged. It has its own
  // count limit of 20000 entries, shown below. A root that is not valid UTF-8 gets a message of
  // its own.
  expect_outcome(update::admit("/opt/qor", Value(Array{})), Outcome::refused("File count limit"),
                 "empty");
  expect_outcome(update::admit("/opt/qor", Value(nullptr)), Outcome::refused("File count limit"),
                 "null");
  expect_outcome(update::admit("/opt/qor", file_list({"a", "A"})),
                 Outcome::refused("Duplicate update path"), "duplicate");
  expect_outcome(update::admit("/opt/q\xffr", file_list({"a"})),
                 Outcome::refused("Non-Unicode update path"), "root");

  std::vector<std::string> many;
  // 20001 entries are refused; with one removed, the 20000 left are admitted.
  for (int i = 0; i < 20001; ++i) many.push_back("f" + std::to_string(i));
  expect_outcome(update::admit("/opt/qor", file_list(many)), Outcome::refused("File count limit"),
                 "20001");
  many.pop_back();
  EXPECT_TRUE(update::admit("/opt/qor", file_list(many)).has_value());
}

// ---------------------------------------------------------------- descriptor

class Descriptor : public testing::Test {
 protected:
  // 35 bytes of valid JSON, the length the "size as text" case spells as "35".
  const std::string document = R"({"version":"1.2.3","files":[1,2.5]})";

  // Builds the size and sha256 pair a descriptor is checked against. Both members take any JSON
  // value, so malformed ones can be tested.
  Value reference(Value size, Value sha256) const {
    return Value(Object{{"size", std::move(size)}, {"sha256", std::move(sha256)}});
  }
  // The reference that matches document exactly.
  Value good() const { return reference(document.size(), update::digest(document)); }
};

TEST_F(Descriptor, ChecksSizeThenDigestThenParses) {
  const std::string digest = update::digest(document);
  std::string other_digest = digest;
  // Changes only the first hex digit, giving a well-formed digest that cannot equal the real one.
  other_digest[0] = other_digest[0] == '0' ? '1' : '0';
  struct Case {
    std::string label;
    std::string bytes;
    Value reference;
    std::string message;
  };
  // The size must be a whole number from 1 to 8388608. Next, a byte count that differs from it is
  // a mismatch even when sha256 is malformed or missing, so length is compared before sha256 is
  // read. Only then is sha256 checked for form and compared with the digest of the bytes. The last
  // case has the right length but other bytes, so only the digest catches it.
  const Case cases[] = {
      {"size zero", "", reference(0, digest), "Invalid number: size"},
      {"size above 8 MiB", document, reference(8388609, digest), "Invalid number: size"},
      {"size of 2^64 - 1", document, reference(std::numeric_limits<std::uint64_t>::max(), digest),
       "Invalid number: size"},
      {"size missing", document, Value(Object{{"sha256", digest}}), "Invalid number: size"},
      {"size as text", document, reference("35", digest), "Invalid number: size"},
      {"length differs, bad sha256", document + " ", reference(document.size(), "nope"),
       "Descriptor size/hash mismatch"},
      {"length differs, sha256 missing", document.substr(1),
       Value(Object{{"size", document.size()}}), "Descriptor size/hash mismatch"},
      {"bad sha256", document, reference(document.size(), std::string(64, 'A')), "Invalid SHA256"},
      {"sha256 missing", document, Value(Object{{"size", document.size()}}),
       "Missing string: sha256"},
      {"sha256 a number", document, reference(document.size(), 7), "Missing string: sha256"},
      {"digest differs", document, reference(document.size(), other_digest),
       "Descriptor size/hash mismatch"},
      {"same length, other bytes", R"({"version":"1.2.4","files":[1,2.5]})", good(),
       "Descriptor size/hash mismatch"},
  };
  for (const Case& c : cases) {
    expect_outcome(update::descriptor(c.bytes, c.reference), Outcome::refused(c.message), c.label);
  }
}

TEST_F(Descriptor, GivesTheStrictJsonValueOfMatchingBytes) {
  // With size and digest matching, the bytes are read by the strict reader and its value is
  // returned.
  auto result = update::descriptor(document, good());
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, Value(Object{{"version", "1.2.3"}, {"files", Array{Value(1), Value(2.5)}}}));
}

TEST_F(Descriptor, PassesOnTheStrictReadersRefusal) {
  // Strict-reader refusals pass through unchanged, positions included: here a duplicate key, and
  // text after the value on a second line.
  const std::string repeated = R"({"a":1,"a":1})";
  auto result = update::descriptor(repeated, reference(repeated.size(), update::digest(repeated)));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Duplicate JSON key at line 1 column 10");

  const std::string trailing = "{\"a\":1}\n x";
  result = update::descriptor(trailing, reference(trailing.size(), update::digest(trailing)));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "trailing characters at line 2 column 2");
}

}  // namespace
