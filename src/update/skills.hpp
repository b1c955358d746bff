#pragma once

// Skills documents: their validation, revisions and skill-set ids.

#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"

namespace update {

// Validates a skills document and returns its skill-set id: the SHA-256 of
// the sorted (id, revision) pairs, so the id does not depend on the order of
// skills or files in the document.
Result<std::string> validate_skills(const json::Value& document);

// The content revision of one skill package: the SHA-256 of its file list
// reduced to [path, size, sha256] triples in byte order of the paths.
// `files` are entries that passed the file-list rules.
std::string revision(const std::vector<const json::Value*>& files);

}  // namespace update
