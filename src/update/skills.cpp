/*
 * Checks a skills document and derives its identifiers. Each skill's revision is recomputed from
 * its file list and must match the one stated, and the set id is the digest of the id/revision
 * pairs in id order. validate_skills calls revision only after validate_files has vetted a skill's
 * entries, so path_of may assume each entry has a string path.
 */
#include "update/skills.hpp"

#include <algorithm>
#include <map>

#include "update/validate.hpp"

namespace update {

namespace {

// Bounds enforced by validate_skills: skills per document, files per skill (passed to
// validate_files), and id length.
constexpr std::size_t max_skills = 64;
constexpr std::size_t max_skill_files = 4096;
constexpr std::size_t max_id_length = 80;

// An id starts with a lowercase ASCII letter and then uses only lowercase letters, digits and '-':
// "web-search2" passes, while "2x" and "Web" fail.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > max_id_length) return false;
  if (id.front() < 'a' || id.front() > 'z') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Dereferences without checks, so it may only be given entries that passed the file-list rules.
std::string_view path_of(const json::Value* entry) { return *entry->find("path")->as_string(); }

}  // namespace

std::string revision(const std::vector<const json::Value*>& files) {
  std::vector<const json::Value*> sorted = files;
  std::stable_sort(sorted.begin(), sorted.end(), [](const json::Value* a, const json::Value* b) {
    return path_of(a) < path_of(b);
  });
  json::Array triples;
  triples.reserve(sorted.size());
  for (const json::Value* entry : sorted) {
    // A missing size or sha256 becomes null in the triple. Sorting by path makes the digest
    // independent of the order of files in the document.
    const json::Value* size = entry->find("size");
    const json::Value* sha = entry->find("sha256");
    json::Array triple;
    triple.reserve(3);
    triple.push_back(*entry->find("path"));
    triple.push_back(size != nullptr ? *size : json::Value());
    triple.push_back(sha != nullptr ? *sha : json::Value());
    triples.emplace_back(std::move(triple));
  }
  return digest(json::write(json::Value(std::move(triples))));
}

Result<std::string> validate_skills(const json::Value& document) {
  const json::Value* schema = document.find("schema");
  if (schema == nullptr || schema->as_unsigned() == nullptr || *schema->as_unsigned() != 1) {
    return fail("Skill schema");
  }
  const json::Value* skills_value = document.find("skills");
  const json::Array* skills = skills_value != nullptr ? skills_value->as_array() : nullptr;
  if (skills == nullptr || skills->empty() || skills->size() > max_skills)
    return fail("Skill count");

  // Keyed by id, so the pairs come out sorted for the set digest. emplace fails on a repeated id
  // even when its revision differs.
  std::map<std::string, std::string, std::less<>> pairs;
  for (const json::Value& skill : *skills) {
    auto id = text(skill, "id");
    if (!id) return fail(std::move(id.error()));
    auto rev = text(skill, "revision");
    if (!rev) return fail(std::move(rev.error()));
    if (auto h = hex(*rev); !h) return fail(std::move(h.error()));
    if (!valid_id(*id)) return fail("Skill identity");
    if (!pairs.emplace(std::string(*id), std::string(*rev)).second) return fail("Skill identity");
    static const json::Value null_value;
    const json::Value* files_value = skill.find("files");
    auto files =
        validate_files(files_value != nullptr ? *files_value : null_value, max_skill_files);
    if (!files) return fail(std::move(files.error()));
    // Every skill must list a root-level SKILL.md. Its absence gives the same error as a revision
    // mismatch.
    bool has_skill_md = std::any_of(files->begin(), files->end(),
                                    [](const json::Value* e) { return path_of(e) == "SKILL.md"; });
    if (!has_skill_md) return fail("Skill content hash");
    if (revision(*files) != *rev) return fail("Skill content hash");
  }

  json::Array set;
  set.reserve(pairs.size());
  for (const auto& [id, rev] : pairs) {
    json::Array pair;
    pair.reserve(2);
    pair.push_back(json::Value(id));
    pair.push_back(json::Value(rev));
    set.emplace_back(std::move(pair));
  }
  return digest(json::write(json::Value(std::move(set))));
}

}  // namespace update
