/*
 * Runs the JSON test-suite parsing files through both the lenient reader in support/json and the
 * strict reader in update/strict_json, grouping them by the first letter of each file name. Files
 * starting "y_" must be accepted by the lenient reader and survive a write-and-reread round trip.
 * They must also match the strict reader's value, except for the duplicated-key files, which the
 * strict reader refuses. Files starting "n_" must be refused by both readers, and files starting
 * "i_" have the strict reader's exact outcome pinned. All three tests load files through
 * documents(), which returns them sorted by name.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "update/strict_json.hpp"

namespace {

namespace fs = std::filesystem;

// The limit argument passed to every strict_json call in this file; 1 << 30 is 1073741824.
constexpr std::uint64_t kLargeLimit = std::uint64_t{1} << 30;

// One suite file: its bare file name, used for filtering, sorting and trace labels, and its raw
// contents.
struct Document {
  std::string name;
  std::string bytes;
};

// Collects every file in the suite's test_parsing directory whose name is the prefix letter
// followed by an underscore; names shorter than two characters are skipped first, so name[1] is
// never read out of range.
std::vector<Document> documents(char prefix) {
  const fs::path dir = fs::path(QOR_TESTDATA_DIR) / "json-test-suite" / "test_parsing";
  std::vector<Document> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.size() < 2 || name[0] != prefix || name[1] != '_') continue;
    // Binary mode keeps line endings and non-UTF-8 bytes as stored, which the BOM, UTF-16 and
    // invalid UTF-8 files depend on.
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    // Streaming rdbuf copies the whole file, embedded NUL bytes included.
    bytes << in.rdbuf();
    out.push_back({name, bytes.str()});
  }
  // directory_iterator yields entries in no set order, so sorting by name makes loop order and
  // failure output repeatable.
  std::sort(out.begin(), out.end(),
            [](const Document& a, const Document& b) { return a.name < b.name; });
  return out;
}

TEST(JsonConformance, AcceptsEveryValidDocument) {
  auto docs = documents('y');
  // A floor on the count keeps a wrong or empty directory from passing with an empty loop.
  ASSERT_GT(docs.size(), 90u);
  for (const auto& doc : docs) {
    SCOPED_TRACE(doc.name);
    auto lenient = json::read(doc.bytes);
    ASSERT_TRUE(lenient.has_value()) << lenient.error();
    // Writing the lenient value and reading it back must give an equal value.
    EXPECT_EQ(json::read(json::write(*lenient)), *lenient);

    auto strict = update::strict_json(doc.bytes, kLargeLimit);
    // Valid JSON may repeat a key; the strict reader never lets that pass.
    if (doc.name.starts_with("y_object_duplicated_key")) {
      ASSERT_FALSE(strict.has_value());
      // Only the message prefix is checked, because the column differs with where the repeated key
      // sits in each file.
      EXPECT_TRUE(strict.error().starts_with("Duplicate JSON key at line 1 column "))
          << strict.error();
    } else {
      ASSERT_TRUE(strict.has_value()) << strict.error();
      // Where both readers accept, the strict value must equal the lenient one.
      EXPECT_EQ(*strict, *lenient);
    }
  }
}

TEST(JsonConformance, RefusesEveryInvalidDocument) {
  auto docs = documents('n');
  // The same floor check as above, for the larger set of invalid files.
  ASSERT_GT(docs.size(), 180u);
  for (const auto& doc : docs) {
    SCOPED_TRACE(doc.name);
    auto strict = update::strict_json(doc.bytes, kLargeLimit);
    // The streamed text is evaluated only when the assertion fails, that is when strict holds a
    // value, so dereferencing it there is valid.
    ASSERT_FALSE(strict.has_value()) << json::write(*strict);
    // Every refusal must carry a position; the exact wording is not pinned for these files.
    EXPECT_NE(strict.error().find(" at line "), std::string::npos) << strict.error();
    // The lenient reader must refuse each one too, so the two readers agree on invalid input.
    EXPECT_FALSE(json::read(doc.bytes).has_value());
  }
}

// Documents where the JSON grammar leaves the choice to the reader: the
// strict reader's decision for each is pinned so a change shows up here.
TEST(JsonConformance, ImplementationDefinedDocuments) {
  // Maps each i_ file name to "accept" or to the strict reader's exact error text, including line
  // and column.
  const std::map<std::string, std::string> expected = {
      {"i_number_double_huge_neg_exp.json", "accept"},
      {"i_number_huge_exp.json", "number out of range at line 1 column 136"},
      {"i_number_neg_int_huge_exp.json", "number out of range at line 1 column 9"},
      {"i_number_pos_double_huge_exp.json", "number out of range at line 1 column 10"},
      {"i_number_real_neg_overflow.json", "number out of range at line 1 column 15"},
      {"i_number_real_pos_overflow.json", "number out of range at line 1 column 14"},
      {"i_number_real_underflow.json", "accept"},
      {"i_number_too_big_neg_int.json", "accept"},
      {"i_number_too_big_pos_int.json", "accept"},
      {"i_number_very_big_negative_int.json", "accept"},
      {"i_object_key_lone_2nd_surrogate.json", "invalid unicode code point at line 1 column 8"},
      {"i_string_1st_surrogate_but_2nd_missing.json",
       "invalid unicode code point at line 1 column 9"},
      {"i_string_1st_valid_surrogate_2nd_invalid.json",
       "invalid unicode code point at line 1 column 14"},
      {"i_string_UTF-16LE_with_BOM.json", "expected value at line 1 column 1"},
      {"i_string_UTF-8_invalid_sequence.json", "invalid UTF-8 in string at line 1 column 8"},
      {"i_string_UTF8_surrogate_U+D800.json", "invalid UTF-8 in string at line 1 column 4"},
      {"i_string_incomplete_surrogate_and_escape_valid.json",
       "invalid unicode code point at line 1 column 10"},
      {"i_string_incomplete_surrogate_pair.json", "invalid unicode code point at line 1 column 8"},
      {"i_string_incomplete_surrogates_escape_valid.json",
       "invalid unicode code point at line 1 column 14"},
      {"i_string_invalid_lonely_surrogate.json", "invalid unicode code point at line 1 column 9"},
      {"i_string_invalid_surrogate.json", "invalid unicode code point at line 1 column 9"},
      {"i_string_invalid_utf-8.json", "invalid UTF-8 in string at line 1 column 3"},
      {"i_string_inverted_surrogates_U+1D11E.json",
       "invalid unicode code point at line 1 column 8"},
      {"i_string_iso_latin_1.json", "invalid UTF-8 in string at line 1 column 4"},
      {"i_string_lone_second_surrogate.json", "invalid unicode code point at line 1 column 8"},
      {"i_string_lone_utf8_continuation_byte.json", "invalid UTF-8 in string at line 1 column 3"},
      {"i_string_not_in_unicode_range.json", "invalid UTF-8 in string at line 1 column 4"},
      {"i_string_overlong_sequence_2_bytes.json", "invalid UTF-8 in string at line 1 column 3"},
      {"i_string_overlong_sequence_6_bytes.json", "invalid UTF-8 in string at line 1 column 3"},
      {"i_string_overlong_sequence_6_bytes_null.json",
       "invalid UTF-8 in string at line 1 column 3"},
      {"i_string_truncated-utf-8.json", "invalid UTF-8 in string at line 1 column 4"},
      {"i_string_utf16BE_no_BOM.json", "expected value at line 1 column 1"},
      {"i_string_utf16LE_no_BOM.json", "expected value at line 1 column 2"},
      {"i_structure_500_nested_arrays.json", "recursion limit exceeded at line 1 column 128"},
      {"i_structure_UTF-8_BOM_empty_object.json", "expected value at line 1 column 1"},
  };
  auto docs = documents('i');
  // Equal sizes plus the lookup below mean each i_ file has exactly one entry and no entry is left
  // unused.
  ASSERT_EQ(docs.size(), expected.size());
  for (const auto& doc : docs) {
    SCOPED_TRACE(doc.name);
    auto it = expected.find(doc.name);
    ASSERT_NE(it, expected.end());
    auto strict = update::strict_json(doc.bytes, kLargeLimit);
    // A success is reduced to "accept" so one string comparison covers both outcomes.
    EXPECT_EQ(strict ? std::string("accept") : strict.error(), it->second);
  }
}

}  // namespace
