/*
 * Builds the committed state record for an installed update, and the list of changes between two
 * releases. target stamps a receipt with the install time and transaction id, leaves its change
 * list empty, and stores the app, skills and seed skills documents as Base64 beside the app's
 * digest. changes matches components and skills by id, reports new or altered ones with their
 * previous values, and reports skills that disappeared.
 */
#include "update/receipt.hpp"

#include <chrono>
#include <string>
#include <string_view>

#include "support/base64.hpp"
#include "update/context.hpp"
#include "update/validate.hpp"

namespace update {

namespace {

// The first element of `list` (when it is an array) whose `key` equals
// `value` as JSON values; a missing member compares as null.
const json::Value* first_with(const json::Value& list, std::string_view key,
                              const json::Value& value) {
  const json::Array* array = list.as_array();
  if (array == nullptr) return nullptr;
  for (const json::Value& element : *array) {
    // Only the first match counts, so with duplicate ids the later elements are never compared.
    if (member(element, key) == value) return &element;
  }
  return nullptr;
}

const json::Value& of_found(const json::Value* found, std::string_view key) {
  // The null value is static, so the returned reference stays valid after the call when nothing
  // was found.
  static const json::Value null_value;
  return found != nullptr ? member(*found, key) : null_value;
}

}  // namespace

Result<Committed> Context::target(std::string_view data_root, std::string_view app,
                                  std::string_view skills, std::string_view seed_skills,
                                  std::string_view skill_set_id, const json::Value& envelope,
                                  std::string_view tx_id) const {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch fails. Otherwise the time is cut to whole seconds: 1.9 s after
  // the epoch records 1.
  if (since_epoch.count() < 0) return fail("second time provided was later than self");
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();

  json::Object receipt;
  receipt["changes"] = json::Value(json::Array{});
  receipt["installedAt"] = json::Value(static_cast<std::uint64_t>(seconds));
  receipt["txId"] = json::Value(tx_id);

  Committed record;
  record.schema = 1;
  record.data_root = std::string(data_root);
  record.app_release_id = digest(app);
  record.skill_set_id = std::string(skill_set_id);
  record.envelope = envelope;
  record.app_base64 = support::base64_encode(app);
  record.skills_base64 = support::base64_encode(skills);
  record.seed_skills_base64 = support::base64_encode(seed_skills);
  record.origin = "update";
  record.receipt = json::Value(std::move(receipt));
  return record;
}

Result<json::Value> changes(const Release& old_release, const Release& new_release) {
  json::Array list;

  const json::Value& old_components = member(old_release.app, "components");
  // Only the new app's components are walked. A missing or non-array list adds no component
  // entries, and components dropped from the old app are not listed.
  if (const json::Array* components = member(new_release.app, "components").as_array()) {
    for (const json::Value& component : *components) {
      // A signed app document whose component cannot carry the receipt's
      // members is refused rather than reported incompletely: a receipt that
      // silently leaves out a component would misstate what was installed.
      if (!component.is_object() && !component.is_null()) return fail("Invalid app component");
      const json::Value& id = member(component, "id");
      const json::Value* previous = first_with(old_components, "id", id);
      // A component is unchanged only when the first old component with its id has both the same
      // revision and the same version.
      if (previous != nullptr && member(*previous, "revision") == member(component, "revision") &&
          member(*previous, "version") == member(component, "version")) {
        continue;
      }
      // The entry keeps every member of the new component and adds the type and the previous
      // values, which are null when no old component matched.
      json::Object entry = component.is_object() ? *component.as_object() : json::Object{};
      entry["type"] = json::Value("component");
      entry["previousVersion"] = of_found(previous, "version");
      entry["previousRevision"] = of_found(previous, "revision");
      list.emplace_back(std::move(entry));
    }
  }

  const json::Value& old_skills = member(old_release.skills, "skills");
  const json::Array* new_skills = member(new_release.skills, "skills").as_array();
  if (new_skills == nullptr) return fail("Missing skills");
  for (const json::Value& skill : *new_skills) {
    const json::Value& id = member(skill, "id");
    const json::Value* previous = first_with(old_skills, "id", id);
    const json::Value& revision = member(skill, "revision");
    // Old {id "a", revision 2} and new {id "a", revision 3} give an entry with previousRevision 2
    // and revision 3. A skill "b" absent before gets previousRevision null.
    if (previous != nullptr && member(*previous, "revision") == revision) continue;
    json::Object entry;
    entry["id"] = id;
    entry["previousRevision"] = of_found(previous, "revision");
    entry["revision"] = revision;
    entry["type"] = json::Value("skill");
    list.emplace_back(std::move(entry));
  }

  const json::Array* old_list = old_skills.as_array();
  // This is checked only after the new skills have been walked. A non-array old list still fails
  // here, and everything built so far is discarded.
  if (old_list == nullptr) return fail("Missing old skills");
  for (const json::Value& skill : *old_list) {
    const json::Value& id = member(skill, "id");
    // Old skills whose id no new skill carries are listed as removed, after all component and
    // skill changes.
    if (first_with(member(new_release.skills, "skills"), "id", id) != nullptr) continue;
    json::Object entry;
    entry["action"] = json::Value("removed");
    entry["id"] = id;
    entry["revision"] = member(skill, "revision");
    entry["type"] = json::Value("skill");
    list.emplace_back(std::move(entry));
  }
  return json::Value(std::move(list));
}

}  // namespace update
