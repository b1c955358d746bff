#pragma once

// The recovery journal that the separately shipped installer leaves as
// `.updates/installer.json` with schema 2, and its member records. The
// installer writes it; recovery reads it and rewrites it once, so both sides
// must agree on every byte of its JSON form: records are written compactly
// with their members in declaration order and read from their keyed (object)
// or positional (array) form, and a key that a record does not name is
// refused rather than dropped, since recovery decides on what it reads.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"
#include "update/record_codec.hpp"
#include "update/records.hpp"

namespace update::recovery {

// A legacy installation's baseline, as a seed's signed catalog vouches for
// it. Its keys are written with underscores, unlike the other records.
struct Baseline {
  json::Value descriptor;
  json::Value reference;
  std::string skills_path;
  std::string raw_base64;

  friend bool operator==(const Baseline&, const Baseline&) = default;
};

// One metadata file the installer writes, with its earlier content.
struct MetadataSnapshot {
  std::string scope;  // "install" or "data"
  std::string path;
  std::optional<std::string> bytes;  // Base64 of the earlier content
  std::optional<std::string> parent_identity;

  friend bool operator==(const MetadataSnapshot&, const MetadataSnapshot&) = default;
};

// One skill-store root the installer published into the data root.
struct Publication {
  std::string path;
  std::string identity;
  std::string parent_identity;
  json::Value files;
  bool directory = false;

  friend bool operator==(const Publication&, const Publication&) = default;
};

// One install root the installer writes.
struct RecoveryRoot {
  std::string name;
  std::optional<std::string> original;
  std::string candidate;
  std::optional<std::string> backup;

  friend bool operator==(const RecoveryRoot&, const RecoveryRoot&) = default;
};

struct ProfilePlan {
  std::optional<std::string> index_sha;
  std::optional<json::Value> receipt;
  std::vector<std::string> required_sets;

  friend bool operator==(const ProfilePlan&, const ProfilePlan&) = default;
};

// The process that wrote the journal.
struct InstallerWriter {
  std::uint32_t pid = 0;
  std::uint64_t created = 0;

  friend bool operator==(const InstallerWriter&, const InstallerWriter&) = default;
};

// What was installed before the installer ran: nothing, a state the engine
// committed, or a legacy installation vouched for by a baseline.
struct Previous {
  std::variant<std::monostate, Committed, Baseline> content;

  friend bool operator==(const Previous&, const Previous&) = default;
};

struct RecoveryIntent {
  std::uint32_t schema = 0;
  std::string phase;
  std::string work_id;
  std::string work_identity;
  std::string install_identity;
  std::optional<std::string> data_before;
  std::string data_identity;
  std::optional<std::string> legacy_identity;
  std::string data_stage_identity;
  Committed target;
  Previous previous;
  bool old_seed = false;
  ProfilePlan profile;
  std::uint64_t at = 0;
  std::vector<MetadataSnapshot> metadata;
  std::vector<Publication> publications;
  std::vector<RecoveryRoot> roots;
  std::optional<std::string> receipt_identity;
  InstallerWriter writer;

  friend bool operator==(const RecoveryIntent&, const RecoveryIntent&) = default;
};

const record::Shape<Baseline>& shape_of(std::type_identity<Baseline>);
const record::Shape<MetadataSnapshot>& shape_of(std::type_identity<MetadataSnapshot>);
const record::Shape<Publication>& shape_of(std::type_identity<Publication>);
const record::Shape<RecoveryRoot>& shape_of(std::type_identity<RecoveryRoot>);
const record::Shape<ProfilePlan>& shape_of(std::type_identity<ProfilePlan>);
const record::Shape<InstallerWriter>& shape_of(std::type_identity<InstallerWriter>);
const record::Shape<RecoveryIntent>& shape_of(std::type_identity<RecoveryIntent>);

// Any record above (and `Previous`) from its keyed or positional JSON form,
// with the reader's own texts on refusal.
template <class R>
Result<R> decode_record(const json::Value& value);
// Compact JSON of the record, members in declaration order.
template <class R>
std::string encode_record(const R& record);
// The record as a JSON value (objects held in key order).
template <class R>
json::Value record_value(const R& record);

}  // namespace update::recovery
