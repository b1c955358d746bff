/*
 * Tests for update::validate_skills, which checks a skills document and yields a set id, and for
 * update::revision over the entries that update::validate_files returns. Documents are built with
 * the fixtures' skill and skills_document helpers. Expected ids and revisions come from the
 * fixtures' own skill_set_id and canonical_revision, so the code under test is compared against a
 * separate computation. The malformed-document table gives the exact message for each case. It
 * therefore also fixes which check runs first when an input breaks more than one rule.
 */
#include "update/skills.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "../fixtures/update_material.hpp"
#include "update/validate.hpp"

namespace {

using fixtures::at;
using fixtures::Files;
using fixtures::skill;
using fixtures::skills_document;

// Folds the result into one string: "id <set id>" on success, or the bare error message on
// failure. Accepted and refused cases can then be compared with a single equality.
std::string outcome(const json::Value& document) {
  auto id = update::validate_skills(document);
  return id ? "id " + *id : id.error();
}

// A valid two-skill document; "writer" also carries a file under a subdirectory.
json::Value basic() {
  return skills_document({skill("writer", {{"SKILL.md", "# W"}, {"a/b.txt", "b"}}),
                          skill("reviewer", {{"SKILL.md", "# R"}})});
}

// Returns a reference into the document, so callers can edit the first skill in place. The
// document must hold a non-empty "skills" array.
json::Value& first_skill(json::Value& doc) { return (*at(doc, "skills").as_array())[0]; }

TEST(ValidateSkills, SetIdIsTheDigestOfSortedIdRevisionPairs) {
  json::Value doc = basic();
  EXPECT_EQ(outcome(doc), "id " + fixtures::skill_set_id(doc));
  // Other members of the document and of a skill are not looked at.
  at(doc, "note") = json::Value("x");
  // An unknown top-level member and an unknown skill member set to a number leave the id
  // unchanged. Extra members are therefore neither type-checked nor part of the id.
  at(first_skill(doc), "title") = json::Value(3);
  EXPECT_EQ(outcome(doc), "id " + fixtures::skill_set_id(doc));
}

TEST(ValidateSkills, OrderOfSkillsAndFilesDoesNotMatter) {
  json::Value forward = basic();
  json::Value reversed =
      skills_document({skill("reviewer", {{"SKILL.md", "# R"}}),
                       skill("writer", {{"a/b.txt", "b"}, {"SKILL.md", "# W"}})});
  // Guards against both documents failing with the same message, which would let the equality
  // below pass without showing that order is ignored.
  ASSERT_EQ(outcome(forward).substr(0, 3), "id ");
  EXPECT_EQ(outcome(forward), outcome(reversed));
}

TEST(Revision, SortsByBytesAndIgnoresObjectFields) {
  // Uppercase before lowercase, '-' before '/', "SKILL.md" before lowercase names.
  Files files{{"b.txt", "1"}, {"a/x", "2"}, {"a-x", "3"}, {"SKILL.md", "4"}, {"Bz.txt", "5"}};
  json::Value entry = skill("s", files);
  // validate_files returns pointers to the entry objects; 4096 is passed as the most entries
  // allowed.
  auto list = update::validate_files(*entry.find("files"), 4096);
  ASSERT_TRUE(list.has_value()) << list.error();
  EXPECT_EQ(update::revision(*list), fixtures::canonical_revision(files));

  json::Array& entries = *at(entry, "files").as_array();
  // Changing objectSize and objectSha256 on the first entry, "b.txt", must leave the revision as
  // it was, so neither member feeds it.
  at(entries[0], "objectSize") = json::Value(999);
  at(entries[0], "objectSha256") = json::Value(std::string(64, 'e'));
  auto changed_object = update::validate_files(*entry.find("files"), 4096);
  EXPECT_EQ(update::revision(*changed_object), fixtures::canonical_revision(files));

  // Changing sha256 alone does move the revision.
  at(entries[0], "sha256") = json::Value(std::string(64, 'e'));
  auto changed_sha = update::validate_files(*entry.find("files"), 4096);
  EXPECT_NE(update::revision(*changed_sha), fixtures::canonical_revision(files));
}

TEST(ValidateSkills, RefusesMalformedDocuments) {
  // Builds n skills with distinct ids s0, s1 and so on; the cases below show that 64 is accepted
  // and 65 is refused.
  auto many = [](std::size_t n) {
    std::vector<json::Value> skills;
    for (std::size_t i = 0; i < n; ++i)
      skills.push_back(skill("s" + std::to_string(i), {{"SKILL.md", "x"}}));
    return skills_document(std::move(skills));
  };
  // Applies one edit to a fresh basic() copy, so each case differs from a valid document in a
  // single place.
  auto edited = [](std::function<void(json::Value&)> edit) {
    json::Value doc = basic();
    edit(doc);
    return doc;
  };
  auto with_id = [](std::string id) { return skills_document({skill(id, {{"SKILL.md", "x"}})}); };
  const std::string ok = "id";
  struct Case {
    const char* name;
    json::Value doc;
    std::string expected;  // "id" means accepted
  } cases[] = {
      {"64 skills", many(64), ok},
      {"65 skills", many(65), "Skill count"},
      {"empty skills", skills_document({}), "Skill count"},
      {"skills not an array", edited([](json::Value& d) { at(d, "skills") = json::Object{}; }),
       "Skill count"},
      {"no skills", edited([](json::Value& d) { d.as_object()->erase("skills"); }), "Skill count"},
      {"schema 1.0", edited([](json::Value& d) { at(d, "schema") = json::Value(1.0); }),
       "Skill schema"},
      {"schema 2", edited([](json::Value& d) { at(d, "schema") = json::Value(2); }),
       "Skill schema"},
      {"schema text", edited([](json::Value& d) { at(d, "schema") = json::Value("1"); }),
       "Skill schema"},
      {"no schema", edited([](json::Value& d) { d.as_object()->erase("schema"); }), "Skill schema"},
      {"not an object", json::Value(json::Array{}), "Skill schema"},
      {"one-letter id", with_id("a"), ok},
      {"hyphens inside", with_id("doc-writer-2"), ok},
      {"80 bytes", with_id(std::string(80, 'a')), ok},
      {"81 bytes", with_id(std::string(81, 'a')), "Skill identity"},
      {"leading hyphen", with_id("-a"), "Skill identity"},
      {"leading digit", with_id("1a"), "Skill identity"},
      {"uppercase", with_id("Writer"), "Skill identity"},
      {"underscore", with_id("a_b"), "Skill identity"},
      {"empty id", with_id(""), "Skill identity"},
      {"repeated id",
       skills_document({skill("w", {{"SKILL.md", "1"}}), skill("w", {{"SKILL.md", "2"}})}),
       "Skill identity"},
      {"id not a string", edited([](json::Value& d) { at(first_skill(d), "id") = json::Value(5); }),
       "Missing string: id"},
      {"revision missing",
       edited([](json::Value& d) { first_skill(d).as_object()->erase("revision"); }),
       "Missing string: revision"},
      {"revision uppercase", edited([](json::Value& d) {
         // Uppercasing keeps the revision 64 characters long, so the refusal comes from the
         // lowercase-only hex rule and not from the length.
         std::string r = *first_skill(d).find("revision")->as_string();
         for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         at(first_skill(d), "revision") = json::Value(r);
       }),
       "Invalid SHA256"},
      {"revision checked before id", edited([](json::Value& d) {
         // Both fields are bad here. Getting the SHA256 message shows that the revision's form is
         // checked before the id's pattern.
         at(first_skill(d), "id") = json::Value("Bad");
         at(first_skill(d), "revision") = json::Value("short");
       }),
       "Invalid SHA256"},
      {"revision of other content", edited([](json::Value& d) {
         // A well-formed revision of other content passes the hex check but differs from the one
         // computed over this skill's files.
         at(first_skill(d), "revision") =
             json::Value(fixtures::canonical_revision({{"SKILL.md", "other"}}));
       }),
       "Skill content hash"},
      {"skill.md in lowercase", skills_document({skill("w", {{"skill.md", "x"}})}),
       "Skill content hash"},
      {"SKILL.md in a subdirectory", skills_document({skill("w", {{"docs/SKILL.md", "x"}})}),
       "Skill content hash"},
      {"no files", edited([](json::Value& d) { first_skill(d).as_object()->erase("files"); }),
       "File count limit"},
      {"empty files", skills_document({skill("w", {})}), "File count limit"},
      {"unsafe file path", skills_document({skill("w", {{"SKILL.md", "x"}, {"a\\b", "y"}})}),
       "Unsafe update path"},
  };
  // For accepted cases only the "id " prefix is checked, since the id itself depends on the
  // content.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = outcome(c.doc);
    if (c.expected == ok) {
      EXPECT_EQ(got.substr(0, 3), "id ") << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST(ValidateSkills, FileLimitIs4096PerSkill) {
  Files files{{"SKILL.md", "x"}};
  // SKILL.md plus f1 to f4095 makes exactly 4096 entries, which is accepted; adding f4096 makes
  // 4097, which is refused. Empty file contents are allowed.
  for (int i = 1; i < 4096; ++i) files.emplace_back("f" + std::to_string(i), "");
  EXPECT_EQ(outcome(skills_document({skill("w", files)})).substr(0, 3), "id ");
  files.emplace_back("f4096", "");
  EXPECT_EQ(outcome(skills_document({skill("w", files)})), "File count limit");
}

}  // namespace
