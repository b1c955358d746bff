#pragma once

// The engine's records: committed state, journal, first-schema installer
// intent, legacy proof and trust, with their JSON forms.

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"
#include "update/record_codec.hpp"

namespace update {

// A proof, carried inside a committed state, that an older installation was
// vouched for by a signed catalog.
struct LegacyProvenance {
  json::Value envelope;
  std::string reference;
  std::string baseline_base64;

  friend bool operator==(const LegacyProvenance&, const LegacyProvenance&) = default;
};

// The committed state of an installation.
struct Committed {
  std::uint32_t schema = 0;
  std::string data_root;
  std::string app_release_id;
  std::string skill_set_id;
  json::Value envelope;
  std::string app_base64;
  std::string skills_base64;
  std::string seed_skills_base64;  // empty: the same document as skills_base64
  std::string origin;              // "update" or "app-seed"
  json::Value receipt;
  std::vector<LegacyProvenance> legacy_provenance;

  friend bool operator==(const Committed&, const Committed&) = default;
};

// A transaction under way, with the states before and after it.
struct Journal {
  std::uint32_t schema = 0;
  std::string tx_id;
  Committed old;
  Committed target;
  std::string phase;  // "prepared", then "probing"
  std::string install_identity;
  std::string data_identity;

  friend bool operator==(const Journal&, const Journal&) = default;
};

namespace installer {

// The separately shipped installer's intent file in its first schema.
struct Intent {
  std::uint32_t schema = 0;
  std::string phase;  // "prepared" or "copying"
  std::string install_identity;
  std::string data_identity;
  Committed target;

  friend bool operator==(const Intent&, const Intent&) = default;
};

const record::Shape<Intent>& shape_of(std::type_identity<Intent>);

}  // namespace installer

// What updates are verified against.
struct Trust {
  std::string key_id;
  std::string public_key;  // canonical Base64 of a DER Ed25519 SubjectPublicKeyInfo
  std::string channel;
  std::string platform;
  std::string base_url;
  bool allow_insecure = false;

  friend bool operator==(const Trust&, const Trust&) = default;
};

const record::Shape<LegacyProvenance>& shape_of(std::type_identity<LegacyProvenance>);
const record::Shape<Committed>& shape_of(std::type_identity<Committed>);
const record::Shape<Journal>& shape_of(std::type_identity<Journal>);
const record::Shape<Trust>& shape_of(std::type_identity<Trust>);

// Compact JSON, members in declaration order.
template <class R>
std::string to_json(const R& record) {
  return record::write(record);
}

// An object with the same members (held in key order, as every JSON value).
template <class R>
json::Value to_value(const R& record) {
  return record::to_value(record);
}

// The record from its keyed (object) or positional (array) form.
template <class R>
Result<R> from_value(const json::Value& value, const record::Options& options = {}) {
  return record::read<R>(value, options);
}

// One proof per key of the map, in ascending byte order of the keys.
std::vector<LegacyProvenance> gather_proofs(
    const std::map<std::string, LegacyProvenance, std::less<>>& proofs);

}  // namespace update
