// Bringing an installation back to one whole committed state: after an
// interrupted transaction (from its journal), on the first start (from the
// signed seed), and whenever the skill store lost its projection.

#include <time.h>

#include "support/base64.hpp"
#include "support/os_error.hpp"
#include "support/unicode.hpp"
#include "update/context.hpp"
#include "update/engine/layout.hpp"
#include "update/files.hpp"
#include "update/skills.hpp"
#include "update/strict_json.hpp"
#include "update/tree.hpp"
#include "update/validate.hpp"

namespace update {

namespace fs = std::filesystem;

namespace {

Result<uint128> now_nanos() {
  struct timespec now;
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return fail(support::last_os_error());
  if (now.tv_sec < 0) return fail("second time provided was later than self");
  return static_cast<uint128>(now.tv_sec) * 1000000000u + static_cast<uint128>(now.tv_nsec);
}

std::string decimal(uint128 n) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  } while (n != 0);
  return digits;
}

// Seed publication from the installation's seed skills. What an interrupted
// seed publication left in the store's seed staging folder is this engine's
// own and is removed first, or one interrupted start would refuse every later
// one; a link in its place is refused, never followed.
//
// The seed's quarantine name is reused by every seed publication too: a
// damaged package quarantined by an earlier one is moved aside under a name
// of its own (kept for inspection, like every quarantined package), or the
// next damaged package of the same skill would be refused on every start.
Status publish_seed(const Context& context, const json::Value& skills) {
  const fs::path store = layout::skill_store(context.data_root);
  if (auto st = remove_owned(store / "staging" / "seed"); !st) return st;
  const fs::path quarantine = store / "quarantine" / "seed";
  if (present(quarantine)) {
    if (auto st = no_links(quarantine); !st) return st;
    auto nanos = now_nanos();
    if (!nanos) return fail(std::move(nanos.error()));
    if (auto st = replace(quarantine, store / "quarantine" / ("seed-" + decimal(*nanos))); !st)
      return st;
  }
  return context.publish_skills(context.data_root, skills, "seed",
                                layout::seed_skills(context.install_root));
}

// The first committed state, built from the signed seed the installer left.
Status bootstrap_from_seed(const Context& context) {
  const fs::path seed = context.install_root / "update-seed";
  auto envelope = read_json<json::Value>(seed / "envelope.json");
  if (!envelope) return fail(std::move(envelope.error()));
  auto app = read(seed / "app.json", document_limit);
  if (!app) return fail(std::move(app.error()));
  auto skills = read(seed / "skills.json", document_limit);
  if (!skills) return fail(std::move(skills.error()));
  auto skills_value = strict_json(*skills, document_limit);
  if (!skills_value) return fail(std::move(skills_value.error()));
  const std::string data_root = context.data_root.string();
  if (!support::valid_utf8(data_root)) return fail("Non-Unicode data root");
  auto set_id = validate_skills(*skills_value);
  if (!set_id) return fail(std::move(set_id.error()));

  Committed record;
  record.schema = 1;
  record.data_root = data_root;
  record.app_release_id = digest(*app);
  record.skill_set_id = *set_id;
  record.envelope = std::move(*envelope);
  record.app_base64 = support::base64_encode(*app);
  record.skills_base64 = support::base64_encode(*skills);
  record.seed_skills_base64 = record.skills_base64;
  record.origin = "app-seed";
  record.receipt = json::Value();

  auto release = context.binding(record);
  if (!release) return fail(std::move(release.error()));
  if (auto st = verify_tree(context.install_root / "resources", member(release->app, "files")); !st)
    return st;
  if (auto st = publish_seed(context, release->skills); !st) return st;
  if (auto st = Context::floor(context.install_root, *release); !st) return st;
  if (auto st = write_state(layout::committed(context.install_root), record); !st) return st;
  return context.project(context.data_root, record);
}

// Whether the user has saved dialogs that depend on the skill store.
Result<bool> has_saved_dialogs(const fs::path& data_root) {
  const fs::path index = data_root / "conversations.json";
  if (!present(index)) return false;
  auto value = read_json<json::Value>(index);
  if (!value) return fail(std::move(value.error()));
  const json::Array* conversations = member(*value, "conversations").as_array();
  if (conversations == nullptr) return fail("Invalid conversations index");
  return !conversations->empty();
}

Status check_watermark(const fs::path& install_root) {
  auto stored = read_json<json::Value>(layout::highest(install_root));
  if (!stored) return fail(std::move(stored.error()));
  if (auto n = number(*stored, "sequence", max_sequence); !n) return fail(std::move(n.error()));
  auto d = text(*stored, "digest");
  if (!d) return fail(std::move(d.error()));
  if (auto h = hex(*d); !h) return fail(std::move(h.error()));
  return {};
}

}  // namespace

Status Context::abandon_unaccepted_stage(const fs::path& install_root) {
  const fs::path staged = layout::next(install_root);
  if (!present(staged)) return {};
  if (auto st = no_links(staged); !st) return st;
  auto nanos = now_nanos();
  if (!nanos) return fail(std::move(nanos.error()));
  const fs::path destination = layout::updates(install_root) / "abandoned" / decimal(*nanos);
  auto parent = parent_of(destination);
  if (!parent) return fail("No quarantine parent");
  if (auto st = update::create_directories(*parent); !st) return st;
  return replace(staged, destination);
}

Result<std::string> Context::child_context() const {
  const std::string install = install_root.string();
  const std::string data = data_root.string();
  if (!support::valid_utf8(install) || !support::valid_utf8(data)) {
    return fail("path contains invalid UTF-8 characters");
  }
  json::Object trust_object;
  trust_object.emplace("allowInsecure", trust.allow_insecure);
  trust_object.emplace("baseUrl", trust.base_url);
  trust_object.emplace("channel", trust.channel);
  trust_object.emplace("keyId", trust.key_id);
  trust_object.emplace("platform", trust.platform);
  trust_object.emplace("publicKey", trust.public_key);
  json::Object context;
  context.emplace("dataRoot", data);
  context.emplace("installRoot", install);
  context.emplace("trust", std::move(trust_object));
  return json::write(json::Value(std::move(context)));
}

Status Context::initialize() const {
  if (auto st = installer_recover(); !st) return st;
  if (auto st = recover(); !st) return st;
  if (!present(layout::committed(install_root))) {
    if (auto st = bootstrap_from_seed(*this); !st) return st;
  }
  auto committed = current();
  if (!committed) return fail(std::move(committed.error()));
  auto release = binding(*committed);
  if (!release) return fail(std::move(release.error()));
  if (auto st = check_watermark(install_root); !st) return st;
  auto dialogs = has_saved_dialogs(data_root);
  if (!dialogs) return fail(std::move(dialogs.error()));

  if (!present(layout::skill_store(data_root) / "active.json") && !*dialogs) {
    auto seed_set = validate_skills(release->seed_skills);
    if (!seed_set) return fail(std::move(seed_set.error()));
    if (auto st = publish_seed(*this, release->seed_skills); !st) return st;
    if (committed->skill_set_id != *seed_set) {
      committed->skill_set_id = *seed_set;
      // An empty seed document stands for the skills document itself.
      if (!committed->seed_skills_base64.empty())
        committed->skills_base64 = committed->seed_skills_base64;
      committed->origin = "app-seed";
      if (auto st = write_state(layout::committed(install_root), *committed); !st) return st;
      release = binding(*committed);
      if (!release) return fail(std::move(release.error()));
    }
  }
  if (auto st = check_skills(data_root, release->skills); !st) return st;
  if (auto st = project(data_root, *committed); !st) return st;
  if (!present(layout::journal(install_root))) return abandon_unaccepted_stage(install_root);
  return {};
}

}  // namespace update
