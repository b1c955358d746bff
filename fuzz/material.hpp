#pragma once

// Makes fuzzed update material consistent where only a computation could:
// signatures, digests, sizes and skill revisions. Without it a mutation
// anywhere inside a signed or hashed document stops at the first signature
// or digest check, and the rules behind those checks are never reached.

#include <sodium.h>

#include <array>
#include <string>
#include <string_view>

#include "support/base64.hpp"
#include "support/json.hpp"
#include "support/sha256.hpp"
#include "update/records.hpp"
#include "update/skills.hpp"
#include "update/strict_json.hpp"
#include "update/validate.hpp"

namespace fuzz {

// A fixed Ed25519 key made from a fixed seed, and the trust record that
// names it, as a release build would configure it.
struct Signer {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
  update::Trust trust;

  Signer() {
    if (sodium_init() < 0) std::abort();
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
    seed.fill(7);
    crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
    // The DER SubjectPublicKeyInfo prefix of an Ed25519 key (OID 1.3.101.112).
    std::string der("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
    der.append(reinterpret_cast<const char*>(public_key.data()), public_key.size());
    trust = update::Trust{"release-key-1", support::base64_encode(der),     "stable",
                          "windows-x64",   "https://updates.example.test/", false};
  }

  std::string sign(std::string_view payload) const {
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                         secret_key.data());
    return support::base64_encode(
        std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
  }

  // Replaces the signature of an envelope whose payload decodes.
  void resign(json::Value& envelope) const {
    const json::Value* payload = envelope.find("payloadBase64");
    if (payload == nullptr || !payload->is_string()) return;
    auto bytes = support::base64_decode(*payload->as_string());
    if (!bytes) return;
    (*envelope.as_object())["signatureBase64"] = json::Value(sign(*bytes));
  }
};

inline const Signer& signer() {
  static const Signer s;
  return s;
}

inline json::Value reference_to(std::string_view bytes) {
  json::Object o;
  o["sha256"] = json::Value(support::sha256_hex(bytes));
  o["size"] = json::Value(bytes.size());
  return json::Value(std::move(o));
}

inline void set(json::Value& object, const std::string& key, json::Value value) {
  if (json::Object* o = object.as_object()) (*o)[key] = std::move(value);
}

// Gives every skill whose file list passes the revision of that list.
inline void fix_revisions(json::Value& document) {
  json::Value* skills = document.find("skills");
  if (skills == nullptr || !skills->is_array()) return;
  for (json::Value& skill : *skills->as_array()) {
    const json::Value* files = skill.find("files");
    if (files == nullptr) continue;
    auto entries = update::validate_files(*files, 4096);
    if (!entries) continue;
    set(skill, "revision", json::Value(update::revision(*entries)));
  }
}

// A Base64 document member fixed up by `edit` when it decodes to strict JSON;
// returns the bytes it ends up with.
template <class Edit>
std::string fix_document(std::string& base64, Edit&& edit) {
  auto bytes = support::base64_decode(base64);
  if (!bytes) return {};
  auto value = update::strict_json(*bytes, 1u << 20);
  if (!value) return *bytes;
  edit(*value);
  std::string written = json::write(*value);
  base64 = support::base64_encode(written);
  return written;
}

// Digests, sizes, revisions, ids and signatures of a committed state, made
// to agree with its documents as they now are.
inline void make_consistent(update::Committed& committed) {
  std::string skills_id;
  std::string skills_bytes = fix_document(committed.skills_base64, [&](json::Value& doc) {
    fix_revisions(doc);
    if (auto id = update::validate_skills(doc)) skills_id = *id;
  });
  std::string seed_id = skills_id;
  std::string seed_bytes = skills_bytes;
  if (!committed.seed_skills_base64.empty()) {
    seed_bytes = fix_document(committed.seed_skills_base64, [&](json::Value& doc) {
      fix_revisions(doc);
      if (auto id = update::validate_skills(doc)) seed_id = *id;
    });
  }
  std::string app_bytes = fix_document(committed.app_base64, [&](json::Value& app) {
    set(app, "seedSkillSet", reference_to(seed_bytes));
    json::Value* distribution = app.find("distribution");
    if (distribution == nullptr) return;
    const json::Value* text = distribution->find("bytesBase64");
    if (text == nullptr || !text->is_string()) return;
    auto dist = support::base64_decode(*text->as_string());
    if (!dist) return;
    set(*distribution, "size", json::Value(dist->size()));
    set(*distribution, "sha256", json::Value(support::sha256_hex(*dist)));
  });
  committed.app_release_id = support::sha256_hex(app_bytes);
  if (!skills_id.empty()) committed.skill_set_id = skills_id;

  json::Value* payload = committed.envelope.find("payloadBase64");
  if (payload != nullptr && payload->is_string()) {
    std::string base64 = payload->as_string()->str();
    fix_document(base64, [&](json::Value& catalog) {
      set(catalog, "appRelease", reference_to(app_bytes));
      set(catalog, "skillSet",
          reference_to(committed.origin == "app-seed" ? seed_bytes : skills_bytes));
      json::Array sets;
      if (!skills_id.empty()) sets.emplace_back(skills_id);
      if (!seed_id.empty() && seed_id != skills_id) sets.emplace_back(seed_id);
      if (!sets.empty()) set(catalog, "compatibleSkillSets", json::Value(std::move(sets)));
    });
    *payload = json::Value(base64);
  }
  signer().resign(committed.envelope);
  for (update::LegacyProvenance& proof : committed.legacy_provenance)
    signer().resign(proof.envelope);
}

}  // namespace fuzz
