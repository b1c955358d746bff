// Skills documents (update::validate_skills), as given and with their
// revisions made to match: a valid document's id does not depend on the
// order of its skills or of their files.

#include <algorithm>

#include "fuzz/fuzz.hpp"
#include "fuzz/material.hpp"
#include "support/json.hpp"
#include "update/skills.hpp"
#include "update/strict_json.hpp"
#include "update/validate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = update::strict_json(fuzz::text(data, size), 1u << 20);
  if (!value) return 0;
  (void)update::validate_skills(*value);
  // Past the revision check only with revisions that match.
  fuzz::fix_revisions(*value);
  auto id = update::validate_skills(*value);
  if (!id) {
    fuzz::check(!id.error().empty(), "empty failure message");
    return 0;
  }
  fuzz::check(update::hex(*id).has_value(), "a skill-set id is not a SHA-256", *id);

  json::Value reversed = *value;
  json::Value* skills = reversed.find("skills");
  fuzz::check(skills != nullptr && skills->is_array(), "a valid document has no skill list");
  std::reverse(skills->as_array()->begin(), skills->as_array()->end());
  for (json::Value& skill : *skills->as_array()) {
    if (json::Value* files = skill.find("files"); files != nullptr && files->is_array()) {
      std::reverse(files->as_array()->begin(), files->as_array()->end());
    }
  }
  auto again = update::validate_skills(reversed);
  fuzz::check(again.has_value(), "reordering a valid document made it invalid",
              again ? "" : again.error());
  fuzz::check(*again == *id, "the skill-set id depends on order");
  return 0;
}
