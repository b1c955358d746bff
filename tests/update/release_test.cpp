/*
 * Exercises update verification from start to finish. verify_envelope checks a signed envelope's
 * key id, its Base64 payload, its Ed25519 signature and then the catalog rules. verify_release
 * builds on it to check a committed release's app descriptor, distribution, skill documents and
 * historical baseline proofs. Each test starts from a fixtures::Material whose build() produces a
 * valid envelope, catalog and committed state, spoils exactly one piece through an edit hook or by
 * changing a built value, and compares the error text exactly. Binding, validate_provenance and a
 * table of edge-case signature vectors are tested the same way.
 */
#include "update/release.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "../fixtures/update_material.hpp"
#include "update/context.hpp"
#include "update/ed25519.hpp"
#include "update/provenance.hpp"

namespace {

using fixtures::at;
using fixtures::b64;
using fixtures::Material;
using fixtures::sha;
using fixtures::unb64;

using Edit = std::function<void(json::Value&)>;

// Order of the group: the scalar of a signature must stay below it.
const std::string group_order_le = unb64("7dPsXBpjEljWnPei3vlp3hQAAAAAAAAAAAAAAAAAABA=");

// Folds the result into one string, "ok" or the error text, so that every table-driven case can
// compare its outcome with a single EXPECT_EQ.
std::string envelope_outcome(const json::Value& envelope, const update::Trust& trust) {
  auto r = update::verify_envelope(envelope, trust);
  return r ? "ok" : r.error();
}

// Does the same folding for verify_release, run on the material's committed state and trust.
std::string release_outcome(const Material& m) {
  auto r = update::verify_release(m.committed, m.trust);
  return r ? "ok" : r.error();
}

// Decodes hex two digits at a time. A trailing odd digit is dropped because the loop needs i + 1
// below the size: "abc" gives the single byte 0xab. A pair that is not hex makes std::stoi throw.
std::string hex_to_bytes(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// Twelve bytes (24 hex digits). With a raw 32-byte key appended they form the 44-byte DER
// SubjectPublicKeyInfo that Trust.public_key holds. The signature-vector test wraps raw vector
// keys with it, and the malformed-key cases vary single bytes of the same header.
const std::string spki_prefix = hex_to_bytes("302a300506032b6570032100");

// A valid envelope yields both the parsed catalog and the SHA-256 of the exact payload bytes, so
// the catalog is identified by what was signed rather than by a re-serialization.
TEST(VerifyEnvelope, ReturnsTheCatalogAndTheDigestOfThePayload) {
  Material m;
  m.build();
  auto r = update::verify_envelope(m.envelope, m.trust);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->catalog, m.built_catalog);
  EXPECT_EQ(r->digest, sha(m.payload));
}

// The first case breaks both the key id and the payload and still gets the key mismatch, which
// shows the key id is checked before the payload is decoded. The missing-member cases show each
// field is required before the signature is looked at.
TEST(VerifyEnvelope, ChecksKeyPayloadAndSignatureInOrder) {
  Material base;
  base.build();
  // Keeps the raw 64-byte signature so that variants can be derived from it: bytes 0 to 31 are R
  // and bytes 32 to 63 are the scalar S.
  const std::string signature = unb64(*base.envelope.find("signatureBase64")->as_string());
  // Returns an edit that replaces only the signature field with the Base64 of the given bytes,
  // leaving key id and payload valid.
  auto with_signature = [&](std::string sig) {
    return [sig](json::Value& e) { at(e, "signatureBase64") = json::Value(b64(sig)); };
  };
  std::string flipped = signature;
  // Flips one bit inside R, so the signature no longer matches even though its length and encoding
  // stay valid.
  flipped[10] = static_cast<char>(flipped[10] ^ 0x04);
  // S + L encodes the same scalar modulo L: only a verifier that does not
  // insist on a reduced S accepts it.
  std::string unreduced = signature;
  // Adds the group order to S, byte by byte in little-endian order, with a carry; a final carry is
  // dropped so S stays 32 bytes. For example, if byte 0 of S is 0x20 and byte 0 of the order is
  // 0xed, the sum 0x10d stores 0x0d and carries 1 into byte 1.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned sum = static_cast<unsigned char>(unreduced[32 + i]) +
                   static_cast<unsigned char>(group_order_le[i]) + carry;
    unreduced[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  // The neutral element as R: a point of small order.
  std::string small_order_r = std::string("\x01", 1) + std::string(31, '\0') + signature.substr(32);

  struct Case {
    const char* name;
    Edit edit;
    std::string expected;
  } cases[] = {
      {"other key id, garbage payload",
       [](json::Value& e) {
         at(e, "keyId") = json::Value("other");
         at(e, "payloadBase64") = json::Value("***");
       },
       "Update signing key mismatch"},
      {"key id missing", [](json::Value& e) { e.as_object()->erase("keyId"); },
       "Missing string: keyId"},
      {"payload missing", [](json::Value& e) { e.as_object()->erase("payloadBase64"); },
       "Missing string: payloadBase64"},
      {"payload not padded", [](json::Value& e) { at(e, "payloadBase64") = json::Value("YWI"); },
       "Invalid padding"},
      {"payload url-safe", [](json::Value& e) { at(e, "payloadBase64") = json::Value("-_8="); },
       "Invalid symbol 45, offset 0."},
      {"signature missing", [](json::Value& e) { e.as_object()->erase("signatureBase64"); },
       "Missing string: signatureBase64"},
      {"63-byte signature", with_signature(signature.substr(0, 63)), "signature error"},
      {"65-byte signature", with_signature(signature + "x"), "signature error"},
      {"one bit flipped", with_signature(flipped), "Invalid update signature"},
      {"scalar not reduced", with_signature(unreduced), "Invalid update signature"},
      {"R of small order", with_signature(small_order_r), "Invalid update signature"},
      {"all zero", with_signature(std::string(64, '\0')), "Invalid update signature"},
  };
  // Each case works on a fresh copy of the built envelope, so edits never leak into the next case.
  // A 63- or 65-byte signature gives "signature error" rather than "Invalid update signature", so
  // the length is refused before any curve check runs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value envelope = base.envelope;
    c.edit(envelope);
    EXPECT_EQ(envelope_outcome(envelope, base.trust), c.expected);
  }

  // A well-formed envelope signed by a different key. Its key id still passes, since the error is
  // not the key mismatch, so only the signature check refuses it.
  Material other_key;
  other_key.key = fixtures::generate_key();
  other_key.build();
  EXPECT_EQ(envelope_outcome(other_key.envelope, base.trust), "Invalid update signature");
}

// The payload bound is 262144 bytes: exactly that many pass and one byte more fails.
TEST(VerifyEnvelope, BoundsThePayloadBeforeVerifying) {
  Material m;
  m.build();
  // Builds a catalog whose serialized form is exactly `total` bytes. It measures the catalog with
  // an empty padding member, then fills that member with total minus bare characters. If the bare
  // catalog writes 300 bytes, sized(262144) adds 261844 'p' characters. The "ok" case shows the
  // extra member is allowed by the catalog rules.
  auto sized = [&](std::size_t total) {
    json::Value c = m.built_catalog;
    at(c, "padding") = json::Value("");
    std::size_t bare = json::write(c).size();
    at(c, "padding") = json::Value(std::string(total - bare, 'p'));
    std::string payload = json::write(c);
    // Guards the sizing itself: if serialization ever escaped or reformatted the padding, the
    // boundary cases would silently test other sizes.
    EXPECT_EQ(payload.size(), total);
    return m.make_envelope(payload);
  };
  EXPECT_EQ(envelope_outcome(sized(262144), m.trust), "ok");
  json::Value over = sized(262145);
  EXPECT_EQ(envelope_outcome(over, m.trust), "Catalog size limit");
  // The bound holds whatever the signature: nothing else is looked at.
  at(over, "signatureBase64") = json::Value("");
  EXPECT_EQ(envelope_outcome(over, m.trust), "Catalog size limit");
}

// Each case swaps only Trust.public_key and keeps the good envelope, so the message names the
// defect the DER parser meets first in that key.
TEST(VerifyEnvelope, RefusesMalformedPublicKeys) {
  Material m;
  m.build();
  // The last 32 bytes of the 44-byte SubjectPublicKeyInfo are the raw key; the cases rebuild or
  // damage the header around it. The truncated case cuts the encoding to 43 bytes.
  const std::string raw = m.key.spki_der.substr(12);
  struct Case {
    const char* name;
    std::string public_key;  // Base64 text
    std::string expected;
  } cases[] = {
      {"not Base64", "not base64!", "Invalid symbol 32, offset 3."},
      {"raw 32-byte key", b64("\xd7" + raw.substr(1)),
       "Invalid Ed25519 public key: not a DER SubjectPublicKeyInfo (expected a SEQUENCE)"},
      {"X25519 algorithm", b64(hex_to_bytes("302a300506032b656e032100") + raw),
       "Invalid Ed25519 public key: algorithm is not Ed25519 (1.3.101.112)"},
      {"parameters present", b64(hex_to_bytes("302c300706032b65700500032100") + raw),
       "Invalid Ed25519 public key: Ed25519 algorithm identifier must have no parameters"},
      {"unused bits", b64(hex_to_bytes("302a300506032b6570032101") + raw),
       "Invalid Ed25519 public key: BIT STRING has unused bits"},
      {"31-byte key", b64(hex_to_bytes("3029300506032b6570032000") + raw.substr(1)),
       "Invalid Ed25519 public key: key must be 32 bytes, found 31"},
      {"trailing byte", b64(m.key.spki_der + std::string(1, '\0')),
       "Invalid Ed25519 public key: trailing bytes after the SubjectPublicKeyInfo"},
      {"truncated", b64(m.key.spki_der.substr(0, 43)), "Invalid Ed25519 public key: truncated DER"},
      {"long-form length", b64(hex_to_bytes("30812a300506032b6570032100") + raw),
       "Invalid Ed25519 public key: non-minimal DER length"},
      {"key is a BIT STRING of another type", b64(hex_to_bytes("302a300506032b6570042100") + raw),
       "Invalid Ed25519 public key: subject public key is not a BIT STRING"},
      {"32 bytes that encode no curve point",
       b64(hex_to_bytes("302a300506032b6570032100") + "\x02" + std::string(31, '\0')),
       "Invalid Ed25519 public key: not the encoding of a curve point"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy of the trust for each case keeps the base key intact for the cases after it.
    update::Trust trust = m.trust;
    trust.public_key = c.public_key;
    EXPECT_EQ(envelope_outcome(m.envelope, trust), c.expected);
  }
}

// The edits go through edit_catalog, which build() applies before signing, so every case carries a
// valid signature and only the catalog rule under test can fail.
TEST(VerifyEnvelope, AppliesTheCatalogRules) {
  auto set = [](std::string key, json::Value v) {
    return [key, v](json::Value& c) { at(c, key) = v; };
  };
  auto drop = [](std::string key) { return [key](json::Value& c) { c.as_object()->erase(key); }; };
  // Builds a list of n distinct lowercase digests by hashing the decimal index, so the count limit
  // is tested without tripping the duplicate check.
  auto sets = [](std::size_t n) {
    json::Array a;
    for (std::size_t i = 0; i < n; ++i) a.push_back(json::Value(sha(std::to_string(i))));
    return json::Value(std::move(a));
  };
  // An uppercase copy of a valid digest. It differs from an accepted value only in letter case,
  // which isolates the rule that digests are lowercase hex.
  std::string upper = sha("x");
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    Edit edit;
    std::string expected;
  } cases[] = {
      {"schema 2", set("schema", json::Value(2)), "Update schema/channel/platform"},
      {"schema 1.0", set("schema", json::Value(1.0)), "Update schema/channel/platform"},
      {"schema missing", drop("schema"), "Update schema/channel/platform"},
      {"other channel", set("channel", json::Value("beta")), "Update schema/channel/platform"},
      {"channel missing", drop("channel"), "Missing string: channel"},
      {"other platform", set("platform", json::Value("macos-arm64")),
       "Update schema/channel/platform"},
      {"platform in other case", set("platform", json::Value("Windows-x64")),
       "Update schema/channel/platform"},
      {"sequence 0", set("sequence", json::Value(0)), "Invalid number: sequence"},
      {"sequence 1", set("sequence", json::Value(1)), "ok"},
      {"sequence 2^53-1", set("sequence", json::Value(9007199254740991ull)), "ok"},
      {"sequence 2^53", set("sequence", json::Value(9007199254740992ull)),
       "Invalid number: sequence"},
      {"bootstrap hash uppercase", set("requiredBootstrapHash", json::Value(upper)),
       "Invalid SHA256"},
      {"bootstrap hash missing", drop("requiredBootstrapHash"),
       "Missing string: requiredBootstrapHash"},
      {"protocol 2", set("agentProtocol", json::Value("2")), "Unsupported agent protocol"},
      {"protocol as number", set("agentProtocol", json::Value(1)), "Missing string: agentProtocol"},
      {"app release missing", drop("appRelease"), "Missing string: sha256"},
      {"app release size 0",
       [](json::Value& c) { at(at(c, "appRelease"), "size") = json::Value(0); },
       "Invalid number: size"},
      {"app release size over 8 MiB",
       [](json::Value& c) { at(at(c, "appRelease"), "size") = json::Value(8388609); },
       "Invalid number: size"},
      {"skill set digest uppercase",
       [upper](json::Value& c) { at(at(c, "skillSet"), "sha256") = json::Value(upper); },
       "Invalid SHA256"},
      {"256 compatible sets", set("compatibleSkillSets", sets(256)), "ok"},
      {"257 compatible sets", set("compatibleSkillSets", sets(257)), "Compatible sets missing"},
      {"no compatible sets", set("compatibleSkillSets", sets(0)), "Compatible sets missing"},
      {"compatible sets not a list", set("compatibleSkillSets", json::Value(sha("a"))),
       "Compatible sets missing"},
      {"compatible set not a string",
       set("compatibleSkillSets", json::Value(json::Array{json::Value(1)})), "Invalid set"},
      {"compatible set uppercase",
       set("compatibleSkillSets", json::Value(json::Array{json::Value(upper)})), "Invalid SHA256"},
      {"compatible set twice",
       set("compatibleSkillSets",
           json::Value(json::Array{json::Value(sha("a")), json::Value(sha("a"))})),
       "Duplicate compatible set"},
      {"notes of 65536 bytes", set("notes", json::Value(std::string(65536, 'n'))), "ok"},
      {"notes of 65537 bytes", set("notes", json::Value(std::string(65537, 'n'))),
       "Release notes missing"},
      {"notes missing", drop("notes"), "Release notes missing"},
      {"notes not text", set("notes", json::Value(json::Array{})), "Release notes missing"},
  };
  // A new Material per case, so each build applies exactly one edit. The table pins these bounds:
  // sequence 1 to 2^53−1, app size 1 to 8 MiB, 1 to 256 compatible sets without repeats, and notes
  // of at most 65536 bytes. Schema 1.0 fails just like schema 2. A missing appRelease reports its
  // inner sha256 field.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Material m;
    m.edit_catalog = c.edit;
    m.build();
    EXPECT_EQ(envelope_outcome(m.envelope, m.trust), c.expected);
  }

  Material m;
  m.build();
  // A catalog for another platform is refused even when the trust is set to that same platform, so
  // matching Trust.platform is not enough for a catalog to pass.
  update::Trust linux_trust = m.trust;
  linux_trust.platform = "linux-x64";
  Material linux_catalog;
  linux_catalog.trust = linux_trust;
  linux_catalog.edit_catalog = set("platform", json::Value("linux-x64"));
  linux_catalog.build();
  EXPECT_EQ(envelope_outcome(linux_catalog.envelope, linux_trust),
            "Update schema/channel/platform");

  // make_envelope signs whatever payload it is given, so these payloads get past the signature and
  // fail in the JSON reader, whose messages carry a line and column position.
  for (std::string payload : {std::string("not json"), std::string("{\"a\":1,\"a\":1}")}) {
    std::string outcome = envelope_outcome(m.make_envelope(payload), m.trust);
    EXPECT_THAT(outcome, ::testing::HasSubstr(" at line 1 column ")) << payload;
  }
}

// verify_release returns every verified piece: the catalog digest and document, the app
// descriptor, the skill set id computed from the skills document, and both skill documents.
TEST(VerifyRelease, ReturnsTheVerifiedRelease) {
  Material m;
  m.build();
  auto r = update::verify_release(m.committed, m.trust);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->catalog_digest, sha(m.payload));
  EXPECT_EQ(r->skill_set_id, fixtures::skill_set_id(m.skills_doc));
  EXPECT_EQ(r->catalog, m.built_catalog);
  EXPECT_EQ(r->app, m.built_app);
  EXPECT_EQ(r->skills, m.skills_doc);
  EXPECT_EQ(r->seed_skills, m.seed_doc);
}

// Each case breaks one link of the chain from the committed state to the signed catalog. The break
// is made either through a Material hook before build(), which keeps the signatures valid, or by
// editing the committed state afterwards.
TEST(VerifyRelease, RefusesEveryBrokenLink) {
  using Setup = std::function<void(Material&)>;
  auto app = [](Edit e) { return [e](Material& m) { m.edit_app = e; }; };
  auto app_set = [](std::string key, json::Value v) {
    return [key, v](Material& m) { m.edit_app = [key, v](json::Value& a) { at(a, key) = v; }; };
  };
  // Replaces the whole dataFormats member with parsed JSON text, so each case states the full
  // formats object it means.
  auto formats = [](const char* text) {
    return [text](Material& m) {
      m.edit_app = [text](json::Value& a) { at(a, "dataFormats") = *json::read(text); };
    };
  };
  // Changes the app version and the distribution version together, so that only the version syntax
  // is tested, not the agreement between the two.
  auto versions = [](std::string v) {
    return [v](Material& m) {
      at(m.app, "appVersion") = json::Value(v);
      at(m.distribution_doc, "version") = json::Value(v);
    };
  };
  // An identity helper that makes the table's third column read as an edit of the committed state.
  auto committed = [](std::function<void(update::Committed&)> e) { return e; };
  struct Case {
    const char* name;
    Setup setup;
    // Empty by default; the loop runs it only when a case sets it.
    std::function<void(update::Committed&)> after = {};
    std::string expected;
  } cases[] = {
      {"committed schema 2",
       {},
       committed([](update::Committed& c) { c.schema = 2; }),
       "Committed schema"},
      {"envelope key id",
       {},
       committed([](update::Committed& c) { at(c.envelope, "keyId") = json::Value("x"); }),
       "Update signing key mismatch"},
      {"app bytes of another document",
       {},
       committed([](update::Committed& c) { c.app_base64 = b64("{\"schema\":1}"); }),
       "Descriptor size/hash mismatch"},
      {"app bytes not canonical",
       {},
       committed([](update::Committed& c) { c.app_base64 = "YR=="; }),
       "Invalid last symbol 82, offset 1."},
      {"app release id",
       {},
       committed([](update::Committed& c) { c.app_release_id = sha("other"); }),
       "App identity mismatch"},
      {"app schema", app_set("schema", json::Value(2)), {}, "App identity mismatch"},
      {"app platform",
       app_set("platform", json::Value("windows-arm64")),
       {},
       "App identity mismatch"},
      {"app bootstrap differs from catalog",
       app_set("requiredBootstrapHash", json::Value(sha("new"))),
       {},
       "App identity mismatch"},
      {"app protocol as number",
       app_set("agentProtocol", json::Value(1)),
       {},
       "App identity mismatch"},
      {"app files empty", app_set("files", json::Value(json::Array{})), {}, "File count limit"},
      {"app files missing",
       app([](json::Value& a) { a.as_object()->erase("files"); }),
       {},
       "File count limit"},
      {"version with two parts", versions("1.4"), {}, "Invalid app/client version"},
      {"version with four parts", versions("1.4.2.0"), {}, "Invalid app/client version"},
      {"version with a letter", versions("1.4.2b"), {}, "Invalid app/client version"},
      {"version with a hyphen", versions("1.4-2.0"), {}, "Invalid app/client version"},
      {"version with empty parts", versions(".."), {}, "ok"},
      {"client version missing",
       app([](json::Value& a) { a.as_object()->erase("tarvenikVersion"); }),
       {},
       "Missing string: tarvenikVersion"},
      {"client version malformed",
       app_set("tarvenikVersion", json::Value("2.0")),
       {},
       "Invalid app/client version"},
      {"command catalog hashes missing",
       app([](json::Value& a) { a.as_object()->erase("commandCatalogHash"); }),
       {},
       "Missing string: lazy"},
      {"full hash malformed",
       app([](json::Value& a) { at(at(a, "commandCatalogHash"), "full") = json::Value("ab"); }),
       {},
       "Invalid SHA256"},
      {"read formats reversed",
       formats(R"({"conversations":{"read":[2,1],"write":2},"skillStore":1})"),
       {},
       "Unsupported data format"},
      {"extra format",
       formats(R"({"conversations":{"read":[1,2],"write":2},"skillStore":1,"x":1})"),
       {},
       "Unsupported data format"},
      {"store format as 1.0",
       formats(R"({"conversations":{"read":[1,2],"write":2},"skillStore":1.0})"),
       {},
       "Unsupported data format"},
      {"formats written in another order",
       formats(R"({"skillStore":1,"conversations":{"write":2,"read":[1,2]}})"),
       {},
       "ok"},
      {"distribution size differs",
       app([](json::Value& a) {
         // One byte more than the real size, so only the size comparison with the distribution
         // bytes differs.
         at(at(a, "distribution"), "size") =
             json::Value(*at(a, "distribution").find("size")->as_unsigned() + 1);
       }),
       {},
       "Distribution bytes mismatch"},
      {"distribution digest differs",
       app([](json::Value& a) { at(at(a, "distribution"), "sha256") = json::Value(sha("x")); }),
       {},
       "Distribution bytes mismatch"},
      {"distribution size over limit",
       app([](json::Value& a) { at(at(a, "distribution"), "size") = json::Value(262145); }),
       {},
       "Invalid number: size"},
      {"distribution bytes missing",
       app([](json::Value& a) { at(a, "distribution").as_object()->erase("bytesBase64"); }),
       {},
       "Missing string: bytesBase64"},
      {"distribution missing",
       app([](json::Value& a) { a.as_object()->erase("distribution"); }),
       {},
       "Missing string: bytesBase64"},
      {"distribution version differs",
       [](Material& m) { at(m.distribution_doc, "version") = json::Value("1.4.3"); },
       {},
       "Distribution version mismatch"},
      {"distribution client version missing",
       [](Material& m) { m.distribution_doc.as_object()->erase("tarvenikVersion"); },
       {},
       "Distribution version mismatch"},
      {"distribution version as number",
       [](Material& m) {
         // The app version is valid, but the distribution's version is the number 1.4 instead of
         // text, and that alone is refused.
         at(m.app, "appVersion") = json::Value("1.4.2");
         at(m.distribution_doc, "version") = json::Value(1.4);
       },
       {},
       "Distribution version mismatch"},
      {"seed document of another set",
       {},
       committed([](update::Committed& c) { c.seed_skills_base64 = c.skills_base64; }),
       "Descriptor size/hash mismatch"},
      {"no seed of its own, skills differ from the seed set",
       [](Material& m) { m.empty_seed = true; },
       {},
       "Descriptor size/hash mismatch"},
      {"no seed of its own, skills are the seed set",
       [](Material& m) {
         // Without a seed of its own, the release's skills must be the seed set. Copying seed_doc
         // into skills_doc therefore turns the refusal of the previous case into "ok".
         m.empty_seed = true;
         m.skills_doc = m.seed_doc;
       },
       {},
       "ok"},
      {"app-seed origin with catalog skills",
       [](Material& m) { m.origin = "app-seed"; },
       {},
       "Descriptor size/hash mismatch"},
      {"app-seed origin with the seed set",
       [](Material& m) {
         // The app-seed origin likewise demands that the skills are the seed set.
         m.origin = "app-seed";
         m.skills_doc = m.seed_doc;
       },
       {},
       "ok"},
      {"skills of a wrong revision",
       [](Material& m) {
         // Changes the first skill's recorded revision so that it no longer matches the content
         // hash of its files.
         at((*at(m.skills_doc, "skills").as_array())[0], "revision") = json::Value(sha("wrong"));
       },
       {},
       "Skill content hash"},
      {"skill set id differs",
       {},
       committed([](update::Committed& c) { c.skill_set_id = sha("x"); }),
       "Incompatible app/skill pair"},
      {"skill set not listed",
       [](Material& m) {
         // Captures m by reference because the set id must come from the seed document as it
         // stands when build() runs this edit. Only the seed set is listed here, which leaves the
         // skills set out.
         m.edit_catalog = [&m](json::Value& c) {
           at(c, "compatibleSkillSets") =
               json::Value(json::Array{json::Value(fixtures::skill_set_id(m.seed_doc))});
         };
       },
       {},
       "Incompatible app/skill pair"},
      {"seed set not listed",
       [](Material& m) {
         // Lists only the skills set. The pair is refused as well, so both the skills set and the
         // seed set must be listed.
         m.edit_catalog = [&m](json::Value& c) {
           at(c, "compatibleSkillSets") =
               json::Value(json::Array{json::Value(fixtures::skill_set_id(m.skills_doc))});
         };
       },
       {},
       "Incompatible app/skill pair"},
      {"with a valid proof", [](Material& m) { m.proofs = {m.primary_proof()}; }, {}, "ok"},
      {"with a broken proof",
       [](Material& m) {
         m.proofs = {m.primary_proof()};
         // A valid proof whose reference is renamed to a form verify_release does not know.
         m.proofs[0].reference = "legacy";
       },
       {},
       "Unknown historical baseline reference"},
      {"proofs checked before the envelope",
       [](Material& m) {
         // With both a broken proof and a broken envelope key id, the proof error is returned,
         // which shows that proofs are checked before the envelope.
         m.proofs = {m.primary_proof()};
         m.proofs[0].reference = "legacy";
       },
       committed([](update::Committed& c) { at(c.envelope, "keyId") = json::Value("x"); }),
       "Unknown historical baseline reference"},
  };
  // Each case builds a fresh Material: setup runs before build() and after runs on the built
  // committed state. The ".." case passes, so the version check wants three dot-separated parts
  // but accepts empty ones, and letters or hyphens are refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Material m;
    if (c.setup) c.setup(m);
    m.build();
    if (c.after) c.after(m.committed);
    EXPECT_EQ(release_outcome(m), c.expected);
  }
}

// binding verifies the whole release and then checks that it belongs to this context: same data
// root, a data root that is valid Unicode, and the bootstrap hash the release requires.
TEST(Binding, TiesTheStateToTheContext) {
  Material m;
  m.build();
  auto ctx = m.context();
  auto ok = ctx->binding(m.committed);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->skill_set_id, m.committed.skill_set_id);

  update::Committed trailing = m.committed;
  // A trailing backslash alone makes the committed data root differ from the context's, so roots
  // are compared as written, not normalized.
  trailing.data_root += "\\";
  EXPECT_EQ(ctx->binding(trailing).error(), "Update belongs to another data root");

  auto non_unicode = m.context();
  // A byte that is not valid UTF-8 gives the Unicode error rather than the root mismatch, so the
  // encoding is checked before the roots are compared.
  non_unicode->data_root = std::string("/data/\xff");
  EXPECT_EQ(non_unicode->binding(m.committed).error(), "Non-Unicode data root");

  auto other_bootstrap = m.context();
  // A context whose bootstrap hash differs from the one the release requires cannot take the
  // release; the message asks for a new installer.
  other_bootstrap->bootstrap_hash = sha("newer bootstrap");
  EXPECT_EQ(other_bootstrap->binding(m.committed).error(),
            "A signed installer with a new bootstrap is required");
  // The whole release is verified first.
  update::Committed broken = m.committed;
  broken.schema = 3;
  // The release carries both a schema error and a bootstrap mismatch here, and the schema error is
  // the one returned.
  EXPECT_EQ(other_bootstrap->binding(broken).error(), "Committed schema");
}

// Runs validate_provenance against the fixture's trust. primary() appends a tagged file to an
// otherwise identical primary legacy descriptor, so each proof has its own bytes and digest.
class Provenance : public ::testing::Test {
 protected:
  std::string outcome(const std::vector<update::LegacyProvenance>& proofs) {
    auto r = update::recovery::validate_provenance(proofs, m.trust);
    return r ? "ok" : r.error();
  }
  // A primary-installer descriptor made distinct by `tag`.
  update::LegacyProvenance primary(const std::string& tag) {
    json::Value d = Material::legacy_descriptor(update::primary_legacy_installer_digest(),
                                                Material::legacy_skills());
    (*at(d, "files").as_array()).push_back(fixtures::file_entry("tag/" + tag, tag));
    // Wraps the descriptor in a signed catalog that names it under the "legacyBaseline" reference.
    return m.proof(d, "legacyBaseline");
  }
  // The shared material whose trust every proof's envelope must verify against.
  Material m;
};

TEST_F(Provenance, MapsDescriptorDigestsToSkillSets) {
  // No proofs give an empty map, not an error.
  auto empty = update::recovery::validate_provenance({}, m.trust);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  auto a = m.primary_proof();
  auto b = m.additional_proof();
  // Each proof maps the SHA-256 of its decoded baseline bytes to the skill set id of the legacy
  // skills, so two proofs of the same skills give two keys with one id.
  auto map = update::recovery::validate_provenance({a, b}, m.trust);
  ASSERT_TRUE(map.has_value()) << map.error();
  std::string id = fixtures::skill_set_id(Material::legacy_skills());
  EXPECT_EQ(*map, (update::recovery::BaselineProofs{{sha(unb64(a.baseline_base64)), id},
                                                    {sha(unb64(b.baseline_base64)), id}}));
}

TEST_F(Provenance, AcceptsThirtyTwoProofsAndNoMore) {
  std::vector<update::LegacyProvenance> proofs;
  // Thirty-two distinct proofs pass. The extra one added next would fail on its own, yet the count
  // message is what comes back.
  for (int i = 0; i < 32; ++i) proofs.push_back(primary(std::to_string(i)));
  EXPECT_EQ(outcome(proofs), "ok");
  // The count is refused before any proof is looked at.
  proofs.push_back(update::LegacyProvenance{json::Value(), "nonsense", "!"});
  EXPECT_EQ(outcome(proofs), "Too many historical baseline proofs");
}

TEST_F(Provenance, RefusesBrokenProofs) {
  const std::string primary_digest(update::primary_legacy_installer_digest());
  const std::string additional_digest(update::additional_legacy_installer_digest());
  // A legacy descriptor for the primary installer unless another installer digest is passed; edit
  // may be empty.
  auto descriptor = [&](std::function<void(json::Value&)> edit, std::string digest = "") {
    json::Value d = Material::legacy_descriptor(digest.empty() ? primary_digest : digest,
                                                Material::legacy_skills());
    if (edit) edit(d);
    return d;
  };
  // The same descriptor bytes under two envelopes that differ (the notes differ, as checked). They
  // count as a duplicate because proofs are keyed by the descriptor bytes, not by the envelope.
  auto same_bytes_twice = [&] {
    json::Value d = descriptor({});
    auto first = m.proof(d, "legacyBaseline");
    auto second =
        m.proof(d, "legacyBaseline", [](json::Value& c) { at(c, "notes") = json::Value("again"); });
    EXPECT_NE(first.envelope, second.envelope);
    return std::vector<update::LegacyProvenance>{first, second};
  };
  struct Case {
    const char* name;
    std::function<std::vector<update::LegacyProvenance>()> proofs;
    std::string expected;
  } cases[] = {
      {"same descriptor under two envelopes", same_bytes_twice,
       "Duplicate historical baseline proof"},
      {"primary digest under the additional form",
       [&] { return std::vector{m.proof(descriptor({}), "legacyBaselines/" + primary_digest)}; },
       "Unknown historical baseline reference"},
      {"additional form in other letter case",
       [&] {
         return std::vector{
             m.proof(descriptor({}, additional_digest), "LegacyBaselines/" + additional_digest)};
       },
       "Unknown historical baseline reference"},
      {"reference with a trailing space",
       [&] { return std::vector{m.proof(descriptor({}), "legacyBaseline ")}; },
       "Unknown historical baseline reference"},
      {"catalog names no baseline",
       [&] {
         return std::vector{m.proof(descriptor({}), "legacyBaseline", [](json::Value& c) {
           c.as_object()->erase("legacyBaseline");
         })};
       },
       "Invalid number: size"},
      {"catalog names other bytes",
       [&] {
         return std::vector{m.proof(descriptor({}), "legacyBaseline", [](json::Value& c) {
           at(c, "legacyBaseline") = fixtures::reference("other");
         })};
       },
       "Descriptor size/hash mismatch"},
      {"descriptor of another installer",
       [&] { return std::vector{m.proof(descriptor({}, additional_digest), "legacyBaseline")}; },
       "Historical baseline installer mismatch"},
      {"descriptor schema 2",
       [&] {
         return std::vector{
             m.proof(descriptor([](json::Value& d) { at(d, "schema") = json::Value(2); }),
                     "legacyBaseline")};
       },
       "Historical baseline installer mismatch"},
      {"descriptor files empty",
       [&] {
         return std::vector{m.proof(
             descriptor([](json::Value& d) { at(d, "files") = json::Value(json::Array{}); }),
             "legacyBaseline")};
       },
       "File count limit"},
      {"bootstrap under another name",
       [&] {
         return std::vector{m.proof(descriptor([](json::Value& d) {
                                      at(d, "bootstrap") = fixtures::file_entry("setup.exe", "x");
                                    }),
                                    "legacyBaseline")};
       },
       "Historical baseline bootstrap path mismatch"},
      {"bootstrap missing",
       [&] {
         return std::vector{
             m.proof(descriptor([](json::Value& d) { d.as_object()->erase("bootstrap"); }),
                     "legacyBaseline")};
       },
       "Missing string: path"},
      {"skills not listed by the catalog",
       [&] {
         return std::vector{m.proof(descriptor({}), "legacyBaseline", [](json::Value& c) {
           at(c, "compatibleSkillSets") = json::Value(json::Array{json::Value(sha("other set"))});
         })};
       },
       "Historical baseline was not accepted by its signed catalog"},
      {"skills invalid",
       [&] {
         return std::vector{m.proof(
             descriptor([](json::Value& d) { at(at(d, "skills"), "schema") = json::Value(2); }),
             "legacyBaseline")};
       },
       "Skill schema"},
      {"envelope not signed by the trusted key",
       [&] {
         auto p = m.primary_proof();
         // Replaces the signature with 64 bytes of 0x01 over an otherwise valid proof, so each
         // proof's envelope is verified against the trust.
         at(p.envelope, "signatureBase64") = json::Value(b64(std::string(64, '\x01')));
         return std::vector{p};
       },
       "Invalid update signature"},
      {"baseline bytes not Base64",
       [&] {
         auto p = m.primary_proof();
         // A single character is not a valid Base64 length, and the Base64 decoder's own message
         // surfaces unchanged.
         p.baseline_base64 = "a";
         return std::vector{p};
       },
       "Invalid input length: 1"},
  };
  // References are matched exactly: a changed letter case or a trailing space makes a reference
  // unknown, and the per-digest form does not accept the primary installer's digest. The proofs
  // are built lazily, inside the loop, so each case gets its own envelopes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.proofs()), c.expected);
  }
}

// The strictness row of the edge-case vectors' results table.
std::string expected_row(const std::string& library) {
  // Scans the results table for the row that starts with the library's label and keeps only its V
  // and X marks, in column order. Returns empty when the file or the row is missing, which the
  // caller's size assertion catches.
  std::ifstream in(std::string(QOR_TESTDATA_DIR) + "/ed25519-speccheck/results.md");
  std::string line;
  while (std::getline(in, line)) {
    std::string_view v(line);
    // The label cell may be padded with a space or end straight at the next border, so both forms
    // are accepted.
    if (!v.starts_with("|" + library + " ") && !v.starts_with("|" + library + "|")) continue;
    std::string marks;
    // Starts at the second border, so a V or X inside the label itself is not counted. The row
    // "|Lib | V | X |" gives "VX".
    for (char ch : v.substr(v.find('|', 1))) {
      if (ch == 'V' || ch == 'X') marks += ch;
    }
    return marks;
  }
  return "";
}

// Feeds each edge-case vector (public key, message and signature, all in hex) through
// verify_envelope, writing X when it is refused as an invalid signature and V otherwise. The
// result must equal the strict row. Two library rows are first checked to agree and to hold one
// mark for each of the twelve vectors.
TEST(SignatureCheck, AcceptsExactlyWhatAStrictVerifierAccepts) {
  std::ifstream in(std::string(QOR_TESTDATA_DIR) + "/ed25519-speccheck/cases.json");
  std::stringstream text;
  text << in.rdbuf();
  auto cases = json::read(text.str());
  ASSERT_TRUE(cases.has_value()) << cases.error();
  const std::string strict = expected_row("Dalek strict");
  ASSERT_EQ(strict.size(), 12u);
  ASSERT_EQ(strict, expected_row("LibSodium"));
  ASSERT_EQ(cases->as_array()->size(), strict.size());

  std::string got;
  for (const json::Value& c : *cases->as_array()) {
    // The raw vector key is wrapped in the DER header so that it reaches the signature check as a
    // SubjectPublicKeyInfo.
    update::Trust trust{"k",      b64(spki_prefix + hex_to_bytes(*c.find("pub_key")->as_string())),
                        "stable", "windows-x64",
                        "",       false};
    json::Object envelope;
    envelope["keyId"] = json::Value("k");
    envelope["payloadBase64"] = json::Value(b64(hex_to_bytes(*c.find("message")->as_string())));
    envelope["signatureBase64"] = json::Value(b64(hex_to_bytes(*c.find("signature")->as_string())));
    // The messages are not catalogs: a signature that verifies ends in the
    // JSON reader's message instead.
    std::string outcome = envelope_outcome(json::Value(std::move(envelope)), trust);
    // Only the signature-refusal message counts as X; every other outcome is written as V.
    got += outcome == "Invalid update signature" ? 'X' : 'V';
  }
  EXPECT_EQ(got, strict);
}

}  // namespace
