/*
 * Checks a signed catalog envelope against the configured trust and returns the parsed catalog
 * with its payload digest. The key id is compared first, then the payload is decoded and
 * size-capped, and the Ed25519 signature is checked over the raw payload bytes. Only after that is
 * the payload parsed as strict JSON and its fields checked against the channel, the platform and
 * the structural limits.
 */
#include "update/envelope.hpp"

#include <set>
#include <string>

#include "update/ed25519.hpp"
#include "update/files.hpp"
#include "update/strict_json.hpp"
#include "update/validate.hpp"

namespace update {

namespace {

// Each release reference needs a hex sha256 and a size no larger than document_limit.
Status reference_fields(const json::Value& reference) {
  auto sha = text(reference, "sha256");
  if (!sha) return fail(std::move(sha.error()));
  if (auto h = hex(*sha); !h) return fail(std::move(h.error()));
  if (auto n = number(reference, "size", document_limit); !n) return fail(std::move(n.error()));
  return {};
}

}  // namespace

Result<SignedCatalog> verify_envelope(const json::Value& envelope, const Trust& trust) {
  auto key_id = text(envelope, "keyId");
  if (!key_id) return fail(std::move(key_id.error()));
  if (*key_id != trust.key_id) return fail("Update signing key mismatch");

  auto payload_text = text(envelope, "payloadBase64");
  if (!payload_text) return fail(std::move(payload_text.error()));
  auto payload = decode(*payload_text);
  if (!payload) return fail(std::move(payload.error()));
  // The size cap is applied before the key is decoded or the signature is checked.
  if (payload->size() > catalog_limit) return fail("Catalog size limit");

  auto der = decode(trust.public_key);
  if (!der) return fail(std::move(der.error()));
  auto key = ed25519::public_key_from_spki(*der);
  if (!key) return fail(std::move(key.error()));

  auto signature_text = text(envelope, "signatureBase64");
  if (!signature_text) return fail(std::move(signature_text.error()));
  auto signature = decode(*signature_text);
  if (!signature) return fail(std::move(signature.error()));
  // Ed25519 signatures are exactly 64 bytes, so any other length is refused before verification.
  if (signature->size() != 64) return fail("signature error");

  // Verification covers the decoded bytes exactly as signed, before any JSON parsing.
  if (!ed25519::verify(*key, *payload, *signature)) return fail("Invalid update signature");

  auto catalog = strict_json(*payload, catalog_limit);
  if (!catalog) return fail(std::move(catalog.error()));
  const json::Value& c = *catalog;

  if (!is_whole_one(member(c, "schema"))) return fail("Update schema/channel/platform");
  auto channel = text(c, "channel");
  if (!channel) return fail(std::move(channel.error()));
  if (*channel != trust.channel) return fail("Update schema/channel/platform");
  auto platform = text(c, "platform");
  if (!platform) return fail(std::move(platform.error()));
  // The platform must match both the trust configuration and the one platform this build supports.
  if (*platform != trust.platform || *platform != supported_platform)
    return fail("Update schema/channel/platform");
  // Only the range is checked here, up to 2^53 − 1; ordering against the stored watermark is left
  // to Context::floor.
  if (auto n = number(c, "sequence", max_sequence); !n) return fail(std::move(n.error()));
  auto bootstrap = text(c, "requiredBootstrapHash");
  if (!bootstrap) return fail(std::move(bootstrap.error()));
  if (auto h = hex(*bootstrap); !h) return fail(std::move(h.error()));
  auto protocol = text(c, "agentProtocol");
  if (!protocol) return fail(std::move(protocol.error()));
  if (*protocol != "1") return fail("Unsupported agent protocol");
  if (auto st = reference_fields(member(c, "appRelease")); !st) return fail(std::move(st.error()));
  if (auto st = reference_fields(member(c, "skillSet")); !st) return fail(std::move(st.error()));

  const json::Array* sets = member(c, "compatibleSkillSets").as_array();
  // Between 1 and max_compatible_sets set ids are allowed.
  if (sets == nullptr || sets->empty() || sets->size() > max_compatible_sets)
    return fail("Compatible sets missing");
  std::set<std::string_view> seen;
  for (const json::Value& set : *sets) {
    const json::String* id = set.as_string();
    if (id == nullptr) return fail("Invalid set");
    if (auto h = hex(*id); !h) return fail(std::move(h.error()));
    // The views in seen point into strings owned by the parsed catalog, which outlives the loop.
    if (!seen.insert(*id).second) return fail("Duplicate compatible set");
  }
  const json::String* notes = member(c, "notes").as_string();
  if (notes == nullptr || notes->size() > notes_limit) return fail("Release notes missing");

  // The digest is taken over the payload bytes as signed, not over a re-serialized catalog.
  return SignedCatalog{std::move(*catalog), digest(*payload)};
}

}  // namespace update
